// What the window program does with the page's messages (the shell's side of
// the bridge): each message is checked against the window's page address and
// read; then, in the order they came, the notification choices are taken and
// kept, a test notification is sent, an outside address goes to the browser,
// the menu goes to the application menu, the folder dialog is shown, and a
// ready page gets the commands that waited for it.
//
// Threads: onMessage may be called from any thread (the window calls it on the
// desktop loop) and never waits; the messages are carried out one at a time on
// a thread of the bridge's own, joined by the destructor.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quillmere-app/attention/attention.hpp"
#include "cmd/quillmere-app/bridge.hpp"
#include "cmd/quillmere-app/prefs.hpp"
#include "cmd/quillmere-app/window.hpp"
#include "lib/base/log.hpp"
#include "lib/base/sync.hpp"

namespace qm::app {

// Hands an address to the browser: the program with the address as its only
// argument, in a session of its own, not waited for (reaped when it ends).
void openURL(const std::string& program, const std::string& address, Logger& log);

class pageBridge {
 public:
  struct Deps {
    appWindow* window = nullptr;
    attention::Desk* desk = nullptr;
    keptFile<attention::Prefs> prefs;       // "app-notifications.json"
    attention::Notifier* notifier = nullptr;
    std::function<bool()> notifying;        // whether the notification service is up
    std::function<void(std::vector<menuAction>)> menu;  // the application menu anew
    std::string opener = "xdg-open";
    Logger* log = nullptr;
  };
  explicit pageBridge(Deps d);
  ~pageBridge();
  pageBridge(const pageBridge&) = delete;
  pageBridge& operator=(const pageBridge&) = delete;

  void onMessage(Sender s, std::string text, std::optional<std::string> origin) QM_EXCLUDES(mu_);
  // Waits until every message taken so far has been carried out (tests).
  void DrainForTest() QM_EXCLUDES(mu_);

 private:
  struct Job {
    Sender s;
    pageMessage m;
  };
  void run() QM_EXCLUDES(mu_);
  void carryOut(const Job& j);

  Deps d_;
  base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_ QM_GUARDED_BY(mu_);
  bool busy_ QM_GUARDED_BY(mu_) = false;
  bool open_ QM_GUARDED_BY(mu_) = true;
  std::thread worker_;
};

}  // namespace qm::app
