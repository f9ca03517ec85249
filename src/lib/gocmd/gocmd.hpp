// Reading a go run or go test command into what the debugger and the test
// runner rebuild it from: the sub-command, the build flags, the packages, and
// the program's or test binary's arguments (test flags already in the "-test."
// form the binary reads). It only reads the words: it runs nothing and knows
// nothing of the packages.
//
// Threads: no state; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace qm::gocmd {

struct Command {
  std::string Verb;                   // "run" or "test"
  std::vector<std::string> Flags;     // build flags before the packages, each with its value word
  std::vector<std::string> Packages;  // under run, at most one
  std::vector<std::string> Args;      // the program's, or the test binary's and all from -args on
  bool operator==(const Command&) const = default;
};

// The command's parts, or a plain error for the caller to show or wrap: the
// word splitter's, "only a go run or go test command can be run this way", or
// "%s needs a value".
Result<Command> Parse(std::string_view line);

// Whether a name is a Go test function's: Test, Fuzz or Example, then letters
// and digits of any script and underscores.
bool TestFunc(std::string_view name);

}  // namespace qm::gocmd
