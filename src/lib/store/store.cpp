/*
 * Replaces, appends to, reads and locks files, and finds the per-user folder that holds them. A
 * single replacement takes the path's in-process lock, skips equal bytes, then goes through a
 * temporary file, a flush, a rename and a flush of the folder. A batch takes its locks in sorted
 * order and shares flushes of the file system; the checked batch links unnamed files into place
 * and hands over to the atomic batch where these are not supported. The writing steps ask Fault
 * first, so a chosen step can be made to fail, and cleanup objects on the stack remove leftover
 * names on early returns.
 */
#include "lib/store/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/base/gofmt.hpp"
#include "lib/base/path.hpp"
#include "lib/base/sync.hpp"

namespace qm::store {

using base::PathErr;

namespace {

// A static inside a function is built on first use, under the language's own guard, so the lock is
// ready even for a caller that runs during static initialisation.
base::Mutex& nameMu() {
  static base::Mutex m;
  return m;
}
std::string& folderName() {
  static std::string n = "quillmere-ide";
  return n;
}

// The seam: a flag checked on every operation, the function behind a lock.
std::atomic<bool>& faultOn() {
  static std::atomic<bool> on{false};
  return on;
}
base::Mutex& faultMu() {
  static base::Mutex m;
  return m;
}
FaultFunc& faultFn() {
  static FaultFunc f;
  return f;
}

// One lock per cleaned path, kept for the life of the process.
base::Mutex& pathLock(const std::string& path) {
  // mapMu guards the map alone and is released on return. The reference handed out stays valid
  // because no entry is erased and each mutex sits behind a unique_ptr, so a rehash moves pointers
  // and not mutexes.
  static base::Mutex mapMu;
  static std::unordered_map<std::string, std::unique_ptr<base::Mutex>> locks;
  std::string key = base::Clean(path);
  base::Lock l(mapMu);
  auto& slot = locks[key];
  if (!slot) slot = std::make_unique<base::Mutex>();
  return *slot;
}

// Each thread seeds a generator of its own, so no lock is needed. Numbers may repeat: callers
// create names exclusively and draw again when one is taken.
uint32_t randomNumber() {
  thread_local std::mt19937 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937(seq);
  }());
  return gen();
}

bool isAbs(const char* p) { return p && p[0] == '/'; }

// Reads the whole of an open file of a known size; false on any failure.
bool readExactly(int fd, std::string& out, size_t size) {
  out.resize(size);
  size_t got = 0;
  while (got < size) {
    // Reading at an explicit offset continues after a short read. A result of 0 before size bytes
    // means the file shrank since it was measured, and counts as failure.
    ssize_t n = ::pread(fd, out.data() + got, size - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  // Asks for one byte past the expected end. Anything but 0 means the file grew after fstat, so
  // the bytes read are not the whole of it.
  char extra;
  return ::pread(fd, &extra, 1, off_t(size)) == 0;
}

// Every failure here counts as "different", so the caller goes on to write. Sizes are compared
// first, which spares reading a file that cannot match.
bool sameContents(const std::string& path, std::string_view bytes) {
  // O_NONBLOCK lets the open of a FIFO return without a writer, and O_NOCTTY keeps a terminal from
  // becoming the controlling one. The S_ISREG check then turns both down.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return false;
  struct stat st;
  bool same = false;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) == bytes.size()) {
    std::string have;
    same = readExactly(fd.get(), have, bytes.size()) && have == bytes;
  }
  return same;
}

// Writes all of b, as Go's File.Write does; returns the bytes written and errno.
std::pair<size_t, int> writeAll(int fd, std::string_view b) {
  size_t done = 0;
  while (done < b.size()) {
    // write may take less than it was given: of 10 bytes it may accept 4, and the next round
    // offers the other 6 from offset 4.
    ssize_t n = ::write(fd, b.data() + done, b.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, errno};
    }
    // A write that makes no progress and sets no errno would loop forever, so it is reported as
    // EIO.
    if (n == 0) return {done, EIO};
    done += size_t(n);
  }
  return {done, 0};
}

}  // namespace

void SetFolderName(std::string name) {
  base::Lock l(nameMu());
  folderName() = std::move(name);
}

std::string FolderName() {
  base::Lock l(nameMu());
  return folderName();
}

