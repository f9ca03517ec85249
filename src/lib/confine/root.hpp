// A confined root: an open descriptor on a folder through which every open, look,
// link read, folder creation, rename and removal is done, and which refuses any
// path or link that would lead out of that folder.
//
// Paths given to a Root are relative (slash-separated). Every walk goes through
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS: links are followed only
// while they stay below the root, an absolute path or link is refused, and
// /proc-style magic links never resolve. Operations on the last part of a path
// (Lstat, Readlink, Remove, Rename, Mkdir, Symlink) act on that entry itself and
// never follow it. RemoveAll never follows a link at any depth.
//
// A path that would leave the root fails with an error that Is ErrEscapes.
//
// Threads: a Root is an immutable handle; any number of threads may use one at
// once. Copies share the descriptor, which closes with the last copy.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/fd.hpp"

namespace qm::confine {

// "path escapes from parent": a path or link that would leave the root.
const Error& ErrEscapes();

using base::Fd;

// One entry of a folder.
struct DirEntry {
  std::string name;
  mode_t type = 0;  // S_IFREG, S_IFDIR, S_IFLNK, ...: the entry itself, links not followed
  bool IsDir() const { return type == S_IFDIR; }
  bool IsLink() const { return type == S_IFLNK; }
  bool IsRegular() const { return type == S_IFREG; }
};

class Root {
 public:
  Root() = default;

  // Opens the folder (links in its own path are followed). The name is kept as
  // given.
  static Result<Root> Open(const std::string& folder);

  const std::string& Name() const { return name_; }
  int fd() const;
  explicit operator bool() const { return bool(fd_); }

  // The entry itself; a final link is not followed.
  Result<struct stat> Lstat(std::string_view rel) const;
  // What the path leads to; links followed while they stay below the root.
  Result<struct stat> Stat(std::string_view rel) const;
  // The target of a symbolic link, as written.
  Result<std::string> Readlink(std::string_view rel) const;
  // open(2) below the root. flags may hold O_NOFOLLOW (a final link is then refused
  // with ELOOP), O_CREAT, O_EXCL, ...; O_CLOEXEC is always added.
  Result<Fd> OpenFile(std::string_view rel, int flags, mode_t mode = 0) const;
  // OpenFile of an existing entry through no link at all: a link anywhere on
  // the way, the last part too, is refused with ELOOP.
  Result<Fd> OpenPlain(std::string_view rel, int flags) const;
  // A root over a folder below this one.
  Result<Root> OpenRoot(std::string_view rel) const;

  Status Mkdir(std::string_view rel, mode_t mode) const;
  // Every missing folder of the path, each with the mode.
  Status MkdirAll(std::string_view rel, mode_t mode) const;
  Status Symlink(const std::string& target, std::string_view rel) const;
  // Removes a file, a link or an empty folder.
  Status Remove(std::string_view rel) const;
  // Removes the entry when it is a regular file that wanted accepts: looked at
  // (a final link not followed) and unlinked through the one descriptor of its
  // folder, so nothing on the way is walked again between the look and the
  // removal, and a folder or link found there is left. False when it was left.
  Result<bool> RemoveFileIf(std::string_view rel, const std::function<bool(const struct stat&)>& wanted) const;
  // Removes the entry and everything below it; a missing entry is no error.
  // Links are removed, never followed.
  Status RemoveAll(std::string_view rel) const;
  // Moves an entry within the root; flags as renameat2 (0 or RENAME_NOREPLACE).
  Status Rename(std::string_view from, std::string_view to, unsigned flags = 0) const;

  // The entries of a folder (not "." or ".."), in the order the disk gives them.
  // each returns false to stop early.
  Status ReadDir(std::string_view rel, const std::function<bool(const DirEntry&)>& each) const;
  Result<std::vector<DirEntry>> ReadDir(std::string_view rel) const;

 private:
  // The folder holding the last part, and that part (never "" or "..").
  struct Parent {
    Fd dir;
    std::string last;
  };
  Result<Parent> parent(std::string_view op, std::string_view rel) const;
  Result<Fd> walk(std::string_view op, std::string_view rel, int flags, mode_t mode, bool noLinks = false) const;

  std::shared_ptr<Fd> fd_;
  std::string name_;
};

// Removes the entry at an absolute path and everything below it without ever
// following a link inside it (the path's own folders are trusted and followed).
// A missing entry is no error.
Status RemoveTree(const std::string& path);

}  // namespace qm::confine
