// What the test runner reads of go test commands and Go modules: the words of a
// run narrowed to picked tests, the -run pattern that reruns them, and which
// checkout folder holds a package of the run's module.
//
// Threads: no state; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/testrun/records.hpp"
#include "lib/base/error.hpp"
#include "lib/gocmd/gocmd.hpp"

namespace qm::testrun {

// The value of go test's -run for the named tests. One name reruns exactly
// that test or subtest, level by level; several rerun their top-level tests.
std::string runPattern(const std::vector<std::string>& names);

// The module path of a go.mod's text; empty when it declares none.
std::string modulePath(std::string_view gomod);

inline constexpr size_t MaxPicks = 200;
inline constexpr size_t MaxGoTestName = 1000;

// The words after "go" that run the command, as JSON events, narrowed to the
// picks when there are any: "too_large" past MaxPicks, "invalid" for a pick
// that is no package and test of a run.
Result<std::vector<std::string>> testArgs(const std::vector<TestPick>& picks, const gocmd::Command& c);

// Module path to the checkout-relative folder of its go.mod ("." at the top):
// the nearest go.mod from the run folder up to the checkout. At most one entry.
using Modules = std::map<std::string, std::string>;
Modules modules(const std::string& checkout, const std::string& runDir);

// The checkout-relative folder of a package of the module, and whether it is one.
std::pair<std::string, bool> folderOf(const Modules& mods, std::string_view pkg);

}  // namespace qm::testrun
