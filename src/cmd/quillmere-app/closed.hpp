// The notice shown the first time the window is closed: the program keeps
// running in the tray. Shown once per user (remembered in
// "app-told-still-running.json"), never while quitting, and not at all while
// the notification service is down.
//
// Threads: closed may be called from any thread; closings take turns.
#pragma once

#include <functional>
#include <string>

#include "cmd/quillmere-app/attention/attention.hpp"
#include "cmd/quillmere-app/prefs.hpp"
#include "lib/base/log.hpp"
#include "lib/base/sync.hpp"

namespace qm::app {

class stillRunning {
 public:
  stillRunning(keptFile<bool> told, std::string where, attention::Notifier& notifier,
               std::function<bool()> notifying, Logger& log)
      : told_(std::move(told)), where_(std::move(where)), notifier_(notifier), notifying_(std::move(notifying)),
        log_(log) {}

  // The window closed; told when the program is quitting or the host was told
  // to quit.
  void closed(bool told) QM_EXCLUDES(once_);

 private:
  keptFile<bool> told_;
  std::string where_;
  attention::Notifier& notifier_;
  std::function<bool()> notifying_;
  Logger& log_;
  base::Mutex once_;
};

// where: "the tray" on this platform.
std::unique_ptr<stillRunning> newStillRunning(const std::string& dir, std::string where,
                                              attention::Notifier& notifier, std::function<bool()> notifying,
                                              Logger& log);

}  // namespace qm::app