Result<std::string> ConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative value is passed over like an unset one, and the search goes on with HOME.
  if (xdg && *xdg && isAbs(xdg)) return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Fail(base::New("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return std::string(home) + "/.config";
}

Result<std::string> Dir() {
  auto cfg = ConfigDir();
  if (!cfg) return Fail(base::Errorf("locate config dir: %w", cfg.error()));
  std::string dir = base::Clean(*cfg + "/" + FolderName());
  if (auto r = base::MkdirAll(dir, 0700); !r) return Fail(base::Errorf("create config dir: %w", r.error()));
  struct stat st;
  // The mask 077 picks the group and other bits: 0755 & 077 is 055, so the folder is tightened,
  // while 0700 gives 0. A chmod that fails does not fail Dir.
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0) (void)::chmod(dir.c_str(), 0700);
  return dir;
}

Result<bool> Private(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(PathErr("stat", path, errno));
  return (st.st_mode & 077) == 0;
}

Result<bool> MakePrivate(const std::string& path, unsigned mode) {
  struct stat st;
  // lstat looks at a link itself, so the check below can leave it alone; chmod follows links and
  // would change the mode of the target.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(PathErr("lstat", path, errno));
  }
  if (S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) return false;
  if (::chmod(path.c_str(), mode_t(mode)) != 0) return Fail(PathErr("chmod", path, errno));
  return true;
}

Status KeepPrivate(const std::string& path, unsigned mode, Logger& log, std::string_view who) {
  auto fixed = MakePrivate(path, mode);
  if (!fixed) return Fail(fixed.error());
  if (*fixed) log.Printf("%s: %s was open to other users; made it private", who, path);
  return {};
}

void SetFault(FaultFunc f) {
  base::Lock l(faultMu());
  // Flag and function change under one lock. A null function stores false, which sends Fault back
  // to its early return.
  faultOn().store(bool(f));
  faultFn() = std::move(f);
}

int Fault(Op op, const std::string& path) {
  // With no fault set this costs one atomic read. Relaxed order is enough because the function
  // itself is read under the lock.
  if (!faultOn().load(std::memory_order_relaxed)) return 0;
  FaultFunc f;
  {
    // The function is copied under the lock and called after its release, so a fault function may
    // call SetFault. If it was cleared after the flag was read, the copy is empty and gives 0.
    base::Lock l(faultMu());
    f = faultFn();
  }
  return f ? f(op, path) : 0;
}

Result<TempFile> CreateTemp(const std::string& folder, std::string_view prefix) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = folder + std::string(prefix) + std::to_string(randomNumber());
    if (int e = Fault(Op::Create, name)) return Fail(PathErr("open", name, e));
    // O_EXCL makes the open fail when the name exists, even as a dangling link. Only that case
    // draws another number; other errors end the search at once.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The descriptor is handed over raw, so closing it and removing the file fall to the caller.
    if (fd >= 0) return TempFile{fd, name};
    if (errno != EEXIST) return Fail(PathErr("open", name, errno));
  }
  return Fail(PathErr("createtemp", folder + std::string(prefix) + "*", EEXIST));
}

Status writeAtomic(const std::string& path, std::string_view bytes) {
  // Held from the comparison to the folder flush, so another thread writing this path through the
  // store cannot come in between. Other processes are not held back.
  base::Lock hold(pathLock(path));
  if (sameContents(path, bytes)) return {};

  auto slash = path.find_last_of('/');
  // The temporary file must share the target's folder, since rename does not cross file systems.
  // "/a/state.json" splits into "/a/" and "state.json", giving names like "/a/state.json.tmp123";
  // a bare name gets "./".
  std::string folder = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  auto tmp = CreateTemp(folder, base + ".tmp");
  if (!tmp) return Fail(tmp.error());
  // Every way out removes the temporary file; after the rename this finds nothing.
  struct RemoveTemp {
    const std::string& p;
    ~RemoveTemp() { (void)::unlink(p.c_str()); }
  } cleanup{tmp->path};

  // Declared after cleanup and so destroyed before it: on an early return the descriptor is closed
  // first, then the name is removed.
  base::Fd fd(tmp->fd);
  int e = Fault(Op::Write, tmp->path);
  if (!e) e = writeAll(fd.get(), bytes).second;
  if (e) return Fail(PathErr("write", tmp->path, e));
  e = Fault(Op::Sync, tmp->path);
  // The contents must reach the disk before the rename. In the other order a crash could leave the
  // target's name on a file without its bytes.
  if (!e && ::fsync(fd.get()) != 0) e = errno;
  if (e) return Fail(PathErr("sync", tmp->path, e));
  e = Fault(Op::Close, tmp->path);
  // The descriptor is closed even when a fault was injected, and the injected errno wins over the
  // one from closing.
  if (int closed = fd.Close(); closed && !e) e = closed;
  if (e) return Fail(PathErr("close", tmp->path, e));

  if (auto r = RenameWithRetry(tmp->path, path); !r) return r;

  // Flushing the folder makes the rename itself last through a crash. Its failure is not reported,
  // as the new contents are already in place by then.
  if (base::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) (void)::fsync(dir.get());
  return {};
}

