/*
 * Runs git commands that write an index and waits out the lock files that stop them, then adds the
 * work around that: finding locks, judging one stale, retrying reads and copying an index. A
 * failed write goes to lockInWay, which takes the path in git's words first, then asks git where
 * index.lock is, then looks through the git folders with PresentLocks. A private copy runs from
 * CopiedIndex through copyIndexRetrying to copyIndex, which writes only bytes that indexIsWhole
 * accepts. The waits and the process probe are shared, each behind its own mutex, and are copied
 * out before use.
 */
#include "lib/gitx/index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "lib/base/gofmt.hpp"
#include "lib/base/path.hpp"
#include "lib/gitx/config.hpp"
#include "lib/gitx/errors.hpp"
#include "lib/gitx/temp.hpp"
#include "lib/gitx/text.hpp"
#include "lib/proctree/proctree.hpp"
#include "lib/base/sync.hpp"

namespace qm::gitx {

namespace {

using steady = std::chrono::steady_clock;

// Built on first use, so the waits can be read even while another file's static objects are still
// being set up.
base::Mutex& waitsMu() {
  static base::Mutex m;
  return m;
}
Waits& waitsValue() {
  static Waits w;
  return w;
}

base::Mutex& probeMu() {
  static base::Mutex m;
  return m;
}
std::function<runningAnswer(const std::string&)>& probeValue() {
  static std::function<runningAnswer(const std::string&)> p;
  return p;
}

// Copies the probe out and calls it with the mutex released, so a probe that calls setRunningProbe
// itself does not deadlock. An empty probe falls through to the real process table.
runningAnswer runningNow(const std::string& name) {
  std::function<runningAnswer(const std::string&)> p;
  {
    base::Lock l(probeMu());
    p = probeValue();
  }
  if (p) return p(name);
  auto a = proctree::Running(name);
  return {a.running, a.known};
}

// An index over this size is refused rather than read into memory.
constexpr int64_t IndexCap = int64_t(2) << 30;

// Keeps the first bytes of a write's output (for an error that git wrote
// there instead of to its error stream) and drops the rest without stopping git.
class droppedOutput : public output {
 public:
  Status Write(std::string_view b) override {
    // Fills up to 65536 bytes and cuts the rest: with 65530 held, a write of 100 bytes adds 6.
    // Success is returned for dropped bytes too.
    if (buf.size() < Kept) buf.append(b.substr(0, Kept - buf.size()));
    return {};
  }
  std::string String() const override { return buf; }

