// Reading a pytest command (bare, or as a module of a Python interpreter) into
// its options and files, and the arguments the test runner runs it again with:
// its JUnit report written where the host reads it, narrowed to picked tests.
//
// Threads: no state; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace qm::pycmd {

// One option word as written (a value joined by "=" or glued to a short option
// stays in Name); Value is set only when the next word was taken (Apart).
struct Option {
  std::string Name;
  std::string Value;
  bool Apart = false;
  bool operator==(const Option&) const = default;
};

struct Command {
  std::string Program;              // "pytest" or the interpreter word
  std::vector<std::string> Prefix;  // "-m", "pytest" when run as a module
  std::vector<Option> Options;
  std::vector<std::string> Files;   // test files, folders and node ids
  bool operator==(const Command&) const = default;
};

// The interpreters pytest may run under, and the options that take the next word.
extern const std::vector<std::string_view> Interpreters;
extern const std::vector<std::string_view> ValueOptions;

// The command's parts, or a plain error.
Result<Command> Parse(std::string_view line);

// Whether the option is one of names: exactly, with "=" and a value, or a short
// option with its value glued on (-kslow).
bool named(const Option& o, const std::vector<std::string_view>& names);
// The option's value however it was written.
std::string value(const Option& o);
// Whether the option sets the JUnit report or its settings, which the host owns.
bool ownJUnit(const Option& o);

// The arguments after the program: the report written to junit, and exactly
// the picked node ids when picks is not empty.
std::vector<std::string> Args(const std::string& junit, const std::vector<std::string>& picks, const Command& c);

}  // namespace qm::pycmd
