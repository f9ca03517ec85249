/*
 * Puts a staged release in place of the installed program and steps back when that fails. Apply
 * loads the staging, resolves the program's path and then either swaps a bundle's whole Contents
 * folder or replaces the companion and the program file by file. New content is first made
 * complete under a ".new" name beside the old one, and the old version is kept under an ".old"
 * name, so the switch itself is only renames. Finish repairs a switch that was cut short; Sweep
 * calls it before clearing those names.
 */
#include "lib/selfupdate/swap.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "lib/base/fd.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/path.hpp"

namespace qm::selfupdate {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it must come straight after the failed call.
Error sysErr(std::string op, const std::string& path) { return base::PathErr(std::move(op), path, errno); }

// Uses lstat, so a link whose target is gone still counts as present.
bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Error renameErr(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return base::Errorf("rename %s %s: %w", from, to, base::Errno(errno));
}

std::string nowNanos() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Error wrapped(std::string_view what, const Error& e) { return base::Wrap(std::string(what) + ": " + e.Text(), {e}); }

// The one outcome that leaves nothing under the program's name; the message gives both paths
// because the user has to do the last rename.
Error notPutBack(const Error& e, const std::string& aside, const std::string& destination) {
  return base::Wrap("put the new version in place: " + e.Text() + "; the previous version could not be put back either and is now " +
                        aside + ". Rename it to " + destination + " to run quillmere again",
                    {e});
}

// Failures are ignored; what stays behind under an aside name is tried again by Sweep.
void removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Copies one folder level and calls itself for subfolders. rel is the path below root, kept for
// the error text. The target must not exist yet, as mkdir fails on an existing one.
Error copyInto(const std::string& root, const std::string& rel, const std::string& to) {
  std::string from = rel.empty() ? root : base::Join({root, rel});
  if (::mkdir(to.c_str(), 0755) != 0) return sysErr("mkdir", to);
  // mkdir's mode is cut by the umask: with 077 the folder would be 0700.
  if (::chmod(to.c_str(), 0755) != 0) return sysErr("chmod", to);
  DIR* d = ::opendir(from.c_str());
  if (!d) return sysErr("open", from);
  // Closes the folder on each of the early returns below.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  // A null from readdir means either the end or an error, and only errno tells them apart. It is
  // cleared before each call because the body's own calls may set it.
  for (errno = 0; dirent* ent = ::readdir(d); errno = 0) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    std::string childRel = rel.empty() ? name : base::Join({rel, name});
    std::string src = base::Join({root, childRel}), dst = base::Join({to, name});
    struct stat st {};
    // Does not follow links, so a link reaches the last branch and fails the copy.
    if (::lstat(src.c_str(), &st) != 0) return sysErr("lstat", src);
    if (S_ISDIR(st.st_mode)) {
      if (auto e = copyInto(root, childRel, dst)) return e;
    } else if (S_ISREG(st.st_mode)) {
      // Keeps just the permission bits; set-user-ID and the like are dropped.
      if (auto e = copyFileMode(src, dst, st.st_mode & 0777)) return e;
    } else {
      return base::New(childRel + " is not a file");
    }
  }
  if (errno != 0) return sysErr("readdir", from);
  return {};
}

}  // namespace

