// Remote: the host's one link to the relay. It owns the remote-access setting
// of "remote.json" (the relay's bearer credential lives there and nowhere else),
// registers the machine with the relay (at once, or after the user verified an
// e-mail address on the relay's page), runs one Host at a time, registers again
// by itself when the relay stops taking a credential that worked, and makes the
// relay account's calls and the push calls.
//
// Threads: every method may be called from any thread. Locks: op before mu; op
// makes whole operations one at a time and is held across their relay calls
// (each bounded by 15 s) and the stop of a Host; mu guards the fields only and
// is never held across a call, a wait or a stop. Tasks: one connection task per
// running Host (the re-registration runs in it once Run has returned) and at
// most one e-mail verification task; Close joins them all.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/account/desktop.hpp"
#include "host/trust/records.hpp"
#include "host/tunnel/host.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/sync.hpp"
#include "lib/guard/tasks.hpp"
#include "lib/json/record.hpp"

namespace qm::tunnel {

// "remote.json".
struct settings {
  bool Enabled = false;
  std::string Relay;  // no trailing "/"
  std::string Credential;
  std::string ClientOrigin;  // empty: the default
  bool operator==(const settings&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("enabled", &settings::Enabled), json::Field("relay", &settings::Relay),
                      json::Field("credential", &settings::Credential),
                      json::Field("clientOrigin", &settings::ClientOrigin, json::OmitEmpty)};
  }
};

inline constexpr std::string_view SettingsFile = "remote.json";

// The relay and client origin used when none is saved: the build's.
struct Defaults {
  std::string relay, clientOrigin;
};
Defaults BuiltDefaults();

// An e-mail verification the user has yet to finish on the relay's page.
struct Verify {
  std::string URL;
  std::string MatchCode;  // "ABCD-1234", or empty
  base::SysTime Expires{};
  bool operator==(const Verify&) const = default;
};

struct RemoteStatus {
  bool Enabled = false;
  bool Connected = false;
  std::string Relay;
  std::string ClientOrigin;
  std::string Error;
  bool Refused = false;  // Error is errRefused
  std::optional<tunnel::Verify> Verify;
};

// ---- registration ----

// The relay's answer to a registration start.
struct started {
  std::string Code;
  std::string VerifyURL;
  trust::Time ExpiresAt;
  std::string MatchCode;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("code", &started::Code), json::Field("verifyUrl", &started::VerifyURL),
                      json::Field("expiresAt", &started::ExpiresAt), json::Field("matchCode", &started::MatchCode)};
  }
};

// The relay refused a registration (as against not being reached).
struct refusedRegistration : base::ErrorNode {
  int status = 0;
  std::string message;
  std::string Text() const override { return message; }
};

// The relay's account and registration base: its scheme and host with "/api/v1/".
Result<std::string> accountBase(std::string_view relay);

// What a registration call came back with: status 0 when no answer came.
struct Called {
  int status = 0;
  http::Header header;
  Error err;
};
// A reply reader: true when the body decoded.
using Reader = std::function<bool(const std::string& body)>;

// One call below the relay's "/api/v1/" within 15 s; reply, when given, must
// take a 2xx body.
Called callRegistration(const Ctx& ctx, std::string_view method, std::string_view relay, std::string_view path,
                        std::string_view bearer, const std::optional<std::string>& body, const Reader& reply);
// Registers the machine ("register" is a word the language keeps): the credential.
Result<std::string> registerMachine(const Ctx& ctx, std::string_view relay, std::string_view name,
                                    std::string_view join, std::string_view invite, std::string_view verification);
struct Verification {
  std::optional<started> rec;  // none: the relay needs no verification
  Duration ttl{};
};
// Starts a registration that waits for a verified e-mail address; its time to
// live is read against the relay's own clock when it sends one.
Result<Verification> startVerification(const Ctx& ctx, std::string_view relay, const base::Clock& now);
// Polls every 2 s until the relay says verified, forgot the registration, or ctx ends.
Status awaitVerified(const Ctx& ctx, std::string_view relay, std::string_view code, const base::Clock& now);
std::string formatMatchCode(std::string_view code);
bool worthRetrying(const Error& e);

// ---- account and push ----

// The relay answered an account call with an error.
struct refusal : base::ErrorNode {
  int status = 0;
  std::string text;
  std::string Text() const override { return text; }
};

// An error that may go away by itself: a delivery may be tried again.
struct retryable : base::ErrorNode {
  Error inner;
  std::string Text() const override { return inner.Text(); }
  std::vector<Error> Causes() const override { return {inner}; }
  bool Temporary() const { return true; }
};
// Whether e (or what it wraps) says a later try may succeed.
bool Temporary(const Error& e);
Error pushRefusal(int status);

