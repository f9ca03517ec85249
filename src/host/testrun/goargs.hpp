// What the test runner reads of go test commands and Go modules: the -run
// pattern that reruns picked tests, and the module path a go.mod declares.
//
// Threads: no state; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::testrun {

// The value of go test's -run for the named tests. One name reruns exactly
// that test or subtest, level by level; several rerun their top-level tests.
std::string runPattern(const std::vector<std::string>& names);

// The module path of a go.mod's text; empty when it declares none.
std::string modulePath(std::string_view gomod);

}  // namespace qm::testrun
