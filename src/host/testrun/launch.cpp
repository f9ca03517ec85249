/*
 * Turns a test command line into a Launch: program, words, report reader and, if asked, a coverage
 * plan. launchOf tries the go, Python and JavaScript parsers in that order, and the first that
 * fits picks the runner. Picks are narrowed by testArgs for go, pytestIDs for pytest and jsPicks
 * for node and vitest. In the last two, picks and namePaths are matched by index.
 */
#include "host/testrun/launch.hpp"

#include <algorithm>
#include <filesystem>

#include "host/api/errors.hpp"
#include "host/testrun/coverage.hpp"
#include "host/testrun/goargs.hpp"
#include "lib/gocmd/gocmd.hpp"
#include "lib/jscmd/jscmd.hpp"

namespace qm::testrun {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view MsgNoRunner = "only a go test, node --test, vitest or pytest command runs in the test runner";
constexpr std::string_view MsgCoverKinds = "coverage runs for go test and vitest configurations";
constexpr std::string_view MsgGoOwnCover =
    "the command writes its own coverage profile; remove -coverprofile from it to run it with coverage";
constexpr std::string_view MsgVitestOwnCover =
    "the command sets its own coverage options; remove them to run it with coverage";
constexpr std::string_view MsgTooMany = "rerun at most %d tests at once";
constexpr std::string_view MsgPickFile = "pick a file and a test of this run";
constexpr std::string_view MsgNoReportDir = "could not make a folder for the test report: %s";

Error pickError() { return api::Errorf(api::CodeInvalid, MsgPickFile); }

// The pick's file relative to the run folder; none when it is no local path.
std::optional<std::string> pickFile(const std::string& checkout, const std::string& runDir, std::string_view pkg) {
  // A leading dash would make the runner take the file for an option.
  if (pkg.empty() || pkg.starts_with('-')) return std::nullopt;
  fs::path p = fs::path(std::string(pkg)).lexically_normal();
  std::string norm = p.generic_string();
  // Normalising comes first so that hidden climbs show: a/../../x turns into ../x and is refused.
  if (p.is_absolute() || norm == ".." || norm.starts_with("../")) return std::nullopt;
  fs::path full = (fs::path(checkout) / p).lexically_normal();
  // With checkout /co and run folder /co/web, web/a.test.js becomes a.test.js. A file of the
  // checkout outside the run folder is kept too: lib/b.js becomes ../lib/b.js.
  std::string rel = full.lexically_relative(fs::path(runDir).lexically_normal()).generic_string();
  // The dash is tested again because web/-x.js only starts with one after the run folder is cut
  // off.
  if (rel.empty() || rel.starts_with('-')) return std::nullopt;
  return rel;
}

// Keeps first-seen order. The linear search is cheap enough, as callers hold at most MaxPicks
// entries.
void addOnce(std::vector<std::string>& list, const std::string& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

Result<Launch> goTestLaunch(const gocmd::Command& c, const std::vector<TestPick>& picks, const std::string& coverDir) {
  auto args = testArgs(picks, c);
  if (!args) return Fail(args.error());
  Launch l = goLaunch(std::move(*args));
  // Without a coverage folder the command's own -coverprofile is left alone; it is refused only
  // when it would compete with the one added below.
  if (coverDir.empty()) return l;
  for (const auto* list : {&c.Flags, &c.Args})
    for (const auto& w : *list)
      if (ownsCoverage(w)) return Fail(api::Errorf(api::CodeInvalid, MsgGoOwnCover));
  std::string report = (fs::path(coverDir) / "cover.out").string();
  // testArgs always starts with "test" and "-json", so this lands right behind them and ahead of
  // the command's flags and packages.
  l.args.insert(l.args.begin() + 2, "-coverprofile=" + report);
  l.cover = CoveragePlan{coverDir, report, readGoProfile};
  return l;
}

}  // namespace

Launch goLaunch(std::vector<std::string> args) {
  Launch l;
  l.kind = "go";
  l.program = "go";
  l.args = std::move(args);
  l.reader = std::make_unique<GoReader>();
  l.sep = "/";
  return l;
}

// Only the flag's name counts: dashes and any =value are cut, so -coverprofile and
// --test.coverprofile=x both match. -cover and -coverpkg do not, since they name no output.
bool ownsCoverage(std::string_view word) {
  while (word.starts_with('-')) word.remove_prefix(1);
  word = word.substr(0, word.find('='));
  return word == "coverprofile" || word == "test.coverprofile" || word == "test.gocoverdir";
}

Result<JsPicked> jsPicks(const std::string& checkout, const std::string& runDir, const std::vector<TestPick>& picks,
                         const std::vector<std::vector<std::string>>& namePaths, bool node) {
  JsPicked out;
  if (picks.empty()) return out;
  if (picks.size() > MaxPicks) return Fail(api::Errorf(api::CodeTooLarge, MsgTooMany, int(MaxPicks)));
  std::vector<std::string> files;
  bool whole = false, placeholder = false;
  std::vector<std::vector<std::string>> paths;
  for (size_t i = 0; i < picks.size(); ++i) {
    const TestPick& p = picks[i];
    static const std::vector<std::string> none;
    // namePaths may be shorter than picks. A missing entry reads as an empty path, which is
    // accepted only for a whole-file pick. The static gives the reference something lasting to
    // bind to.
    const auto& path = i < namePaths.size() ? namePaths[i] : none;
    auto file = pickFile(checkout, runDir, p.Package);
    if (!file || (!p.Test.empty() && path.empty())) return Fail(pickError());
    // A single pattern filters all the files, so one whole-file pick must drop it or that file
    // would run only in part. Tests picked beside it then run with their whole files.
    if (p.Test.empty()) whole = true;
    else paths.push_back(node ? std::vector<std::string>{path.back()} : path);
    // Node 20's cases carry no file: passing "tests" would run another folder
    // or nothing, so such picks run the command's own files by name.
    if (node && p.Package == NodePlaceholder) placeholder = true;
    else addOnce(files, *file);
  }
  // One placeholder pick discards the files gathered from the others too. files stays unset, so
  // the command's own files run and the pattern alone selects.
  if (!placeholder) out.files = std::move(files);
  if (!whole) out.pattern = jscmd::NamePattern(paths);
  return out;
}

// Works in two passes, because a whole-file pick may come after a single test of the same file.
// The first pass checks the picks and gathers whole files; the second builds ids and leaves out
// tests those files already cover.
Result<std::vector<std::string>> pytestIDs(const std::string& checkout, const std::string& runDir,
                                           const std::vector<TestPick>& picks,
                                           const std::vector<std::vector<std::string>>& namePaths) {
  std::vector<std::string> ids;
  if (picks.empty()) return ids;
  if (picks.size() > MaxPicks) return Fail(api::Errorf(api::CodeTooLarge, MsgTooMany, int(MaxPicks)));
  static const std::vector<std::string> none;
  std::vector<std::string> files, wholeFiles;
  for (size_t i = 0; i < picks.size(); ++i) {
    const TestPick& p = picks[i];
    const auto& path = i < namePaths.size() ? namePaths[i] : none;
    auto file = pickFile(checkout, runDir, p.Package);
    // pytest can take a word starting with '@' as a file of arguments, and "::" parts the file
    // from the test names, so neither may appear in these places of a path.
    if (!file || file->starts_with('@') || file->find("::") != std::string::npos || (!p.Test.empty() && path.empty()))
      return Fail(pickError());
    files.push_back(*file);
    if (p.Test.empty()) addOnce(wholeFiles, *file);
  }
  for (size_t i = 0; i < picks.size(); ++i) {
    const std::string& file = files[i];
    if (picks[i].Test.empty()) {
      addOnce(ids, file);
      continue;
    }
    if (std::find(wholeFiles.begin(), wholeFiles.end(), file) != wholeFiles.end()) continue;
    std::string id = file;
    // Indexing is in range here: the first pass refused any named test without a path.
    for (const auto& part : namePaths[i]) {
      // A part holding "::" would read as two levels. TestLogin and test_ok of tests/test_api.py
      // give tests/test_api.py::TestLogin::test_ok.
      if (part.empty() || part.find("::") != std::string::npos || part.find_first_of("\r\n") != std::string::npos)
        return Fail(pickError());
      id += "::" + part;
    }
    addOnce(ids, id);
  }
  return ids;
}

Result<Launch> pytestLaunch(const std::string& checkout, const std::string& runDir, const std::vector<TestPick>& picks,
                            const std::string& coverDir, const pycmd::Command& c,
                            const std::vector<std::vector<std::string>>& namePaths) {
  if (!coverDir.empty()) return Fail(api::Errorf(api::CodeInvalid, MsgCoverKinds));
  auto ids = pytestIDs(checkout, runDir, picks, namePaths);
  if (!ids) return Fail(ids.error());
  // Made last, after every check, so a refusal leaves no folder behind.
  auto folder = newCoverDir();
  if (!folder) return Fail(api::Errorf(api::CodeUnavailable, MsgNoReportDir, folder.error().Text()));
  // The folder's life is tied to the reader from here on: it is removed when the reader is
  // destroyed, so the reader must outlive the run.
  auto reader = std::make_unique<PytestReader>(checkout, runDir, *folder);
  Launch l;
  l.kind = "pytest";
  l.program = c.Program;
  // The report path has to be taken from the reader before the next line moves it away.
  l.args = pycmd::Args(reader->path(), *ids, c);
  l.reader = std::move(reader);
  l.sep = "::";
  return l;
}

Result<Launch> launchOf(std::string_view command, const std::string& checkout, const std::string& runDir,
                        const std::vector<TestPick>& picks, const std::vector<std::vector<std::string>>& namePaths,
                        const std::string& coverDir) {
  // Another go verb, such as "go run .", falls through to the other parsers and ends as
  // MsgNoRunner when none accepts it.
  if (auto g = gocmd::Parse(command); g && g->Verb == "test") return goTestLaunch(*g, picks, coverDir);
  if (auto py = pycmd::Parse(command)) return pytestLaunch(checkout, runDir, picks, coverDir, *py, namePaths);
  auto js = jscmd::Parse(command);
  if (!js) return Fail(api::Errorf(api::CodeInvalid, MsgNoRunner));
  bool node = js->Kind == jscmd::Node;
  auto picked = jsPicks(checkout, runDir, picks, namePaths, node);
  if (!picked) return Fail(picked.error());
  Launch l;
  l.program = "node";
  l.sep = " > ";
  if (node) {
    if (!coverDir.empty()) return Fail(api::Errorf(api::CodeInvalid, MsgCoverKinds));
    l.kind = "node";
    l.args = jscmd::NodeArgs(*js, picked->files, picked->pattern);
    l.reader = std::make_unique<JunitReader>(checkout);
    return l;
  }
  auto script = jscmd::VitestScript(checkout, runDir);
  if (!script) return Fail(script.error());
  l.kind = "vitest";
  // Vitest is run as a script under node, so its path must be the first word.
  l.args.push_back(*script);
  auto rest = jscmd::VitestArgs(*js, picked->files, picked->pattern);
  l.args.insert(l.args.end(), rest.begin(), rest.end());
  l.reader = std::make_unique<VitestReader>(checkout);
  if (!coverDir.empty()) {
    // The prefix test also catches dotted forms such as --coverage.provider, which would clash
    // with the options added below.
    for (const auto& o : js->Options)
      if (o.Name.starts_with("--coverage")) return Fail(api::Errorf(api::CodeInvalid, MsgVitestOwnCover));
    auto provider = vitestProvider(checkout, runDir);
    if (!provider) return Fail(provider.error());
    std::string reportDir = (fs::path(coverDir) / "report").string();
    // The options go behind the script and the first word of VitestArgs, so this insert relies on
    // VitestArgs giving at least one word.
    l.args.insert(l.args.begin() + 2, {"--coverage.enabled=true", "--coverage.provider=" + *provider,
                                       "--coverage.reporter=json", "--coverage.reportsDirectory=" + reportDir});
    // coverage-final.json is the name the json reporter writes by default inside reportsDirectory.
    l.cover = CoveragePlan{coverDir, reportDir + "/coverage-final.json", readIstanbul};
  }
  return l;
}

}  // namespace qm::testrun
