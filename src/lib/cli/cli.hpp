// The face every command shares: one error line, one help layout, one set of exit codes.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/cli/flags.hpp"

namespace qm::cli {

enum ExitCode : int { Done = 0, Failed = 1, NotUnderstood = 2, AlreadyRunning = 3 };

// Trims white space and ends the text with "." unless it is empty or already ends
// in ".", "?" or "!".
std::string sentenceEnd(std::string_view text);

// Prints "quillmere: " and the error's text as a sentence; returns 1.
int sayError(std::ostream& w, const Error& e);

// Prints "quillmere: <complaint>. Run quillmere <command> -h for its usage."; returns 2.
int sayUsage(std::ostream& w, std::string_view complaint, std::string_view command);

// The flag set of a command: complaints and its help go to stderr.
std::unique_ptr<FlagSet> flags(const std::string& name, const std::string& usage, std::ostream& stderr_);

// Whether the arguments ask for help ("help" first, or -h/-help/--help before any
// "--"); if so prints it on w and returns true.
bool help(const std::vector<std::string>& args, std::ostream& w, const FlagSet* fs, const std::string& usage);

// The usage text, the flags section when there are flags, and the exit-code line.
void printHelp(std::ostream& w, const FlagSet* fs, const std::string& usage);

// The computer's host name, or "this machine".
std::string machineName();

// Whether the descriptor is a terminal, by asking the terminal driver for its settings.
bool terminalFile(int fd);

}  // namespace qm::cli
