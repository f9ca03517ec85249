/*
 * Makes linked worktrees on new branches, one at a time or as a set over several repositories, and
 * remembers which ones the host made. Both creators hold one lock and finish their checks before
 * writing; then come the pending records, git's own add, the markers and last the removal of the
 * records. That order means a stop at any point leaves either a marker or a record to settle
 * later. When one member of a set fails, the members already added are undone and the emptied
 * folders removed.
 */
#include "host/vcs/newworktree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "host/api/errors.hpp"
#include "host/files/checkout.hpp"
#include "host/vcs/common.hpp"
#include "host/vcs/operation.hpp"
#include "host/vcs/refs.hpp"
#include "lib/base/fd.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/gitx/dirs.hpp"
#include "lib/gitx/text.hpp"
#include "lib/gitx/worktree.hpp"
#include "lib/store/store.hpp"

namespace qm::vcs {

namespace {

// Lies under the common git folder, so the records are found from whichever worktree of the
// repository asks.
constexpr const char* PendingFolder = "quillmere-pending";
// An empty file whose presence alone counts.
constexpr const char* MadeMarker = "quillmere-made";
// A record holds one path.
constexpr size_t RecordBytes = 64 * 1024;

// Uses lstat so that a dangling link still counts as present. A path that cannot be examined
// counts as absent.
bool present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The folder and what is in it, links removed as links.
void removeTree(const std::string& path) {
  // The error is dropped here; undoMember looks afterwards whether the folder is still there.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

Status writePrivate(const std::string& path, std::string_view bytes) {
  // A link in the last place of the path makes the open fail instead of being written through. An
  // existing record for the same path is replaced.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(base::PathErr("open", path, errno));
  base::Fd owned(fd);
  // The mode given to open applies only to a file it creates, so an older file needs its mode set
  // here.
  if (::fchmod(fd, 0600) != 0) return Fail(base::PathErr("chmod", path, errno));
  // One write may take only part of the bytes, so the rest is sent again, also after a signal.
  // Empty input skips the loop and leaves an empty file, which is how the marker is made.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::PathErr("write", path, errno));
    bytes.remove_prefix(size_t(n));
  }
  return {};
}

// The records of the folders' members, each in its repository.
void dropPendings(const std::vector<std::string>& folders, const std::vector<std::string>& members) {
  // The shorter list sets the end, so a caller can pass just the first members to drop only their
  // records.
  for (size_t i = 0; i < folders.size() && i < members.size(); ++i) dropPending(folders[i], members[i]);
}

// Whether the worktree at path is the one a record names; the record settled.
bool madeWhilePending(const std::string& path) {
  auto common = gitx::CommonDirAt(path);
  if (!common) return false;
  for (const auto& p : pendingPaths(*common)) {
    if (!files::SameDir(p.path, path)) continue;
    // The marker goes first: a stop between the two steps leaves the record, and the next call can
    // settle it again.
    markMade(path);
    ::unlink(p.record.c_str());
    return true;
  }
  return false;
}

}  // namespace

base::Mutex& worktreeLock() {
  static base::Mutex mu;
  return mu;
}

bool holds(const std::string& folder, const std::string& path) {
  auto rel = base::Rel(base::Clean(folder), base::Clean(path));
  if (!rel) return false;
  // For the folder /a/set, /a/set/x gives "x" and is inside, while /a/settle gives "../settle" and
  // is not. Testing for "../" and not just ".." keeps a child named "..x" inside.
  return *rel != "." && !base::IsAbs(*rel) && *rel != ".." && !rel->starts_with("../");
}

Error inRepo(const std::string& name, const Error& err) {
  const base::CodedError* c = api::AsCoded(err);
  if (!c) return err;
  // Only the message changes; code, detail and reason are carried over, so callers can still tell
  // errors apart by code.
  return base::Coded(c->code, name + ": " + c->message, c->detail, c->reason);
}

std::string pendingRecord(const std::string& common, const std::string& path) {
  std::string clean = base::Clean(path);
  unsigned char h[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(clean.data()), clean.size(), h);
  // The name is the first 8 bytes of the hash as 16 hex digits, so any path makes a short, flat
  // file name. Cleaning first gives /a/b and /a/b/ the same record.
  return base::Join({common, PendingFolder, base::Hex(h, 8)});
}

Status markPending(const std::string& folder, const std::string& path) {
  auto common = gitx::CommonDir(folder);
  if (!common) return Fail(gitFailed(common.error()));
  std::string dir = base::Join({*common, PendingFolder});
  if (auto made = base::MkdirAll(dir, 0700); !made) return made;
  return writePrivate(pendingRecord(*common, path), base::Clean(path));
}

void dropPending(const std::string& folder, const std::string& path) {
  auto common = gitx::CommonDir(folder);
  // Failures are ignored: a record left behind can still be removed by SettlePending.
  if (common) ::unlink(pendingRecord(*common, path).c_str());
}

std::vector<pending> pendingPaths(const std::string& common) {
  std::vector<pending> out;
  std::string dir = base::Join({common, PendingFolder});
  DIR* d = ::opendir(dir.c_str());
  // No folder simply means no records.
  if (!d) return out;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string record = base::Join({dir, n});
    struct stat st;
    if (::lstat(record.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto text = store::ReadCapped(record, RecordBytes);
    // Unreadable, oversized or vanished records are skipped, so SettlePending does not remove them
    // either.
    if (!text || !*text) continue;
    out.push_back({record, **text});
  }
  return out;
}

void markMade(const std::string& path) {
  auto gitDir = gitx::GitDirFile(path);
  if (!gitDir) return;
  (void)writePrivate(base::Join({*gitDir, MadeMarker}), "");
}

bool madeByQuillmere(const std::string& path) {
  auto gitDir = gitx::GitDirFile(path);
  if (!gitDir) return false;
  if (present(base::Join({*gitDir, MadeMarker}))) return true;
  return madeWhilePending(path);
}

Status SettlePending(const std::string& folder) {
  auto common = gitx::CommonDir(folder);
  if (!common) return Fail(gitFailed(common.error()));
  auto records = pendingPaths(*common);
  // Without records git is not asked for its list at all.
  if (records.empty()) return {};
  auto listed = gitx::List(folder);
  // Returns before any record is removed, so they are all there for the next attempt.
  if (!listed) return Fail(gitFailed(listed.error()));
  std::vector<Error> kept;
  for (const auto& r : records) {
    for (const auto& w : *listed) {
      if (w.Main || !files::SameDir(w.Path, r.path)) continue;
      markMade(w.Path);
      break;
    }
    // The record goes even when no listed worktree matches it, since git then has nothing to mark.
    // One already gone counts as removed.
    if (::unlink(r.record.c_str()) != 0 && errno != ENOENT) kept.push_back(base::PathErr("remove", r.record, errno));
  }
  if (kept.empty()) return {};
  return Fail(base::Join(kept));
}

std::string SetHolding(const std::string& project, const std::string& path) {
  std::string parent = base::Dir(base::Clean(project));
  // Climbs from the parent of path to the folder that lies directly beside the project. With
  // project /w/proj and path /w/proj-topic/a/b, it goes from /w/proj-topic/a to /w/proj-topic,
  // whose parent /w is also the project's, and returns it if it has members.
  std::string at = base::Dir(base::Clean(path));
  while (true) {
    std::string up = base::Dir(at);
    if (files::SameDir(up, parent)) return files::SetMembers(project, at).empty() ? std::string() : at;
    // The parent of the root is the root itself, so the climb ends here.
    if (up == at) return {};
    at = up;
  }
}

void removeEmpty(const std::string& set, const std::string& path) {
  std::string root = base::Clean(set);
  for (std::string at = base::Clean(path);; at = base::Dir(at)) {
    if (at != root && !holds(root, at)) return;
    // rmdir is itself the test for emptiness: it refuses a folder with content and a link. A
    // missing folder does not stop the climb, so its empty parents still go.
    if (::rmdir(at.c_str()) != 0 && errno != ENOENT) return;
    if (at == root) return;
  }
}

void forgetWorktree(const std::string& folder, const std::string& path) {
  auto named = gitx::GitDirFile(path);
  auto common = gitx::CommonDir(folder);
  if (!named || !common) return;
  // Deletes only a folder directly inside this repository's worktrees folder; a .git file naming
  // another place has no effect.
  if (files::SameDir(base::Dir(base::Clean(*named)), base::Join({*common, "worktrees"}))) removeTree(*named);
}

bool undoMember(const Ctx& ctx, const std::string& folder, const std::string& member, const std::string& branch) {
  // If git cannot remove the worktree, the folder is deleted by hand. Prune drops only entries
  // whose folder is gone, so a folder that survives needs its entry removed separately first. The
  // branch comes last, because git will not delete one that is checked out.
  if (!gitx::Remove(folder, member, true)) {
    removeTree(member);
    if (present(member)) forgetWorktree(folder, member);
    (void)gitx::Prune(folder);
  }
  (void)DeleteBranch(ctx, folder, branch, true);
  return present(member);
}

Result<std::string> NewWorktree(const Ctx& ctx, const std::string& folder, const std::string& branch) {
  base::Lock held(worktreeLock());
  if (auto where = repoAsking(ctx, folder, {}); !where) return Fail(where.error());
  if (auto ok = newBranchName(ctx, folder, branch, ""); !ok) return Fail(ok.error());
  // Adding a worktree checks files out, which runs the repository's filters.
  if (auto ok = writesFiles(ctx, folder); !ok) return Fail(ok.error());
  // From here on a cancelled request no longer interrupts: this lookup ignores it and the later
  // steps take no context.
  auto top = gitx::RootUntil(base::WithoutCancel(ctx), folder);
  if (!top) return Fail(gitFailed(top.error()));
  std::string path = gitx::WorktreePaths(*top, {branch})[0];
  if (auto ok = markPending(*top, path); !ok) return Fail(ok.error());
  if (auto added = gitx::AddNewBranchFrom(*top, path, branch, ""); !added) {
    dropPending(*top, path);
    return Fail(gitFailed(added.error()));
  }
  markMade(path);
  dropPending(*top, path);
  return path;
}

Result<std::string> NewWorktreeSet(const Ctx& ctx, const std::string& project, const std::vector<std::string>& names,
                                   const std::string& branch) {
  base::Lock held(worktreeLock());
  if (names.size() < 2 || names.size() > size_t(SetMost))
    return Fail(api::Errorf(api::CodeInvalid, "a worktree set is made in 2 to %d repositories", SetMost));
  std::vector<std::string> dirs;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    auto found = files::findRepo(project, name);
    if (!found) return Fail(inRepo(name, found.error()));
    std::string dir = base::Clean(found->dir);
    // Each repository is compared with all earlier ones in both directions, so a and a/b are
    // refused in either order. Their worktrees would otherwise lie one inside the other.
    for (size_t j = 0; j < i; ++j) {
      if (files::SameDir(dirs[j], dir)) return Fail(api::CodedErr(api::CodeInvalid, name + " is named twice"));
      if (holds(dirs[j], dir)) return Fail(api::CodedErr(api::CodeInvalid, name + " is inside " + names[j]));
      if (holds(dir, dirs[j])) return Fail(api::CodedErr(api::CodeInvalid, names[j] + " is inside " + name));
    }
    if (auto ok = newBranchName(ctx, dir, branch, ""); !ok) return Fail(inRepo(name, ok.error()));
    if (auto ok = writesFiles(ctx, dir); !ok) return Fail(inRepo(name, ok.error()));
    // dirs, names and members share one index from here on.
    dirs.push_back(dir);
  }
  std::string set = gitx::WorktreePaths(project, {branch})[0];
  std::vector<std::string> members;
  for (const auto& name : names) members.push_back(base::Join({set, name}));

  // All records are written before the first add, so a stop partway through the set leaves one for
  // each member git has made.
  for (size_t i = 0; i < dirs.size(); ++i)
    if (auto ok = markPending(dirs[i], members[i]); !ok) {
      dropPendings(dirs, std::vector<std::string>(members.begin(), members.begin() + long(i)));
      return Fail(inRepo(names[i], ok.error()));
    }

  for (size_t f = 0; f < dirs.size(); ++f) {
    auto added = gitx::AddNewBranchFrom(dirs[f], members[f], branch, "");
    if (added) continue;
    // The undo must run to its end even if the request was cancelled, which may be why the add
    // failed.
    Ctx undo = base::WithoutCancel(ctx);
    std::vector<std::string> left;
    for (size_t i = 0; i < f; ++i) {
      if (undoMember(undo, dirs[i], members[i], branch)) left.push_back(members[i]);
      // Also clears folders in between, such as set/libs for the member libs/one.
      removeEmpty(set, members[i]);
    }
    removeEmpty(set, members[f]);
    dropPendings(dirs, members);
    Error err = inRepo(names[f], gitFailed(added.error()));
    const base::CodedError* c = api::AsCoded(err);
    // Folders that could not be removed are named in the message, so the user can delete them by
    // hand.
    if (c && !left.empty()) {
      std::string msg = c->message + ". " + gitx::JoinWords(left, " and ") + " could not be removed, and " +
                        (left.size() == 1 ? "it holds only the new checkout: delete it"
                                          : "they hold only the new checkout: delete them");
      err = base::Coded(c->code, msg, c->detail, c->reason);
    }
    return Fail(err);
  }
  for (const auto& m : members) markMade(m);
  dropPendings(dirs, members);
  return set;
}

}  // namespace qm::vcs
