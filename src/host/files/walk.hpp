// Walking a tree of a checkout through its confined root: depth-first, each
// folder's entries in byte order of their names, git's own folders left out
// below the start. Folders are entered through descriptors of their parents,
// so nothing a link names is ever walked into.
//
// Threads: no state; a walk belongs to its caller.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "lib/base/error.hpp"
#include "lib/confine/root.hpp"

namespace qm::files {

// What the walk does after an entry: go on (into it, when it is a folder),
// go on without entering it, or stop.
enum class Step { Go, Skip, Stop };

struct WalkOptions {
  // Folders and entries that cannot be read are passed over rather than
  // ending the walk with their error.
  bool lenient = false;
};

// Hands each entry at or below start to each, with its path relative to start
// ("" for start itself) and its status (a final link not followed). An entry
// below start whose name is git's folder name is left out with all below it.
// Fails with the first folder or status that cannot be read (unless lenient),
// with the start's own failure in any case.
Status walkTree(const confine::Root& root, const std::string& start,
                const std::function<Step(const std::string& rel, const struct stat& st)>& each, WalkOptions o = {});

}  // namespace qm::files
