// The desktop's main loop: one thread that runs GLib's default main context
// (and GTK, once initialised there), so the tray, the notifications and their
// D-Bus signals all live on one thread, as GTK and libnotify require.
//
// Threads: Run and Post may be called from any thread, Run also from the loop
// itself (fn then runs at once). The destructor quits the loop and joins it;
// work posted after that is dropped.
#pragma once

#include <glib.h>

#include <functional>
#include <thread>

#include "lib/base/sync.hpp"

namespace qm::app {

class uiLoop {
 public:
  // With gtk, GTK is initialised on the loop's thread; Gtk() tells whether a
  // display could be opened. Only one loop with GTK may exist in a process.
  explicit uiLoop(bool gtk);
  ~uiLoop();
  uiLoop(const uiLoop&) = delete;
  uiLoop& operator=(const uiLoop&) = delete;

  bool Gtk() const { return gtk_; }
  // Runs fn on the loop's thread and waits until it has returned; false when
  // the loop has already ended (fn not run).
  bool Run(const std::function<void()>& fn) QM_EXCLUDES(mu_);
  // Runs fn on the loop's thread later; false when the loop has ended.
  bool Post(std::function<void()> fn) QM_EXCLUDES(mu_);
  bool OnLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:

  base::Mutex mu_;
  bool open_ QM_GUARDED_BY(mu_) = true;
  bool gtk_ = false;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace qm::app