 private:
  static constexpr size_t Kept = 64 << 10;
  std::string buf;
};

bool namesLock(const Error& err) {
  return Contains(err.Text(), "index.lock") || Contains(ErrorOutput(err), "index.lock");
}

// The path git gives for a file of dir's git folder, made absolute.
Result<std::string> gitPath(const Ctx& ctx, const std::string& dir, const std::string& name) {
  // Git is asked instead of joining dir with ".git", because a linked worktree keeps its index in
  // a folder elsewhere.
  auto c = runCapture(ctx, tuning().readTimeout, dir, {"rev-parse", "--git-path", name});
  if (c.err) return Fail(c.err);
  std::string p(base::TrimSpace(c.out));
  if (p.empty()) return Fail(newGitError("git did not say where " + name + " is"));
  // Git may answer relative to the folder it ran in: ".git/index" for "/r" becomes
  // "/r/.git/index".
  if (!base::IsAbs(p)) p = base::Join({dir, p});
  return p;
}

// Closes the descriptor on every way out of a function. Set fd to -1 first when closing by hand,
// or it is closed twice.
struct fdCloser {
  int fd = -1;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// A failure in which git said nothing of its own (or only stash's sentence
// that stands for any failed update of refs/stash): a lock may be behind it.
bool hidesLock(const Error& err) {
  auto* c = base::As<commandError>(err);
  auto* x = base::As<base::ExitError>(err);
  // A process ended by a signal, such as one that was killed, says nothing about a lock, so only a
  // plain exit goes on to the test of the words.
  if (!c || !x || x->signal != 0) return false;
  return c->full == c->err.Text() || Contains(c->full, "Cannot save the current status");
}

// dir's own git folder and its common folder, both absolute.
std::optional<std::pair<std::string, std::string>> gitDirs(const std::string& dir) {
  auto c = runCapture(Ctx::Background(), tuning().readTimeout, dir, {"rev-parse", "--absolute-git-dir", "--git-common-dir"});
  if (c.err) return std::nullopt;
  auto lines = Split(base::TrimSpace(c.out), '\n');
  // One run answers both questions, one per line. A folder name holding a newline gives more lines
  // and is turned down rather than split wrongly.
  if (lines.size() != 2) return std::nullopt;
  std::string own(base::TrimSpace(lines[0])), common(base::TrimSpace(lines[1]));
  if (own.empty() || common.empty()) return std::nullopt;
  if (!base::IsAbs(common)) common = base::Join({dir, common});
  return std::pair{base::Clean(own), base::Clean(common)};
}

// The length test rules out a bare ".lock", so the part before the ending is never empty. ownLock
// relies on that.
bool isLockName(std::string_view name) { return name.size() > 5 && name.ends_with(".lock"); }

// Locks of one worktree's own: its index and pseudo refs (HEAD, ORIG_HEAD,
// MERGE_HEAD and the other names in capitals).
bool ownLock(std::string_view name) {
  if (name == "index.lock") return true;
  // Needs a name that passed isLockName, or the subtraction would wrap. "ORIG_HEAD.lock" leaves
  // "ORIG_HEAD" and is the worktree's own; "packed-refs.lock" has small letters and is shared.
  std::string_view stem = name.substr(0, name.size() - 5);
  return std::all_of(stem.begin(), stem.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

// The folders of refs/ that each worktree has of its own.
bool ownRefs(std::string_view name) { return name == "bisect" || name == "worktree" || name == "rewritten"; }

// The regular files named "*.lock" directly in dir, sorted; only those the
// worktrees share when shared.
std::vector<std::string> locksIn(const std::string& dir, bool shared) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (!isLockName(e->d_name) || (shared && ownLock(e->d_name))) continue;
    std::string p = base::Join({dir, e->d_name});
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(std::move(p));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The lock files anywhere under dir (links not followed), while fewer than
// budget entries have been looked at; at the top of a shared refs/ not in the
// folders each worktree has of its own.
void locksUnder(const std::string& dir, bool sharedTop, size_t& budget, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> folders;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // The budget counts every entry, not just locks, and is passed by reference, so it limits the
    // whole walk however the folders nest.
    if (budget == 0) break;
    --budget;
    std::string p = base::Join({dir, std::string(n)});
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!(sharedTop && ownRefs(n))) folders.push_back(std::move(p));
    } else if (S_ISREG(st.st_mode) && isLockName(n)) {
      out.push_back(std::move(p));
    }
  }
  ::closedir(d);
  std::sort(folders.begin(), folders.end());
  // Goes down only after closedir, so one folder is open at a time at any depth. The flag turns
  // false because only the top names are special: refs/bisect is a worktree's own,
  // refs/heads/bisect is not.
  for (const auto& f : folders) locksUnder(f, false, budget, out);
}

bool digestIs(const EVP_MD* md, std::string_view body, std::string_view want) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(body.data(), body.size(), out, &n, md, nullptr) != 1) return false;
  // Lengths are compared first, so memcmp never reads past the end of want.
  return n == want.size() && std::memcmp(out, want.data(), n) == 0;
}

bool allZero(std::string_view b) {
  for (char c : b)
    if (c != 0) return false;
  return true;
}

}  // namespace

Waits waits() {
  base::Lock l(waitsMu());
  return waitsValue();
}

void setWaits(const Waits& w) {
  base::Lock l(waitsMu());
  waitsValue() = w;
}

void setRunningProbe(std::function<runningAnswer(const std::string&)> probe) {
  base::Lock l(probeMu());
  probeValue() = std::move(probe);
}

// ---- writes ----

std::string indexLockOf(const std::string& dir, const Error& err) {
  // Git is asked for the path only when the error names the lock, so other failures cost no
  // further process. If git cannot answer, the caller sees the same empty string as for no lock.
  if (!err || !namesLock(err)) return {};
  auto p = gitPath(Ctx::Background(), dir, "index.lock");
  return p ? *p : std::string();
}

std::string lockInWay(const std::string& dir, const Error& err) {
  if (!err) return {};
  std::string words = ErrorOutput(err);
  if (std::string named = lockInWords(dir, words); !named.empty()) return named;
  // Must come before namesLock: a write that ran out of disk space can mention index.lock too, and
  // waiting would not help it.
  if (NoSpace(words)) return {};
  if (namesLock(err)) return indexLockOf(dir, err);
  if (!hidesLock(err)) return {};
  auto dirs = gitDirs(dir);
  if (!dirs) return {};
  auto present = PresentLocks(dirs->first, dirs->second);
  // The front of the list is the best guess, as PresentLocks puts index.lock and HEAD.lock before
  // the others.
  return present.empty() ? std::string() : present[0];
}

