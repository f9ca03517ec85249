// The background refresh of a checkout's index after a slow status. A status
// never writes the index (it takes no optional lock), so file stamps that went
// stale stay stale and every later status pays for them; after a status of at
// least 1 s the index is refreshed on a task of its own ("refreshing a
// checkout's index"), when the host's quiet test allows it, at most once a
// minute per folder. A refusal by the quiet test does not use up the minute.
//
// Threads: any. The lock guards the quiet test and the times tried; the test
// and the refresh run outside it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/sync.hpp"

namespace qm::vcs {

// Whether a repository folder's index may be refreshed in the background now.
using Quiet = std::function<bool(const std::string& folder)>;

class indexRefresh {
 public:
  using RunFn = std::function<qm::Status(const Ctx&, const std::string& folder)>;
  // run: the git runner's index refresh unless given.
  explicit indexRefresh(RunFn run = {}, const base::Clock& clock = base::SystemClock());

  // Installs the quiet test; until then nothing is refreshed.
  void when(Quiet quiet);

  // After a successful status of the folder that took elapsed: true when a
  // refresh was started, on the pool of the status's connection (none starts
  // outside one); done (may be empty) runs when it has ended.
  bool after(const Ctx& ctx, const std::string& folder, std::chrono::nanoseconds elapsed,
             std::function<void()> done = {});

 private:
  RunFn run_;
  const base::Clock& clock_;
  base::Mutex mu_;
  Quiet quiet_ QM_GUARDED_BY(mu_);
  std::map<std::string, base::SteadyTime> tried_ QM_GUARDED_BY(mu_);
};

// The process's one index refresh.
indexRefresh& refreshes();

// Installs the host's quiet test; start-up calls it once.
void RefreshIndexWhen(Quiet quiet);

}  // namespace qm::vcs
