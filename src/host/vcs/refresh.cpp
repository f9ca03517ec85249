/*
 * Starts at most one index refresh a minute for a folder, as a job on the connection's pool. A
 * call marks the folder as tried under the lock before it asks the quiet test, so a second slow
 * status arriving meanwhile sees the mark and starts nothing.
 */
#include "host/vcs/refresh.hpp"

#include "host/api/pool.hpp"
#include "lib/gitx/index.hpp"
#include "lib/guard/guard.hpp"
#include "lib/base/sync.hpp"

namespace qm::vcs {

namespace {
constexpr auto SlowStatus = std::chrono::seconds(1);
constexpr auto RefreshOncePer = std::chrono::seconds(60);
}  // namespace

indexRefresh::indexRefresh(RunFn run, const base::Clock& clock) : run_(std::move(run)), clock_(clock) {
  if (!run_) run_ = [](const Ctx& ctx, const std::string& folder) { return gitx::RefreshIndex(ctx, folder); };
}

void indexRefresh::when(Quiet quiet) {
  base::Lock l(mu_);
  quiet_ = std::move(quiet);
}

bool indexRefresh::after(const Ctx& ctx, const std::string& folder, std::chrono::nanoseconds elapsed,
                         std::function<void()> done) {
  api::BlockingPool* pool = api::PoolOf(ctx);
  if (elapsed < SlowStatus || !pool) return false;
  Quiet quiet;
  base::SteadyTime now;
  std::optional<base::SteadyTime> before;
  {
    base::Lock l(mu_);
    now = clock_.Steady();
    auto it = tried_.find(folder);
    if (it != tried_.end()) before = it->second;
    if (!quiet_ || (before && now - *before < RefreshOncePer)) return false;
    quiet = quiet_;
    tried_[folder] = now;
  }
  if (!quiet(folder)) {
    base::Lock l(mu_);
    auto it = tried_.find(folder);
    // Undo only this call's own mark; a different time was set by another call while the test ran
    // unlocked, and must stand.
    if (it != tried_.end() && it->second == now) {
      if (before) it->second = *before;
      else tried_.erase(it);
    }
    return false;
  }
  // The job can outlive the status request, so it takes a context that the request's cancellation
  // does not reach.
  pool->Submit([run = run_, c = base::WithoutCancel(ctx), folder, done = std::move(done)] {
    try {
      (void)run(c, folder);
    } catch (...) {
      guard::Recover("refreshing a checkout's index");
    }
    if (done) done();
  });
  return true;
}

// Allocated once and not destroyed at exit, so jobs still running then keep a valid object.
indexRefresh& refreshes() {
  static indexRefresh* r = new indexRefresh();
  return *r;
}

void RefreshIndexWhen(Quiet quiet) { refreshes().when(std::move(quiet)); }

}  // namespace qm::vcs
