/*
 * Removes abandoned lock files in two passes. Unlock first asks git where its folders are, then
 * examines each target and applies the staleness test, and deletes only once every target has
 * passed. A file's identity is taken before its test and compared again just before its deletion.
 * The test is shared by the whole process behind a mutex, and staleLocks filters with the same
 * one.
 */
#include "host/vcs/unlock.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "host/api/errors.hpp"
#include "host/vcs/common.hpp"
#include "host/vcs/operation.hpp"
#include "host/vcs/status.hpp"
#include "lib/base/path.hpp"
#include "lib/base/sync.hpp"
#include "lib/gitx/dirs.hpp"
#include "lib/gitx/index.hpp"

namespace qm::vcs {

namespace {

// Replaced only by tests, read by every status.
struct staleHolder {
  base::Mutex mu;
  StaleTest test QM_GUARDED_BY(mu);
};
staleHolder& holder() {
  static staleHolder h;
  return h;
}

struct seen {
  bool exists = false;
  bool ok = false;  // the stat succeeded
  struct stat st {};
};
seen look(const std::string& path) {
  seen s;
  if (::lstat(path.c_str(), &s.st) == 0) {
    s.exists = s.ok = true;
  } else {
    // Only ENOENT counts as absent. Another failure, such as a folder without search permission,
    // leaves exists true and ok false, which makes Unlock refuse.
    s.exists = errno != ENOENT;
  }
  return s;
}

// An inode number can be reused by a new file, so the modification time is compared too, to the
// nanosecond.
bool same(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

bool lockStale(const std::string& lockPath) {
  // Copied under the mutex and called outside it, so a slow test holds up nobody and one that
  // calls setStaleTest does not deadlock.
  StaleTest test;
  {
    auto& h = holder();
    base::Lock l(h.mu);
    test = h.test;
  }
  return test ? test(lockPath) : gitx::StaleLock(lockPath);
}

void setStaleTest(StaleTest test) {
  auto& h = holder();
  base::Lock l(h.mu);
  h.test = std::move(test);
}

lockPlaces locksFrom(const std::string& folder, const std::vector<std::string>& answers) {
  lockPlaces l;
  // Too few answers give empty places, which Unlock reports as not found.
  if (answers.size() <= GitDirAnswer) return l;
  std::string own(base::TrimSpace(answers[GitDirAnswer]));
  auto common = gitx::CommonDirFrom(folder, answers[0]);
  if (own.empty() || !base::IsAbs(own) || !common) return l;
  l.gitDir = base::Clean(own);
  l.common = *common;
  l.present = gitx::PresentLocks(l.gitDir, l.common);
  return l;
}

std::vector<std::string> staleLocks(const lockPlaces& places) {
  std::vector<std::string> out;
  for (const auto& p : places.present)
    if (lockStale(p)) out.push_back(p);
  return out;
}

qm::Status Unlock(const Ctx& ctx, const std::string& folder, const std::string& lock) {
  auto asked = repoAsking(ctx, folder, statusQuestions());
  if (!asked) return Fail(asked.error());
  lockPlaces places = locksFrom(folder, asked->answers);
  if (places.gitDir.empty())
    return Fail(api::CodedErr(api::CodeNotFound, "git did not say where the repository's locks are"));
  std::vector<std::string> targets = places.present;
  if (!lock.empty()) {
    // Only a lock file of this checkout's git folders is ever removed.
    if (!gitx::lockPlace(lock, places.gitDir, places.common))
      return Fail(api::CodedErr(api::CodeInvalid, "not a lock file of this repository: " + lock));
    // The named lock need not be present: if it is gone, the first loop skips it and the call
    // succeeds.
    targets = {lock};
  }
  // Every lock is tested before any goes: one in use keeps them all.
  auto inUse = [] { return Fail(api::CodedErr(api::CodeConflict, MsgLockInUse)); };
  std::vector<std::pair<std::string, seen>> looked;
  for (const auto& t : targets) {
    seen before = look(t);
    if (!before.exists) continue;
    if (!lockStale(t)) return inUse();
    looked.emplace_back(t, before);
  }
  for (const auto& [path, before] : looked) {
    seen after = look(path);
    if (!after.exists) continue;
    // Locks deleted earlier in this loop stay deleted when a later one turns out to have changed.
    if (!before.ok || !after.ok || !same(before.st, after.st) || !S_ISREG(after.st.st_mode)) return inUse();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(base::PathErr("remove", path, errno));
  }
  return {};
}

}  // namespace qm::vcs