// A new file is created as 0600 and gets its real mode only once its contents are written, flushed
// and closed. O_NOFOLLOW makes a link at the target an error instead of writing through it. Later
// failures remove the target.
Error copyFileMode(const std::string& from, const std::string& to, unsigned mode) {
  base::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return sysErr("open", from);
  base::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return sysErr("open", to);
  // The caller builds the error first, so closing and unlinking here cannot change the errno it
  // reports.
  auto fail = [&](Error e) {
    out.Close();
    ::unlink(to.c_str());
    return e;
  };
  // In the kernel where it can; a plain read and write where the two files'
  // systems cannot copy between them.
  // Written back in pieces as it goes, so that the flush at the end waits for
  // the last piece rather than for the whole file.
  constexpr size_t Piece = 8 << 20;
  // Where the next written piece starts, needed only by sync_file_range.
  off_t done = 0;
  bool kernel = true;
  for (;;) {
    ssize_t n = 0;
    if (kernel) {
      // Null offsets make the call use and advance the files' own positions, so a later switch to
      // read and write goes on from the same place.
      n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, Piece, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel = false;
        continue;
      }
    } else {
      char buf[1 << 16];
      n = ::read(in.get(), buf, sizeof buf);
      // write may take less than it was given: if 40000 of 65536 bytes go out, the next round
      // writes the remaining 25536.
      for (ssize_t off = 0; n > 0 && off < n;) {
        ssize_t w = ::write(out.get(), buf + off, size_t(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return fail(sysErr("write", to));
        off += w;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysErr(kernel ? "copy" : "read", from));
    if (n == 0) break;
    if (kernel) {
      (void)::sync_file_range(out.get(), done, n, SYNC_FILE_RANGE_WRITE);
      done += n;
    }
  }
  // Flushed before a caller renames the file into place, so that a crash cannot leave the
  // program's name on contents that never reached the disk.
  if (::fsync(out.get()) != 0) return fail(sysErr("sync", to));
  // Close hands back the error code itself, so errno is not consulted.
  if (int err = out.Close(); err != 0) {
    ::unlink(to.c_str());
    return base::PathErr("close", to, err);
  }
  if (::chmod(to.c_str(), mode) != 0) {
    // Built before the unlink, which could overwrite errno.
    Error e = sysErr("chmod", to);
    ::unlink(to.c_str());
    return e;
  }
  return {};
}

Error copyTree(const std::string& from, const std::string& to) { return copyInto(from, "", to); }

// Swaps the two names in one step, with no moment at which either is missing. Both must exist on
// one file system that supports this; otherwise it fails and nothing has moved.
Error exchange(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  return base::Errorf("exchange %s %s: %w", a, b, base::Errno(errno));
}

// Follows links, so that the real file gets replaced and links to it go on working. When that
// fails but something is there, such as a dangling link, the path is used as given.
Result<std::string> resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return std::string(buf);
  Error e = sysErr("realpath", path);
  if (present(path)) return path;
  return Fail(e);
}

// Goes by the path alone: /opt/Q.app/Contents/MacOS/quillmere gives /opt/Q.app/Contents. A folder
// named just ".app" does not count.
std::optional<std::string> bundleContents(const std::string& program) {
  std::string macos = base::Dir(program), contents = base::Dir(macos), app = base::Dir(contents);
  if (base::Base(macos) != "MacOS" || base::Base(contents) != "Contents" || !base::Base(app).ends_with(".app") ||
      base::Base(app) == ".app")
    return std::nullopt;
  return contents;
}

// The folder in which the renames happen: for a bundle the ".app" folder, since Contents.new sits
// beside Contents, otherwise the program's own folder.
Result<std::string> WritesIn(const std::string& program) {
  auto p = resolve(program);
  if (!p) return p;
  if (auto contents = bundleContents(*p)) return base::Dir(*contents);
  return base::Dir(*p);
}

// Refuses only a loose program staged for an installed bundle; the reverse passes.
Error Fits(const Pending& p, const std::string& program) {
  auto path = resolve(program);
  if (!path) return path.error();
  if (bundleContents(*path) && p.bundle.empty())
    return base::New("This version installs as a single program; download it from the releases page to switch back");
  return {};
}

namespace {

// The staged file is the release's own copy, discarded once it is in place: on
// the same file system it becomes the new version under a second name instead
// of being copied, and is flushed and given its mode as a copy would be.
Error linkOrCopy(const std::string& source, const std::string& fresh) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::link(source.c_str(), fresh.c_str()) != 0)
    return copyFileMode(source, fresh, 0755);
  // The link shares its contents and mode with the staged file, so the flush and the mode reach
  // both names.
  base::Fd f(::open(fresh.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  Error e;
  if (!f || ::fsync(f.get()) != 0)
    e = sysErr("sync", fresh);
  else if (::fchmod(f.get(), 0755) != 0)
    e = sysErr("chmod", fresh);
  // Removes only the second name; the staged file stays.
  if (e) ::unlink(fresh.c_str());
  return e;
}

}  // namespace

// Returns an error, or a function that undoes the replacement. On an error the destination is as
// it was, except where notPutBack says otherwise.
Replaced replace(const std::string& source, const std::string& destination) {
  std::string fresh = destination + ".new";
  if (auto e = linkOrCopy(source, fresh)) return {wrapped("write the new version beside the old one", e), {}};
  // Nothing was installed here, so undoing means removing the new file.
  if (!present(destination)) {
    if (auto e = renameErr(fresh, destination)) {
      ::unlink(fresh.c_str());
      return {wrapped("put the new version in place", e), {}};
    }
    return {{}, [destination]() -> Error {
              if (::unlink(destination.c_str()) != 0) return sysErr("remove", destination);
              return {};
            }};
  }
  std::string aside = destination + ".old";
  // An aside that cannot be cleared gets a name with the time in it, which sweepAside finds by its
  // ".old-" prefix.
  if (::unlink(aside.c_str()) != 0 && errno != ENOENT) aside = destination + ".old-" + nowNanos();
  if (::link(destination.c_str(), aside.c_str()) == 0) {
    // The installed file now has two names: one rename replaces it while the
    // old contents stay reachable as aside.
    if (auto e = renameErr(fresh, destination)) {
      ::unlink(fresh.c_str());
      ::unlink(aside.c_str());
      return {wrapped("put the new version in place", e), {}};
    }
    return {{}, [aside, destination] { return renameErr(aside, destination); }};
  }
  // Without hard links it takes two renames, and between them the destination is missing. Finish
  // repairs a stop at that point.
  if (auto e = renameErr(destination, aside)) {
    ::unlink(fresh.c_str());
    return {wrapped("move the running version aside", e), {}};
  }
  if (auto e = renameErr(fresh, destination)) {
    // An error here means the old version could not return. The new copy is then left as ".new",
    // where Finish can still pick it up.
    if (renameErr(aside, destination)) return {notPutBack(e, aside, destination), {}};
    ::unlink(fresh.c_str());
    return {wrapped("put the new version in place", e), {}};
  }
  return {{}, [aside, destination] {
            ::unlink(destination.c_str());
            return renameErr(aside, destination);
          }};
}

// Switches a whole folder, by one exchange where allowed and possible, otherwise by two renames.
// The installed folder is untouched until the copy is complete.
Error swapContents(const std::string& staged, const std::string& contents, bool useExchange) {
  std::string fresh = contents + ".new";
  {
    // A missing folder is no error. One that cannot be cleared ends the swap, since copyTree needs
    // the name free.
    std::error_code ec;
    fs::remove_all(fresh, ec);
    if (ec) return wrapped("clear the copy an earlier attempt left", base::PathErr("remove", fresh, ec.value()));
  }
  if (auto e = copyTree(staged, fresh)) {
    removeAll(fresh);
    return wrapped("write the new version beside the old one", e);
  }
  std::string aside = contents + ".old";
  {
    std::error_code ec;
    fs::remove_all(aside, ec);
    // A folder cannot be renamed onto one that still has files in it, so another name is taken.
    if (ec) aside = contents + ".old-" + nowNanos();
  }
  // An empty error is success, after which fresh holds the old version. Any failure leads on to
  // the two renames.
  if (useExchange && !selfupdate::exchange(fresh, contents)) {
    (void)renameErr(fresh, aside);  // the old version is kept either way; Sweep clears both names
    return {};
  }
  if (auto e = renameErr(contents, aside)) {
    removeAll(fresh);
    return wrapped("move the running version aside", e);
  }
  if (auto e = renameErr(fresh, contents)) {
    if (renameErr(aside, contents)) return notPutBack(e, aside, contents);
    removeAll(fresh);
    return wrapped("put the new version in place", e);
  }
  return {};
}

// The staging is discarded once applied or when it does not fit this installation. After any other
// failure it stays, so Apply can be tried again.
Error Apply(const std::string& dir, const std::string& program) {
  auto p = Load(dir);
  if (!p) return base::New("no update has been staged");
  auto path = resolve(program);
  if (!path) return path.error();
  if (auto e = Fits(*p, *path)) {
    Discard(dir);
    return e;
  }
  if (auto contents = bundleContents(*path)) {
    if (auto e = swapContents(p->bundle, *contents)) return e;
    Discard(dir);
    return {};
  }
  // The companion goes first and is taken back if the program then fails, so the two stay at the
  // same version. The undo stays empty when no companion was replaced.
  Undo undoCompanion;
  std::string beside = companionName.empty() ? std::string() : base::Join({base::Dir(*path), std::string(companionName)});
  // A window program that is not installed is fetched apart, never put here.
  if (!p->companion.empty() && !beside.empty() && present(beside)) {
    auto r = replace(p->companion, beside);
    if (r.err) return base::Wrap("put the new " + std::string(companionName) + " in place: " + r.err.Text(), {r.err});
    undoCompanion = r.undo;
  }
  auto r = replace(p->binary, *path);
  if (r.err) {
    if (undoCompanion) {
      if (Error u = undoCompanion())
        return base::Wrap(r.err.Text() + "; the new " + std::string(companionName) +
                              ", already in place, could not be taken back out either: " + u.Text(),
                          {r.err});
    }
    return r.err;
  }
  Discard(dir);
  return {};
}

// Repairs a switch that stopped between its two renames. ".new" is tried first because it was
// complete before the old version was moved; ".old" serves when there is no new one. With neither,
// nothing is done.
Error Finish(const std::string& path) {
  if (present(path)) return {};
  for (const char* suffix : {".new", ".old"}) {
    std::string from = path + suffix;
    if (present(from)) return renameErr(from, path);
  }
  return {};
}

// Finish must run first: if the name itself is missing, these leftovers are the only copies. If it
// fails, nothing is removed.
void sweepAside(const std::string& p) {
  if (Finish(p)) return;
  removeAll(p + ".old");
  removeAll(p + ".new");
  std::string prefix = base::Base(p) + ".old-", folder = base::Dir(p);
  std::error_code ec;
  // The error_code forms end the walk quietly when the folder cannot be read.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) removeAll(it->path().string());
}

void Sweep(const std::string& program) {
  if (program.empty()) return;
  auto r = resolve(program);
  // Halfway through a switch the program may be missing and not resolve; the path as given then
  // still leads to its leftovers.
  std::string path = r ? *r : program;
  // Contents comes before the program, which lies inside it and may be back only once the folder
  // is.
  if (auto contents = bundleContents(path)) sweepAside(*contents);
  sweepAside(path);
  if (!companionName.empty()) sweepAside(base::Join({base::Dir(path), std::string(companionName)}));
}

}  // namespace qm::selfupdate
