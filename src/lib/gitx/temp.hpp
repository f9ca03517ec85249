// Private temporary folders of the git runner (scratch object stores, copies
// of an index), their registry and the start-up sweep of leftovers.
//
// They live under one parent private to this user, "quillmere-<uid>" in the
// system's temporary folder, made 0700 and refused unless owned by this user
// with no access for others; each folder is made with mkdtemp. Deleting never
// follows a symbolic link, so nothing planted in a shared folder can redirect it.
//
// Threads: any; the registry has its own lock, held for one lookup or change.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace qm::gitx {

inline constexpr std::string_view RadarPrefix = "quillmere-radar-";
inline constexpr std::string_view IndexPrefix = "quillmere-index-";

// The private parent of the temporary folders, made when missing.
Result<std::string> tempParent();

// A new empty folder named the prefix and random characters, recorded in the
// registry.
Result<std::string> makeTemp(std::string_view prefix);

// Drops the folder from the registry, then deletes it with everything in it.
Status dropTemp(const std::string& path);

// Deletes leftover folders that this process does not hold and that were not
// touched within the age; how many were deleted.
int SweepTemp(std::chrono::nanoseconds age);

bool hasTempPrefix(std::string_view name);

// Writes data to a file of mode 0600 opened write-only with the given extra
// flags (O_TRUNC to replace, O_EXCL to insist on a new file); a symbolic link in
// the last place is refused.
Status writePrivateFile(const std::string& path, std::string_view data, int flags);

// Deletes a file or a folder with everything in it, relative to a folder
// descriptor, never following a symbolic link.
Status removeBeneath(int dirFd, const std::string& name, const std::string& shownPath);

}  // namespace qm::gitx
