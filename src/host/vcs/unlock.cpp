#include "host/vcs/unlock.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "host/api/errors.hpp"
#include "host/vcs/common.hpp"
#include "host/vcs/operation.hpp"
#include "host/vcs/status.hpp"
#include "lib/base/sync.hpp"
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
    s.exists = errno != ENOENT;
  }
  return s;
}

bool same(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

bool lockStale(const std::string& lockPath) {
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

qm::Status Unlock(const Ctx& ctx, const std::string& folder) {
  auto asked = repoAsking(ctx, folder, statusQuestions());
  if (!asked) return Fail(asked.error());
  std::string lock = lockFrom(folder, asked->answers);
  if (lock.empty()) return Fail(api::CodedErr(api::CodeNotFound, "git did not say where the repository's lock is"));
  seen before = look(lock);
  if (!before.exists) return {};
  auto inUse = [] { return Fail(api::CodedErr(api::CodeConflict, MsgLockInUse)); };
  if (!lockStale(lock)) return inUse();
  seen after = look(lock);
  if (!after.exists) return {};
  if (!before.ok || !after.ok || !same(before.st, after.st)) return inUse();
  if (::unlink(lock.c_str()) != 0 && errno != ENOENT) return Fail(base::PathErr("remove", lock, errno));
  return {};
}

}  // namespace qm::vcs
