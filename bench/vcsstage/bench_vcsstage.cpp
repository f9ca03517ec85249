// Staging and reverting 1,000 modified files over "/ws" of a running
// `quillmere serve`, each against the git command it stands on, started
// directly with the same list of literal pathspecs:
//   - "vcs.stage" against git add --all --pathspec-from-file --pathspec-file-nul;
//   - "vcs.revert" against git restore --source=HEAD --staged --worktree
//     --pathspec-from-file --pathspec-file-nul (goal: at most 1.5 times each).
// Before every measured run the files are changed again and the index set back,
// untimed. Rounds of the two alternate; each figure is the median of its rounds.
#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/bench.hpp"
#include "../common/host.hpp"
#include "../common/rpc.hpp"
#include "../common/vcs.hpp"
#include "lib/proctree/exec.hpp"

using namespace qm;
using namespace qm::bench::host;
using namespace qm::bench::vcs;

namespace {

constexpr int Files = 1000;
// Seven measured rounds of each row keep the whole run inside the 120 s every
// benchmark is bounded by, also on a loaded machine.
constexpr int Rounds = 7;

void setUp(const std::string& repo) {
  initRepo(
      repo,
      "for d in $(seq 0 9); do mkdir d$d; for f in $(seq 0 99); do echo \"$d $f\" > d$d/f$f.txt; done; done && "
      "git add -A && git commit -q -m seed",
      std::chrono::minutes(5));
}

// Every file changed in the working tree, nothing staged.
void change(const std::string& repo) {
  qm::bench::shell("git reset -q && for f in d*/f*.txt; do echo more >> $f; done", repo, std::chrono::minutes(2),
                   1 << 20);
}

double timed(const std::function<void()>& f) {
  auto a = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
}

void Bench(const std::string& repo) {
  Opened o(repo);
  Client& c = o.client;
  const std::string& id = o.project;

  std::vector<std::string> paths;
  std::string list;
  for (int d = 0; d < 10; ++d)
    for (int f = 0; f < 100; ++f) {
      paths.push_back("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt");
      list += ":(literal)" + paths.back() + std::string(1, '\0');
    }
  // The same list, from a file: git reads it as it reads its standard input.
  const std::string listFile = repo + "/.git/bench-list";
  { std::ofstream(listFile, std::ios::binary) << list; }
  auto plainGit = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--pathspec-from-file=" + listFile, "--pathspec-file-nul"});
    auto cmd = proctree::Cmd("git", args);
    cmd.dir = repo;
    auto out = proctree::Output(cmd, std::chrono::minutes(1), 1 << 20);
    qm::bench::must(bool(out), "git");
  };
  auto viaHost = [&](const char* method) {
    auto a = call(c, method, {{"projectId", id}, {"paths", paths}});
    if (!a.contains("result")) throw std::runtime_error(std::string(method) + ": " + a.dump());
  };
  struct row {
    const char* method;
    std::vector<std::string> git;
    const char* label;
  } rows[] = {
      {"vcs.stage", {"add", "--all"}, "git add"},
      {"vcs.revert", {"restore", "--source=HEAD", "--staged", "--worktree"}, "git restore"},
  };
  for (const auto& r : rows) {
    std::vector<double> hostT, gitT;
    for (int i = 0; i <= Rounds; ++i) {
      change(repo);
      double g = timed([&] { plainGit(r.git); });
      change(repo);
      double h = timed([&] { viaHost(r.method); });
      if (i == 0) continue;  // warming
      gitT.push_back(g);
      hostT.push_back(h);
    }
    double h = Quantile(hostT, 0.5), g = Quantile(gitT, 0.5);
    std::printf("%-11s of %d files %8.2f ms   %-12s %8.2f ms   ratio %.3f\n", r.method, Files, h, r.label, g, h / g);
  }
}

}  // namespace

int main() {
  Home repoHome;
  const std::string repo = repoHome.root + "/files";
  setUp(repo);
  return Main("bench_vcsstage", [&] { Bench(repo); });
}
