/*
 * Carries out file operations relative to an open folder descriptor, letting the kernel enforce
 * that no walk leaves it. Operations on what a path leads to go through walk, which opens it with
 * openat2; operations on an entry itself first call parent, which walks to the containing folder
 * and hands back its descriptor and the bare last name for one *at call. Failures pass through
 * pathErr, so leaving the root looks the same whether the kernel or a check here found it.
 * Recursive removal alternates between removeAt and clearDir, and RemoveTree uses the same pair
 * without a Root.
 */
#include "lib/confine/root.hpp"

#include "lib/base/path.hpp"
#include "lib/base/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace qm::confine {

const Error& ErrEscapes() {
  static const Error e = base::New("path escapes from parent");
  return e;
}

namespace {

// With RESOLVE_BENEATH the kernel reports an attempt to leave the starting folder as EXDEV, the
// code pathErr translates.
constexpr uint64_t Resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

// walk and parent pass EXDEV themselves for an absolute path, so that refusal becomes ErrEscapes
// too.
Error pathErr(std::string_view op, std::string_view path, int e) {
  if (e == EXDEV) return base::PathErr(std::string(op), std::string(path), ErrEscapes());
  return base::PathErr(std::string(op), std::string(path), e);
}

// openat2 below dir; retried when a concurrent rename makes the kernel unsure.
int openBeneath(int dir, const std::string& path, int flags, mode_t mode, uint64_t resolve = Resolve) {
  struct open_how how {};
  how.flags = uint64_t(flags | O_CLOEXEC);
  // openat2 fails with EINVAL when a mode comes without a creating flag, where openat would ignore
  // it.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  for (int i = 0;; ++i) {
    long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return int(fd);
    // At most 32 retries, so constant renaming elsewhere cannot hold the caller here; after that
    // the last errno is reported.
    if ((errno == EAGAIN || errno == EINTR) && i < 32) continue;
    return -1;
  }
}

mode_t typeOf(unsigned char dt) {
  switch (dt) {
    case DT_REG: return S_IFREG;
    case DT_DIR: return S_IFDIR;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return 0;
  }
}

// Reads the entries of an open folder (the descriptor stays open and usable).
Status readEntries(int dir, const std::function<bool(const DirEntry&)>& each) {
  // fdopendir takes over its descriptor and closedir closes it, so a duplicate is handed over.
  // Both share one file position, which is why the stream is rewound: a second listing of the same
  // folder would otherwise begin where the first ended.
  int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(base::Errno(errno));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    int e = errno;
    ::close(dup);
    return Fail(base::Errno(e));
  }
  ::rewinddir(d);
  Status st;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) st = Fail(base::Errno(errno));
      break;
    }
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    DirEntry de{std::string(n), typeOf(ent->d_type)};
    // Some file systems do not report a type with the entry, so it is looked up. If that fails
    // too, the entry is still passed on with type 0.
    if (de.type == 0) {
      struct stat s;
      if (::fstatat(::dirfd(d), ent->d_name, &s, AT_SYMLINK_NOFOLLOW) == 0) de.type = s.st_mode & S_IFMT;
    }
    if (!each(de)) break;
  }
  ::closedir(d);
  return st;
}

Status removeAt(int parent, const std::string& name, const std::string& shown);

// Empties an open folder, never following a link.
Status clearDir(int dir, const std::string& shown) {
  // The names are gathered before anything is removed, so the listing is not read while the folder
  // changes under it.
  std::vector<DirEntry> ents;
  if (auto r = readEntries(dir, [&](const DirEntry& e) {
        ents.push_back(e);
        return true;
      });
      !r)
    return Fail(base::PathErr("readdirent", shown, r.error()));
  Status first;
  // One failure does not stop the rest: everything that can go is removed, and the first error is
  // returned.
  for (const auto& e : ents) {
    if (auto r = removeAt(dir, e.name, shown + "/" + e.name); !r && first) first = r;
  }
  return first;
}