namespace {

// Path locks held together, given back in the reverse order.
class heldLocks {
 public:
  heldLocks() = default;
  // A copy would unlock the same mutexes a second time, so copying is ruled out.
  heldLocks(const heldLocks&) = delete;
  heldLocks& operator=(const heldLocks&) = delete;
  // The lock is released in the destructor, in a loop over a vector, which the static lock
  // analysis cannot match with this call.
  void take(base::Mutex& m) QM_NO_THREAD_SAFETY_ANALYSIS {
    m.lock();
    held_.push_back(&m);
  }
  ~heldLocks() QM_NO_THREAD_SAFETY_ANALYSIS {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) (*it)->unlock();
  }

 private:
  std::vector<base::Mutex*> held_;
};

// Flushes the file system that holds the folder.
int syncFolderFs(const std::string& folder) {
  if (int e = Fault(Op::Sync, folder)) return e;
  // syncfs accepts any descriptor on the file system it should flush; the folder's own will do.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int e = ::syncfs(fd) == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

// Each path once, as first given.
std::vector<const FileBytes*> distinct(const std::vector<FileBytes>& files) {
  std::vector<const FileBytes*> todo;
  // The views point into the caller's strings, which outlive the set. Paths are compared as
  // spelled, so two spellings of one file both stay in the list.
  std::unordered_set<std::string_view> seen;
  for (const auto& f : files)
    if (seen.insert(f.path).second) todo.push_back(&f);
  return todo;
}

// Each path's lock, taken in one order so two writers of overlapping lists
// cannot wait for each other.
void lockAll(const std::vector<const FileBytes*>& todo, heldLocks& held) {
  std::vector<std::string> keys;
  for (const auto* f : todo) keys.push_back(base::Clean(f->path));
  std::sort(keys.begin(), keys.end());
  // Different spellings can clean to the same key. Without this step the thread would lock one
  // mutex twice.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const auto& k : keys) held.take(pathLock(k));
}

std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

}  // namespace

Status WriteAllAtomic(const std::vector<FileBytes>& files) {
  std::vector<const FileBytes*> todo = distinct(files);
  if (todo.empty()) return {};
  // writeAtomic takes the path's lock itself, so this has to come before lockAll.
  if (todo.size() == 1) return writeAtomic(todo[0]->path, todo[0]->bytes);

  heldLocks held;
  lockAll(todo, held);

  struct temp {
    std::string tmp;
    const std::string* path;
  };
  std::vector<temp> temps;
  size_t renamed = 0;
  // Every way out removes the temporary files not renamed yet.
  struct RemoveTemps {
    std::vector<temp>& t;
    // A reference, so the destructor sees the count at the time of leaving. With three files and a
    // failing second rename it is 1, and the temporary files at 1 and 2 are removed.
    size_t& from;
    ~RemoveTemps() {
      for (size_t i = from; i < t.size(); ++i) (void)::unlink(t[i].tmp.c_str());
    }
  } cleanup{temps, renamed};

  for (const auto* f : todo) {
    if (sameContents(f->path, f->bytes)) continue;
    auto slash = f->path.find_last_of('/');
    std::string folder = slash == std::string::npos ? std::string("./") : f->path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? f->path : f->path.substr(slash + 1);
    auto tmp = CreateTemp(folder, base + ".tmp");
    if (!tmp) return Fail(tmp.error());
    // Noted straight after creation, so a failing write or close below still has the file removed.
    temps.push_back({tmp->path, &f->path});
    int e = Fault(Op::Write, tmp->path);
    if (!e) e = writeAll(tmp->fd, f->bytes).second;
    if (e) {
      ::close(tmp->fd);
      return Fail(PathErr("write", tmp->path, e));
    }
    e = Fault(Op::Close, tmp->path);
    if (::close(tmp->fd) != 0 && !e) e = errno;
    if (e) return Fail(PathErr("close", tmp->path, e));
  }
  if (temps.empty()) return {};
  const std::string& first = temps.front().tmp;
  const std::string folder = first.substr(0, first.find_last_of('/') + 1);
  // Contents go to disk before any rename, so a name does not come to point at unwritten bytes.
  // The second flush below makes the renames last.
  if (int e = syncFolderFs(folder)) return Fail(PathErr("sync", folder, e));
  for (; renamed < temps.size(); ++renamed)
    if (auto r = RenameWithRetry(temps[renamed].tmp, *temps[renamed].path); !r) return r;
  if (int e = syncFolderFs(folder)) return Fail(PathErr("sync", folder, e));
  return {};
}

