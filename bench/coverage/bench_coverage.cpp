// readGoProfile on a cover profile just under its 32 MiB cap against go tool
// cover -func on the same profile and module. Prints the ratio.
//
// The module has many packages of small functions; the profile lists every
// block once per test program, as go test -coverpkg writes it.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "common/bench.hpp"
#include "host/testrun/coverage.hpp"
#include "host/testrun/goargs.hpp"

namespace qmb = qm::bench;
using namespace qm::testrun;

namespace {

constexpr int Packages = 100;
constexpr int Funcs = 200;

// Each function: seven lines, three blocks (before the branch, in it, after it).
void writeModule(const std::string& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/go.mod") << "module example.com/bench\n\ngo 1.19\n";
  for (int p = 0; p < Packages; ++p) {
    std::string pkg = dir + "/p" + std::to_string(p);
    std::filesystem::create_directories(pkg);
    std::ofstream f(pkg + "/f.go");
    f << "package p" << p << "\n\n";
    for (int i = 0; i < Funcs; ++i)
      f << "func F" << i << "(x int) int {\n\tif x > 0 {\n\t\treturn x\n\t}\n\treturn -x\n}\n\n";
  }
}

size_t writeProfile(const std::string& path, size_t under) {
  std::string round;
  for (int p = 0; p < Packages; ++p)
    for (int i = 0; i < Funcs; ++i) {
      int l = 3 + 7 * i;  // the func line
      std::string file = "example.com/bench/p" + std::to_string(p) + "/f.go:";
      round += file + std::to_string(l) + ".20," + std::to_string(l + 1) + ".11 1 " + std::to_string(i % 3) + "\n";
      round += file + std::to_string(l + 1) + ".11," + std::to_string(l + 3) + ".3 1 " + std::to_string(i % 2) + "\n";
      round += file + std::to_string(l + 4) + ".2," + std::to_string(l + 4) + ".11 1 0\n";
    }
  std::ofstream f(path, std::ios::binary);
  std::string head = "mode: set\n";
  f << head;
  size_t n = head.size();
  while (n + round.size() <= under) {
    f << round;
    n += round.size();
  }
  return n;
}

}  // namespace

int main() {
  using namespace std::chrono_literals;
  qmb::TempFolder dir("bench-coverage");
  std::string mod = dir.path + "/mod";
  writeModule(mod);
  std::string profile = dir.path + "/cover.out";
  size_t bytes = writeProfile(profile, size_t(MaxCoverReport) - (64 << 10));

  CoverRun run{mod, modules(mod, mod)};
  auto c = readGoProfile(profile, run);
  qmb::must(c.Unread.empty() && !c.Cut && c.Files.size() == size_t(Packages), "reading the profile");
  // Once untimed, so go's build cache and the package list are warm.
  qmb::shell("go tool cover -func=../cover.out > /dev/null", mod, 600s, 1 << 16);

  double cover = qmb::median(5, [&] { qmb::shell("go tool cover -func=../cover.out > /dev/null", mod, 600s, 1 << 16); });
  double reader = qmb::median(5, [&] { (void)readGoProfile(profile, run); });
  std::printf("readGoProfile %.1f MiB: %.3f s, go tool cover -func: %.3f s, ratio %.2f (goal <= 1)\n",
              double(bytes) / (1 << 20), reader, cover, reader / cover);
  return 0;
}
