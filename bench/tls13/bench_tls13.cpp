// Two figures of the TLS 1.3 server, each against OpenSSL:
//   handshakes per second of Node 24 clients against ours and against a Node 24
//   server of the same profile (goal: at least half its rate);
//   256 MiB through our record layer, sealing and opening, against OpenSSL 3.0
//   EVP AES-128-GCM over the same bytes in records of the same size (goal: at
//   least 0.8 of its rate).
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/bench.hpp"
#include "lib/tls13/keys.hpp"
#include "lib/tls13/test_fixture.hpp"
#include "lib/tls13/tls13.hpp"

using namespace qm;
using namespace qm::tls13;

namespace {

constexpr double HandshakeGoal = 0.5;
constexpr double RecordGoal = 0.8;
constexpr size_t Total = size_t(256) << 20;
constexpr int Rounds = 3;

// Our server on a Unix socket, one connection at a time, until stopped.
class Listener {
 public:
  explicit Listener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    bench::must(fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0,
                "listening");
    thread_ = std::thread([this] { Serve(); });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept
    thread_.join();
    ::close(fd_);
  }
  long failures() const { return failures_; }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      SocketStream s(c);
      auto conn = Conn::Accept(s, testing::HostConfig());
      char b;
      if (!conn || conn->Read(&b, 1).value_or(0) != 1 || !conn->Write("x")) ++failures_;
      if (conn) (void)conn->Close();
      ::close(c);
    }
  }
  int fd_ = -1;
  std::atomic<long> failures_{0};
  std::thread thread_;
};

nlohmann::json handshakes(const std::string& dir) {
  std::string ours = dir + "/ours.sock";
  Listener l(ours);
  nlohmann::json req{{"ours", ours}, {"dir", dir}, {"seconds", 2.0}, {"rounds", Rounds}};
  std::string out;
  proctree::Exec e;
  e.cmd = proctree::Cmd(std::string(QM_SOURCE_DIR) + "/tests/oracle/node_modules/.bin/node",
                        {std::string(QM_SOURCE_DIR) + "/bench/tls13/bench_tls13.mjs", req.dump()});
  e.output = [&](std::string_view b) {
    out += b;
    return out.size() < 65536;
  };
  std::string err;
  e.errors = [&](std::string_view b) {
    if (err.size() < 65536) err += b;
  };
  auto [ctx, stop] = base::WithTimeout(Ctx::Background(), std::chrono::seconds(120));
  auto r = proctree::Run(ctx, e);
  if (r.err) std::fprintf(stderr, "%s\n", err.c_str());
  bench::must(!r.err, "the Node 24 clients (run scripts/setup.sh)");
  auto j = nlohmann::json::parse(out, nullptr, false);
  bench::must(!j.is_discarded(), "reading Node's rates");
  bench::must(l.failures() == 0, "our handshakes");
  return j;
}

// OpenSSL's EVP AES-128-GCM on its own: records of the same size, nonce and
// header as ours, out of place.
struct Evp {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char key[16] = {1}, iv[12] = {2};
  uint64_t seq = 0;
  explicit Evp(bool seal) { EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nullptr, seal); }
  ~Evp() { EVP_CIPHER_CTX_free(ctx); }
  bool run(bool seal, const unsigned char* in, size_t n, unsigned char* out, unsigned char* tag) {
    unsigned char nonce[12], aad[5] = {23, 3, 3, uint8_t((n + 16) >> 8), uint8_t(n + 16)};
    std::memcpy(nonce, iv, 12);
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= uint8_t(seq >> (8 * i));
    ++seq;
    int k = 0;
    bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, seal) == 1 &&
              EVP_CipherUpdate(ctx, nullptr, &k, aad, 5) == 1 && EVP_CipherUpdate(ctx, out, &k, in, int(n)) == 1;
    if (!seal) ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1;
    ok = ok && EVP_CipherFinal_ex(ctx, out + k, &k) == 1;
    if (seal) ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
    return ok;
  }
};

struct Rates {
  double sealOurs = 0, openOurs = 0, sealEvp = 0, openEvp = 0;
};

double mibPerSecond(double secs) { return double(Total >> 20) / secs; }

