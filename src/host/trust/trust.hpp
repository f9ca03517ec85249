// The device trust store: the one authority on which remote devices may reach
// this machine and with which role. It keeps the paired devices (keys, roles,
// passkeys, routes on the relay, push subscriptions) in "devices.json" (0600),
// the user's device notices, the live connections of each device, and the audit
// log. A list that cannot be read makes the store unusable until the host
// starts again with a readable file: every device is refused and the file is
// never overwritten.
//
// The caller of a request lives in its context: "shell" for the machine
// itself, a device id for a paired device's connection.
//
// Threads: three locks, taken in this order only: the relay-call lock (one
// relay call at a time, in the order of the changes), then the store lock (the
// list, live connections, notices, the retry); the relay-value lock (the relay
// and the hooks) is never held with another and never while a hook runs. Audit
// lines and hooks are issued after the store lock is released. The save retry
// runs on the store's timer thread, stopped by Close.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/api/timers.hpp"
#include "host/secure/identity.hpp"
#include "host/trust/audit.hpp"
#include "host/trust/records.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/log.hpp"
#include "lib/base/sync.hpp"
#include "lib/diskroom/diskroom.hpp"

namespace qm::trust {

// ---- the caller ----
inline constexpr const char* Shell = "shell";
inline constexpr const char* ByEmail = "email";

// The caller becomes the machine itself.
Ctx Local(const Ctx& ctx);
// The caller, or "forbidden" "this connection has no device" when there is none.
Result<std::string> Caller(const Ctx& ctx);
// Whether the caller is exactly the machine itself.
bool IsLocal(const Ctx& ctx);

// ---- names ----
inline constexpr size_t NameMost = 64;
inline constexpr const char* Unnamed = "Unnamed device";
// The name without controls, format and invisible characters, trimmed, at most
// 64 characters; "Unnamed device" when nothing is left.
std::string CleanName(std::string_view name);

// ---- limits ----
inline constexpr size_t DevicesMost = 64;
inline constexpr size_t ConnsPerDevice = 4;
inline constexpr size_t WatchConnsMost = 24;
inline constexpr size_t NoticesMost = 100;

// Errors callers tell apart by their text.
inline constexpr const char* NoSuchDevice = "there is no such device";
inline constexpr const char* MayNot = "that device may not do this";
inline constexpr const char* TooMany = "too many connections are open";
inline constexpr const char* Unusable = "the device list cannot be read; every remote device is refused until it can";

// A live connection the store can end (revocation, disconnection).
class LiveConn {
 public:
  virtual ~LiveConn() = default;
  virtual void Close() = 0;
};

// What the relay does for the store.
class Relay {
 public:
  virtual ~Relay() = default;
  virtual Status SetRoutes(const Ctx& ctx, const std::vector<Route>& routes) = 0;
};

struct Options {
  std::string dir;
  std::string machine;
  std::shared_ptr<trust::Relay> relay{};
  Logger* log = nullptr;                // none: lines are dropped
  std::function<void()> changed{};      // after the list or a device's state changed
  std::function<void()> emailPaired{};  // after a device was added by e-mail
  std::chrono::nanoseconds linkTTL = std::chrono::minutes(10);
  std::chrono::nanoseconds secretTimeout = std::chrono::seconds(10);
  const base::Clock* now = nullptr;  // none: the system clock
  diskroom::Watch* disk = nullptr;
  std::chrono::nanoseconds retryEvery = std::chrono::seconds(5);
};

// A device as listings show it.
struct Info {
  std::string ID, Name, Role;
  std::string VerifiedAt, LastSeen;  // RFC 3339 to the second, empty when never
  std::string AddedBy;
  bool NeedsCode = false;  // added by e-mail, its safety code never compared at the machine
  bool Pending = false;
  base::SysTime AddedAt{}, ExpiresAt{};
  std::string VerifiedBy;
  bool Connected = false;
  std::string Fingerprint;  // 64 characters of base64url
  secure::PublicKeys Keys;
};

// A verified device with a push subscription.
struct PushDevice {
  std::string ID, Name;
  PushSub Sub;
};

// An admitted connection: a pending device gets an empty one.
struct Admission {
  bool Verified = false;
  std::string Role;
  std::function<void()> Release{};  // drops the connection from the device's live set; once
};

class Store {
 public:
  // Never fails: a list that cannot be read leaves the store unusable (Err).
  static std::unique_ptr<Store> Open(Options o);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Saves an unsaved list, stops the timers, closes the audit log.
  void Close();
  // Why the list is unusable, or none.
  Error Err() const;

