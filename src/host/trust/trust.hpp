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
// runs on the store's timer thread, stopped by Close; so does the lapse of
// pending devices, whose channels are closed on a task the store joins at Close.
// Pairing channels are served on their callers' threads; they are collected
// under the store lock and written or closed only after it is released.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "host/api/timers.hpp"
#include "host/secure/conn.hpp"
#include "host/secure/identity.hpp"
#include "host/trust/audit.hpp"
#include "host/trust/records.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/log.hpp"
#include "lib/base/sync.hpp"
#include "lib/diskroom/diskroom.hpp"
#include "lib/guard/tasks.hpp"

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
inline constexpr const char* Full =
    "this machine has 64 devices, the most it can hold; revoke one first (quillmere remote list, then quillmere "
    "remote revoke)";
inline constexpr const char* RemoteOff = "remote access is off";
inline constexpr const char* LinkClosed = "the link is not open";
inline constexpr const char* WrongSecret = "wrong secret";
inline constexpr const char* KeyListed = "the key is already listed";
inline constexpr const char* PasskeyTooLong = "the passkey is too long";
inline constexpr const char* NonePending = "no device is waiting to be verified";
inline constexpr const char* NotShown = "the pending device is not the one that was shown; nothing was verified";
inline constexpr const char* EmailOff = "pairing by email is off";
inline constexpr const char* EmailOnLocally = "pairing by email can be turned on only at the machine itself";
inline constexpr const char* ConfirmLocally =
    "a device paired by email is confirmed at the machine, after comparing its safety code";
inline constexpr const char* CompareCode = "compare the device's safety code, then make it an Owner";
inline constexpr const char* OwnerLocally =
    "a device paired by email is made an Owner at the machine, after comparing its safety code";
inline constexpr const char* NotSaved =
    "the device list could not be saved yet. Quillmere keeps trying, and until it saves, the revoked devices would "
    "return if Quillmere restarted";

// Grants: a challenge lives this long; one device holds at most this many.
inline constexpr std::chrono::minutes ChallengeTTL{2};
inline constexpr size_t ChallengesMost = 8;

// Pairing: a link opens for one device; a wrong secret counts against it.
inline constexpr int WrongSecretsMost = 5;
inline constexpr size_t PasskeyPartMost = 1024;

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
  // Lets devices find this machine by the digest of a link's rendezvous id.
  virtual Status OpenRendezvous(const Ctx& ctx, const std::string& digest, std::chrono::nanoseconds ttl) = 0;
  virtual Status CloseRendezvous(const Ctx& ctx) = 0;
  virtual Status SetRoutes(const Ctx& ctx, const std::vector<Route>& routes) = 0;
  // Pairing by e-mail was switched on or off; must not wait.
  virtual void EmailPairingChanged() = 0;
};

// What pairing needs of a channel to a device. Close may come from any thread,
// any number of times, and ends a Read or Write under way.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void Close() = 0;
  virtual secure::PublicKeys Peer() const = 0;
  virtual Result<std::string> Read(const Ctx& ctx) = 0;
  virtual Status Write(const Ctx& ctx, std::string_view message) = 0;
};
// The secure channel as a pairing channel.
std::shared_ptr<Channel> ChannelOf(std::unique_ptr<secure::Conn> conn);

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

// A pairing link as its callers give it out.
struct Link {
  std::string URL;
  base::SysTime Expires{};
};

// A device waiting to be verified, with the code the user compares.
struct Pending {
  trust::Info Info;
  std::array<std::string, 8> SafetyCode;
};

// What a revocation removed, what deserves a look, and a save that failed
// (the removal stands then).
struct Revoked {
  std::vector<Info> Removed{};
  std::vector<Info> Others{};  // came in, verified or made an Owner while the first one could have been at work
  Error Err{};
};

