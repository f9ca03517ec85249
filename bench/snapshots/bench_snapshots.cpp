// Snapshots and the diff of one path against plain git:
//   1. A snapshot with work of a worktree with 1,000 changed files, against
//      "git stash create" of the same worktree (goal: at most 2 times).
//   2. The diff of one untracked 2 MiB file of short lines, against
//      "git diff --no-index /dev/null <file>" (goal: at most 1.2 times).
// Each figure is the median of several rounds measured in this run; the
// baselines run git through the same process starter as the runner does.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/gitx/gitx.hpp"
#include "lib/proctree/exec.hpp"

#include "../common/bench.hpp"

using namespace qm;
using bench::median;
using bench::must;

namespace {

std::string shell(const std::string& script, const std::string& dir) {
  return bench::shell(script, dir, std::chrono::seconds(300), 16 << 20);
}

// Plain git in dir; its output is counted and dropped.
size_t plainGit(const std::string& dir, std::vector<std::string> args, bool okOnExit1 = false) {
  proctree::Exec e;
  e.cmd = proctree::Cmd("git", std::move(args));
  e.cmd.dir = dir;
  size_t n = 0;
  e.output = [&](std::string_view b) {
    n += b.size();
    return true;
  };
  auto r = proctree::Run(Ctx::Background(), e);
  if (r.err) {
    auto* x = base::As<base::ExitError>(r.err);
    must(okOnExit1 && x && x->status == 1, "git");
  }
  return n;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/qm-bench-snapshots-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  ::setenv("TMPDIR", root.c_str(), 1);
  const std::string repo = root + "/r";
  std::filesystem::create_directories(repo);
  shell(
      "git init -q -b main . && git config user.email b@example.invalid && git config user.name B && "
      "mkdir -p d0 d1 d2 d3 d4 d5 d6 d7 d8 d9 && "
      "for i in $(seq 0 999); do printf 'line one\\nline two %s\\nline three\\n' $i > d$((i % 10))/f$i.txt; done && "
      "git add . && git commit -q -m files && "
      "for i in $(seq 0 999); do printf 'changed %s\\n' $i >> d$((i % 10))/f$i.txt; done",
      repo);

  auto store = gitx::NewScratch(repo + "/.git");
  must(bool(store), "NewScratch");
  const int rounds = 9;
  auto snap = [&] {
    auto s = gitx::Snapshot(Ctx::Background(), repo, *store, "", true);
    must(s && s->Paths.size() == 1000, "Snapshot");
  };
  auto stash = [&] { must(plainGit(repo, {"stash", "create"}) > 0, "git stash create"); };
  snap();
  stash();
  double ours = median(rounds, snap), plain = median(rounds, stash);
  std::printf("snapshot of 1000 changed files: Snapshot %.3f s, git stash create %.3f s, ratio %.2f (goal <= 2)\n",
              ours, plain, ours / plain);

  std::string text;
  for (int i = 0; text.size() < (2u << 20); ++i) text += "short line " + std::to_string(i) + "\n";
  std::ofstream(repo + "/big.txt", std::ios::binary) << text;
  auto diff = [&] {
    auto d = gitx::Diff(repo, "big.txt");
    must(d && d->size() > 400000, "Diff");
  };
  auto noIndex = [&] {
    must(plainGit(repo, {"diff", "--no-index", "/dev/null", "big.txt"}, true) > (2u << 20), "git diff");
  };
  diff();
  noIndex();
  const int diffRounds = 21;
  double d1 = median(diffRounds, diff), d2 = median(diffRounds, noIndex);
  std::printf("diff of one untracked 2 MiB file: Diff %.4f s, git diff --no-index %.4f s, ratio %.2f (goal <= 1.2)\n",
              d1, d2, d1 / d2);

  (void)(*store)->Close();
  std::filesystem::remove_all(root);
  return 0;
}
