// System notifications on Linux through libnotify: one notification object,
// shown again for every notice so that each takes the place of the one on
// screen ("quillmere-waiting"), with the session it names kept beside it. Its
// default action is the click; closing it is the withdrawal.
//
// Threads: Notify and Withdraw may be called from any thread; the work runs on
// the desktop loop, which also delivers the clicks. Each click runs as a task of
// its own, joined by the destructor.
#pragma once

#include <functional>
#include <string>

#include "cmd/quillmere-app/attention/attention.hpp"
#include "cmd/quillmere-app/uiloop.hpp"
#include "lib/base/log.hpp"
#include "lib/guard/tasks.hpp"

struct _NotifyNotification;

namespace qm::app {

class systemNotifier : public attention::Notifier {
 public:
  // Asks the session bus's notification server what it offers; without one the
  // service is down and Notify and Withdraw do nothing. clicked gets a notice
  // carrying only the session id.
  systemNotifier(uiLoop& loop, Logger& log, std::function<void(const attention::Notice&)> clicked);
  ~systemNotifier() override;
  systemNotifier(const systemNotifier&) = delete;
  systemNotifier& operator=(const systemNotifier&) = delete;

  bool Up() const { return up_; }
  void Notify(const attention::Notice& n) override;
  void Withdraw() override;

 private:
  static void onDefault(_NotifyNotification* n, char* action, void* self);
  static void onClosed(_NotifyNotification* n, void* self);

  uiLoop& loop_;
  Logger& log_;
  std::function<void(const attention::Notice&)> clicked_;
  guard::Tasks clicks_;
  // On the loop's thread only.
  bool up_ = false;
  bool markup_ = false;
  bool shown_ = false;
  std::string session_;
  _NotifyNotification* n_ = nullptr;
};

}  // namespace qm::app