// Text from the relay as it may be shown: printable characters only, at most 300.
std::string printable(std::string_view text);

struct SavedState {
  bool enabled = false;
  std::string relay;
};
// The saved setting without a running link; a missing file is off on the default relay.
Result<SavedState> Saved(const std::string& dataDir, const Defaults& d = BuiltDefaults());

struct PingResult {
  Duration rtt{};
  std::optional<Duration> offset;  // the relay's clock minus ours
  Error err;
};
PingResult Ping(const Ctx& ctx, std::string_view relay, const base::Clock& now);

struct JoinCodeResult {
  std::string code;
  base::SysTime expires{};
};

class Remote {
 public:
  static std::unique_ptr<Remote> NewRemote(std::string name, Config cfg, Defaults d = BuiltDefaults());
  ~Remote();
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  base::Status Start(const Ctx& ctx);
  // The warning, or empty.
  Result<std::string> Enable(const Ctx& ctx, std::string_view relay, std::string_view clientOrigin,
                             std::string_view join, std::string_view invite);
  base::Status Disable(const Ctx& ctx);
  void Close();
  RemoteStatus Status() const;
  void Retry();

  std::shared_ptr<Host> running() const;
  std::shared_ptr<Host> connected() const;
  base::Status OpenRendezvous(const Ctx& ctx, const std::string& hash, Duration ttl);
  base::Status CloseRendezvous(const Ctx& ctx);
  base::Status SetRoutes(const Ctx& ctx, const std::vector<Route>& routes);
  void EmailPairingChanged();

  Result<std::string> Account(const Ctx& ctx);
  Result<account::Info> Details(const Ctx& ctx);
  Result<std::vector<account::Desktop>> Desktops(const Ctx& ctx);
  base::Status RemoveDesktop(const Ctx& ctx, const std::string& id, const std::vector<std::string>& further = {});
  base::Status Unregister(const Ctx& ctx);
  Result<int64_t> DeleteAccount(const Ctx& ctx);
  Result<JoinCodeResult> JoinCode(const Ctx& ctx);
  Result<std::string> PushKey(const Ctx& ctx);
  // Whether the subscription is gone.
  Result<bool> Push(const Ctx& ctx, const std::string& endpoint);

  static Result<std::string> checkOrigin(std::string_view origin);

 private:
  struct pending {
    tunnel::Verify v;
    std::string relay;
    CancelFunc cancel;
  };

  Remote(std::string name, Config cfg, Defaults d);
  Config config(const settings& s) const;
  base::Status save(const settings& s) QM_REQUIRES(op_);
  base::Status run(const settings& s) QM_REQUIRES(op_);
  std::shared_ptr<Host> halt() QM_REQUIRES(op_);
  base::Status disable(const Ctx& ctx) QM_REQUIRES(op_);
  base::Status forget(const Ctx& ctx);
  void awaitEmail(const settings& s, const started& st, Duration ttl, std::string invite) QM_REQUIRES(op_);
  void cancelWait();
  bool waiting(std::string_view relay) const;
  void reregister(const std::shared_ptr<Host>& h);
  bool registerAgain(const std::shared_ptr<Host>& h);
  Result<std::string> credential(const Ctx& ctx, const settings& s, std::string_view join, std::string_view invite)
      QM_REQUIRES(op_);
  base::Status relay(const Ctx& ctx, std::string_view method, std::string_view path, const std::optional<std::string>& body,
               const Reader& reply);
  struct pushed {
    int status = 0;
    Error err;
  };
  pushed pushCall(const Ctx& ctx, std::string_view method, const std::optional<std::string>& body, const Reader& reply);

  Config cfg_;
  const std::string name_;
  const Defaults defaults_;
  const base::Clock& now_;
  Logger& log_;
  base::Mutex op_;
  mutable base::Mutex mu_ QM_ACQUIRED_AFTER(op_);
  settings set_ QM_GUARDED_BY(mu_);
  Error loadErr_ QM_GUARDED_BY(mu_);
  std::shared_ptr<Host> host_ QM_GUARDED_BY(mu_);
  CancelFunc stop_ QM_GUARDED_BY(mu_);
  std::optional<base::Event> done_ QM_GUARDED_BY(mu_);
  Ctx parent_ QM_GUARDED_BY(mu_);
  CancelFunc cancelParent_ QM_GUARDED_BY(mu_);
  std::shared_ptr<pending> pending_ QM_GUARDED_BY(mu_);
  Error verifyErr_ QM_GUARDED_BY(mu_);
  base::SysTime reregistered_ QM_GUARDED_BY(mu_){};
  bool closed_ QM_GUARDED_BY(mu_) = false;
  guard::Tasks conns_;
  guard::Tasks waits_;
};

}  // namespace qm::tunnel