bool indexHeld(const std::string& lockPath) {
  struct stat st;
  // lstat also counts a dangling link, which would stop git from creating its lock just the same.
  // Any failure of the call reads as not held.
  return ::lstat(lockPath.c_str(), &st) == 0;
}

Error lockHeldError(const std::string& lockPath) {
  return newGitError(
      "another git command is using this repository right now; try again in a moment. If nothing is running, " +
      lockPath + " was left behind by one that stopped part way, and deleting it lets git go on.");
}

Status writingIndex(const std::string& dir, const std::string& stdinText, const std::vector<std::string>& env,
                    const Args& args) {
  const Waits w = waits();
  // Set before the first run, so the time git itself takes counts towards the wait. The steady
  // clock keeps a change of the system time from stretching or cutting it.
  const auto deadline = steady::now() + w.lockWait;
  for (;;) {
    droppedOutput out;
    // Made anew for each attempt: the run before may have read the input part way, and its output
    // must not mix with this one's.
    textInput in(stdinText);
    auto r = runToEnv(Ctx::Background(), tuning().longTimeout, dir, env, &in, out, args);
    if (!r.err) return {};
    std::string lock = lockInWay(dir, r.err);
    if (lock.empty()) return Fail(r.err);
    if (steady::now() < deadline) {
      std::this_thread::sleep_for(w.lockPoll);
      continue;
    }
    // The lock can vanish between git's failure and this look. Telling the user to delete a file
    // that is gone would mislead, so git's own error is returned then.
    if (!indexHeld(lock)) return Fail(r.err);
    return Fail(lockHeldError(lock));
  }
}

Status WriteIndex(const std::string& dir, const std::string& stdinText, const Args& args) {
  return writingIndex(dir, stdinText, {}, args);
}

Status WriteIndexIn(const std::string& dir, const std::string& indexFile, const std::string& stdinText,
                    const Args& args) {
  // Git makes its lock beside the index file it is given, here "<indexFile>.lock", so the wait
  // learns of it from the path in git's words.
  return writingIndex(dir, stdinText, {"GIT_INDEX_FILE=" + indexFile}, args);
}

Status WriteIndexWithTodo(const std::string& dir, const std::string& todoPath, const Args& args) {
  if (todoPath.find_first_of("'\n\r") != std::string::npos)
    return Fail(newGitError("the rebase's todo list is in a folder whose name git cannot be given"));
  return writingIndex(dir, "", {"GIT_SEQUENCE_EDITOR=cp '" + todoPath + "'"}, args);
}

lockWaited waitForIndex(const std::string& dir, const Error& err) {
  std::string lock = indexLockOf(dir, err);
  if (lock.empty()) return {};
  const Waits w = waits();
  const auto start = steady::now();
  while (indexHeld(lock) && steady::now() - start < w.lockWait) std::this_thread::sleep_for(w.lockPoll);
  // Looks once more, since the lock may go during the last sleep. The answer is the state on
  // return, not the reason the loop ended.
  bool held = indexHeld(lock);
  return {std::move(lock), held};
}

// ---- lock files ----

std::string lockInWords(const std::string& dir, std::string_view words) {
  auto absolute = [&](std::string p) { return base::Clean(base::IsAbs(p) ? p : base::Join({dir, p})); };
  constexpr std::string_view create = "Unable to create '", exists = "': File exists";
  if (size_t a = words.find(create); a != std::string_view::npos) {
    a += create.size();
    size_t b = words.find(exists, a);
    size_t eol = words.find('\n', a);
    // The closing words must stand on the line where the path began, and the path must not be
    // empty. "Unable to create '/r/x.lock': Read-only file system" has no closing words and names
    // no lock.
    if (b != std::string_view::npos && b > a && (eol == std::string_view::npos || b < eol))
      return absolute(std::string(words.substr(a, b - a)));
  }
  constexpr std::string_view config = "could not lock config file ", configExists = ": File exists";
  if (size_t a = words.find(config); a != std::string_view::npos) {
    a += config.size();
    size_t b = words.find(configExists, a);
    size_t eol = words.find('\n', a);
    // Git names the config file here and not its lock, so the ending is added: ".git/config" seen
    // from "/w" gives "/w/.git/config.lock".
    if (b != std::string_view::npos && b > a && (eol == std::string_view::npos || b < eol))
      return absolute(std::string(words.substr(a, b - a)) + ".lock");
  }
  return {};
}

