// The data folder and the safe ways of changing files in it: the atomic write
// (a temporary file beside the target, flushed, renamed into place, the folder
// flushed), the writing of many files whose readers check them (unnamed files
// linked in, one flush for all), the appending of one line, and exclusive
// whole-file locks held by an open descriptor. Every descriptor is opened close-on-exec, so no child program
// ever inherits a file or a lock of the host.
//
// Threads: writeAtomic may be called from any thread; writes to one path are
// serialised by a per-path lock, writes to different paths run in parallel.
// AppendLine and LockWait take no in-process lock.
//
// Also what readers and movers of files in general check: whether file
// information is a plain file, the free space of a disk, and the renames and
// removals another program may hold up.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/base/error.hpp"
#include "lib/base/fd.hpp"
#include "lib/base/log.hpp"

namespace qm::store {

// The name of the data folder inside the per-user configuration folder. Set once
// as the program starts, before anything asks for Dir.
void SetFolderName(std::string name);
std::string FolderName();

// The per-user configuration folder: $XDG_CONFIG_HOME when set and absolute,
// else $HOME/.config.
Result<std::string> ConfigDir();

// The data folder, created (mode 0700, parents too) when missing and made
// private when it grants anything to group or others.
Result<std::string> Dir();

// True when the file or folder grants no permission to group or others.
Result<bool> Private(const std::string& path);

// Sets path to mode when it grants anything to group or others; true when it
// did. A missing path and a symbolic link are left alone (false).
Result<bool> MakePrivate(const std::string& path, unsigned mode);
// MakePrivate, a repair logged as "<who>: <path> was open to other users; made it private".
Status KeepPrivate(const std::string& path, unsigned mode, Logger& log, std::string_view who);

// Replaces the file's contents atomically; writes nothing when the file already
// holds exactly these bytes. The path is absolute; no folders are created.
Status writeAtomic(const std::string& path, std::string_view bytes);

// One file of WriteAllAtomic.
struct FileBytes {
  std::string path;
  std::string_view bytes;
};
// Replaces many files as writeAtomic does, with two flushes of the file system
// in all instead of two flushes each: every temporary file written, the file
// system flushed (syncfs), every rename, the file system flushed again. Files
// that hold exactly their bytes already are left alone; a path given twice is
// written once, in the order given. The first error ends the write and leaves
// no temporary file: before the renames every file is as it was, during them
// the files renamed before it hold their new bytes. A single file goes through
// writeAtomic. Paths are absolute; no folders are created.
Status WriteAllAtomic(const std::vector<FileBytes>& files);

// Writes files whose readers check their bytes before trusting them (files
// named by a hash of their content): each is written unnamed and linked under
// its name, or renamed over what is there, and the file system is flushed
// once for them all. When it returns every file is whole on disk; a crash
// before then may leave a name holding part of its bytes. A path given twice
// is written once, as first given. The first error ends the write and takes
// away the names it made (a file it replaced keeps its new bytes); no
// temporary file is left. Where the system cannot write unnamed files it is
// WriteAllAtomic. Paths are absolute; no folders are created.
Status WriteAllChecked(const std::vector<FileBytes>& files);

// Appends line and a newline, first closing a last line that a crash left
// without its newline. A failed append leaves the file as it was.
Status AppendLine(const std::string& path, std::string_view line);

// Reads a whole file of at most cap bytes; empty when the file does not exist.
// A larger file fails with "read <path>: the file is larger than <cap> bytes",
// which Is ErrTooLarge. The file is opened without waiting (a FIFO never blocks
// the reader); a folder fails as reading it does (EISDIR), anything else that is
// no regular file once open with "read <path>: not a regular file", which Is
// ErrNotRegular.
Result<std::optional<std::string>> ReadCapped(const std::string& path, size_t cap);
// ReadCapped that stops early once enough, asked after each piece read, says
// the bytes so far are enough; the file's size is checked against cap all the
// same.
Result<std::optional<std::string>> ReadUntil(const std::string& path, size_t cap,
                                             const std::function<bool(std::string_view)>& enough);
const Error& ErrTooLarge();
const Error& ErrNotRegular();

// Renames and removals that another program holding the file open could make
// fail for a moment. On Linux an open file never blocks a rename or a removal,
// so the operation runs once and its result comes back unchanged; the call still
// marks the places that would need retrying on systems where it does.
template <class F>
auto Retry(F&& op) {
  return std::forward<F>(op)();
}

// Renames through Retry.
Status RenameWithRetry(const std::string& from, const std::string& to);

// Whether file information describes a plain file: not a folder, link, pipe,
// socket or device. Readers of files check it before they open anything. The
// path is not consulted on Linux; it is part of the call for systems where the
// answer depends on more than the mode.
inline bool Regular(const struct stat& info, std::string_view /*path*/) { return S_ISREG(info.st_mode); }
inline bool Regular(const std::filesystem::file_status& info, std::string_view /*path*/) {
  return info.type() == std::filesystem::file_type::regular;
}

// The bytes available to an unprivileged user on the file system holding path.
Result<uint64_t> Free(const std::string& path);

// "timed out waiting for another quillmere process": the lock stayed held.
const Error& ErrTimedOut();

// An exclusive advisory lock on a file, held by an open descriptor. Dropped by
// Release, by destruction, or by the death of the process.
class Lock {
 public:
  Lock() = default;
  explicit Lock(base::Fd fd) : fd_(std::move(fd)) {}
  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&&) noexcept = default;

  void Release() { fd_.Close(); }
  bool Held() const { return bool(fd_); }

 private:
  base::Fd fd_;
};

// Takes the lock on the file (created 0600 when missing), trying again with
// pauses of 2, 4, 8, 16, 32, 32, ... ms until wait has passed. A wait of 0 makes
// exactly one attempt.
Result<Lock> LockWait(const std::string& path, std::chrono::nanoseconds wait,
                      const base::Clock& clock = base::SystemClock());

// ---- write-error seam ----
// The file operations of the data folder ask the fault function first; a
// non-zero errno fails the operation as the system would have (a full or
// read-only disk, for instance). Tests set it; production never does.
enum class Op { Open, Create, Write, Sync, Close, Rename, Remove };
using FaultFunc = std::function<int(Op, const std::string& path)>;
void SetFault(FaultFunc f);
// The errno to fail with, or 0.
int Fault(Op op, const std::string& path);

// Creates a new file exclusively in folder (ending in "/"), named prefix and
// random digits, mode 0600, close-on-exec. Returns the descriptor and the name.
struct TempFile {
  int fd = -1;
  std::string path;
};
Result<TempFile> CreateTemp(const std::string& folder, std::string_view prefix);

}  // namespace qm::store
