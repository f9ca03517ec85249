/*
 * Creates, tracks and deletes temporary folders below one parent folder per user. makeTemp gets
 * the parent from tempParent, makes a folder in it and records the path in a registry guarded by
 * one mutex; dropTemp takes the path out again and deletes the tree. SweepTemp scans the same
 * parent and passes over paths still in that registry. Both deletions end in removeAt, which works
 * from folder descriptors instead of full paths.
 */
#include "lib/gitx/temp.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "lib/base/fd.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/gitx/run.hpp"
#include "lib/gitx/text.hpp"
#include "lib/base/sync.hpp"

namespace qm::gitx {

namespace {

// A static inside a function is built on first use, and only once even with several threads, so
// the lock and the set do not depend on the order in which source files are initialised.
base::Mutex& registryMu() {
  static base::Mutex m;
  return m;
}
// Holds the exact strings makeTemp built; touch it only with registryMu held.
std::set<std::string>& registry() {
  static std::set<std::string> r;
  return r;
}

bool held(const std::string& path) {
  base::Lock l(registryMu());
  return registry().count(path) > 0;
}

// The mask 077 picks out the group and other permission bits: 0700 leaves 0 and passes, 0755
// leaves 055 and is refused.
Status privateEnough(const std::string& path, const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return Fail(base::Errorf("the temporary folder %s is not private to this user", path));
  return {};
}

// Opens the private parent without following a link; none when it is missing.
Result<base::Fd> openParent(const std::string& parent) {
  base::Fd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(base::PathErr("open", parent, errno));
  struct stat st;
  // fstat examines the folder already opened, so the check and the descriptor concern the same
  // folder even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Fail(base::PathErr("stat", parent, errno));
  if (auto ok = privateEnough(parent, st); !ok) return Fail(ok.error());
  return fd;
}

// The entries of an opened folder, the descriptor handed to the listing.
std::unique_ptr<DIR, int (*)(DIR*)> openDir(base::Fd fd) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(fd ? ::fdopendir(fd.get()) : nullptr, ::closedir);
  // Once fdopendir succeeds the stream owns the descriptor and closedir closes it; without the
  // release it would have two owners. On failure it stays with the Fd.
  if (d) fd.Release();
  return d;
}

// removeAt recurses and keeps one folder open per level, so this bounds both the stack and the
// open descriptors.
constexpr int DeepestFolder = 512;

Status removeAt(int dirFd, const std::string& name, const std::string& shown, int depth) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Something already gone counts as deleted, here and at both unlinkat calls, so another
    // process deleting the same tree causes no failure.
    if (errno == ENOENT) return {};
    return Fail(base::PathErr("lstat", shown, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) return Fail(base::PathErr("unlinkat", shown, errno));
    return {};
  }
  if (depth > DeepestFolder) return Fail(base::PathErr("unlinkat", shown, ENAMETOOLONG));
  base::Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(base::PathErr("open", shown, errno));
  auto d = openDir(std::move(fd));
  if (!d) return Fail(base::PathErr("open", shown, errno));
  // The names are collected before anything is deleted, because changing a folder while readdir
  // walks it may skip or repeat entries.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // Keeps the first failure among the entries while the loop goes on, so one stubborn file does
  // not stop the rest from being deleted.
  Status first;
  for (const auto& n : names) {
    auto s = removeAt(::dirfd(d.get()), n, shown + "/" + n, depth + 1);
    if (!s && first) first = s;
  }
  d.reset();
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    // A folder that is still not empty fails here too, but the entry's own error tells why, so it
    // is preferred.
    if (!first) return first;
    return Fail(base::PathErr("unlinkat", shown, errno));
  }
  return {};
}

