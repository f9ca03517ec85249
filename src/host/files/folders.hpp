// Operations on whole folders: the folder chooser's listing of a folder of the
// machine (Browse), the comparison of two folders of a checkout
// (CompareFolders) and the copy of a file or folder within a checkout (Copy).
//
// The comparison and the copy work through the checkout's confined root, so no
// path or link leads out of it; Browse lists any folder of the machine except
// the host's own state folder. A comparison never writes; a copy is planned
// whole, and refused before anything is written, when its source holds a link
// or a special file, more than 10,000 entries or more than 200 MiB.
//
// Threads: no state between calls. Copy runs under the package's write lock
// (betweenPaths holds it); Browse and CompareFolders take no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/confine/root.hpp"
#include "proto/files_records.hpp"

namespace qm::files {

inline constexpr std::string_view MsgNoHome = "this machine has no home folder; type a full path";
inline constexpr std::string_view MsgUnreadableFolder = "that folder cannot be read";
inline constexpr std::string_view MsgIsNoFolder = "%s is not a folder";
inline constexpr std::string_view MsgTooManyToCompare = "%s has more than %d files to compare";
inline constexpr std::string_view MsgNotCopied = "%s is a link or a special file, which is not copied";
inline constexpr std::string_view MsgCopyEntries = "a copy is at most %d files and folders";
inline constexpr std::string_view MsgCopyBytes = "a copy is at most %d MB";
inline constexpr std::string_view MsgGrew = "%s grew while it was being copied";

inline constexpr size_t MaxBrowseFolders = 2000;
inline constexpr size_t MaxCompareFiles = 10000;           // in each folder
inline constexpr int64_t CompareBudget = 268435456;        // 256 MiB of content read per comparison
inline constexpr size_t MaxDiffEntries = 5000;
inline constexpr size_t MaxDiffBytes = 524288;             // 512 KiB of entries' JSON
inline constexpr size_t MaxCopyEntries = 10000;
inline constexpr int64_t MaxCopyBytes = 209715200;         // 200 MiB

// The subfolders of a folder of the machine, given as the user typed it (""
// is the home folder): at most 2,000, the first in name order, sorted without
// case; links to folders count as folders; nothing of the state folder.
Result<proto::BrowseResult> Browse(std::string_view path);

// Compares folder path with folder to, both client paths inside the checkout
// folder: files only in path are "removed", only in to "added", of another
// size or content "changed", and of the same size but left unread because the
// 256 MiB budget was spent "unchecked". Sorted by path, at most 5,000 entries
// and 512 KiB of their JSON.
Result<proto::FolderDiff> CompareFolders(const std::string& folder, const std::string& path, const std::string& to);

// Whether two regular files of exactly size bytes hold the same bytes; a file
// that is no longer such a file counts as different.
Result<bool> sameFile(const confine::Root& root, const std::string& a, const std::string& b, int64_t size);
// The same, reading into the caller's buffers (grown to one read step each).
Result<bool> sameFile(const confine::Root& root, const std::string& a, const std::string& b, int64_t size,
                      std::string& x, std::string& y);

// Copies the file or folder from to the free name to, both already resolved
// inside the root; each file keeps its permission bits, each new folder gets
// rwxr-xr-x. What a failed copy made is removed again.
Status Copy(const confine::Root& root, const std::string& from, const std::string& to);

}  // namespace qm::files
