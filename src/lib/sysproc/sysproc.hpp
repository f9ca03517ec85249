// sysproc: words for failures to start a program, shared by every place that
// starts one. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace qm::sysproc {

// The start error of a program started in dir on the named system ("linux",
// "darwin", "windows": callers pass the system they run on). Unchanged except on
// Windows, where a start refused as an invalid folder name while the folder's path
// is longer than Windows allows becomes a sentence that says so and how to fix it.
Error StartError(std::string_view os, std::string_view dir, const Error& err);

// Whether a start failed because too many files are open, in this process
// (EMFILE) or in the whole system (ENFILE).
bool TooManyOpen(const Error& err);
// The sentence for that failure, after what could not be started ("git").
std::string TooManyOpenSentence(std::string_view what);

// The system this program runs on, in the names StartError takes.
std::string_view ThisSystem();

}  // namespace qm::sysproc
