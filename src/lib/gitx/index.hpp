// Index writes and the other index operations of the git runner.
//
// Repository-changing commands run through writingIndex (or its thin forms
// WriteIndex, WriteIndexIn, WriteIndexWithTodo): on a background context that
// no caller cancels, 600 s, and when another git holds "index.lock" the write
// is tried again every 100 ms for 3 s before the user is told plainly which
// lock file is in the way. Also here: the wait for a named lock to go
// (waitForIndex), the retry of reads that meet a half-written index
// (retryIndex), the stale-lock test (StaleLock), private copies of an index
// (CopiedIndex, copyIndexRetrying), the index refresh and short status records.
//
// Blocking; any thread. No state between calls except the waits below, which
// only tests change.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/gitx/run.hpp"

namespace qm::gitx {

// The waits of the index operations, worktree additions and pulls. Fixed in
// the host; tests shorten them with setWaits.
struct Waits {
  Duration lockWait = std::chrono::seconds(3);           // a held index.lock is waited out this long
  Duration lockPoll = std::chrono::milliseconds(100);    // between looks at a held lock
  Duration readRetry = std::chrono::milliseconds(100);   // between reads that met a half-written index
  Duration copyRetry = std::chrono::milliseconds(50);    // before copying an index once more
  Duration staleAge = std::chrono::seconds(10);          // a lock older than this may be stale
  Duration worktreeStep = std::chrono::milliseconds(100);  // worktree retries wait n times this
};
Waits waits();
// For tests only.
void setWaits(const Waits& w);

// ---- writes ----

// Runs an index-writing git command in dir (output dropped), waiting out a
// held index.lock as described above.
Status writingIndex(const std::string& dir, const std::string& stdinText, const std::vector<std::string>& env,
                    const Args& args);
Status WriteIndex(const std::string& dir, const std::string& stdinText, const Args& args);
// With "GIT_INDEX_FILE=<indexFile>", so git works on that index file.
Status WriteIndexIn(const std::string& dir, const std::string& indexFile, const std::string& stdinText,
                    const Args& args);
// An interactive rebase that takes the step list prepared at todoPath.
Status WriteIndexWithTodo(const std::string& dir, const std::string& todoPath, const Args& args);

// The absolute path of dir's "index.lock" when err names that lock and git
// can tell where it is; empty otherwise.
std::string indexLockOf(const std::string& dir, const Error& err);
// The lock in the way of a failed write in dir: the lock file git's words say
// exists; else index.lock when they name it (and not a full disk); else, when
// git said nothing or only stash's "Cannot save the current status" (words
// that hide a lock), the first lock present in dir's git folders. Empty when
// none.
std::string lockInWay(const std::string& dir, const Error& err);
// Whether the lock file exists.
bool indexHeld(const std::string& lockPath);

// The sentence for a lock still held after the wait.
Error lockHeldError(const std::string& lockPath);

struct lockWaited {
  std::string path;  // empty when err named no lock
  bool held = false;
};
// When err names index.lock: waits until that lock is gone, at most 3 s.
lockWaited waitForIndex(const std::string& dir, const Error& err);

// ---- lock files ----

// The lock file git's words say exists ("Unable to create '<path>': File
// exists", or the "<file>.lock" of "could not lock config file <file>: File
// exists"), made absolute from dir; empty when they name none.
std::string lockInWords(const std::string& dir, std::string_view words);

// The lock files that exist now and that a write in a checkout may stop on:
// those directly in its own git folder (index.lock, HEAD.lock first), then
// those directly in the common folder that the worktrees share
// (packed-refs.lock, config.lock), then those anywhere under either's refs/;
// sorted within each group. The locks the repository's other worktrees have
// of their own (their index and HEAD, refs/bisect) are not among them. At most
// MaxLocks, and a refs/ tree is looked through only so far (MaxRefEntries).
inline constexpr size_t MaxLocks = 64;
inline constexpr size_t MaxRefEntries = 20000;
std::vector<std::string> PresentLocks(const std::string& gitDir, const std::string& commonDir);
// Whether path is where PresentLocks looks for a lock: a clean absolute name
// ending ".lock" where PresentLocks would list it when it existed.
bool lockPlace(const std::string& path, const std::string& gitDir, const std::string& commonDir);

// ---- reads ----

bool transientIndexError(const Error& err);
// Runs op again (up to 3 more times, 100 ms apart) while it fails with a
// transient index failure; the last error.
Status retryIndex(const std::function<Status()>& op);

// Whether a lock file is stale: older than 10 s while no git runs (from the
// kernel's process table). False when the path or the process table cannot be
// read.
bool StaleLock(const std::string& path);
// For tests: the process-table question StaleLock asks (null: the real one).
struct runningAnswer {
  bool running = false;
  bool known = false;
};
void setRunningProbe(std::function<runningAnswer(const std::string& name)> probe);

// ---- private copies of an index ----

// A private copy of an index in its own "quillmere-index-" folder, deleted
// when Cleanup runs or the handle is destroyed.
class IndexCopy {
 public:
  IndexCopy() = default;
  IndexCopy(std::string folder, std::string file) : folder_(std::move(folder)), file_(std::move(file)) {}
  IndexCopy(IndexCopy&& o) noexcept : folder_(std::move(o.folder_)), file_(std::move(o.file_)) { o.folder_.clear(); }
  IndexCopy& operator=(IndexCopy&& o) noexcept;
  IndexCopy(const IndexCopy&) = delete;
  IndexCopy& operator=(const IndexCopy&) = delete;
  ~IndexCopy() { Cleanup(); }

  // The copied index file ("<folder>/index").
  const std::string& Path() const { return file_; }
  const std::string& Folder() const { return folder_; }
  // Deletes the folder; the error of the deletion (none after the first call).
  Status Cleanup();

 private:
  std::string folder_;
  std::string file_;
};

// A private copy of dir's index (git names the index file; 20 s on ctx). A
// repository without an index file (nothing staged yet) gets a copy whose
// file is missing too, which git reads as an empty index.
Result<IndexCopy> CopiedIndex(const Ctx& ctx, const std::string& dir);

// The whole-index copy, once more after 50 ms on a permission error.
Status copyIndexRetrying(const std::string& source, const std::string& target);
// One attempt: the source read whole ("the index was not read whole" when it
// was caught half written), written to target with mode 0600 and the source's
// modification time.
Status copyIndex(const std::string& source, const std::string& target);
// Whether the bytes are a whole index file: "DIRC" and a SHA-1 or SHA-256
// trailer, or an all-zero trailer of either length.
bool indexIsWhole(std::string_view bytes);
bool transientOpenError(const Error& err);

// Refreshes the index's file stamps (after the read test of the config).
Status RefreshIndex(const Ctx& ctx, const std::string& dir);

// ---- short status records ----

struct statusRecord {
  std::string code;  // the two status letters
  std::string path;
  std::string from;  // the source path of a rename or copy
  friend bool operator==(const statusRecord&, const statusRecord&) = default;
};
// The records of a short status written with NUL separators.
std::vector<statusRecord> statusRecords(std::string_view text);

}  // namespace qm::gitx
