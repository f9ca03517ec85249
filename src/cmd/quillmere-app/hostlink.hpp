// The window program's link to the host: finds the host every 2 s and, while
// one answers, follows it over one desk::Client — the session list, the paired
// devices' notices and start at sign-in — into the attention model. Lines go
// to the log as "tray: ...".
//
// Threads: run is the task "following Quillmere"; per connection it starts
// "following start at sign-in" and "following the paired devices", and joins
// both before the connection's end is handled. setAutostart and client may be
// called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cmd/quillmere-app/attention/attention.hpp"
#include "cmd/quillmere-app/desk/client.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/log.hpp"
#include "lib/base/sync.hpp"

namespace qm::app {

inline constexpr auto ProbeEvery = std::chrono::seconds(2);
inline constexpr auto AutostartEvery = std::chrono::seconds(30);
inline constexpr auto SetAutostartWithin = std::chrono::seconds(10);

class hostLink {
 public:
  struct Options {
    std::string dir;       // the data folder
    std::string version;   // the program's version
    attention::Desk* desk = nullptr;
    Logger* log = nullptr;
    // Told the host's version at each connection (the relaunch updater).
    std::function<void(const std::string&)> hostVersion{};
  };
  explicit hostLink(Options o) : o_(std::move(o)) {}

  // Until the context ends.
  void run(const Ctx& ctx);
  // The life of one connection to the host at this page address.
  void follow(const Ctx& ctx, const std::string& page);
  std::shared_ptr<desk::Client> client() const QM_EXCLUDES(mu_);
  // Asks the live host to switch start at sign-in; nothing without one.
  void setAutostart(bool on);

 private:
  void set(std::shared_ptr<desk::Client> c) QM_EXCLUDES(mu_);
  void followAutostart(const Ctx& ctx, desk::Client& c);
  struct Kick;
  void followDevices(const Ctx& ctx, desk::Client& c, Kick& kick);

  Options o_;
  mutable base::Mutex mu_;
  std::shared_ptr<desk::Client> c_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::app