  void SetRelay(std::shared_ptr<trust::Relay> r);
  void OnChange(std::function<void()> f);
  void OnEmailPaired(std::function<void()> f);

  // The Ed25519 key of the verified, or pending and not lapsed, device with this ML-DSA key.
  std::optional<std::string> Known(std::string_view mldsa) const;
  // Admits a connection of the device with these keys, within the limits.
  Result<Admission> Admit(const secure::PublicKeys& keys, std::shared_ptr<LiveConn> conn);
  // Audits a handshake that turned a device away.
  void Refused(const Error& err);

  Result<std::vector<Info>> List() const;
  Status Rename(const std::string& id, std::string_view name, const std::string& by);
  // The notices that still apply, oldest first.
  std::vector<Notice> Notices() const;
  Status SeeNotices(const std::vector<std::string>& ids);
  std::vector<Route> Routes() const;
  // Gives the device the subscription (taking its endpoint from any other), or removes it.
  Status SetPush(const std::string& id, const std::optional<PushSub>& sub);
  std::vector<PushDevice> PushDevices() const;
  bool IsOwner(const std::string& id) const;

  // The context with the listed device of these keys as its caller (none when unlisted).
  Ctx Context(const Ctx& ctx, const secure::PublicKeys& keys) const;
  // A method refused for the connection's role.
  void Forbidden(std::string_view role, std::string_view method);
  // Another service's action, by the request's caller, outcome "ok".
  void Record(const Ctx& ctx, std::string_view action, std::string_view target);
  trust::Audit& Audit() { return *audit_; }

 private:
  explicit Store(Options o);
  void load();
  base::SysTime now() const;
  const Device* findLocked(const std::string& id) const QM_REQUIRES(mu_);
  Device* findLocked(const std::string& id) QM_REQUIRES(mu_);
  const Device* byKeyLocked(std::string_view mldsa) const QM_REQUIRES(mu_);
  bool lapsed(const Device& d) const;
  bool isOwnerLocked(const std::string& by) const QM_REQUIRES(mu_);
  Info infoLocked(const Device& d) const QM_REQUIRES(mu_);
  void noticeLocked(std::string kind, const Device& d, std::string by) QM_REQUIRES(mu_);
  std::string uniqueNameLocked(const std::string& name, const std::string& id) const QM_REQUIRES(mu_);
  Status saveLocked() QM_REQUIRES(mu_);
  void saveAgain();
  void changed();
  // Sends the routes to the relay, when there is one; run after the device set changed.
  void syncRoutes();

  const Options o_;
  Logger& log_;
  const base::Clock& clock_;
  const std::string path_;
  std::unique_ptr<trust::Audit> audit_;

  base::Mutex relayCall_;  // one relay call at a time; before mu_
  mutable base::Mutex mu_;
  std::vector<Device> devices_ QM_GUARDED_BY(mu_);
  std::vector<Notice> notices_ QM_GUARDED_BY(mu_);
  bool emailPairingOff_ QM_GUARDED_BY(mu_) = false;
  Error broken_ QM_GUARDED_BY(mu_);
  std::map<std::string, std::set<std::shared_ptr<LiveConn>>> live_ QM_GUARDED_BY(mu_);
  bool unsaved_ QM_GUARDED_BY(mu_) = false;
  bool retrying_ QM_GUARDED_BY(mu_) = false;
  uint64_t retry_ QM_GUARDED_BY(mu_) = 0;
  bool closed_ QM_GUARDED_BY(mu_) = false;
  std::unique_ptr<api::Timers> timers_ QM_GUARDED_BY(mu_);

  mutable base::Mutex value_;  // the relay and the hooks; held with no other lock
  std::shared_ptr<trust::Relay> relay_ QM_GUARDED_BY(value_);
  std::function<void()> changed_ QM_GUARDED_BY(value_);
  std::function<void()> emailPaired_ QM_GUARDED_BY(value_);
};

}  // namespace qm::trust
