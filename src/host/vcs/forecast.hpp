// The forecast across a repository's worktrees that comes with their list:
// which files two worktrees both change and which of those would conflict,
// which branches would conflict with the main checkout, and for each branch
// whether it merges cleanly and which others it would then break.
//
// Every worktree's state is first written as a snapshot commit into a private
// scratch store of the repository. The host's one kept cache holds a store per
// repository (at most 8, idle ones dropped after 30 minutes, a store replaced
// after 64 fresh snapshots) and the last snapshot of each worktree, reused
// while the worktree's status key and the base are unchanged.
//
// Threads: any. The cache's lock guards its map only; a repository is used by
// one forecast at a time (its busy flag, waited for outside the cache's lock);
// a repository's own lock guards its store and snapshots, never across git.
// Lock order: the cache's, then a repository's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/vcs/worktree_records.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/sync.hpp"
#include "lib/gitx/scratch.hpp"
#include "lib/gitx/snapshot.hpp"

namespace qm::vcs {

inline constexpr size_t ForecastSnaps = 8;
inline constexpr size_t SnapsAtOnce = 4;
inline constexpr size_t MainPredictions = 8;
inline constexpr size_t KeptRepos = 8;
inline constexpr int64_t FreshPerStore = 64;
inline constexpr auto IdleRepo = std::chrono::minutes(30);

// One worktree snapshotted against a base commit.
using SnapFn = std::function<Result<gitx::Snap>(const Ctx&, const std::string& base, const Worktree&)>;

struct forecastResult {
  std::vector<Overlap> overlaps;
  std::vector<MergeOrder> order;
};

// predicts false: no merge is forecast (a repository whose config would run a
// merge driver), as if every prediction had failed.
Result<forecastResult> forecastIn(const Ctx& ctx, const std::string& folder, const std::vector<Worktree>& worktrees,
                                  const gitx::ScratchRef& store, const SnapFn& snap, bool predicts = true);

// A branch's standing against the main checkout.
struct branchHead {
  std::string path, head, base;
  bool clean = false;
};
struct withHeads {
  std::vector<Overlap> overlaps;
  std::vector<branchHead> heads;
};
Result<withHeads> mainConflicts(const Ctx& ctx, const std::string& folder, const gitx::ScratchRef& store,
                                const std::vector<Worktree>& worktrees, std::vector<Overlap> overlaps,
                                bool predicts = true);
Result<std::vector<MergeOrder>> mergeOrder(const Ctx& ctx, const std::string& folder, const gitx::ScratchRef& store,
                                           const std::vector<branchHead>& heads, const std::vector<Overlap>& overlaps);

// The kept scratch stores and snapshots.
class kept {
 public:
  explicit kept(const base::Clock& clock = base::SystemClock()) : clock_(clock) {}
  ~kept();

  // worktrees with the status key of each by path (empty: not known).
  Result<forecastResult> forecast(const Ctx& ctx, const std::string& folder, const std::vector<Worktree>& worktrees,
                                  const std::map<std::string, std::string>& keys);

  struct snapKept {
    std::string key, base;
    gitx::Kept snap;
  };
  struct repo {
    std::string common;
    base::Mutex mu;
    std::condition_variable cv;
    bool busy QM_GUARDED_BY(mu) = false;
    bool gone QM_GUARDED_BY(mu) = false;
    base::SysTime used QM_GUARDED_BY(mu);
    gitx::ScratchRef scratch QM_GUARDED_BY(mu);
    int64_t made QM_GUARDED_BY(mu) = 0;
    std::map<std::string, snapKept> trees QM_GUARDED_BY(mu);
  };
  using repoRef = std::shared_ptr<repo>;

  // The repository of a common git folder, busy for the caller, with a store.
  Result<repoRef> take(const std::string& common);
  // Keeps only the snapshots of worktrees; a store past its fresh snapshots goes.
  void give(const repoRef& r, const std::vector<Worktree>& worktrees);
  Result<gitx::Snap> snapshot(const repoRef& r, const Ctx& ctx, const std::string& base, const std::string& key,
                              const Worktree& w);

  // For tests: kept repositories, fresh snapshots written so far, a repository's store folder.
  size_t size() const;
  int64_t fresh() const;
  std::string storeOf(const std::string& common) const;

 private:
  bool drop(const std::string& common, const repoRef& r) QM_REQUIRES(mu_);
  bool dropOldest() QM_REQUIRES(mu_);

  const base::Clock& clock_;
  mutable base::Mutex mu_;
  std::map<std::string, repoRef> repos_ QM_GUARDED_BY(mu_);
  std::atomic<int64_t> fresh_{0};
};

// The host's one cache.
kept& keptCache();

}  // namespace qm::vcs
