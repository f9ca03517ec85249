/*
 * Decides when the program should restart to match the host's version, and does it. HostVersion
 * records a version that is due, Tick waits for a good moment, RestartNow skips the wait, and both
 * end in restart, which hands over to the Restarter. A non-empty host_ means an update is pending.
 */
#include "cmd/quillmere-app/relaunch.hpp"

#include <unistd.h>

#include "lib/desk/desk.hpp"
#include "lib/selfupdate/selfupdate.hpp"

namespace qm::app::relaunch {

// With own 1.0.0 and host 1.1.0 a restart is due, unless done is already 1.1.0, which prevents
// restarting for the same version again.
bool Due(const std::string& own, const std::string& host, const std::string& done) {
  return selfupdate::parseVersion(own) && selfupdate::parseVersion(host) && own != host && host != done;
}

Updater::Updater(std::string own, std::string done, Window& window, std::function<void(bool)> pending,
                 Restarter& restarter)
    : own_(std::move(own)), done_(std::move(done)), window_(window), pending_(std::move(pending)),
      restarter_(restarter) {}

void Updater::HostVersion(const std::string& version) {
  const bool due = Due(own_, version, done_);
  bool before = false;
  {
    base::Lock l(mu_);
    before = !host_.empty();
    host_ = due ? version : std::string();
    quietSince_.reset();
  }
  // Called outside the lock, and only when the pending state changes.
  if (due != before) pending_(due);
}

void Updater::Tick(base::SteadyTime now) {
  const bool open = window_.IsOpen();
  const bool focused = window_.Focused();
  std::string version;
  {
    base::Lock l(mu_);
    if (host_.empty() || restarting_) return;
    if (focused) {
      quietSince_.reset();
      return;
    }
    // A closed window skips the quiet period; an open one must stay unfocused for QuietFor.
    if (open) {
      if (!quietSince_) {
        quietSince_ = now;
        return;
      }
      if (now - *quietSince_ < QuietFor) return;
    }
    version = host_;
  }
  restart(version, !open);
}

void Updater::RestartNow() {
  std::string version;
  {
    base::Lock l(mu_);
    version = host_;
  }
  if (!version.empty()) restart(version, !window_.IsOpen());
}

void Updater::restart(const std::string& version, bool background) {
  {
    base::Lock l(mu_);
    if (restarting_) return;
    // Checked and set under one lock, so a tick and a click can't both restart. It stays set after
    // success.
    restarting_ = true;
  }
  // A failure is not logged: the next tick or click tries again.
  if (restarter_.Restart(version, background)) return;
  base::Lock l(mu_);
  restarting_ = false;
  quietSince_.reset();
}

std::vector<std::string> restartArgs(bool background, pid_t pid, const std::string& version) {
  std::vector<std::string> args = {"--after=" + std::to_string(pid), "--updated=" + version};
  if (background) args.push_back("--background");
  return args;
}

Status selfRestart::Restart(const std::string& version, bool background) {
  // Quits only once the new process has started, so a failed start leaves this one running.
  if (Status st = desk::Start(self_, restartArgs(background, ::getpid(), version)); !st) return st;
  quit_();
  return {};
}

}  // namespace qm::app::relaunch
