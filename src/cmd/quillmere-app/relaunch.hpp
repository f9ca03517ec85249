// Starting the window program again once the host it talks to runs another
// version, so that both run the same code after an update: at once while the
// window is closed, after the open window has been left unfocused for 2
// minutes, or when the user chooses "Restart to update". Never twice for one
// host version: the new process is told the version it was started for.
//
// Threads: HostVersion runs on the host link's task, Tick on "following
// updates", RestartNow on the tray's click task. The updater's lock guards its
// own fields only and is never held while the window, the tray or the
// restarter is called; one relaunch at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/sync.hpp"

namespace qm::app::relaunch {

// How long the open window must stay unfocused before it is relaunched.
inline constexpr auto QuietFor = std::chrono::minutes(2);
// The period of Tick.
inline constexpr auto TickEvery = std::chrono::seconds(5);

// Whether a relaunch is due: both texts are versions, they differ, and the host's
// is not the one this process was already relaunched for.
bool Due(const std::string& own, const std::string& host, const std::string& done);

class Window {
 public:
  virtual ~Window() = default;
  virtual bool Focused() = 0;
  virtual bool IsOpen() = 0;
};

class Restarter {
 public:
  virtual ~Restarter() = default;
  // Starts the program again for the host version; on success this process
  // quits.
  virtual Status Restart(const std::string& version, bool background) = 0;
};

class Updater {
 public:
  // own: this program's version; done: the version of "--updated=" (empty for
  // none); pending shows or hides the tray's "Restart to update".
  Updater(std::string own, std::string done, Window& window, std::function<void(bool)> pending, Restarter& restarter);

  // A connection to the host was made; version is from its greeting.
  void HostVersion(const std::string& version) QM_EXCLUDES(mu_);
  void Tick(base::SteadyTime now) QM_EXCLUDES(mu_);
  // The tray's "Restart to update".
  void RestartNow() QM_EXCLUDES(mu_);

 private:
  void restart(const std::string& version, bool background) QM_EXCLUDES(mu_);

  const std::string own_, done_;
  Window& window_;
  std::function<void(bool)> pending_;
  Restarter& restarter_;

  base::Mutex mu_;
  std::string host_ QM_GUARDED_BY(mu_);  // the version a relaunch is due for
  std::optional<base::SteadyTime> quietSince_ QM_GUARDED_BY(mu_);
  bool restarting_ QM_GUARDED_BY(mu_) = false;
};

// The new process's arguments: "--after=<pid>", "--updated=<version>", and
// "--background" last when asked.
std::vector<std::string> restartArgs(bool background, pid_t pid, const std::string& version);

// The program's restart of itself: self is its own path as read at start (once
// replaced by an update, the running file's link names a deleted file).
class selfRestart : public Restarter {
 public:
  selfRestart(std::string self, std::function<void()> quit) : self_(std::move(self)), quit_(std::move(quit)) {}
  Status Restart(const std::string& version, bool background) override;

 private:
  std::string self_;
  std::function<void()> quit_;
};

}  // namespace qm::app::relaunch
