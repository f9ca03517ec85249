// "vcs.status" over "/ws" of a running `quillmere serve`, against the git
// command it stands on, started directly and read whole:
//   git --no-optional-locks status --porcelain=v2 --branch -z --untracked-files=all
// on a repository of 50,000 committed files with 5,000 changes (2,500 files
// modified, 2,500 new). The host's figure is a whole round trip: the request,
// its git runs, the answer's encoding and its frame read by the client.
// Rounds of the two alternate; each figure is the median of its rounds
// (goal: at most 1.3 times).
#include <cstdio>
#include <stdexcept>
#include <nlohmann/json.hpp>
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

constexpr int Folders = 500, PerFolder = 100;  // 50,000 files
constexpr int Rounds = 21;

void makeRepo(const std::string& repo) {
  initRepo(
      repo,
      "for d in $(seq 0 " + std::to_string(Folders - 1) + "); do mkdir d$d; for f in $(seq 0 " +
          std::to_string(PerFolder - 1) + "); do echo \"$d $f\" > d$d/f$f.txt; done; done && "
      "git add -A && git commit -q -m seed && "
      "for d in $(seq 0 24); do for f in $(seq 0 99); do echo changed >> d$d/f$f.txt; done; done && "
      "for d in $(seq 0 24); do mkdir new$d; for f in $(seq 0 99); do echo new > new$d/n$f.txt; done; done && "
      "git update-index -q --refresh || true",
      std::chrono::minutes(10));
}

void Bench(const std::string& repo) {
  Opened o(repo);
  Client& c = o.client;
  const std::string& id = o.project;

  auto cmd = proctree::Cmd("git",
                           {"--no-optional-locks", "status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"});
  cmd.dir = repo;
  size_t changes = 0, bytes = 0;
  auto viaHost = [&] {
    auto a = call(c, "vcs.status", {{"projectId", id}});
    qm::bench::must(a.contains("result"), "vcs.status");
    changes = a["result"]["changes"].size();
  };
  auto plain = [&] {
    auto out = proctree::Output(cmd, std::chrono::minutes(1), 64 << 20);
    qm::bench::must(bool(out), "git status");
    bytes = out->size();
  };
  // Warm the caches (and the host's config answer) once.
  plain();
  viaHost();
  std::vector<double> hostT, gitT;
  for (int i = 0; i < Rounds; ++i) {
    gitT.push_back(qm::bench::median(1, plain));
    hostT.push_back(qm::bench::median(1, viaHost));
  }
  double h = Quantile(hostT, 0.5) * 1000, g = Quantile(gitT, 0.5) * 1000;
  std::printf("vcs.status over /ws %8.2f ms   git status %8.2f ms   ratio %.3f   (%zu changes, %zu bytes from git)\n", h,
              g, h / g, changes, bytes);
  if (changes != 5000) throw std::runtime_error("the status listed " + std::to_string(changes) + " changes, not 5000");
}

}  // namespace

int main() {
  // The repository is made before the run's clock starts: 50,000 files take a while.
  Home repoHome;
  const std::string repo = repoHome.root + "/big";
  makeRepo(repo);
  return Main("bench_vcsstatus", [&] { Bench(repo); });
}
