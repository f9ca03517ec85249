// Reading a node --test or vitest command (bare or behind a package runner)
// into its options and files, and the argument lists the debugger and the test
// runner run it again with: narrowed to chosen files and test names, reporting
// the way the host reads. The user's options stay in order; those the host
// owns (reporters, watch mode, name filters) give way to its own.
//
// Threads: no state; any thread. Only VitestScript looks at the disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace qm::jscmd {

inline constexpr std::string_view Node = "node";
inline constexpr std::string_view Vitest = "vitest";

// One option word: the word up to its first "=" and the rest after it, or the
// next word when it took that (Apart).
struct Option {
  std::string Name;
  std::string Value;
  bool Apart = false;
  bool operator==(const Option&) const = default;
};

struct Command {
  std::string Kind;  // Node or Vitest
  std::vector<Option> Options;
  std::vector<std::string> Files;
  // Whether an option has exactly that name.
  bool has(std::string_view name) const;
  bool operator==(const Command&) const = default;
};

// Options that take the next word as their value when written without "=".
extern const std::vector<std::string_view> NodeValueOptions;
extern const std::vector<std::string_view> VitestValueOptions;
// The words a vitest command may stand behind, in the order they are tried last
// to first.
extern const std::vector<std::vector<std::string_view>> Launchers;

// The command's kind, options and files, or a plain error.
Result<Command> Parse(std::string_view line);
// The words after the program read as options and files of kind.
Command split(std::string_view kind, const std::vector<std::string>& words,
              const std::vector<std::string_view>& valueTable);
// The words that give the option again.
std::vector<std::string> words(const Option& o);
// The words of every option not named in drop, in order.
std::vector<std::string> words(const std::vector<Option>& options, const std::vector<std::string_view>& drop);

// The arguments after node (after the vitest entry script) for a run narrowed
// to files (none given: the command's own) and to the names pattern matches
// (empty: all), reporting through reporter (empty: the user's reporter).
std::vector<std::string> NodeDebugArgs(const Command& c, const std::optional<std::vector<std::string>>& files,
                                       std::string_view pattern, const std::vector<std::string>& reporter);
std::vector<std::string> VitestDebugArgs(const Command& c, const std::optional<std::vector<std::string>>& files,
                                         std::string_view pattern, const std::vector<std::string>& reporter);
// The test runner's forms: JUnit on standard output for node, JSON for vitest.
std::vector<std::string> NodeArgs(const Command& c, const std::optional<std::vector<std::string>>& files,
                                  std::string_view pattern);
std::vector<std::string> VitestArgs(const Command& c, const std::optional<std::vector<std::string>>& files,
                                    std::string_view pattern);

// One expression matching exactly the full names of the given tests (each a
// path of names, outermost suite first); empty when there are none.
std::string NamePattern(const std::vector<std::vector<std::string>>& paths);

// The project's vitest entry script: node_modules/vitest/vitest.mjs in the
// start folder or the nearest folder above it, never above root; "unavailable"
// when there is none or start lies outside root.
Result<std::string> VitestScript(const std::string& root, const std::string& start);

}  // namespace qm::jscmd
