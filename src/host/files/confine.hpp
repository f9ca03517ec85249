// Client paths confined to a checkout: a path is checked and cleaned before any
// use (relative, slash-separated, valid UTF-8, never leaving the folder), its
// links are followed through a confined root without ever leaving the checkout,
// and nothing inside git's own folder is changed.
//
// Threads: pure functions over the caller's values and the disk; no lock.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/confine/root.hpp"

namespace qm::files {

inline constexpr std::string_view MsgNotUTF8 =
    "this name has characters that are not UTF-8, so Quillmere cannot tell it from another; rename it in a terminal";
inline constexpr std::string_view MsgNotInside = "that path is not inside the project";
inline constexpr std::string_view MsgNameOne = "name a file or folder in the project";
inline constexpr std::string_view MsgGitOwn = "git's own files cannot be changed here";
inline constexpr std::string_view MsgTooManyLinks = "too many links";
inline constexpr std::string_view MsgLinkOutside = "that link leads outside the project";
inline constexpr std::string_view MsgSwapped = "that path changed while Quillmere was following it; try again";
inline constexpr std::string_view MsgNameTooLong = "a file or folder name can have at most 255 bytes";
inline constexpr std::string_view MsgPathTooLong = "that name or path is too long for the disk";

// The most bytes of one name in a path (the disks' common limit).
inline constexpr size_t MaxPartBytes = 255;

// The most links one path may pass through.
inline constexpr int MaxLinks = 20;

// Not valid UTF-8, or holding U+FFFD.
bool NotUTF8(std::string_view name);
// The cleaned relative slash path, or "invalid": "" is "."; a path that is not
// UTF-8, holds a backslash or NUL, begins with "/", climbs out or has a name
// over 255 bytes is refused.
Result<std::string> Clean(std::string_view path);
// Clean, then the checkout itself and anything with a git part are refused.
Result<std::string> cleanChange(std::string_view path);
// The part, trailing dots and blanks removed, is ".git" or "git~1" in any case.
bool gitPart(std::string_view part);

// The lexical relative path from folder to path is local (the folder counts).
bool InDir(const std::string& folder, const std::string& path);
// The path relative to the folder: lexically when that stays inside, else from
// the first folder above the path that is the folder under another spelling.
// The answer may lead out; callers test it.
Result<std::string> Inside(const std::string& folder, const std::string& path);

// Resolves a cleaned path inside the root: every link is followed (the last
// part only when followLast) while it stays in the checkout. With guard, no
// part of the answer may lie in git's folder. The answer is relative. A link
// that is gone when its target is read is looked at again once; a second time
// is "conflict" MsgSwapped.
Result<std::string> follow(const confine::Root& root, const std::string& path, bool followLast, bool guard);
// follow with every link followed, then refuse.
Result<std::string> reach(const confine::Root& root, const std::string& folder, const std::string& path);
// follow with the guard, then refuse.
Result<std::string> guardGit(const confine::Root& root, const std::string& folder, const std::string& path,
                             bool followLast);

// The status of dir/name, not following a final link; when nothing is there,
// the entry that stores the same name in another normalisation (see storedIn).
struct StoredStat {
  std::string path;
  struct stat st {};
  Error err;
};
StoredStat lstatStored(const confine::Root& root, const std::string& dir, const std::string& name);
// The entry of dir whose name equals name in NFC but differs byte by byte;
// name itself when it is ASCII, nothing matches or dir cannot be read.
std::string storedIn(const confine::Root& root, const std::string& dir, const std::string& name);

}  // namespace qm::files