std::vector<std::string> PresentLocks(const std::string& gitDir, const std::string& commonDir) {
  std::string own = base::Clean(gitDir), common = base::Clean(commonDir);
  std::vector<std::string> out = locksIn(own, false);
  // index.lock and HEAD.lock are the ones most writes meet first.
  std::stable_partition(out.begin(), out.end(), [&](const std::string& p) {
    // The partition is stable, so the two keep their sorted order and HEAD.lock stands before
    // index.lock.
    return p == base::Join({own, "index.lock"}) || p == base::Join({own, "HEAD.lock"});
  });
  // In the main checkout both folders are the same, and a second pass would list each lock twice.
  if (common != own)
    for (auto& p : locksIn(common, true)) out.push_back(std::move(p));
  std::vector<std::string> refs;
  // One budget serves both refs trees, so entries seen in the worktree's own tree leave fewer for
  // the common one.
  size_t budget = MaxRefEntries;
  locksUnder(base::Join({own, "refs"}), false, budget, refs);
  if (common != own) locksUnder(base::Join({common, "refs"}), true, budget, refs);
  std::sort(refs.begin(), refs.end());
  for (auto& p : refs) out.push_back(std::move(p));
  // The cut comes last, so locks under refs/ are dropped before those directly in the git folders.
  if (out.size() > MaxLocks) out.resize(MaxLocks);
  return out;
}

// Judges the text of the path alone and never looks at the disk, so it can answer for a lock that
// is already gone. Its rules must change together with those of PresentLocks.
bool lockPlace(const std::string& path, const std::string& gitDir, const std::string& commonDir) {
  // Comparing with the cleaned form refuses steps such as "refs/../../x.lock", which would
  // otherwise pass the prefix tests below.
  if (!base::IsAbs(path) || base::Clean(path) != path || !isLockName(base::Base(path))) return false;
  std::string own = base::Clean(gitDir), common = base::Clean(commonDir);
  const bool shared = common != own;
  std::string dir = base::Dir(path);
  if (dir == own || path.starts_with(own + "/refs/")) return true;
  if (!shared) return false;
  if (dir == common) return !ownLock(base::Base(path));
  std::string refs = common + "/refs/";
  if (!path.starts_with(refs)) return false;
  std::string_view rest = std::string_view(path).substr(refs.size());
  size_t slash = rest.find('/');
  // For "<common>/refs/bisect/x.lock" the rest is "bisect/x.lock" and its first folder is a
  // worktree's own, so it is refused. "stash.lock" has no folder and is accepted.
  return slash == std::string_view::npos || !ownRefs(rest.substr(0, slash));
}

// ---- reads ----

bool transientIndexError(const Error& err) {
  if (!err) return false;
  std::string t = err.Text();
  return Contains(t, "index file open failed") || Contains(t, "index: Permission denied");
}

Status retryIndex(const std::function<Status()>& op) {
  const Waits w = waits();
  Status s = op();
  // Counts the retries and not the calls: op runs four times at most, with three sleeps between.
  for (int i = 0; i < 3 && !s && transientIndexError(s.error()); ++i) {
    std::this_thread::sleep_for(w.readRetry);
    s = op();
  }
  return s;
}

bool StaleLock(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // A time in the future gives a negative age and so counts as fresh. Age is tested first, so the
  // process table is read only for an old lock.
  if (std::chrono::system_clock::now() - mtime < waits().staleAge) return false;
  auto a = runningNow("git");
  return a.known && !a.running;
}

// ---- private copies ----

IndexCopy& IndexCopy::operator=(IndexCopy&& o) noexcept {
  if (this != &o) {
    // Deletes the folder held so far before taking over the other. Without the self test above,
    // assigning a handle to itself would delete its own copy.
    Cleanup();
    folder_ = std::move(o.folder_);
    file_ = std::move(o.file_);
    // A moved-from string may still hold text, so it is cleared by hand; otherwise both handles
    // would delete the same folder.
    o.folder_.clear();
  }
  return *this;
}

Status IndexCopy::Cleanup() {
  if (folder_.empty()) return {};
  // The name is given up before the deletion, so a failed deletion is reported once and not tried
  // again by the destructor.
  std::string f = std::move(folder_);
  folder_.clear();
  return dropTemp(f);
}

Result<IndexCopy> CopiedIndex(const Ctx& ctx, const std::string& dir) {
  auto index = gitPath(ctx, dir, "index");
  if (!index) return Fail(index.error());
  auto folder = makeTemp(IndexPrefix);
  if (!folder) return Fail(folder.error());
  // The handle owns the folder from here on, so each return below that fails also deletes it.
  IndexCopy copy(*folder, *folder + "/index");
  if (auto ok = copyIndexRetrying(*index, copy.Path()); !ok) {
    // Before anything is staged there is no index: git reads a missing one as
    // empty, so the copy is missing too.
    struct stat st;
    // ENOENT alone could come from the target's side, so lstat must confirm that the source is
    // missing. errno is read straight after that call, before anything can change it.
    if (base::HasErrno(ok.error(), ENOENT) && ::lstat(index->c_str(), &st) != 0 && errno == ENOENT) return copy;
    return Fail(ok.error());
  }
  return copy;
}