// Works on a bare name in an open folder; shown is only the path put into errors. An entry that
// has vanished at any step counts as removed.
Status removeAt(int parent, const std::string& name, const std::string& shown) {
  struct stat s;
  if (::fstatat(parent, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(pathErr("lstat", shown, errno));
  }
  if (!S_ISDIR(s.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    return Fail(pathErr("unlinkat", shown, errno));
  }
  // O_NOFOLLOW matters because the name may have become a link since the look above. The folder is
  // opened for reading, as an O_PATH descriptor cannot be listed.
  int d = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (d < 0) {
    int e = errno;
    if (e == ENOENT) return {};
    if (e == ENOTDIR || e == ELOOP) {  // swapped for something else meanwhile
      if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
      return Fail(pathErr("unlinkat", shown, errno));
    }
    return Fail(pathErr("openat", shown, e));
  }
  Fd dir(d);
  Status inner = clearDir(dir.get(), shown);
  dir.Close();
  // Tried even when emptying failed, since the folder may be empty by now. If it is not, the inner
  // error is preferred: it names the entry that could not go, where this one would only say the
  // folder is not empty.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  int e = errno;
  if (!inner) return inner;
  return Fail(pathErr("unlinkat", shown, e));
}

// Stops at one character, so "/" stays "/" and is still recognised as absolute.
std::string_view trimSlashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

int Root::fd() const { return fd_ ? fd_->get() : -1; }

Result<Root> Root::Open(const std::string& folder) {
  if (base::HoldsNUL(folder)) return Fail(pathErr("open", folder, EINVAL));
  // O_PATH is enough for a starting point of further calls and needs no read permission on the
  // folder.
  int f = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (f < 0) return Fail(pathErr("open", folder, errno));
  Root r;
  r.fd_ = std::make_shared<Fd>(f);
  r.name_ = folder;
  return r;
}

Result<Fd> Root::OpenPlain(std::string_view rel, int flags) const {
  return walk("openat", rel, flags & ~(O_CREAT | O_TMPFILE), 0, true);
}

// An empty path means the root folder itself. The NUL check has to precede the open, because
// c_str() would otherwise pass on a shortened path. op serves only to name the operation in
// errors.
Result<Fd> Root::walk(std::string_view op, std::string_view rel, int flags, mode_t mode, bool noLinks) const {
  if (!fd_) return Fail(pathErr(op, rel, EBADF));
  std::string p = rel.empty() ? std::string(".") : std::string(rel);
  if (base::HoldsNUL(p)) return Fail(pathErr(op, rel, EINVAL));
  if (p[0] == '/') return Fail(pathErr(op, rel, EXDEV));
  int f = openBeneath(fd(), p, flags, mode, noLinks ? Resolve | RESOLVE_NO_SYMLINKS : Resolve);
  if (f < 0) return Fail(pathErr(op, rel, errno));
  return Fd(f);
}

// Splits "a/b/c" into an open descriptor for "a/b" and the name "c"; for "c" alone the folder is
// ".". Links in the folder part are followed below the root, but the last name is left to the
// caller's call.
Result<Root::Parent> Root::parent(std::string_view op, std::string_view rel) const {
  std::string_view p = trimSlashes(rel);
  if (p.empty() || base::HoldsNUL(p)) return Fail(pathErr(op, rel, EINVAL));
  if (p[0] == '/') return Fail(pathErr(op, rel, EXDEV));
  size_t i = p.rfind('/');
  std::string dir = i == std::string_view::npos ? std::string(".") : std::string(p.substr(0, i));
  std::string last(i == std::string_view::npos ? p : p.substr(i + 1));
  // The *at calls that use this name lack the openat2 restriction, so a ".." here would step out
  // of the folder unchecked.
  if (last.empty() || last == "." || last == "..") return Fail(pathErr(op, rel, EINVAL));
  auto d = walk(op, dir, O_PATH | O_DIRECTORY, 0);
  if (!d) return Fail(d.error());
  return Parent{std::move(*d), std::move(last)};
}

Result<struct stat> Root::Lstat(std::string_view rel) const {
  std::string_view p = trimSlashes(rel);
  std::string_view last = p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1);
  struct stat s;
  // These paths have no entry name to look up in a parent, so the folder itself is opened and
  // examined.
  if (p.empty() || last == "." || last == "..") {
    auto f = walk("lstat", rel, O_PATH, 0);
    if (!f) return Fail(f.error());
    if (::fstat(f->get(), &s) != 0) return Fail(pathErr("lstat", rel, errno));
    return s;
  }
  // A name in the folder itself needs no walk: nothing is followed.
  if (p.size() == last.size() && fd_) {
    // This shortcut goes round parent, so it repeats the NUL check made there.
    if (base::HoldsNUL(p)) return Fail(pathErr("lstat", rel, EINVAL));
    if (::fstatat(fd(), std::string(p).c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0)
      return Fail(pathErr("lstat", rel, errno));
    return s;
  }
  // A Root without a descriptor also arrives here, and the walk inside parent answers EBADF.
  auto par = parent("lstat", rel);
  if (!par) return Fail(par.error());
  if (::fstatat(par->dir.get(), par->last.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(pathErr("lstat", rel, errno));
  return s;
}

// O_PATH does not open the entry for reading, so a FIFO does not block and a file without read
// permission can still be examined.
Result<struct stat> Root::Stat(std::string_view rel) const {
  auto f = walk("stat", rel, O_PATH, 0);
  if (!f) return Fail(f.error());
  struct stat s;
  if (::fstat(f->get(), &s) != 0) return Fail(pathErr("stat", rel, errno));
  return s;
}

Result<std::string> Root::Readlink(std::string_view rel) const {
  auto par = parent("readlinkat", rel);
  if (!par) return Fail(par.error());
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(par->dir.get(), par->last.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(pathErr("readlinkat", rel, errno));
    // readlinkat cuts a long target without an error, so only a result shorter than the buffer is
    // known to be whole. A target of exactly 256 bytes is read again with 512; the last try is
    // with 65536.
    if (size_t(n) < buf.size()) {
      buf.resize(size_t(n));
      return buf;
    }
    if (buf.size() >= 1 << 16) return Fail(pathErr("readlinkat", rel, ENAMETOOLONG));
    buf.resize(buf.size() * 2);
  }
}

Result<Fd> Root::OpenFile(std::string_view rel, int flags, mode_t mode) const {
  return walk("openat", rel, flags, mode);
}

Result<Root> Root::OpenRoot(std::string_view rel) const {
  auto f = walk("openat", rel, O_PATH | O_DIRECTORY, 0);
  if (!f) return Fail(f.error());
  Root r;
  r.fd_ = std::make_shared<Fd>(std::move(*f));
  // The name is only a label. Later walks start from the descriptor, so they stay with this folder
  // even if it is renamed.
  r.name_ = base::Clean(rel) == "." ? name_ : name_ + "/" + std::string(trimSlashes(rel));
  return r;
}

Status Root::Mkdir(std::string_view rel, mode_t mode) const {
  auto par = parent("mkdirat", rel);
  if (!par) return Fail(par.error());
  if (::mkdirat(par->dir.get(), par->last.c_str(), mode) != 0) return Fail(pathErr("mkdirat", rel, errno));
  return {};
}

Status Root::MkdirAll(std::string_view rel, mode_t mode) const {
  std::string cur;
  for (const auto& part : base::Split(rel)) {
    cur = cur.empty() ? part : cur + "/" + part;
    // Stat follows links, so a link to a folder below the root serves as that folder. Any failure
    // here falls through to Mkdir, whose error says more.
    if (auto s = Stat(cur); s && S_ISDIR(s->st_mode)) continue;
    auto r = Mkdir(cur, mode);
    if (r) continue;
    // EEXIST can mean that someone else just made the folder, so it is looked at again. A dangling
    // link also lands here, and the second Stat returns its ENOENT.
    if (!base::HasErrno(r.error(), EEXIST)) return r;
    auto s = Stat(cur);
    if (!s) return Fail(s.error());
    if (!S_ISDIR(s->st_mode)) return Fail(pathErr("mkdirat", cur, ENOTDIR));
  }
  return {};
}

// The target is stored as given, not checked against the root; a link leading outside can be made,
// but a walk that follows it is refused.
Status Root::Symlink(const std::string& target, std::string_view rel) const {
  if (base::HoldsNUL(target)) return Fail(pathErr("symlinkat", rel, EINVAL));
  auto par = parent("symlinkat", rel);
  if (!par) return Fail(par.error());
  if (::symlinkat(target.c_str(), par->dir.get(), par->last.c_str()) != 0)
    return Fail(pathErr("symlinkat", rel, errno));
  return {};
}

Status Root::Remove(std::string_view rel) const {
  auto par = parent("unlinkat", rel);
  if (!par) return Fail(par.error());
  if (::unlinkat(par->dir.get(), par->last.c_str(), 0) == 0) return {};
  int e = errno;
  // unlinkat without AT_REMOVEDIR refuses a folder with EISDIR or EPERM. If the second try says
  // ENOTDIR, it was no folder and the first error stands; otherwise the second counts, such as
  // ENOTEMPTY.
  if (e == EISDIR || e == EPERM) {
    if (::unlinkat(par->dir.get(), par->last.c_str(), AT_REMOVEDIR) == 0) return {};
    if (errno != ENOTDIR) e = errno;
  }
  return Fail(pathErr("unlinkat", rel, e));
}

Result<bool> Root::RemoveFileIf(std::string_view rel, const std::function<bool(const struct stat&)>& wanted) const {
  auto par = parent("unlinkat", rel);
  if (!par) return Fail(par.error());
  struct stat st;
  if (::fstatat(par->dir.get(), par->last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(pathErr("lstat", rel, errno));
  // wanted is asked only about regular files. False means an entry was found and left; a missing
  // one has already failed above.
  if (!S_ISREG(st.st_mode) || !wanted(st)) return false;
  if (::unlinkat(par->dir.get(), par->last.c_str(), 0) != 0) return Fail(pathErr("unlinkat", rel, errno));
  return true;
}

Status Root::RemoveAll(std::string_view rel) const {
  auto par = parent("unlinkat", rel);
  if (!par) {
    // If a folder on the way is missing, so is everything below it, which counts as removed. Other
    // failures, an escape among them, are still reported.
    if (base::HasErrno(par.error(), ENOENT)) return {};
    return Fail(par.error());
  }
  return removeAt(par->dir.get(), par->last, std::string(rel));
}

// Both folders are opened before anything moves, so a bad path on either side leaves the entry
// where it was. An error from the move itself carries from, even when the cause lies with to.
Status Root::Rename(std::string_view from, std::string_view to, unsigned flags) const {
  auto a = parent("renameat", from);
  if (!a) return Fail(a.error());
  auto b = parent("renameat", to);
  if (!b) return Fail(b.error());
  if (::renameat2(a->dir.get(), a->last.c_str(), b->dir.get(), b->last.c_str(), flags) != 0)
    return Fail(pathErr("renameat", from, errno));
  return {};
}

Status Root::ReadDir(std::string_view rel, const std::function<bool(const DirEntry&)>& each) const {
  auto f = walk("openat", rel, O_RDONLY | O_DIRECTORY, 0);
  if (!f) return Fail(f.error());
  if (auto r = readEntries(f->get(), each); !r)
    return Fail(base::PathErr("readdirent", std::string(rel.empty() ? "." : rel), r.error()));
  return {};
}

// A listing that fails partway returns only the error; the entries read so far are dropped.
Result<std::vector<DirEntry>> Root::ReadDir(std::string_view rel) const {
  std::vector<DirEntry> out;
  auto r = ReadDir(rel, [&](const DirEntry& e) {
    out.push_back(e);
    return true;
  });
  if (!r) return Fail(r.error());
  return out;
}

Status RemoveTree(const std::string& path) {
  std::string p = base::Clean(path);
  // "/" has no parent to be removed from, and a relative path would depend on the working folder.
  if (!base::IsAbs(p) || p == "/" || base::HoldsNUL(p)) return Fail(pathErr("unlinkat", path, EINVAL));
  std::string dir = base::Dir(p), name = base::Base(p);
  int d = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) {
    if (errno == ENOENT) return {};
    return Fail(pathErr("open", dir, errno));
  }
  // Keeps the parent open until removeAt has returned, then closes it.
  Fd hold(d);
  return removeAt(d, name, p);
}

}  // namespace qm::confine
