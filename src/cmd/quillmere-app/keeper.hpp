// Keeping the host running while the window program knows the data folder:
// every round probes the host, starts it again with a growing back-off when it
// has been gone for a while, offers to end a host that holds the lock but has
// not answered for 2 minutes, and quits the program once the user told the host
// to quit and the window is closed.
//
// Keeper is the back-off alone, on times it is handed. hostKeeper runs the
// rounds: step is called every 2 s by the task "keeping Quillmere running",
// restart by the task "restarting Quillmere" (the tray's "Restart Quillmere…").
//
// Threads: step and restart may be called from any thread. The keeper's lock is
// held for a whole round (a 2 s probe and a start of at most 10 s) and while a
// hung host is ended and a new one started; restart lets go of it while the
// user is asked. Nothing the keeper is given is called with another lock held.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "cmd/quillmere-app/attention/attention.hpp"
#include "cmd/quillmere-app/keeperhung.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/sync.hpp"

namespace qm::app {

// How long the host may stay silent before an offer to end it.
inline constexpr auto SilentFor = std::chrono::minutes(2);
// The longest a start waits for the new host to answer.
inline constexpr auto StartLimit = std::chrono::seconds(10);
// The period of step.
inline constexpr auto KeepEvery = std::chrono::seconds(2);

// Whether the quit marker "quit" is in the data folder.
bool Quit(const std::string& dir);

// "15 seconds", "a minute", "5 minutes": under a minute in whole seconds,
// otherwise in whole minutes.
std::string inWords(base::Duration d);

// What ending a hung host does to its sessions: "No session is running.",
// "1 session will stop and resume." or "<n> sessions will stop and resume.".
std::string sessionsText(const Hung& h);

// When to start the host again.
class Keeper {
 public:
  explicit Keeper(std::string dir) : Dir(std::move(dir)) {}

  std::string Dir;
  base::Duration Down = std::chrono::seconds(10);     // silent this long before the first start
  base::Duration Every = std::chrono::seconds(15);    // the first wait between starts
  base::Duration Most = std::chrono::minutes(5);      // the longest wait between starts
  base::Duration Steady = std::chrono::minutes(2);    // answering this long clears the wait

  // Told whether the host answers now; true when it is to be started now.
  bool Restart(base::SteadyTime now, bool answering);
  bool Quit() const { return app::Quit(Dir); }
  base::Duration Waiting() const { return wait_; }

 private:
  std::optional<base::SteadyTime> downSince_, upSince_, tried_;
  base::Duration wait_{0};
};

// The host's page address when a start or probe finds it answering.
struct Probed {
  std::string page;
  bool answering = false;
};

// What the keeper needs of the window.
class KeptWindow {
 public:
  virtual ~KeptWindow() = default;
  virtual bool IsOpen() = 0;
  // Shows this address; nothing when it is the one shown.
  virtual void SetURL(const std::string& url) = 0;
};

// Opens the host as the window program does: the probe, else a start of
// program with "serve" (detached, a session of its own) and probes until limit.
Result<std::string> openHost(const std::string& dir, base::Duration limit, const std::string& program);

class hostKeeper {
 public:
  struct Options {
    std::string dir;
    KeptWindow* window = nullptr;
    // A system notification, past the attention rules.
    std::function<void(const attention::Notice&)> notify;
    // Shows or withdraws the tray's hung state.
    std::function<void(bool)> offer;
    // Asks the user; true for yes.
    std::function<bool(const std::string&)> confirm;
    std::function<void()> quitApp;
    // Left empty, the real ones over dir; hostProgram names what start runs.
    std::string hostProgram{};
    std::function<Probed()> probe{};
    std::function<Result<std::string>()> start{};
    std::function<std::optional<Hung>()> hung{};
    std::function<Status(const Hung&)> end{};
  };
  explicit hostKeeper(Options o);

  // One round at now; true when the program quit (the rounds then stop).
  bool step(base::SteadyTime now) QM_EXCLUDES(mu_);
  // The user chose "Restart Quillmere…".
  void restart() QM_EXCLUDES(mu_);

  // For tests: the keeper's wait between starts.
  base::Duration waiting() QM_EXCLUDES(mu_);

 private:
  void followSilence(base::SteadyTime now, bool answering) QM_REQUIRES(mu_);
  void show(const std::string& page) QM_REQUIRES(mu_);

  Options o_;
  base::Mutex mu_;
  Keeper keep_ QM_GUARDED_BY(mu_);
  bool told_ QM_GUARDED_BY(mu_) = false;
  std::optional<base::SteadyTime> silentSince_ QM_GUARDED_BY(mu_);
  std::optional<Hung> offered_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::app