void records(Rates& best) {
  const std::string chunk(1 << 20, '\x5a');
  // An established pair: our server and the hand-made client, AES-128-GCM.
  testing::Client client;
  Server server(testing::HostConfig());
  bench::must(server.Feed(client.Hello()) && client.ServerFlight(server.TakeOutput()), "the handshake");
  bench::must(server.Feed(client.SecondFlight()) && server.Established(), "the handshake");
  server.TakeOutput();

  // Sealing: 256 MiB written and taken out a mebibyte at a time.
  std::string out, got;
  auto a = bench::Clock::now();
  for (size_t done = 0; done < Total; done += chunk.size()) {
    bench::must(bool(server.Write(chunk)), "writing");
    server.TakeOutput(out);
    bench::must(out.size() > chunk.size(), "sealing");
  }
  best.sealOurs = std::max(best.sealOurs, mibPerSecond(bench::seconds(bench::Clock::now() - a)));

  // Opening: the client's records of one mebibyte, fed in and taken out.
  double openSecs = 0;
  for (size_t done = 0; done < Total; done += chunk.size()) {
    std::string in;
    for (size_t i = 0; i < chunk.size(); i += MaxPlaintext) in += client.Data(std::string_view(chunk).substr(i, MaxPlaintext));
    auto t = bench::Clock::now();
    bench::must(bool(server.Feed(in)), "opening");
    server.TakeData(got);
    bench::must(got.size() == chunk.size(), "opening");
    openSecs += bench::seconds(bench::Clock::now() - t);
  }
  best.openOurs = std::max(best.openOurs, mibPerSecond(openSecs));

  // OpenSSL over the same sizes.
  Evp seal(true), open(false);
  std::vector<unsigned char> evpOut(MaxPlaintext + 1), back(MaxPlaintext + 1), in(MaxPlaintext + 1, 0x5a);
  unsigned char tag[16];
  std::vector<std::vector<unsigned char>> sealedRecs, tags;
  a = bench::Clock::now();
  for (size_t done = 0; done < Total; done += MaxPlaintext)
    bench::must(seal.run(true, in.data(), in.size(), evpOut.data(), tag), "EVP sealing");
  best.sealEvp = std::max(best.sealEvp, mibPerSecond(bench::seconds(bench::Clock::now() - a)));
  // Opening needs the right tags: seal a mebibyte's records once, open them over and over.
  Evp seal2(true);
  const size_t perMiB = chunk.size() / MaxPlaintext;
  for (size_t i = 0; i < perMiB; ++i) {
    sealedRecs.emplace_back(in.size());
    tags.emplace_back(16);
    bench::must(seal2.run(true, in.data(), in.size(), sealedRecs.back().data(), tags.back().data()), "EVP sealing");
  }
  double evpOpen = 0;
  for (size_t done = 0; done < Total; done += chunk.size()) {
    Evp o(false);
    auto t = bench::Clock::now();
    for (size_t i = 0; i < perMiB; ++i)
      bench::must(o.run(false, sealedRecs[i].data(), in.size(), back.data(), tags[i].data()), "EVP opening");
    evpOpen += bench::seconds(bench::Clock::now() - t);
  }
  best.openEvp = std::max(best.openEvp, mibPerSecond(evpOpen));
}

}  // namespace

int main() {
  bench::TempFolder dir("qm-bench-tls13");
  auto hs = handshakes(dir.path);
  Rates r;
  for (int i = 0; i < Rounds; ++i) records(r);

  bool met = true;
  auto row = [&](const char* name, double ours, double theirs, double goal, const char* unit) {
    double ratio = ours / theirs;
    met = met && ratio >= goal;
    std::printf("%-28s %10.0f %10.0f %s %6.2fx (goal %.1fx)%s\n", name, ours, theirs, unit, ratio, goal,
                ratio >= goal ? "" : "  missed");
  };
  std::printf("%-28s %10s %10s\n", "", "ours", "OpenSSL");
  row("handshakes, Node clients", hs["ours"].get<double>(), hs["node"].get<double>(), HandshakeGoal, "/s   ");
  row("records sealed, AES-128-GCM", r.sealOurs, r.sealEvp, RecordGoal, "MiB/s");
  row("records opened, AES-128-GCM", r.openOurs, r.openEvp, RecordGoal, "MiB/s");
  std::printf("goals: %s\n", met ? "met" : "missed");
  return 0;
}
