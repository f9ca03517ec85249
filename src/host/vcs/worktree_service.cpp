/*
 * Starts two background tasks once the worktree methods are registered: a guarded loop around the
 * ref watcher, and a single tidying pass over the repositories. Both run on a context derived from
 * the host's, which Close cancels.
 */
#include "host/vcs/worktree_service.hpp"

#include "host/vcs/newworktree.hpp"
#include "lib/guard/guard.hpp"

namespace qm::vcs {

using namespace std::chrono_literals;

WorktreeService::WorktreeService(Deps d)
    : d_(std::move(d)), clock_(d_.clock ? *d_.clock : base::SystemClock()), ctx_(base::WithCancel(d_.ctx)) {}

std::unique_ptr<WorktreeService> WorktreeService::New(Deps d) {
  return std::unique_ptr<WorktreeService>(new WorktreeService(std::move(d)));
}

void WorktreeService::Register(api::Server& srv) {
  // Set before the first task starts, because that task dereferences it.
  watcher_ = RegisterWorktrees(srv, *d_.checkouts, d_.running, &removals_, d_.audit, clock_);
  Ctx ctx = ctx_.first;
  tasks_.Go("watching branches and worktrees", [this, ctx] {
    guard::Loop(ctx, "watching branches and worktrees", [this](const Ctx& c) { watcher_->Run(c); }, clock_);
  });
  tasks_.Go("tidying worktrees", [this, ctx] {
    (void)guard::Do("tidying worktrees", [&] {
      if (!clock_.Sleep(ctx, 30s) || !d_.repositories) return;
      base::Logger& log = d_.log ? *d_.log : base::Discard();
      base::SysTime now = clock_.Now();
      for (const auto& folder : d_.repositories()) {
        if (ctx.Done()) return;
        // A failure is logged and the pass goes on, so one bad repository does not hold back the
        // others.
        if (auto ok = PruneDiscarded(ctx, folder, now); !ok)
          log.Printf("worktrees: pruning discarded work in %s: %v", folder, ok.error());
        if (auto ok = SettlePending(folder); !ok)
          log.Printf("worktrees: settling pending worktrees in %s: %v", folder, ok.error());
      }
    });
  });
}

void WorktreeService::Close() {
  // Cancelled first, since both tasks take their cue to stop from this context.
  ctx_.second();
  tasks_.Close();
}

}  // namespace qm::vcs
