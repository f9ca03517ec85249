// The line-history views over "/ws" of a running `quillmere serve`, each
// against the git command it stands on, started directly and read whole:
//   - "vcs.blame" of a 5,000-line file whose lines 1,000 commits share, against
//     git blame --porcelain (goal: at most 1.2 times);
//   - "vcs.lineLog" of a 20-line range against the same git log -L
//     (goal: at most 1.2 times).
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

constexpr int Commits = 1000;
constexpr int Lines = 5000;
constexpr int Rounds = 21;

// Commit c rewrites lines 5(c-1)+1 to 5c of f.txt, so each of the 1,000
// commits last changed five lines; made at once by fast-import.
void makeRepo(const std::string& repo) {
  initRepo(
      repo,
      "awk 'BEGIN { for (c = 1; c <= " + std::to_string(Commits) + "; c++) {"
      " printf \"commit refs/heads/main\\ncommitter Bench <bench@example.invalid> %d +0000\\n\", 1700000000 + c;"
      " printf \"data <<END\\ncommit %d: a subject of ordinary length\\nEND\\nM 644 inline f.txt\\ndata <<END\\n\", c;"
      " for (l = 1; l <= " + std::to_string(Lines) + "; l++) { g = int((l - 1) / 5); v = g < c ? g + 1 : 0;"
      "   printf \"line %d of the file, as commit %d left it\\n\", l, v }"
      " printf \"END\\n\\n\" } }' | git fast-import --quiet && git reset -q --hard",
      std::chrono::minutes(5));
}

void Bench(const std::string& repo) {
  Opened o(repo);
  Client& c = o.client;
  const std::string& id = o.project;
  std::string head = gitRead(repo, {"rev-parse", "HEAD"});
  head.resize(40);

  size_t ranges = 0, blameBytes = 0;
  figures blame = measure(Rounds,
      [&] {
        auto a = call(c, "vcs.blame", {{"projectId", id}, {"path", "f.txt"}});
        qm::bench::must(a.contains("result"), "vcs.blame");
        ranges = a["result"]["ranges"].size();
      },
      [&] {
        gitRead(repo, {"--no-optional-locks", "blame", "--porcelain", "--no-textconv", "--no-ignore-revs-file", "--",
                       "f.txt"},
                &blameBytes);
      });
  std::printf("vcs.blame 5000 lines %8.2f ms   git blame --porcelain %8.2f ms   ratio %.3f   (%zu ranges, %zu bytes)\n",
              blame.host, blame.git, blame.host / blame.git, ranges, blameBytes);
  if (ranges != size_t(Commits)) throw std::runtime_error("blame gave " + std::to_string(ranges) + " ranges");

  const std::vector<std::string> logCmd{
      "--no-optional-locks", "log", "--no-color", "--no-show-signature",
      commitFormat(), "--no-ext-diff",
      "--no-textconv", "-n", "101", "-L", "2001,2020:f.txt", head, "--"};
  size_t changes = 0, logBytes = 0;
  figures lines = measure(Rounds,
      [&] {
        auto a = call(c, "vcs.lineLog", {{"projectId", id}, {"path", "f.txt"}, {"start", 2001}, {"end", 2020}});
        qm::bench::must(a.contains("result"), "vcs.lineLog");
        changes = a["result"]["commits"].size();
      },
      [&] { gitRead(repo, logCmd, &logBytes); });
  std::printf("vcs.lineLog 20 lines %8.2f ms   git log -L           %8.2f ms   ratio %.3f   (%zu commits, %zu bytes)\n",
              lines.host, lines.git, lines.host / lines.git, changes, logBytes);
  if (changes == 0) throw std::runtime_error("the line-range log found no commit");
}

}  // namespace

int main() {
  Home repoHome;
  const std::string repo = repoHome.root + "/lines";
  makeRepo(repo);
  return Main("bench_vcsblame", [&] { Bench(repo); });
}
