// Command lines without a shell: Words splits a typed command into the words the
// host runs (refusing anything only a shell could carry out); Line writes a program
// and its arguments as one line a shell reads back as the same words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace qm::cmdline {

enum class Shell : int {
  Posix = 0,
  PowerShell = 1,
};

// Splits text into words. Single and double quotes group; there are no escapes.
// Shell syntax (pipes, redirections, expansions, globs, backslashes) is refused.
Result<std::vector<std::string>> Words(std::string_view text);

// The program and the arguments, each quoted where needed, joined with spaces.
std::string Line(Shell shell, std::string_view program, const std::vector<std::string>& args);

// One word as Line writes it in argument position.
std::string QuoteWord(Shell shell, std::string_view word);

// Whether a word needs no quoting: not empty, no leading "~", and only Unicode
// letters, digits and ":/._-+=".
bool Plain(std::string_view word);

}  // namespace qm::cmdline
