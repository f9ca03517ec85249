// What a connection that may only watch is kept from: the inside of git
// folders and the scratch folders. Owners pass every test. Refusals carry the
// reason "watch_only".
//
// A path that cannot be resolved counts as inside a git folder (fail closed).
//
// Threads: MayRead and InGit only look at the disk. A WatchSkips filter
// remembers its answers and belongs to one task.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace qm::files {

inline constexpr std::string_view MsgWatchGit = "this device can only watch, and cannot read inside .git";

// Whether folder/path lies inside a git folder (".git" in any spelling, or a
// folder that is its parent's ".git" under another name).
bool InGit(const std::string& folder, const std::string& path);

// Nothing for an owner; otherwise git folders and scratch files are refused.
Status MayRead(std::string_view role, const std::string& folder, const std::string& path);

// Skip tests over slash paths relative to the folder, for listings and searches.
struct WatchSkips {
  std::function<bool(const std::string& rel)> git;      // none for an owner
  std::function<bool(const std::string& rel)> scratch;  // none for an owner
  explicit operator bool() const { return bool(git) || bool(scratch); }
  bool Skip(const std::string& rel) const { return (git && git(rel)) || (scratch && scratch(rel)); }
};
WatchSkips watchSkips(std::string_view role, const std::string& folder);

}  // namespace qm::files
