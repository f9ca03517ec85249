// The program's entry pieces: its arguments, the wait for an earlier process,
// the page shown while the host cannot be reached, the services the program
// carries on without, and appShell, the hub that carries out what the tray,
// the menus, notifications and the page ask for.
//
// Threads: appShell's operations may be called from any thread; every task it
// starts (Go) is joined by Close. The window, link, updater and keeper are
// handed over once during start-up, before the first task starts.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "cmd/quillmere-app/attention/attention.hpp"
#include "cmd/quillmere-app/hostlink.hpp"
#include "cmd/quillmere-app/keeper.hpp"
#include "cmd/quillmere-app/relaunch.hpp"
#include "cmd/quillmere-app/window.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/log.hpp"
#include "lib/guard/tasks.hpp"

namespace qm::app {

// How long start-up waits for the host, and for the process of "--after=".
inline constexpr auto OpenHostLimit = std::chrono::seconds(20);
inline constexpr auto AfterLimit = std::chrono::seconds(30);
// The reverse-domain name of the single-instance rule.
inline constexpr char AppID[] = "io.quillmere.app";

struct appArgs {
  bool background = false;
  pid_t after = 0;      // 0: wait for nothing
  std::string updated;  // empty: not a relaunch
};

// The program's arguments (without its own name); others are ignored, the last
// of a repeated one counts.
appArgs readArgs(const std::vector<std::string>& args);

// Returns once the process has ended, checked every 50 ms, or after limit.
// Only a pid above 0 is waited for: 0 and -1 would name process groups.
void waitExit(pid_t pid, base::Duration limit);

// The page shown while the host cannot be reached, the error escaped.
std::string noHostPage(const std::string& err, bool keepsTrying);

// A service the program carries on without: a failing start is logged as
// "<name>: <error>; carrying on without them" and counts as started.
class optionalService {
 public:
  optionalService(std::string name, std::function<Status()> start, std::function<void()> stop, Logger& log)
      : name_(std::move(name)), start_(std::move(start)), stop_(std::move(stop)), log_(log) {}
  const std::string& ServiceName() const { return name_; }
  // Always succeeds; running tells whether the inner service came up.
  Status ServiceStartup();
  void ServiceShutdown();
  bool running() const { return up_; }

 private:
  std::string name_;
  std::function<Status()> start_;
  std::function<void()> stop_;
  Logger& log_;
  std::atomic<bool> up_{false};
};

// The window as the keeper and the relaunch updater see it.
class keptWindow : public KeptWindow, public relaunch::Window {
 public:
  explicit keptWindow(appWindow& w) : w_(w) {}
  bool IsOpen() override { return w_.IsOpen(); }
  bool Focused() override { return w_.Focused(); }
  void SetURL(const std::string& url) override { w_.SetURL(url); }

 private:
  appWindow& w_;
};

class appShell : public attention::Actions {
 public:
  // quitApp asks the toolkit to end the application (on its own thread).
  appShell(appWindow& win, Logger& log, std::function<void()> quitApp)
      : win_(win), log_(log), quitApp_(std::move(quitApp)) {}
  ~appShell() override { Close(); }
  appShell(const appShell&) = delete;
  appShell& operator=(const appShell&) = delete;

  // Handed over during start-up; the link and the keeper only with a data folder.
  void setLink(hostLink* l) { link_ = l; }
  void setUpdater(relaunch::Updater* u) { updater_ = u; }
  void setKeeper(hostKeeper* k) { keeper_ = k; }

  void Open() override;
  void OpenSession(const std::string& id) override;
  void Pair() override;
  void SetStartAtSignIn(bool on) override;
  void RestartToUpdate() override;
  void RestartHost() override;
  // With a live host client the page asks the user first; else quits now.
  void Quit() override;

  void quit();
  bool quitting() const { return quitting_; }
  // The keeper's rounds every 2 s until it reports the program quit.
  void keepHost(const Ctx& ctx);
  // The updater's ticks every 5 s.
  void followUpdate(const Ctx& ctx);
  // A named background task; a fault in it is logged and ends it.
  bool Go(std::string phrase, std::function<void()> fn) { return tasks_.Go(std::move(phrase), std::move(fn)); }
  // Joins every task; none starts after.
  void Close() { tasks_.Close(); }

 private:
  appWindow& win_;
  Logger& log_;
  std::function<void()> quitApp_;
  std::atomic<hostLink*> link_{nullptr};
  std::atomic<relaunch::Updater*> updater_{nullptr};
  std::atomic<hostKeeper*> keeper_{nullptr};
  std::atomic<bool> quitting_{false};
  guard::Tasks tasks_;
};

// A page action's keys ("CmdOrCtrl+Shift+k") as a GTK accelerator
// ("<Primary><Shift>k"); empty when they cannot be written.
std::string gtkAccel(const std::string& accel);

}  // namespace qm::app
