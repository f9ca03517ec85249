// "vcs.refs" over "/ws" of a running `quillmere serve` on a repository with 500
// branches and 10,000 tags (one in ten annotated, refs packed), against the
// plain git reads it stands on, started directly one after another: the
// working-tree question, the branch list, the upstream settings and their
// branches, the merged set, the top folder, the remote branches, HEAD and the
// tag list (goal: at most 1.2 times).
// The host's figure is a whole round trip: the request, its git runs (the
// gate's questions included), the answer's encoding and its frame read by the
// client. Rounds of the two alternate; each figure is the median of its rounds.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/bench.hpp"
#include "../common/host.hpp"
#include "../common/vcs.hpp"

using namespace qm;
using namespace qm::bench::host;
using namespace qm::bench::vcs;

namespace {

constexpr int Branches = 500;
constexpr int Tags = 10000;
constexpr int Rounds = 21;

// 500 commits on main, branch bN at commit N+1, tag tN at commit N%500+1
// (annotated for every tenth), a remote-tracking main with its HEAD, and ten
// branches tracking it; made at once by fast-import.
void makeRepo(const std::string& repo) {
  const std::string b = std::to_string(Branches), t = std::to_string(Tags);
  initRepo(
      repo,
      "awk 'BEGIN { for (c = 1; c <= " + b + "; c++) {"
      " printf \"commit refs/heads/main\\nmark :%d\\ncommitter Bench <bench@example.invalid> %d +0000\\n\", c, 1700000000 + c;"
      " printf \"data <<END\\ncommit %d\\nEND\\nM 644 inline f.txt\\ndata <<END\\n%d\\nEND\\n\\n\", c, c }"
      " for (n = 0; n < " + b + "; n++) printf \"reset refs/heads/b%d\\nfrom :%d\\n\\n\", n, n + 1;"
      " for (n = 0; n < " + t + "; n++) { m = n % " + b + " + 1;"
      "   if (n % 10 == 0) printf \"tag t%d\\nfrom :%d\\ntagger Bench <bench@example.invalid> %d +0000\\n"
      "data <<END\\nrelease %d\\nEND\\n\\n\", n, m, 1700001000 + n, n;"
      "   else printf \"reset refs/tags/t%d\\nfrom :%d\\n\\n\", n, m } }' | git fast-import --quiet && "
      "git reset -q --hard && git update-ref refs/remotes/origin/main main && "
      "git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/main && "
      "for n in 0 1 2 3 4 5 6 7 8 9; do git config branch.b$n.remote origin && "
      "git config branch.b$n.merge refs/heads/main; done && git pack-refs --all",
      std::chrono::minutes(5));
}

void Bench(const std::string& repo) {
  Opened o(repo);
  Client& c = o.client;
  const std::string& id = o.project;

  std::vector<std::string> branchNames;
  for (int n = 0; n < 10; ++n) branchNames.push_back("refs/heads/b" + std::to_string(n));
  std::vector<std::string> upstreams{"for-each-ref", "--format=%(refname:lstrip=2)%09%(upstream:short)"};
  upstreams.insert(upstreams.end(), branchNames.begin(), branchNames.end());
  const std::vector<std::vector<std::string>> reads{
      {"rev-parse", "--is-inside-work-tree", "--show-prefix"},
      {"for-each-ref", "--sort=-committerdate", "--format=%(refname:lstrip=2)%09%(HEAD)%09%(worktreepath)",
       "refs/heads/"},
      {"config", "--get-regexp", "^branch\\..*\\.merge$"},
      upstreams,
      {"for-each-ref", "--merged=HEAD", "--format=%(refname:lstrip=2)", "refs/heads/"},
      {"rev-parse", "--show-toplevel"},
      {"for-each-ref", "--format=%(refname:lstrip=2) %(symref)", "refs/remotes/"},
      {"symbolic-ref", "-q", "HEAD"},
      {"for-each-ref", "--sort=-creatordate", "--count=1001",
       "--format=%(refname:lstrip=2)%09%(objecttype)%09%(objectname)%09%(*objectname)%09%(contents:subject)",
       "refs/tags/"},
  };

  size_t local = 0, tags = 0, gitBytes = 0;
  bool more = false;
  figures refs = measure(Rounds,
      [&] {
        auto a = call(c, "vcs.refs", {{"projectId", id}});
        qm::bench::must(a.contains("result"), "vcs.refs");
        local = a["result"]["local"].size();
        tags = a["result"]["tags"].size();
        more = a["result"].value("moreTags", false);
      },
      [&] {
        gitBytes = 0;
        for (const auto& r : reads) {
          size_t n = 0;
          gitRead(repo, r, &n);
          gitBytes += n;
        }
      });
  std::printf("vcs.refs 500 branches 10000 tags %8.2f ms   the plain git reads %8.2f ms   ratio %.3f   "
              "(%zu branches, %zu tags listed, %zu bytes from git)\n",
              refs.host, refs.git, refs.host / refs.git, local, tags, gitBytes);
  if (local != size_t(Branches + 1) || tags != 1000 || !more)
    throw std::runtime_error("vcs.refs listed " + std::to_string(local) + " branches and " + std::to_string(tags) +
                             " tags");
}

}  // namespace

int main() {
  Home repoHome;
  const std::string repo = repoHome.root + "/refs";
  makeRepo(repo);
  return Main("bench_vcsrefs", [&] { Bench(repo); });
}
