// Releasing the lock files that a killed or crashed git left behind (its
// "index.lock", "HEAD.lock", "refs/stash.lock" and the other locks a write may
// stop on), so that writes work again. Only a lock that is clearly abandoned
// goes, and only the very file that was looked at: the same device, inode and
// modification time before and after the staleness test, so a git that starts
// meanwhile (a new lock file) keeps its lock.
//
// No state of its own beyond the replaceable test; blocking; any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"

namespace qm::vcs {

inline constexpr std::string_view MsgLockInUse =
    "a git command may be using the repository; wait for it to finish, then try again";

// Whether a lock file looks abandoned: the runner's test (old enough, no git
// running on the machine). The status asks the same. Tests replace it.
using StaleTest = std::function<bool(const std::string& lockPath)>;
bool lockStale(const std::string& lockPath);
// For tests: the test lockStale asks; null puts the runner's back.
void setStaleTest(StaleTest test);

// The lock files present in a checkout's git folders (gitx::PresentLocks),
// found from the answers to the status questions, and the folders.
struct lockPlaces {
  std::string gitDir, common;  // empty when git did not say
  std::vector<std::string> present;
};
lockPlaces locksFrom(const std::string& folder, const std::vector<std::string>& answers);
// Those of the present locks that look abandoned.
std::vector<std::string> staleLocks(const lockPlaces& places);

// The body of "vcs.unlock": removes the named lock (a path as the status lists
// it), or every lock present when none is named, and only when each looks
// abandoned; none when no such lock is left.
qm::Status Unlock(const Ctx& ctx, const std::string& folder, const std::string& lock = {});

}  // namespace qm::vcs
