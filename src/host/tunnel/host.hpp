// Host: one run of the relay connection with one credential. It keeps the
// relay's copy of this machine's routes and rendezvous in step: every put of
// routes goes one at a time under the routes lock, and the route sender puts
// the current routes again after a change, a failure (with back-off) and
// every reconnect.
//
// It also holds the control WebSocket to the relay, reconnecting with
// back-off, and serves each tunnel the relay opens: the secure channel over
// the tunnel, then pairing or an RPC connection with the device's role.
//
// Threads: Run on one thread, which reads the control connection; the route
// sender and one task per tunnel are the Host's own, joined before Run
// returns; per control connection a ping task, the e-mail-pairing sender and
// the rendezvous task, joined when it ends. Wake-ups never block their callers. Lock order:
// routes before rendezvous before mu.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "host/secure/channel.hpp"
#include "host/secure/handshake.hpp"
#include "host/secure/identity.hpp"
#include "host/tunnel/relay.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/log.hpp"
#include "lib/base/sync.hpp"
#include "lib/guard/tasks.hpp"
#include "lib/http/websocket.hpp"

namespace qm::api {
class Server;
}

namespace qm::tunnel {

struct Config {
  std::string RelayURL;
  std::string Credential;
  std::string StateDir;
  std::shared_ptr<secure::Devices> Devices;
  std::function<std::vector<Route>()> Routes;
  std::function<std::pair<base::SysTime, bool>()> Pairing;
  std::function<void(const Ctx&, std::unique_ptr<secure::Conn>)> Pair;
  // The open rendezvous: hash, expiry, whether one is open.
  std::function<std::tuple<std::string, base::SysTime, bool>()> Rendezvous;
  std::function<bool()> EmailPairing;
  std::function<void(const Ctx&, std::unique_ptr<secure::Conn>)> EmailPair;
  api::Server* API = nullptr;
  std::function<Ctx(const Ctx&, const secure::PublicKeys&)> Context;
  std::function<void(const Error&)> OnRefused;
  Logger* Log = nullptr;
  secure::Timing Timing;
  const base::Clock* Now = nullptr;  // none: the system clock
};

// A queue that holds at most one wake-up; Wake never waits.
class Wake {
 public:
  void Wake1();
  // Waits for a wake-up and takes it; false when ctx ended first.
  bool Take(const Ctx& ctx);
  // Drops a pending wake-up.
  void Drain();

 private:
  base::Mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ QM_GUARDED_BY(mu_) = false;
};

class Host {
 public:
  static Result<std::unique_ptr<Host>> New(Config cfg);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Runs until ctx ends; every task it started has ended when it returns.
  base::Status Run(const Ctx& ctx);

  // Whether a control connection is up, and how the last one ended.
  std::pair<bool, Error> Status() const;
  bool refusedAfterWorking() const;
  // The relay's host-interface base and the credential this run uses.
  const std::string& base() const { return base_; }
  const std::string& credential() const { return cfg_.Credential; }
  // Asks a waiting Host to reconnect now; at most once in 10 s.
  void Retry();
  void RoutesChanged() { dirty_.Wake1(); }
  void EmailPairingChanged() { email_.Wake1(); }

  Result<void> SetRoutes(const Ctx& ctx, const std::vector<Route>& routes);
  Result<void> RemoveRoutes(const Ctx& ctx);
  Result<void> OpenRendezvous(const Ctx& ctx, const std::string& hash, Duration ttl);
  Result<void> CloseRendezvous(const Ctx& ctx);

  // The relay's answer asked for this wait, with the error of a call.
  struct Answer {
    Duration retryAfter{};
    Error err;
  };
  // One call of the host interface below the base, within 15 s.
  Answer call(const Ctx& ctx, std::string_view method, std::string_view path, const std::optional<std::string>& body);

  void setStatus(bool connected, Error err);

  // A control message as read: its type, a valid tunnel id (or empty), whether
  // it named e-mail pairing, and the stated fingerprint when one decoded.
  struct ControlMessage {
    std::string type, tunnel;
    bool emailPair = false;
    std::optional<secure::Fingerprint> fingerprint;
  };
  static Result<ControlMessage> readControl(const http::WSMessage& m);
  // Puts the open rendezvous again with the time it has left; run per control connection.
  void reopenRendezvous(const Ctx& ctx);

 private:
  Host(Config cfg, std::string base, std::unique_ptr<secure::Identity> id);
  Answer putRoutes(const Ctx& ctx, const std::vector<Route>& routes) QM_REQUIRES(routes_);
  Answer putRendezvous(const Ctx& ctx, const std::string& hash, Duration ttl) QM_REQUIRES(rendezvous_);
  void sendRoutes(const Ctx& ctx);

  struct Dialled {
    std::shared_ptr<http::WebSocket> ws;
    Duration retryAfter{};
    Error err;
  };
  Dialled dialControl(const Ctx& ctx);
  struct Ended {
    Duration up{};
    Duration retryAfter{};
    Error err;
  };
  Ended control(const Ctx& runCtx);
  bool pause(const Ctx& ctx, Duration delay, Duration retryAfter);
  bool open(const Ctx& runCtx, const std::string& id, std::optional<secure::Fingerprint> stated);
  void tunnel(const Ctx& runCtx, const Ctx& dialCtx, const std::string& id,
              std::optional<secure::Fingerprint> stated);
  void serve(const Ctx& runCtx, std::shared_ptr<http::WebSocket> ws, std::optional<secure::Fingerprint> stated);
  void ping(const Ctx& ctx, const std::shared_ptr<http::WebSocket>& ws);
  base::Status reject(const std::shared_ptr<http::WebSocket>& ws, const std::string& id);
  void sendEmailPairing(const Ctx& ctx, const std::shared_ptr<http::WebSocket>& ws);
  std::string wsURL(std::string_view path) const;

  Config cfg_;
  const std::string base_;
  std::unique_ptr<secure::Identity> id_;
  const base::Clock& now_;
  Logger& log_;
  Wake dirty_, retry_, email_;
  base::Mutex routes_;
  base::Mutex rendezvous_ QM_ACQUIRED_AFTER(routes_);
  mutable base::Mutex mu_ QM_ACQUIRED_AFTER(rendezvous_);
  bool connected_ QM_GUARDED_BY(mu_) = false;
  bool worked_ QM_GUARDED_BY(mu_) = false;
  Error lastErr_ QM_GUARDED_BY(mu_);
  std::map<std::string, base::CancelFunc> dialling_ QM_GUARDED_BY(mu_);
  int tunnels_ QM_GUARDED_BY(mu_) = 0;
  bool waiting_ QM_GUARDED_BY(mu_) = false;
  std::optional<base::SteadyTime> retried_ QM_GUARDED_BY(mu_);
  std::unique_ptr<secure::Host> secure_;
  guard::Tasks work_;
};

}  // namespace qm::tunnel
