// "vcs.worktrees.list" over "/ws" of a running `quillmere serve`, against what
// a user would run for the same picture, one after another:
//   git worktree list --porcelain
//   git status --porcelain=v2 --branch --untracked-files=all   (in each worktree)
// on a repository of 20,000 committed files with 8 worktrees (the main one and
// 7 linked, each with a few changes). The repository lives in /dev/shm when
// there is one, so the disk holds none of its 160,000 files. Rounds of the two
// alternate; each figure is the median of its rounds (goal: at most 1 time).
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/bench.hpp"
#include "../common/host.hpp"
#include "../common/rpc.hpp"
#include "../common/vcs.hpp"

using namespace qm;
using namespace qm::bench::host;
using namespace qm::bench::vcs;

namespace {

constexpr int Folders = 200, PerFolder = 100;  // 20,000 files
constexpr int Linked = 7;
constexpr int Rounds = 11;

void makeRepo(const std::string& repo) {
  std::string script = "for d in $(seq 0 " + std::to_string(Folders - 1) + "); do mkdir d$d; for f in $(seq 0 " +
                       std::to_string(PerFolder - 1) +
                       "); do echo \"$d $f\" > d$d/f$f.txt; done; done && git add -A && git commit -q -m seed";
  for (int i = 1; i <= Linked; ++i) {
    std::string w = "../w" + std::to_string(i);
    script += " && git worktree add -q -b w" + std::to_string(i) + " " + w + " && echo x >> " + w +
              "/d1/f1.txt && echo n > " + w + "/new.txt";
  }
  initRepo(repo, script, std::chrono::minutes(10));
}

void Bench(const std::string& repo) {
  Opened o(repo);
  Client& c = o.client;
  const std::string& id = o.project;

  size_t listed = 0;
  auto viaHost = [&] {
    auto a = call(c, "vcs.worktrees.list", {{"projectId", id}});
    qm::bench::must(a.contains("result"), "vcs.worktrees.list");
    listed = a["result"]["worktrees"].size();
  };
  auto plain = [&] {
    std::string list = gitRead(repo, {"worktree", "list", "--porcelain"});
    for (size_t at = 0; (at = list.find("worktree ", at)) != std::string::npos;) {
      size_t end = list.find('\n', at);
      std::string path = list.substr(at + 9, end - at - 9);
      gitRead(path, {"status", "--porcelain=v2", "--branch", "--untracked-files=all"});
      at = end;
    }
  };
  figures f = measure(Rounds, viaHost, plain);
  std::printf("vcs.worktrees.list over /ws %8.2f ms   git worktree list + %d statuses %8.2f ms   ratio %.3f\n", f.host,
              Linked + 1, f.git, f.host / f.git);
  if (listed != Linked + 1) throw std::runtime_error("the list held " + std::to_string(listed) + " worktrees");
}

}  // namespace

int main() {
  // Made before the run's clock starts: 160,000 files take a while.
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  qm::bench::TempFolder where("qm-bench-worktrees");
  const std::string repo = where.path + "/big";
  makeRepo(repo);
  return Main("bench_vcsworktrees", [&] { Bench(repo); });
}