// A verified device with a push subscription.
struct PushDevice {
  std::string ID, Name;
  PushSub Sub;
};
// The push devices at one moment; never changed, so readers share it.
using PushList = std::shared_ptr<const std::vector<PushDevice>>;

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
  // Never null. Cheap: the list is built again only after the devices changed.
  PushList PushDevices() const;
  bool IsOwner(const std::string& id) const;

  // The context with the listed device of these keys as its caller (none when unlisted).
  Ctx Context(const Ctx& ctx, const secure::PublicKeys& keys) const;
  // A method refused for the connection's role.
  void Forbidden(std::string_view role, std::string_view method);
  // Another service's action, by the request's caller, outcome "ok".
  void Record(const Ctx& ctx, std::string_view action, std::string_view target);
  trust::Audit& Audit() { return *audit_; }

  // ---- pairing by link ----
  // A new one-time link at the client origin; any earlier link and every
  // pending device go. by: "shell" or an owner device.
  Result<Link> StartPairing(const Ctx& ctx, std::string_view origin, const std::string& by,
                            const secure::Fingerprint& machine);
  // The link's expiry, and whether one is open (the handshake offers pairing then).
  std::pair<base::SysTime, bool> Pairing() const;
  // The open link's rendezvous digest and expiry, for the relay after it reconnects.
  std::tuple<std::string, base::SysTime, bool> Rendezvous() const;
  // Serves one pairing channel to its end and closes it.
  void ServePairing(const Ctx& ctx, std::shared_ptr<Channel> ch);
  // The pending devices with their safety codes against the machine's keys.
  Result<std::vector<Pending>> PendingDevices(std::string_view machineMLDSA, std::string_view machineEd25519);
  // Verifies (yes) or refuses the pending device with this fingerprint.
  Result<Info> Verify(const Ctx& ctx, std::string_view fingerprint, bool yes, const std::string& by);

  // ---- roles and revocation ----
  // "owner" or "watch"; the fingerprint text makes a device paired by e-mail an
  // Owner at the machine.
  Status SetRole(const std::string& id, const std::string& role, const std::string& by, std::string_view fingerprint);
  // Removes the device and, down the chain, every device it added or verified.
  Revoked Revoke(const std::string& id, const std::string& by);
  // Closes every remote connection and the link; the devices stay paired.
  void Disconnect(const Ctx& ctx);

  // ---- grants ----
  // A challenge for the device's next granted request on this connection.
  struct ChallengeFor {
    std::string method{}, id{}, role{};
  };
  Result<std::pair<std::string, std::string>> NewChallenge(const std::shared_ptr<const void>& conn,
                                                           const std::string& by, const ChallengeFor& what);
  // Takes out the challenge of this nonce when it is the device's; what the
  // proof is then checked against.
  struct Taken {
    std::string reason{};  // empty: go on
    std::string deviceMLDSA{}, deviceEd25519{};
    std::optional<trust::Passkey> passkey{};
  };
  Taken TakeChallenge(const std::shared_ptr<const void>& conn, const std::string& by, const std::string& nonce,
                      const ChallengeFor& what, std::string_view target);
  // The listed device's keys (pending or not).
  Result<secure::PublicKeys> Keys(const std::string& id) const;

  // ---- pairing by e-mail ----
  bool EmailPairing() const;
  // Off from an owner or at the machine; on only at the machine.
  Status SetEmailPairing(bool on, const std::string& by);
  // Serves one channel whose keys the relay stated, to its end, and closes it.
  void ServeEmailPairing(const Ctx& ctx, std::shared_ptr<Channel> ch);
  // The safety code of a device paired by e-mail was compared at the machine.
  Status Confirm(const std::string& id, const std::string& by, std::string_view fingerprint);

 private:
  struct link;
  struct pairConn;
  struct pairRequest;
  struct pairBody;
  struct reply;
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
  void emailPaired();
  std::shared_ptr<trust::Relay> relay() const;
  // Sends the routes to the relay, when there is one; run after the device set changed.
  void syncRoutes();

  // pairing
  bool openLocked() const QM_REQUIRES(mu_);
  using Chans = std::vector<std::shared_ptr<Channel>>;
  Chans removeLocked(const std::string& id) QM_REQUIRES(mu_);
  void expireLocked() QM_REQUIRES(mu_);
  Chans takePairsLocked(const std::string& deviceID) QM_REQUIRES(mu_);
  Chans cancelLinkLocked() QM_REQUIRES(mu_);
  // Who made the link, when there is one.
  const std::string* linkByLocked() const QM_REQUIRES(mu_);
  // Drops the link when the test takes its maker and removes the pending
  // devices whose adder it takes; whether anything went.
  std::pair<Chans, bool> cancelFromLocked(const std::function<bool(const std::string&)>& test) QM_REQUIRES(mu_);
  void forgetChallengesLocked(const std::string& id) QM_REQUIRES(mu_);
  const Device* pendingWithLocked(std::string_view fingerprint, Error& err) QM_REQUIRES(mu_);
  Result<reply> pair(const std::shared_ptr<pairConn>& pc, const pairBody& p);
  void abort(const Ctx& ctx, const std::shared_ptr<pairConn>& pc);
  void closeRendezvous();
  Result<pairRequest> readPairing(const Ctx& ctx, Channel& ch);
  Result<pairRequest> readEmailPairing(const Ctx& ctx, Channel& ch);
  Status send(const Ctx& ctx, Channel& ch, const std::string& json);
  Result<Device> newDeviceLocked(const Channel& ch, const pairBody& p, std::string& token) QM_REQUIRES(mu_);
  bool keyListed(std::string_view fingerprint) const;
  Result<reply> emailPair(Channel& ch, const pairBody& p);
  // A context that ends at a time of the store's clock (or with its parent).
  struct until;
  std::unique_ptr<until> untilTime(const Ctx& parent, base::SysTime at);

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
  std::shared_ptr<link> link_ QM_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<pairConn>> pairs_ QM_GUARDED_BY(mu_);
  uint64_t expiry_ QM_GUARDED_BY(mu_) = 0;
  bool expiryArmed_ QM_GUARDED_BY(mu_) = false;
  struct challenge {
    std::weak_ptr<const void> conn{};
    std::string device{}, method{}, target{}, role{};
    base::SysTime expires{};
  };
  std::map<std::string, challenge> challenges_ QM_GUARDED_BY(mu_);  // by nonce text
  // Fingerprints by device id, so listings hash no key twice; a device's keys
  // never change, and its entry goes with it (removeLocked).
  mutable std::map<std::string, std::string> fingerprints_ QM_GUARDED_BY(mu_);
  // Built on demand; every change to the list is saved, so saveLocked drops it.
  mutable PushList pushList_ QM_GUARDED_BY(mu_);
  guard::Tasks tasks_;  // closing a removed device's channels

  mutable base::Mutex value_;  // the relay and the hooks; held with no other lock
  std::shared_ptr<trust::Relay> relay_ QM_GUARDED_BY(value_);
  std::function<void()> changed_ QM_GUARDED_BY(value_);
  std::function<void()> emailPaired_ QM_GUARDED_BY(value_);
};

}  // namespace qm::trust
