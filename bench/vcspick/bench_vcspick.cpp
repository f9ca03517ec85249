// Cherry-picking 100 commits over "/ws" of a running `quillmere serve`
// ("vcs.cherryPick": the touch list of 100 diffs, the local history's run
// around it, the checks and git's own pick) against `git cherry-pick` of the
// same commits started directly (goal: at most 2 times). Before every measured
// run the branch is set back, untimed. Rounds of the two alternate; each
// figure is the median of its rounds.
#include <cstdio>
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

constexpr int Commits = 100;
constexpr int Rounds = 7;

// 200 files on main; branch topic with 100 commits, each changing two of them.
void setUp(const std::string& repo) {
  initRepo(repo,
           "for f in $(seq 0 199); do echo \"$f\" > f$f.txt; done && git add -A && git commit -q -m seed && "
           "git checkout -q -b topic && for i in $(seq 0 99); do echo $i >> f$i.txt; echo $i >> f$((i+100)).txt; "
           "git commit -qam c$i; done && git checkout -q main",
           std::chrono::minutes(5));
}

void setBack(const std::string& repo) {
  qm::bench::shell("git cherry-pick --abort 2>/dev/null; git reset -q --hard topic~100",
                   repo, std::chrono::minutes(1), 1 << 20);
}

void Bench(const std::string& repo) {
  Opened o(repo);
  Client& c = o.client;
  const std::string& id = o.project;
  std::vector<std::string> ids;
  for (int i = Commits - 1; i >= 0; --i) ids.push_back(gitRead(repo, {"rev-parse", "topic~" + std::to_string(i)}));
  for (auto& s : ids) s.erase(s.find_last_not_of('\n') + 1);

  auto plainGit = [&] {
    std::vector<std::string> args{"cherry-pick", "--no-edit"};
    args.insert(args.end(), ids.begin(), ids.end());
    auto cmd = proctree::Cmd("git", args);
    cmd.dir = repo;
    auto out = proctree::Output(cmd, std::chrono::minutes(2), 1 << 20);
    qm::bench::must(bool(out), "git cherry-pick");
  };
  auto viaHost = [&] {
    auto a = call(c, "vcs.cherryPick", {{"projectId", id}, {"commits", ids}});
    if (!a.contains("result") || a["result"].contains("conflicts"))
      throw std::runtime_error("vcs.cherryPick: " + a.dump());
  };
  std::vector<double> hostT, gitT;
  for (int i = 0; i <= Rounds; ++i) {
    setBack(repo);
    double g = qm::bench::median(1, plainGit) * 1000;
    setBack(repo);
    double h = qm::bench::median(1, viaHost) * 1000;
    if (i == 0) continue;  // warming
    gitT.push_back(g);
    hostT.push_back(h);
  }
  double h = Quantile(hostT, 0.5), g = Quantile(gitT, 0.5);
  std::printf("vcs.cherryPick of %d commits %8.2f ms   git cherry-pick %8.2f ms   ratio %.3f\n", Commits, h, g, h / g);
}

}  // namespace

int main() {
  Home repoHome;
  const std::string repo = repoHome.root + "/pick";
  setUp(repo);
  return Main("bench_vcspick", [&] { Bench(repo); });
}