// Whether the folder, or anything directly inside it, was changed after the
// cut-off, or cannot be examined.
bool touchedWithin(int parentFd, const std::string& name, struct timespec cutoff) {
  auto after = [&](const struct stat& st) {
    return st.st_mtim.tv_sec > cutoff.tv_sec ||
           (st.st_mtim.tv_sec == cutoff.tv_sec && st.st_mtim.tv_nsec > cutoff.tv_nsec);
  };
  struct stat st;
  // Whatever cannot be examined counts as touched, which makes the sweep keep the folder.
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (after(st)) return true;
  auto d = openDir(base::Fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  if (!d) return true;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    struct stat in;
    if (::fstatat(::dirfd(d.get()), e->d_name, &in, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (after(in)) return true;
  }
  return false;
}

}  // namespace

bool hasTempPrefix(std::string_view name) { return name.starts_with(RadarPrefix) || name.starts_with(IndexPrefix); }

Status removeBeneath(int dirFd, const std::string& name, const std::string& shownPath) {
  return removeAt(dirFd, name, shownPath, 0);
}

Result<std::string> tempParent() {
  std::string parent = base::Join({tempDir(), "quillmere-" + std::to_string(::geteuid())});
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return Fail(base::PathErr("mkdir", parent, errno));
  // mkdir accepts a name that already exists, whatever it is, so the parent is opened and checked
  // before its path is handed out.
  if (auto fd = openParent(parent); !fd) return Fail(fd.error());
  return parent;
}

Result<std::string> makeTemp(std::string_view prefix) {
  auto parent = tempParent();
  if (!parent) return Fail(parent.error());
  std::string tmpl = *parent + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp replaces the six X in place, so it needs a writable buffer, and tmpl holds the real
  // name afterwards.
  if (!::mkdtemp(tmpl.data())) return Fail(base::PathErr("mkdtemp", tmpl, errno));
  base::Lock l(registryMu());
  registry().insert(tmpl);
  return tmpl;
}

Status dropTemp(const std::string& path) {
  {
    // Erased before the deletion, so a folder that could not be deleted is no longer held and a
    // later sweep can take it. The lock is released before the slow file work.
    base::Lock l(registryMu());
    registry().erase(path);
  }
  std::string dir = base::Dir(path);
  std::string name = path.substr(path.rfind('/') + 1);
  base::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(base::PathErr("open", dir, errno));
  return removeBeneath(fd.get(), name, path);
}

int SweepTemp(std::chrono::nanoseconds age) {
  std::string parent = base::Join({tempDir(), "quillmere-" + std::to_string(::geteuid())});
  auto opened = openParent(parent);
  if (!opened) return 0;
  const int fd = opened->get();
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Worked out as one nanosecond count and then split again: now 100 s and 200000000 ns with an
  // age of 0.5 s gives 99.7 s, so tv_sec is 99 and tv_nsec 700000000.
  auto cut = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) - age;
  struct timespec cutoff;
  cutoff.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(cut).count();
  cutoff.tv_nsec = long((cut - std::chrono::seconds(cutoff.tv_sec)).count());

  // The listing closes the descriptor it is given, so it gets a duplicate; fd itself is still
  // needed for the checks and deletions below.
  auto d = openDir(base::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)));
  if (!d) return 0;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d.get()))
    if (hasTempPrefix(e->d_name)) names.emplace_back(e->d_name);
  d.reset();

  int removed = 0;
  for (const auto& n : names) {
    struct stat st;
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::string path = parent + "/" + n;
    // The path is joined just as makeTemp joins it, so the registry lookup matches by plain string
    // comparison.
    if (held(path) || touchedWithin(fd, n, cutoff)) continue;
    if (removeBeneath(fd, n, path)) ++removed;
  }
  return removed;
}

Status writePrivateFile(const std::string& path, std::string_view data, int flags) {
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | flags | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Fail(base::PathErr("open", path, errno));
  size_t off = 0;
  while (off < data.size()) {
    // write may take only part of the data, so off advances by what was accepted; a call
    // interrupted by a signal is simply repeated.
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::PathErr("write", path, errno));
    off += size_t(n);
  }
  // Closed explicitly because some file systems report a failed write only at this point.
  if (int e = fd.Close()) return Fail(base::PathErr("close", path, e));
  return {};
}

}  // namespace qm::gitx
