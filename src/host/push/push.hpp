// Push notifications: tells paired devices, through Web Push sent by the relay,
// when a session needs the user. It follows every session event the session
// manager publishes (Observe), decides per device and per kind of news whether
// a push is wanted, holds pushes back while the session is on a screen that
// counts for the device, spaces them out (one of a kind a minute per device),
// and asks the relay to send an empty push to the device's subscription. The
// push methods (Register) let a device subscribe, pick its kinds, say what its
// window shows and ask for a test.
//
// Nothing is saved: subscriptions live in the device store, everything else is
// forgotten when the host stops.
//
// Threads: Observe runs on the session manager's publishing path and takes the
// service lock only for the maps; notify holds it for its whole run and calls
// the device store under it (so the order is this lock, then the store's).
// A pending (device, kind) waits out its delay or retry pause on the service's
// one timer queue, then goes to a few sender threads of the service, which send
// outside the lock. Close cancels every delay and retry and joins every thread.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/api/timers.hpp"
#include "host/trust/trust.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/log.hpp"
#include "lib/base/sync.hpp"
#include "lib/guard/tasks.hpp"
#include "proto/push_records.hpp"
#include "proto/session_records.hpp"

namespace qm::api {
class Server;
class Conn;
}  // namespace qm::api

namespace qm::push {

// The kinds of news, as stored numbers.
enum Kind : uint8_t {
  kindWaiting = 0,      // a session waits for the user, or is stuck for long
  kindFinished = 1,     // a session without a parent finished its turn
  kindFailed = 2,       // a session exited with a non-zero code
  kindHelperDone = 3,   // a helper session finished its turn
  kindLimited = 4,      // a session reached the usage limit
  kindEmailPaired = 5,  // a device paired by e-mail; owners only
};

// Whether a device with these kinds wants news of this kind.
bool Wants(const proto::PushKinds& k, Kind kind);
// The stored kinds of a subscription; what does not decode reads as none.
proto::PushKinds KindsOf(const json::RawJSON& stored);
// The kinds as "push.status" shows them: helpers and limited always present.
proto::PushKinds Shown(proto::PushKinds k);

// A Web Push endpoint of one of the known push services: https, printable
// ASCII, at most 1024 bytes, no user, port 443 or none.
bool validEndpoint(std::string_view endpoint);

// The device store as push needs it.
class Devices {
 public:
  virtual ~Devices() = default;
  // The verified devices with a subscription; never null, never changed.
  virtual trust::PushList PushDevices() const = 0;
  // Gives the device the subscription (none removes it).
  virtual Status SetPush(const std::string& id, const std::optional<trust::PushSub>& sub) = 0;
  // Verified and of role owner.
  virtual bool IsOwner(const std::string& id) const = 0;
};

// The trust store (or anything shaped like it) as Devices.
template <class S>
class DevicesOf final : public Devices {
 public:
  explicit DevicesOf(S& s) : s_(s) {}
  trust::PushList PushDevices() const override { return s_.PushDevices(); }
  Status SetPush(const std::string& id, const std::optional<trust::PushSub>& sub) override {
    return s_.SetPush(id, sub);
  }
  bool IsOwner(const std::string& id) const override { return s_.IsOwner(id); }

 private:
  S& s_;
};

// The relay that sends pushes.
class Relay {
 public:
  virtual ~Relay() = default;
  // Asks the relay to push to the endpoint; true when the push service says the
  // subscription has ended.
  virtual Result<bool> Push(const Ctx& ctx, const std::string& endpoint) = 0;
  // The relay's Web Push public key; empty when it sends no pushes.
  virtual Result<std::string> PushKey(const Ctx& ctx) = 0;
};

// A relay error worth trying again later (no answer, 429, 5xx): its text is
// the inner error's, and it unwraps to it.
Error retryable(Error inner);
bool Temporary(const Error& e);

// Sentences the methods and the log use.
inline constexpr const char* NotPushService = "the device's push address is not a known push service";
inline constexpr const char* Ended = "the browser's subscription has ended; turn push on again on that device";

class Service {
 public:
  static std::unique_ptr<Service> New(Devices& devices, Logger* log = nullptr,
                                      const base::Clock* clock = nullptr);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void SetRelay(std::shared_ptr<Relay> relay);
  // Every event the session manager publishes; only sessions and their ends count.
  void Observe(std::string_view event, const proto::Session& s);
  void Observe(std::string_view event, const proto::SessionExited& x);
  // A device paired by e-mail: owners hear of it.
  void EmailPaired();
  // Stops every pending delay and retry and waits for the tasks to end.
  void Close();

  // Pushes pending now (waiting, or being sent).
  size_t PendingForTest() const;

  // ---- for the methods ----
  Result<proto::PushStatus> Status(const Ctx& ctx);
  base::Status Subscribe(const Ctx& ctx, const proto::PushSubscribeParams& p);
  base::Status Unsubscribe(const Ctx& ctx);
  base::Status Set(const Ctx& ctx, const proto::PushSetParams& p);
  base::Status Showing(const Ctx& ctx, api::Conn& c, const proto::PushShowingParams& p);
  base::Status Test(const Ctx& ctx, api::Conn& c, const std::string& id);

