// The one state machine through which the host, `quillmere update` and
// `quillmere fetch-app` check for releases, stage one and restart into it. One
// operation at a time (the phase); State may be read at any time.
//
// Threads: every method may be called from any thread. Network work, staging and
// Changed run outside the lock. The wait for idle sessions runs on a task the
// Updater owns and joins when it is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/log.hpp"
#include "lib/base/sync.hpp"
#include "lib/guard/tasks.hpp"
#include "lib/selfupdate/selfupdate.hpp"

namespace qm::update {

// The one error callers tell apart: another check, install or restart is running.
const Error& ErrBusy();

struct SessionCount {
  int open = 0, working = 0;
};

struct Options {
  std::string Dir;      // the update folder; empty for an updater that only compares versions
  std::string Current;  // the running program's version
  std::string Exe;      // the running program's path
  std::function<SessionCount()> Sessions;
  std::function<void()> Restart;
  std::function<void()> Changed;  // after every change of the state
  Logger* Log = nullptr;          // where the fall-back to the code-hosting service is noted
  std::string api;                // the code-hosting service's interface; default the built one
  std::chrono::nanoseconds tick = std::chrono::seconds(2);
  const base::Clock* clock = nullptr;  // default the system clock
};

inline constexpr std::string_view PhaseIdle = "idle", PhaseChecking = "checking", PhaseInstalling = "installing",
                                  PhaseWaiting = "waiting", PhaseRestarting = "restarting";

struct State {
  std::vector<std::string> Versions;  // up to 10, newest first
  base::SysTime CheckedAt{};          // the last successful check; zero before
  std::string Phase{PhaseIdle};
  std::string Staged;  // the release staged for this version
  std::string Error;   // the last failed operation's text
  std::string Latest;
  bool Available = false;
};

// The version staged in dir for current, and whether "pending.json" there must be
// discarded (a release staged by another version is never installed).
std::pair<std::string, bool> Staged(const std::string& dir, std::string_view current);

// QUILLMERE_UPDATE is "off" in any case.
bool Off();
// Whether fetching the window program into folder should be tried now.
bool WindowDue(const std::string& folder, const base::Clock& clock = base::SystemClock());

class Updater {
 public:
  explicit Updater(Options o);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  update::State State() const;
  // A check as the daily task does it: the site, and the list only when the site fails.
  Error CheckLatest(const Ctx& ctx);
  // Stages version (empty: the latest) and restarts into it, when whenIdle only
  // once no session is working.
  Error Install(const Ctx& ctx, const std::string& version, bool whenIdle);
  Error Restart(bool whenIdle);
  // Stops a restart that has not yet called Options::Restart.
  void Cancel();
  // Installs the release staged in Dir in place, if there is one.
  Error Apply();
  // Fetches the window program in this version when it is missing beside Exe.
  Error FetchWindow(const Ctx& ctx);
  // Ends a waiting restart and joins its task; Changed is not called after it.
  // Apply still works. Destruction closes too.
  void Close();

  Error checkAs(const Ctx& ctx, bool all);

 private:
  Error check(const Ctx& ctx, bool all);
  void changed();
  Error begin(std::string_view phase);
  void end(const Error& err);
  void set(const std::function<void(update::State&)>& change);
  Error stage(const Ctx& ctx, const std::string& version);
  void restartNow(bool whenIdle);
  Error fetchWindow(const Ctx& ctx, const std::string& target);

  Options o_;
  const base::Clock& clock_;
  mutable base::Mutex mu_;
  std::vector<selfupdate::Release> releases_ QM_GUARDED_BY(mu_);
  update::State state_ QM_GUARDED_BY(mu_);
  CancelFunc cancel_ QM_GUARDED_BY(mu_);
  Ctx life_ = Ctx::Background();  // ends when the Updater does, and with it a waiting restart
  CancelFunc stop_;
  std::atomic<bool> closing_ = false;
  guard::Tasks tasks_;
};

// `quillmere update`: checks (check, or no version asked for) and, unless check,
// installs version and applies it, printing to out.
Error Command(const Ctx& ctx, bool check, const std::string& version, std::ostream& out, Options o);

}  // namespace qm::update
