// Test launch lines: which runner a configuration's command belongs to, and the
// program, words and report reader that run it (narrowed to picked tests) so
// that its report comes back machine-readable. Nothing is started here; only
// the pytest launch makes the folder its report goes to.
//
// Threads: no state; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/testrun/coverage.hpp"
#include "host/testrun/readers.hpp"
#include "host/testrun/records.hpp"
#include "lib/base/error.hpp"
#include "lib/pycmd/pycmd.hpp"

namespace qm::testrun {

// Where a run's coverage report is written and how it is read.
struct CoveragePlan {
  std::string dir;     // made by the runner, removed once read
  std::string report;  // absolute, inside dir
  CoverRead read;      // readGoProfile or readIstanbul
};

struct Launch {
  std::string kind;  // "go", "node", "vitest" or "pytest"
  std::string program;
  std::vector<std::string> args;
  std::unique_ptr<Reader> reader;
  std::string sep;  // joins name parts in the tree
  std::optional<CoveragePlan> cover;
  std::vector<std::string> env;  // filled by the runner
};

// Name paths: per pick, the parts of the picked test's name (empty when it
// names none). coverDir: empty when no coverage was asked.
Result<Launch> launchOf(std::string_view command, const std::string& checkout, const std::string& runDir,
                        const std::vector<TestPick>& picks, const std::vector<std::vector<std::string>>& namePaths,
                        const std::string& coverDir);

Launch goLaunch(std::vector<std::string> args);

// Whether a go flag or test flag picks its own coverage output.
bool ownsCoverage(std::string_view word);

struct JsPicked {
  std::optional<std::vector<std::string>> files;  // none: the command's own
  std::string pattern;                            // empty: every test of the files
};
// node: Node 20 matches a test's own name only, and names no file in its report.
Result<JsPicked> jsPicks(const std::string& checkout, const std::string& runDir, const std::vector<TestPick>& picks,
                         const std::vector<std::vector<std::string>>& namePaths, bool node);

Result<Launch> pytestLaunch(const std::string& checkout, const std::string& runDir, const std::vector<TestPick>& picks,
                            const std::string& coverDir, const pycmd::Command& c,
                            const std::vector<std::vector<std::string>>& namePaths);

Result<std::vector<std::string>> pytestIDs(const std::string& checkout, const std::string& runDir,
                                           const std::vector<TestPick>& picks,
                                           const std::vector<std::vector<std::string>>& namePaths);

// The package Node 20's JUnit cases get, having no file.
inline constexpr std::string_view NodePlaceholder = "tests";

}  // namespace qm::testrun
