// The worktree methods as the host's start-up sees them: registered after the
// session manager (whose running test keeps a worktree with a live session),
// with the ref watcher run as "watching branches and worktrees" and, 30 s after
// start, the discarded refs pruned and the pending records settled in every
// repository of every project.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/api/module.hpp"
#include "host/vcs/worktrees.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/log.hpp"
#include "lib/guard/tasks.hpp"

namespace qm::vcs {

class WorktreeService final : public api::Module {
 public:
  struct Deps {
    const Checkouts* checkouts = nullptr;                 // the project list's
    RunningTest running;                                  // the session manager's RunningIn
    std::function<std::vector<std::string>()> repositories;  // every repository folder of every project
    Audit audit;                                          // none: records nothing
    base::Logger* log = nullptr;                          // none: dropped
    Ctx ctx = Ctx::Background();                          // the host's
    const base::Clock* clock = nullptr;                   // none: the system clock
  };
  static std::unique_ptr<WorktreeService> New(Deps d);
  void Register(api::Server& srv) override;
  void Close() override;
  // Who hears of removed worktree folders.
  Removals& removals() { return removals_; }

 private:
  explicit WorktreeService(Deps d);
  Deps d_;
  const base::Clock& clock_;
  Removals removals_;
  std::unique_ptr<RefWatcher> watcher_;
  std::pair<Ctx, CancelFunc> ctx_;
  guard::Tasks tasks_;  // the watcher and the delayed tidying
};

}  // namespace qm::vcs
