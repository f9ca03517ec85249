// The history views over "/ws" of a running `quillmere serve`, each against the
// git command it stands on, started directly and read whole:
//   - "vcs.log" of a 500-commit page against
//     git log -n 501 with the same format, from the same commit (goal: at most 1.2 times);
//   - "vcs.diff" of a file with a 10 MiB change against
//     git diff-index -p HEAD -- <file> (goal: at most 1.3 times).
// The host's figure is a whole round trip: the request, its git runs, the
// answer's encoding and its frame read by the client; the client's decoding
// of the answer comes after the clock, as git's output is not decoded either.
// Rounds of the two alternate; each figure is the median of its rounds.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/bench.hpp"
#include "../common/host.hpp"
#include "../common/vcs.hpp"
#include "lib/proctree/exec.hpp"

using namespace qm;
using namespace qm::bench::host;
using namespace qm::bench::vcs;

namespace {

constexpr int Commits = 1200;
constexpr int Rounds = 21;

// Commits commits of one file on main, made at once by fast-import; then a
// second file whose working copy differs from HEAD by 10 MiB of new lines.
void makeRepo(const std::string& repo) {
  initRepo(
      repo,
      "i=1; while [ $i -le " + std::to_string(Commits) + " ]; do "
      "printf 'commit refs/heads/main\\ncommitter Bench <bench@example.invalid> %d +0000\\n"
      "data <<END\\ncommit %d: a subject of ordinary length\\n\\nand a body line\\nEND\\n"
      "M 644 inline f.txt\\ndata <<END\\n%d\\nEND\\n\\n' $((1700000000 + i)) $i $i; i=$((i + 1)); done "
      "| git fast-import --quiet && git reset -q --hard && "
      "seq 1 1000 > big.txt && git add big.txt && git commit -qm big && "
      "awk 'BEGIN { for (i = 0; i < 230000; i++) printf \"line %d of the new text, long enough to count\\n\", i }' "
      ">> big.txt && git update-index -q --refresh || true",
      std::chrono::minutes(5));
}

void Bench(const std::string& repo) {
  Opened o(repo);
  Client& c = o.client;
  const std::string& id = o.project;
  std::string head = gitRead(repo, {"rev-parse", "HEAD"});
  head.resize(40);

  const std::vector<std::string> logCmd{"--no-optional-locks", "log", "--no-color", "--no-show-signature",
                                        commitFormat(),
                                        "--skip=0", "-n", "501", head, "--"};
  size_t logBytes = 0;
  const std::string logParams = nlohmann::json{{"projectId", id}, {"limit", 500}}.dump();
  std::string answer;
  figures log = measure(Rounds, [&] { answer = c.Call("vcs.log", logParams); },
                        [&] { gitRead(repo, logCmd, &logBytes); });
  auto a = nlohmann::json::parse(answer);
  qm::bench::must(a.contains("result"), "vcs.log");
  size_t listed = a["result"]["commits"].size();
  std::printf(
      "vcs.log of 500  %8.2f ms   git log -n 501 %8.2f ms   ratio %.3f   (%zu commits, %zu bytes from git, %zu sent)\n",
      log.host, log.git, log.host / log.git, listed, logBytes, answer.size());
  if (listed != 500) throw std::runtime_error("the page held " + std::to_string(listed) + " commits, not 500");

  size_t diffBytes = 0;
  const std::string diffParams = nlohmann::json{{"projectId", id}, {"path", "big.txt"}}.dump();
  figures diff = measure(Rounds, [&] { answer = c.Call("vcs.diff", diffParams); },
                         [&] { gitRead(repo, {"diff-index", "-p", "HEAD", "--", "big.txt"}, &diffBytes); });
  auto d = nlohmann::json::parse(answer);
  qm::bench::must(d.contains("result"), "vcs.diff");
  size_t sent = d["result"]["diff"].get_ref<const std::string&>().size();
  std::printf("vcs.diff 10 MiB %8.2f ms   git diff-index %8.2f ms   ratio %.3f   (%zu bytes from git, %zu sent)\n",
              diff.host, diff.git, diff.host / diff.git, diffBytes, sent);
  if (diffBytes < (10u << 20)) throw std::runtime_error("the change is only " + std::to_string(diffBytes) + " bytes");
}

}  // namespace

int main() {
  Home repoHome;
  const std::string repo = repoHome.root + "/history";
  makeRepo(repo);
  return Main("bench_vcshistory", [&] { Bench(repo); });
}
