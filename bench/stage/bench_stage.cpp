// Staging a 100 MiB release archive from a loopback site (tests/release/site.mjs)
// against the same work done by hand: curl, sha256sum and tar, measured in one
// run and printed as a ratio.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../common/bench.hpp"
#include "lib/proctree/proctree.hpp"
#include "lib/selfupdate/stage.hpp"

namespace fs = std::filesystem;
using namespace qm;
using namespace std::chrono_literals;

// One temporary folder holds everything: the served files under www/site, the port file, and the
// two output folders, update and hand.
int main() {
  bench::TempFolder t("qm-bench-stage");
  const std::string keys = std::string(QM_SOURCE_DIR) + "/tests/release/keys/";
  const std::string name = "quillmere_v1.0.39_linux_amd64.tar.gz";
  fs::create_directories(t.path + "/www/site");
  // Random bytes, so that gzip cannot make the archive smaller than 100 MiB.
  bench::shell("mkdir pack && head -c 104857600 /dev/urandom > pack/quillmere && chmod 755 pack/quillmere && "
               "tar -czf www/site/" + name + " -C pack quillmere && rm -r pack && cd www/site && "
               "sha256sum " + name + " > checksums.txt && "
               "openssl pkeyutl -sign -rawin -inkey " + keys + "release.b64.private -in checksums.txt -out sig && "
               "openssl base64 -A -in sig > checksums.txt.sig && rm sig",
               t.path, 300s, 1 << 20);
  // Extraction stops at the first whitespace, so from a line "<hash>  <name>" only the hash is
  // kept.
  std::string sums;
  std::ifstream(t.path + "/www/site/checksums.txt") >> sums;
  int64_t size = int64_t(fs::file_size(t.path + "/www/site/" + name));

  auto site = proctree::Start(proctree::Cmd("node", {std::string(QM_SOURCE_DIR) + "/tests/release/site.mjs", t.path}));
  bench::must(bool(site), "starting site.mjs");
  // The port file is the sign that the site is up. The wait is at most 2000 x 10 ms = 20 s, after
  // which the port stays empty and the check below ends the run.
  for (int i = 0; i < 2000 && !fs::exists(t.path + "/port"); ++i) std::this_thread::sleep_for(10ms);
  std::string port;
  std::ifstream(t.path + "/port") >> port;
  bench::must(!port.empty(), "site.mjs listening");
  std::string base = "http://127.0.0.1:" + port + "/site/";

  std::ifstream keyFile(keys + "release.b64");
  std::string keyText((std::istreambuf_iterator<char>(keyFile)), {});
  // The public key has to match release.b64.private, which signed checksums.txt above.
  selfupdate::Site from{base, "", "", {*selfupdate::parsePublicKey(keyText)}, selfupdate::StallTime};
  selfupdate::Release r{.Version = "v1.0.39"};
  r.Assets = {{name, base + name, size}, {"checksums.txt", base + "checksums.txt", 0}};
  r.sumsSig = base + "checksums.txt.sig";
  // The hash is filed under the same name as the archive's asset entry, so the two must change
  // together.
  r.sums = std::map<std::string, std::string>{{name, sums}};

  const std::string dir = t.path + "/update", hand = t.path + "/hand";
  const int rounds = 5;
  // Each round clears its folder first, so nothing staged earlier is reused; the manual side does
  // the same.
  double staged = bench::median(rounds, [&] {
    fs::remove_all(dir);
    auto p = selfupdate::Stage(Ctx::Background(), r, dir, from);
    bench::must(bool(p), "Stage");
  });
  double byHand = bench::median(rounds, [&] {
    fs::remove_all(hand);
    fs::create_directories(hand);
    // The three steps run strictly one after another, and a failing one stops the chain.
    bench::shell("curl -so f " + base + name + " && sha256sum f && tar xzf f", hand, 300s, 1 << 20);
  });
  // Both sides download from the site, so it is ended only after the last round.
  site->End(nullptr, 5s);

  std::printf("archive: %.1f MiB, %d rounds, medians\n", double(size) / (1 << 20), rounds);
  std::printf("Stage:                          %7.3f s\n", staged);
  std::printf("curl && sha256sum && tar xzf:   %7.3f s\n", byHand);
  // The goal is only printed: 1.5 s against 1.0 s shows 1.50 and still exits with 0.
  std::printf("ratio Stage/by hand: %.2f (goal <= 1.30)\n", staged / byHand);
  return 0;
}