 private:
  struct Told {
    std::string device;
    Kind what;
    auto operator<=>(const Told&) const = default;
  };
  // Looks a Told up by a device id it does not copy: notify asks of every
  // listed device.
  struct ToldRef {
    std::string_view device;
    Kind what;
  };
  struct ToldLess {
    using is_transparent = void;
    static std::pair<std::string_view, Kind> key(const Told& t) { return {t.device, t.what}; }
    static std::pair<std::string_view, Kind> key(const ToldRef& t) { return {t.device, t.what}; }
    bool operator()(const auto& a, const auto& b) const { return key(a) < key(b); }
  };
  struct Viewer {
    std::weak_ptr<api::Conn> conn;
    std::string device;  // "shell" for a local window
    bool everyone = false;
    std::vector<std::string> sessions;
    bool focused = false;
  };

  Service(Devices& devices, Logger& log, const base::Clock& clock);
  Service(Devices& devices, Logger& log, const base::Clock& clock, std::pair<Ctx, CancelFunc> ctx);
  void observe(std::string_view event, const std::string& id, const std::string& state, bool stuck,
               std::optional<int64_t> exitCode, bool parent);
  // A push on its way: its tries so far.
  struct Job {
    std::shared_ptr<Relay> relay;
    Told t;
    std::optional<base::SteadyTime> first;  // the first try's start
    std::chrono::nanoseconds pause{0};      // before the next try after a temporary failure
  };

  void notify(Kind kind, const std::string& session);
  // Hands the job to a sender, starting one when none is free.
  void queueLocked(Job j) QM_REQUIRES(mu_);
  void sender();
  // One try of the job; a temporary failure waits for another.
  void attempt(Job j);
  void doneLocked(const Told& t) QM_REQUIRES(mu_);
  const proto::PushKinds& kindsLocked(const json::RawJSON& stored) QM_REQUIRES(mu_);
  bool stillDue(const std::string& device, Kind kind) const QM_REQUIRES(mu_);
  bool shownTo(const std::string& device, const std::string& session) const QM_REQUIRES(mu_);
  base::Status send(const Ctx& ctx, Relay& relay, const trust::PushDevice& d);
  // The target of "push.set" and "push.test", checked against the caller.
  Result<trust::PushDevice> target(const Ctx& ctx, const std::string& id);

  Devices& devices_;
  Logger& log_;
  const base::Clock& clock_;
  Ctx ctx_;
  CancelFunc stop_;
  guard::Tasks tasks_;     // the senders
  std::condition_variable_any ready_;  // a job was queued, or the service closes

  mutable base::Mutex mu_;
  std::shared_ptr<Relay> relay_ QM_GUARDED_BY(mu_);
  std::map<std::string, std::string> states_ QM_GUARDED_BY(mu_);
  std::set<std::string> stuckLong_ QM_GUARDED_BY(mu_);
  std::map<Told, std::set<std::string>, ToldLess> about_ QM_GUARDED_BY(mu_);
  std::map<Told, base::SysTime, ToldLess> sent_ QM_GUARDED_BY(mu_);
  std::set<Told, ToldLess> busy_ QM_GUARDED_BY(mu_);
  // By kind: every listed device is in busy_, and the sessions every listed
  // device's about_ holds; cleared when an entry of the kind ends or the list changes.
  std::array<bool, kindEmailPaired + 1> allBusy_ QM_GUARDED_BY(mu_){};
  std::array<std::set<std::string>, kindEmailPaired + 1> allAbout_ QM_GUARDED_BY(mu_);
  uint64_t dones_ QM_GUARDED_BY(mu_) = 0;  // busy_ entries ended
  std::map<const api::Conn*, Viewer> showing_ QM_GUARDED_BY(mu_);
  std::map<std::string, base::SysTime> tested_ QM_GUARDED_BY(mu_);
  std::optional<base::SysTime> watchTested_ QM_GUARDED_BY(mu_);
  std::map<std::string, proto::PushKinds> kinds_ QM_GUARDED_BY(mu_);  // stored text -> kinds
  trust::PushList listed_ QM_GUARDED_BY(mu_);  // the devices of the last notify
  std::unique_ptr<api::Timers> timers_ QM_GUARDED_BY(mu_);  // delays and retry pauses; none once closed
  std::deque<Job> queued_ QM_GUARDED_BY(mu_);
  size_t senders_ QM_GUARDED_BY(mu_) = 0;  // sender threads started
  size_t idle_ QM_GUARDED_BY(mu_) = 0;     // of them, waiting for a job
  bool closed_ QM_GUARDED_BY(mu_) = false;
};

// Registers the six "push." methods.
void Register(api::Server& srv, Service& s);

}  // namespace qm::push
