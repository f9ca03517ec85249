// ML-DSA-87 signing and verifying, ML-KEM-768 encapsulating and decapsulating:
// ours against OpenSSL 3.5 in Node 24 (tests/oracle) in the same run, over the
// same keys and message, printed as operations per second and their ratio.
//
// Encapsulation takes the peer's key as bytes, as a TLS key share arrives, and
// is measured against OpenSSL doing the same from the key's bytes. OpenSSL to a
// key object it made earlier (its matrix expanded once) is shown beside it.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/bench.hpp"
#include "lib/pqc/pqc.hpp"

using namespace qm;

namespace {

constexpr double Seconds = 0.5;
// The goal: at least this share of OpenSSL's rate for each operation.
constexpr double Goal = 0.6;

// Rounds alternate between ours and OpenSSL's, and each side keeps its best,
// so that a busy machine's pauses weigh on both alike.
constexpr int Rounds = 4;

double perSecond(const std::function<void()>& op) {
  for (int i = 0; i < 20; i++) op();  // warm up
  auto start = bench::Clock::now();
  long n = 0;
  while (bench::seconds(bench::Clock::now() - start) < Seconds) {
    op();
    n++;
  }
  return double(n) / bench::seconds(bench::Clock::now() - start);
}

// OpenSSL's rates from the oracle, in a process group of its own with a time limit.
nlohmann::json openssl() {
  const std::string dir = std::string(QM_SOURCE_DIR) + "/tests/oracle";
  const std::string in = nlohmann::json{{"op", "bench"}, {"seconds", Seconds}, {"rounds", 1}}.dump();
  size_t fed = 0;
  std::string out;
  proctree::Exec e;
  e.cmd = proctree::Cmd(dir + "/node_modules/.bin/node", {dir + "/openssl.mjs"});
  e.input = [&](char* buf, size_t len) -> Result<size_t> {
    size_t n = std::min(len, in.size() - fed);
    std::copy_n(in.data() + fed, n, buf);
    fed += n;
    return n;
  };
  e.output = [&](std::string_view b) {
    out += b;
    return out.size() < (1u << 20);
  };
  auto [ctx, stop] = base::WithTimeout(Ctx::Background(), std::chrono::seconds(120));
  auto r = proctree::Run(ctx, e);
  bench::must(!r.err, "the Node 24 oracle (run scripts/setup.sh)");
  auto j = nlohmann::json::parse(out, nullptr, false);
  bench::must(!j.is_discarded(), "reading the oracle's rates");
  return j;
}

}  // namespace

int main() {
  auto dsa = pqc::MLDSAFromSeed(std::string(32, '\x01'));
  auto kem = pqc::MLKEMFromSeed(std::string(64, '\x02'));
  bench::must(dsa && kem, "making the keys");
  const std::string msg(1024, '\x07');
  auto sig = pqc::Sign(*dsa, msg);
  auto enc = pqc::Encapsulate(kem->pub);
  bench::must(sig && enc, "the first signature and encapsulation");

  struct Row {
    const char* name;
    const char* key;
    std::function<void()> op;
  };
  Row rows[] = {
      {"ML-DSA-87 sign", "sign", [&] { bench::must(bool(pqc::Sign(*dsa, msg)), "signing"); }},
      {"ML-DSA-87 verify", "verify", [&] { bench::must(pqc::Verify(dsa->pub, msg, *sig), "verifying"); }},
      {"ML-KEM-768 encapsulate", "encapsulate", [&] { bench::must(bool(pqc::Encapsulate(kem->pub)), "encapsulating"); }},
      {"ML-KEM-768 decapsulate", "decapsulate",
       [&] { bench::must(bool(pqc::Decapsulate(*kem, enc->ciphertext)), "decapsulating"); }},
  };
  std::vector<double> ours(std::size(rows), 0);
  nlohmann::json theirs = nlohmann::json::object();
  for (int round = 0; round < Rounds; round++) {
    nlohmann::json t = openssl();
    for (auto& [k, v] : t.items()) theirs[k] = std::max(theirs.value(k, 0.0), v.get<double>());
    for (size_t i = 0; i < std::size(rows); i++) ours[i] = std::max(ours[i], perSecond(rows[i].op));
  }
  std::printf("%-24s %12s %12s %7s\n", "operation", "ours/s", "openssl/s", "ratio");
  bool met = true;
  for (size_t i = 0; i < std::size(rows); i++) {
    const Row& r = rows[i];
    double other = theirs[r.key].get<double>();
    double ratio = ours[i] / other;
    met = met && ratio >= Goal;
    std::printf("%-24s %12.0f %12.0f %6.2fx%s\n", r.name, ours[i], other, ratio, ratio >= Goal ? "" : "  (below the goal)");
    if (std::string_view(r.key) == "encapsulate") {
      double held = theirs["encapsulateHeld"].get<double>();
      std::printf("%-24s %12s %12.0f %6.2fx  (OpenSSL to a key object made before; no goal)\n", "  to a held key", "",
                  held, ours[i] / held);
    }
  }
  std::printf("goal %.1fx of OpenSSL 3.5 for each: %s\n", Goal, met ? "met" : "missed");
  return 0;
}