namespace {

// Unnamed files are named through their descriptor's entry in /proc.
bool procFds() {
  static const bool ok = ::access("/proc/self/fd", X_OK) == 0;
  return ok;
}

int linkFd(int fd, const std::string& to) {
  std::string from = "/proc/self/fd/" + std::to_string(fd);
  // The /proc entry is a link to the open file, and AT_SYMLINK_FOLLOW makes linkat go through it.
  // Linking straight from the descriptor with AT_EMPTY_PATH would ask for a privilege.
  return ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Names the unnamed file path in place of what is there: linked under a
// temporary name, then renamed over it.
Status replaceWith(int fd, const std::string& path) {
  std::string tmp;
  int e = EEXIST;
  // linkat does not replace an existing name, so EEXIST draws a new number. Other errors, or 100
  // taken names, end the loop with e set.
  for (int attempt = 0; attempt < 100 && e == EEXIST; ++attempt) {
    tmp = path + ".tmp" + std::to_string(randomNumber());
    e = linkFd(fd, tmp);
  }
  if (e) return Fail(PathErr("link", tmp, e));
  if (auto r = RenameWithRetry(tmp, path); !r) {
    (void)::unlink(tmp.c_str());
    return r;
  }
  return {};
}

// WriteAllChecked with the locks held; unsupported when the first file could
// not be made unnamed because the file system has no such files.
Status writeLinked(const std::vector<const FileBytes*>& todo, bool& unsupported) {
  std::vector<std::string> made;  // names this call linked in
  bool kept = false;
  struct Unmake {
    std::vector<std::string>& made;
    bool& kept;
    ~Unmake() {
      if (!kept)
        for (const auto& p : made) (void)::unlink(p.c_str());
    }
  } undo{made, kept};

  for (const auto* f : todo) {
    const std::string folder = folderOf(f->path);
    int e = Fault(Op::Create, f->path);
    base::Fd fd(e ? -1 : ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd) {
      if (!e) e = errno;
      // Accepted for the first file alone, while nothing has been written, so the caller can start
      // over with WriteAllAtomic. EISDIR is what a kernel without O_TMPFILE answers. The same
      // error on a later file is a failure.
      if (f == todo.front() && (e == EOPNOTSUPP || e == EISDIR || e == EINVAL)) {
        unsupported = true;
        return {};
      }
      return Fail(PathErr("open", folder, e));
    }
    e = Fault(Op::Write, f->path);
    if (!e) e = writeAll(fd.get(), f->bytes).second;
    if (e) return Fail(PathErr("write", f->path, e));
    e = Fault(Op::Rename, f->path);
    if (!e) e = linkFd(fd.get(), f->path);
    if (e == EEXIST) {
      if (auto r = replaceWith(fd.get(), f->path); !r) return r;
    } else if (e) {
      return Fail(PathErr("link", f->path, e));
    } else {
      // Only names that were free before are noted. A replaced path existed already, and removing
      // it in Unmake would lose the file altogether.
      made.push_back(f->path);
    }
    e = Fault(Op::Close, f->path);
    // Closing is checked because some file systems report a failed write only then. The name
    // already exists at this point, and Unmake takes it away if it was new.
    if (int closed = fd.Close(); closed && !e) e = closed;
    if (e) return Fail(PathErr("close", f->path, e));
  }
  const std::string folder = folderOf(todo.front()->path);
  if (int e = syncFolderFs(folder)) return Fail(PathErr("sync", folder, e));
  kept = true;
  return {};
}

}  // namespace

Status WriteAllChecked(const std::vector<FileBytes>& files) {
  std::vector<const FileBytes*> todo = distinct(files);
  if (todo.empty()) return {};
  bool unsupported = !procFds();
  if (!unsupported) {
    // The inner block gives the locks back before the fallback, since WriteAllAtomic takes the
    // same ones again.
    heldLocks held;
    lockAll(todo, held);
    if (auto r = writeLinked(todo, unsupported); !r) return r;
  }
  if (unsupported) return WriteAllAtomic(files);
  return {};
}

Status RenameWithRetry(const std::string& from, const std::string& to) {
  return Retry([&]() -> Status {
    int e = Fault(Op::Rename, to);
    if (!e && ::rename(from.c_str(), to.c_str()) != 0) e = errno;
    if (e) return Fail(PathErr("rename", from + " " + to, e));
    return {};
  });
}

Status AppendLine(const std::string& path, std::string_view line) {
  int e = Fault(Op::Open, path);
  // Read access is needed to look at the last byte, and O_APPEND puts each write at the current
  // end of the file.
  base::Fd fd(e ? -1 : ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return Fail(PathErr("open", path, e ? e : errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(PathErr("stat", path, errno));
  // Remembered so that a write that fails halfway can be cut off again.
  off_t size = st.st_size;
  std::string buf;
  // Room for the line and two newlines, one before and one after. Appending "line" to a file that
  // ends in "a" sends "\nline\n" from one buffer.
  buf.reserve(line.size() + 2);
  if (size > 0) {
    char last = 0;
    if (::pread(fd.get(), &last, 1, size - 1) == 1 && last != '\n') buf += '\n';
  }
  buf.append(line);
  buf += '\n';
  e = Fault(Op::Write, path);
  if (!e) e = writeAll(fd.get(), buf).second;
  if (e) {
    (void)::ftruncate(fd.get(), size);
    return Fail(PathErr("write", path, e));
  }
  if (int closed = fd.Close()) return Fail(PathErr("close", path, closed));
  return {};
}

const Error& ErrTooLarge() {
  static const Error e = base::New("the file is too large");
  return e;
}

const Error& ErrNotRegular() {
  static const Error e = base::New("not a regular file");
  return e;
}

Result<std::optional<std::string>> ReadCapped(const std::string& path, size_t cap) {
  return ReadUntil(path, cap, nullptr);
}

Result<std::optional<std::string>> ReadUntil(const std::string& path, size_t cap,
                                             const std::function<bool(std::string_view)>& enough) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    // A missing file is a success holding an empty optional, which a caller can tell from an
    // existing file with no bytes.
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(PathErr("open", path, errno));
  }
  auto tooLarge = [&] {
    return Fail(base::Wrap(base::Sprintf("read %s: the file is larger than %d bytes", path, cap), {ErrTooLarge()}));
  };
  std::string out;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(PathErr("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(PathErr("read", path, EISDIR));
  if (!S_ISREG(st.st_mode))
    return Fail(base::Wrap(base::Sprintf("read %s: not a regular file", path), {ErrNotRegular()}));
  if (uint64_t(st.st_size) > cap) return tooLarge();
  // A reader that may stop early takes the file piece by piece.
  if (st.st_size > 0 && !enough) out.reserve(size_t(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathErr("read", path, errno));
    if (n == 0) break;
    // Checked again while reading, because a file may grow after fstat or, as under /proc, report
    // a size of 0 and still have contents.
    if (out.size() + size_t(n) > cap) return tooLarge();
    out.append(buf, size_t(n));
    // The callback gets everything read so far, not just the newest piece, and may stop the loop
    // before the end of the file.
    if (enough && enough(out)) break;
  }
  return std::optional<std::string>(std::move(out));
}

Result<uint64_t> Free(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return Fail(PathErr("statfs", path, errno));
  // f_bavail counts units of f_frsize: 1000 units of 4096 bytes make 4096000. Both are widened
  // first, so the product is taken in 64 bits.
  return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
}

const Error& ErrTimedOut() {
  static const Error e = base::New("timed out waiting for another quillmere process");
  return e;
}

Result<Lock> LockWait(const std::string& path, std::chrono::nanoseconds wait, const base::Clock& clock) {
  // Steady time is used so that setting the wall clock does not move the deadline.
  auto deadline = clock.Steady() + wait;
  std::chrono::milliseconds pause(2);
  for (;;) {
    int e = Fault(Op::Open, path);
    base::Fd fd(e ? -1 : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return Fail(base::Errorf("lock %s: %w", path, PathErr("open", path, e ? e : errno)));
    // LOCK_NB fails at once instead of sleeping in the kernel, which leaves the waiting to the
    // clock passed in. The lock belongs to this opening of the file, so a second LockWait in the
    // same process is refused as well.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return Lock(std::move(fd));
    e = errno;
    // errno was saved first, as closing may change it. The file is opened afresh on the next
    // attempt.
    fd.Close();
    if (e != EWOULDBLOCK && e != EINTR) return Fail(base::Errorf("lock %s: %w", path, base::Errno(e)));
    // Tested after an attempt, so a wait of 0 still tries once and does not sleep.
    if (clock.Steady() >= deadline) return Fail(ErrTimedOut());
    clock.Sleep(base::Ctx::Background(), pause);
    if (pause < std::chrono::milliseconds(25)) pause *= 2;
  }
}

}  // namespace qm::store
