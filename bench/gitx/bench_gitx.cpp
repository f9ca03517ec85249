// The git runner against plain git:
//   1. 200 gated "git rev-parse HEAD" runs from 8 worker threads, against
//      "xargs -P8" running the same 200 commands (goal: at most 1.2 times).
//   2. A kept UnsafeReadConfig answer against the "git config" question it
//      replaces (goal: at least 20 times faster).
// Each figure is the median of several rounds measured in this run.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/gitx/gitx.hpp"
#include "lib/proctree/exec.hpp"

#include "../common/bench.hpp"

using namespace qm;
using bench::median;
using bench::must;

namespace {

std::string shell(const std::string& script, const std::string& dir) {
  return bench::shell(script, dir, std::chrono::seconds(120), 1 << 20);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/qm-bench-gitx-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  std::string repo = root + "/r";
  std::filesystem::create_directories(repo);
  shell("git init -q -b main . && git -c user.email=b@example.invalid -c user.name=B commit -q --allow-empty -m x", repo);

  const int runs = 200, workers = 8, rounds = 5;
  auto gated = [&] {
    std::atomic<int> next{0};
    std::vector<std::thread> ts;
    for (int w = 0; w < workers; ++w)
      ts.emplace_back([&] {
        while (next.fetch_add(1) < runs) must(bool(gitx::ReadOnly(Ctx::Background(), repo, {"rev-parse", "HEAD"})), "rev-parse");
      });
    for (auto& t : ts) t.join();
  };
  auto xargs = [&] { shell("seq " + std::to_string(runs) + " | xargs -P8 -I{} git rev-parse HEAD > /dev/null", repo); };
  gated();
  xargs();
  double ours = median(rounds, gated), plain = median(rounds, xargs);
  std::printf("rev-parse HEAD x%d, %d workers: gitx %.3f s, xargs -P8 %.3f s, ratio %.2f (goal <= 1.2)\n", runs, workers,
              ours, plain, ours / plain);

  const int asks = 200;
  must(bool(gitx::UnsafeReadConfig(Ctx::Background(), repo)), "UnsafeReadConfig");
  must(bool(gitx::UnsafeReadConfig(Ctx::Background(), repo)), "UnsafeReadConfig");
  auto kept = [&] {
    for (int i = 0; i < asks; ++i) must(bool(gitx::UnsafeReadConfig(Ctx::Background(), repo)), "UnsafeReadConfig");
  };
  auto question = [&] {
    for (int i = 0; i < asks; ++i) {
      auto c = proctree::Cmd("git", {"config", "--local", "--show-origin", "-z", "--get-regexp", gitx::AskedPattern});
      c.dir = repo;
      must(bool(proctree::Output(c, std::chrono::seconds(20), 1 << 20)), "git config");
    }
  };
  double cached = median(rounds, kept), asked = median(rounds, question);
  std::printf("config test x%d: kept %.6f s (%.1f us each), git config %.3f s (%.0f us each), %.0fx faster (goal >= 20)\n",
              asks, cached, cached / asks * 1e6, asked, asked / asks * 1e6, asked / cached);

  std::filesystem::remove_all(root);
  return 0;
}
