// File operations on one checkout: listing a folder level, reading a file with
// its version, a file's size, the folder a command may run in, writing only
// when the caller's version is still current, creating, moving and deleting.
//
// Every operation takes the checkout's absolute folder and a client path
// relative to it, cleans and checks the path (confine.hpp), keeps it out of the
// host's state folder (state.hpp), and does all its work through a confined
// root on the folder (within), so that no path or link leads out of the
// checkout. Failures are coded errors with sentences for the user.
//
// A version is the lowercase hex SHA-256 of a file's whole content, computed
// when asked and stored nowhere.
//
// None of these operations tells the local history; the RPC surface records
// versions around them.
//
// Threads: any number of callers at once. Write, moves and Delete take the one
// write lock of the package after their path checks, so that a version check
// and the replacement after it never interleave with another change made
// through the host; reads, listings and Create take no lock and rely on the
// atomic replacement to see whole files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "host/files/state.hpp"
#include "lib/confine/root.hpp"
#include "proto/files_records.hpp"
#include "lib/base/sync.hpp"

namespace qm::files {

inline constexpr std::string_view MsgNothing = "there is nothing at that path";
inline constexpr std::string_view MsgExists = "something with that name already exists";
inline constexpr std::string_view MsgPermission =
    "Quillmere is not allowed to open or change that file or folder. Check its permissions, then try again.";
inline constexpr std::string_view MsgLeadsOutside = "that path leads outside the project";
inline constexpr std::string_view MsgNotFolder = "that is not a folder";
inline constexpr std::string_view MsgNotFile = "that is not a file";
inline constexpr std::string_view MsgTooLarge = "the file is over %d MB";
inline constexpr std::string_view MsgNoRunFolder = "%s is not a folder inside the open folder";
inline constexpr std::string_view MsgRunInGit = "a command cannot run inside .git";
inline constexpr std::string_view MsgDeleted = "the file was deleted on disk";
inline constexpr std::string_view MsgChanged = "the file changed on disk";
inline constexpr std::string_view MsgNewContent =
    "a new file can start with at most %d KB of text, and a new folder starts empty";
inline constexpr std::string_view MsgOnlyFileOrFolder = "only a file or a folder can be created";
inline constexpr std::string_view MsgIntoItself = "a folder cannot be %s into itself";

inline constexpr int64_t MaxFileBytes = 5242880;     // 5 MiB: reads and writes
inline constexpr size_t MaxNewContent = 65536;       // 64 KiB: a new file's first text
inline constexpr size_t MaxTreeEntries = 20000;
inline constexpr size_t MaxTreeBytes = 921600;       // 900 KiB of names, 48 bytes counted per entry
inline constexpr size_t TreeEntryOverhead = 48;
// A write's temporary file, beside the target: this prefix and 12 hex digits.
inline constexpr std::string_view SavePrefix = ".quillmere-save-";

// "too_large" "the file is over 5 MB".
Error tooLarge();

// Opens a confined root on the folder, runs op with it and passes op's error
// (or the opening error) through fsError.
Status within(const std::string& folder, const std::function<Status(const confine::Root&)>& op);
// A coded error passes as it is; a missing entry, an entry in the way, a refused
// permission, a path that leaves the root, a name or path too long for the
// disk and a loop of links become their coded sentences; anything else passes
// unchanged.
Error fsError(const Error& err);

// The version of a content.
std::string Version(std::string_view bytes);

// One folder level: folders first, then by name without case, then byte order;
// ".git" and what leads into the state folder left out; at most 20,000 entries
// and about 900 KiB of names (then truncated).
Result<proto::TreeResult> Tree(const std::string& folder, const std::string& path);

struct Content {
  std::string bytes;
  std::string version;
};
// A regular file of at most 5 MiB, and its version.
Result<Content> Read(const std::string& folder, const std::string& path);
// Reads up to limit bytes of an open file, in a buffer of hint + 1 bytes at
// first; more is not read.
Result<std::string> readUpTo(int fd, size_t limit, size_t hint);
// Read's file without its version, refused as too large (before it is read,
// when its size already says so) over most bytes, at most 5 MiB.
Result<std::string> ReadAtMost(const std::string& folder, const std::string& path, size_t most);
// ReadAtMost of many files of one folder, by one task: the folder is opened
// once and one shield tells what leads into the state folder, so a plain file
// reached through no link costs an open and a read. Anything else (a link on
// the way, a path the shield hides, a missing file) is read by ReadAtMost and
// gets its answer.
class ManyReads {
 public:
  explicit ManyReads(std::string folder);
  Result<std::string> AtMost(const std::string& path, size_t most);

 private:
  std::string folder_;
  Result<confine::Root> root_;
  shield shield_;
};
// The regular file at a path already resolved inside the root, with Read's
// refusals: not a regular file, a hard link of a state file, over most bytes
// (5 MiB unless given less).
Result<std::string> readRegular(const confine::Root& root, const std::string& rel, size_t most = MaxFileBytes);
// A file's size, links followed, capped at 5 MiB (a larger file reports exactly
// the cap; Read then refuses it).
Result<int64_t> Size(const std::string& folder, const std::string& path);
// The absolute path of a folder of the checkout that a command may run in.
Result<std::string> Folder(const std::string& folder, const std::string& path);

// Writes the file when expected is the version on disk now, or creates it when
// expected is empty and nothing is there. A link in the last part is followed:
// the file it names is written, keeping that file's permission bits.
Status Write(const std::string& folder, const std::string& path, const std::string& expected,
             std::string_view bytes);
// Write of a path cleanChange has already given.
Status WriteCleaned(const std::string& folder, const std::string& clean, const std::string& expected,
                    std::string_view bytes);
// Makes a new file ("file", up to 64 KiB of content) or an empty folder ("dir").
// A file whose content cannot be written is removed again.
Status Create(const std::string& folder, const std::string& path, const std::string& kind,
              std::string_view content);

// The move itself, on paths resolved inside the root.
Status Rename(const confine::Root& root, const std::string& from, const std::string& to);
using BetweenOp = std::function<Status(const confine::Root&, const std::string& from, const std::string& to)>;
// The common part of moving and copying (verb "moved" or "copied").
Status betweenPaths(const std::string& folder, const std::string& from, const std::string& to,
                    std::string_view verb, const BetweenOp& op);
// Removes a file, a link (never what it names) or a folder with everything in it.
Status Delete(const std::string& folder, const std::string& path);

// At most limit regular files at or below path (the path itself when it is a
// file), relative to the checkout, depth-first in lexical order, nothing inside
// a ".git" folder below the start; empty when the path is refused or missing.
std::vector<std::string> Under(const std::string& folder, const std::string& path, size_t limit);

// The package's write lock.
base::Mutex& writeLock();

}  // namespace qm::files