bool transientOpenError(const Error& err) { return base::HasErrno(err, EACCES) || base::HasErrno(err, EPERM); }

Status copyIndexRetrying(const std::string& source, const std::string& target) {
  Status s = copyIndex(source, target);
  if (!s && transientOpenError(s.error())) {
    std::this_thread::sleep_for(waits().copyRetry);
    s = copyIndex(source, target);
  }
  return s;
}

Status copyIndex(const std::string& source, const std::string& target) {
  fdCloser in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return Fail(base::PathErr("open", source, errno));
  struct stat st;
  // Asks the open descriptor and not the path, so size and time belong to the file being read even
  // when git renames a new index into place meanwhile.
  if (::fstat(in.fd, &st) != 0) return Fail(base::PathErr("stat", source, errno));
  if (st.st_size > IndexCap) return Fail(base::Errorf("the index %s is too large to copy", source));
  std::string bytes;
  bytes.reserve(size_t(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::PathErr("read", source, errno));
    }
    if (n == 0) break;
    // Checked again while reading, as the file may grow after fstat. An index of exactly 2 GiB
    // still passes.
    if (int64_t(bytes.size()) + n > IndexCap) return Fail(base::Errorf("the index %s is too large to copy", source));
    bytes.append(buf, size_t(n));
  }
  // Tested before the target is opened, so a half-written source leaves no target behind.
  if (!indexIsWhole(bytes)) return Fail(base::New("the index was not read whole"));

  fdCloser out{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (out.fd < 0) return Fail(base::PathErr("open", target, errno));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(out.fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::PathErr("write", target, errno));
    }
    off += size_t(n);
  }
  int fd = out.fd;
  // Taken from the closer first, because the number may already belong to another thread's file
  // after close. The result of close is checked since a write error can show up only there.
  out.fd = -1;
  if (::close(fd) != 0) return Fail(base::PathErr("close", target, errno));
  struct timespec times[2] = {st.st_mtim, st.st_mtim};
  // Done after the last write, which would set a new time. Git compares the index's time with its
  // entries' to find files changed too soon to trust their stamps, so a later time could hide a
  // change.
  if (::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(base::PathErr("chtimes", target, errno));
  return {};
}

bool indexIsWhole(std::string_view b) {
  // The least sizes are the 12-byte header plus the trailer: 12 + 20 = 32 for SHA-1 and 12 + 32 =
  // 44 for SHA-256. Both are tried, as the bytes are not told apart beforehand.
  if (b.size() < 32 || !b.starts_with("DIRC")) return false;
  if (digestIs(EVP_sha1(), b.substr(0, b.size() - 20), b.substr(b.size() - 20))) return true;
  if (b.size() >= 44 && digestIs(EVP_sha256(), b.substr(0, b.size() - 32), b.substr(b.size() - 32))) return true;
  // Git writes zeros in place of the digest when index.skipHash is set, so there is nothing to
  // compare the contents with.
  if (allZero(b.substr(b.size() - 20))) return true;
  if (b.size() >= 44 && allZero(b.substr(b.size() - 32))) return true;
  return false;
}

Status RefreshIndex(const Ctx& ctx, const std::string& dir) {
  // Comes before git runs, because a refresh may read files through filter commands that the
  // config names.
  if (auto ok = UnsafeReadConfig(ctx, dir); !ok) return ok;
  auto c = runCapture(ctx, tuning().readTimeout, dir, {"update-index", "-q", "--refresh"});
  if (c.err) return Fail(c.err);
  return {};
}

// ---- short status records ----

std::vector<statusRecord> statusRecords(std::string_view text) {
  std::vector<statusRecord> out;
  auto pieces = Split(text, '\0');
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view p = pieces[i];
    // A record needs two letters, a space and at least one character of path. This also drops the
    // empty piece after the last NUL.
    if (p.size() <= 3) continue;
    statusRecord r{std::string(p.substr(0, 2)), std::string(p.substr(3)), {}};
    // The source of a rename or copy is the next piece, and ++i keeps it from being read as a
    // record: "R  new", "old" gives path "new" and from "old". Without a next piece, from stays
    // empty.
    if (r.code.find_first_of("RC") != std::string::npos && i + 1 < pieces.size()) r.from = std::string(pieces[++i]);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace qm::gitx
