// Two figures of a worktree branch's road to main, in the host's own code:
//   1. the worktree list with its forecast, a second time with nothing changed
//      against the first (8 worktrees, each with committed and uncommitted
//      changes), and the fresh snapshots the second wrote (goal: none);
//   2. MergePreview of a branch changing 1,000 files against what git alone
//      takes for the same picture: "git diff --numstat -z" and "git diff" of
//      the range (goal: at most 1.3 times).
// Rounds alternate; each figure is the median of its rounds.
#include <algorithm>
#include <cstdio>
#include <string>

#include "../common/bench.hpp"
#include "host/vcs/forecast.hpp"
#include "host/vcs/merge.hpp"
#include "host/vcs/worktrees.hpp"

using namespace qm;
using namespace std::chrono_literals;

namespace {

constexpr int Rounds = 11;

// git started directly, its whole output read.
void git(const std::string& dir, const std::vector<std::string>& args) {
  auto c = proctree::Cmd("git", args);
  c.dir = dir;
  bench::must(bool(proctree::Output(c, 120s, 64 << 20)), "git");
}

void init(const std::string& repo, const std::string& script) {
  std::filesystem::create_directories(repo);
  bench::shell("git init -q -b main . && git config user.email bench@example.invalid && git config user.name Bench && " +
                   script,
               repo, 600s, 1 << 20);
}

void lists(const std::string& root) {
  std::string repo = root + "/lists";
  std::string script = "for f in $(seq 1 200); do seq 1 50 > f$f.txt; done && git add -A && git commit -qm seed";
  for (int i = 1; i <= 7; ++i) {
    std::string w = "../lw" + std::to_string(i);
    script += " && git worktree add -q -b w" + std::to_string(i) + " " + w + " && cd " + w + " && sed -i '" +
              std::to_string(i) + "s/.*/W/' f1.txt f" + std::to_string(10 * i) + ".txt && git commit -qam w && " +
              "echo x >> f2.txt && cd -";
  }
  init(repo, script);
  double first = 0, second = 0;
  int64_t fresh = 0;
  std::vector<double> firsts, seconds;
  for (int i = 0; i < Rounds; ++i) {
    vcs::kept k;
    auto once = [&] {
      auto l = vcs::worktreesKeyed(Ctx::Background(), repo, {});
      bench::must(bool(l), "worktreesKeyed");
      bench::must(bool(k.forecast(Ctx::Background(), repo, l->worktrees, l->keys)), "forecast");
    };
    firsts.push_back(bench::median(1, once));
    int64_t before = k.fresh();
    seconds.push_back(bench::median(1, once));
    fresh += k.fresh() - before;
  }
  std::sort(firsts.begin(), firsts.end());
  std::sort(seconds.begin(), seconds.end());
  first = firsts[firsts.size() / 2] * 1000, second = seconds[seconds.size() / 2] * 1000;
  std::printf("worktree list and forecast, 8 changed worktrees: first %.1f ms, second %.1f ms, ratio %.3f; "
              "fresh snapshots in the second lists: %lld\n",
              first, second, second / first, static_cast<long long>(fresh));
}

void preview(const std::string& root) {
  std::string repo = root + "/preview";
  init(repo, "mkdir d && for f in $(seq 1 1000); do seq 1 20 > d/f$f.txt; done && git add -A && git commit -qm seed && "
             "git worktree add -q -b feature ../feature && cd ../feature && "
             "for f in $(seq 1 1000); do sed -i '5s/.*/changed/' d/f$f.txt; done && git commit -qam change");
  std::string feature = root + "/feature";
  std::string range = "main...feature";
  std::vector<double> host, plain;
  auto viaHost = [&] { bench::must(bool(vcs::MergePreview(Ctx::Background(), feature, repo)), "MergePreview"); };
  auto gitAlone = [&] {
    git(feature, {"diff", "--numstat", "-z", range});
    git(feature, {"diff", range});
  };
  viaHost();
  gitAlone();
  for (int i = 0; i < Rounds; ++i) {
    plain.push_back(bench::median(1, gitAlone));
    host.push_back(bench::median(1, viaHost));
  }
  std::sort(host.begin(), host.end());
  std::sort(plain.begin(), plain.end());
  double h = host[host.size() / 2] * 1000, g = plain[plain.size() / 2] * 1000;
  std::printf("MergePreview of 1,000 changed files: host %.1f ms, git diff --numstat -z and git diff %.1f ms, "
              "ratio %.3f (goal <= 1.3)\n",
              h, g, h / g);
}

}  // namespace

int main() {
  bench::TempFolder root("qm-bench-vcsmerge");
  lists(root.path);
  preview(root.path);
}
