// "/api/remote/" and its dispatcher: the remote command's requests, acting as the
// machine itself ("shell"). In the host the handler runs them; with no host
// running the command runs Do in its own process with a Control of its own,
// where the relay's commands answer "start Quillmere first: quillmere serve".
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/secure/identity.hpp"
#include "host/trust/records.hpp"
#include "host/trust/trust.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/http/message.hpp"
#include "lib/json/record.hpp"

namespace qm::trust {

// An e-mail verification in progress.
struct RemoteVerify {
  std::string URL{}, MatchCode{};
  Time Expires{};
  bool operator==(const RemoteVerify&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("url", &RemoteVerify::URL), json::Field("matchCode", &RemoteVerify::MatchCode),
                      json::Field("expires", &RemoteVerify::Expires)};
  }
};

// Remote access as the relay link reports it.
struct RemoteStatus {
  bool Enabled = false, Connected = false;
  std::string Relay{}, ClientOrigin{}, Error{};
  bool Refused = false;  // the relay refused this machine's credential
  std::optional<RemoteVerify> Verify{};
  std::string Account{};  // the relay account's e-mail
  std::string Note{};     // what turning remote access on remarked
  bool operator==(const RemoteStatus&) const = default;
  static constexpr auto JsonFields() {
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{json::Field("enabled", &RemoteStatus::Enabled),
                      json::Field("connected", &RemoteStatus::Connected),
                      json::Field("relay", &RemoteStatus::Relay, O),
                      json::Field("clientOrigin", &RemoteStatus::ClientOrigin, O),
                      json::Field("error", &RemoteStatus::Error, O),
                      json::Field("refused", &RemoteStatus::Refused, O),
                      json::Field("verify", &RemoteStatus::Verify, O),
                      json::Field("account", &RemoteStatus::Account, O),
                      json::Field("note", &RemoteStatus::Note, O)};
  }
};

// A request's body; which keys a command reads is its own.
struct Request {
  std::string Relay{}, ClientOrigin{}, Join{}, Invite{};
  int64_t PID = 0;  // the remote command's own process
  std::string Fingerprint{};
  bool Yes = false;
  std::string ID{}, Role{};
  std::vector<std::string> IDs{};
  std::string Confirm{}, EmailPairing{};
  static constexpr auto JsonFields() {
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{json::Field("relay", &Request::Relay, O),
                      json::Field("clientOrigin", &Request::ClientOrigin, O),
                      json::Field("join", &Request::Join, O),
                      json::Field("invite", &Request::Invite, O),
                      json::Field("pid", &Request::PID, O),
                      json::Field("fingerprint", &Request::Fingerprint, O),
                      json::Field("yes", &Request::Yes, O),
                      json::Field("id", &Request::ID, O),
                      json::Field("role", &Request::Role, O),
                      json::Field("ids", &Request::IDs, O),
                      json::Field("confirm", &Request::Confirm, O),
                      json::Field("emailPairing", &Request::EmailPairing, O)};
  }
};

// The records of replies, in the keys and order the remote command reads.
namespace reply {

struct Info {
  std::string ID{}, Name{}, Role{}, VerifiedAt{}, AddedBy{}, LastSeen{};
  std::optional<std::vector<std::string>> SafetyCode{};  // null when not computed
  bool NeedsCode = false, Pending = false;
  Time AddedAt{}, ExpiresAt{};
  std::string VerifiedBy{};
  bool Connected = false;
  std::string Fingerprint{};
  static constexpr auto JsonFields() {
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{json::Field("id", &Info::ID),
                      json::Field("name", &Info::Name),
                      json::Field("role", &Info::Role),
                      json::Field("verifiedAt", &Info::VerifiedAt, O),
                      json::Field("addedBy", &Info::AddedBy),
                      json::Field("lastSeen", &Info::LastSeen, O),
                      json::Field("safetyCode", &Info::SafetyCode),
                      json::Field("needsCode", &Info::NeedsCode, O),
                      json::Field("pending", &Info::Pending, O),
                      json::Field("addedAt", &Info::AddedAt),
                      json::Field("expiresAt", &Info::ExpiresAt, O),
                      json::Field("verifiedBy", &Info::VerifiedBy, O),
                      json::Field("connected", &Info::Connected, O),
                      json::Field("fingerprint", &Info::Fingerprint)};
  }
};

// A device waiting to be verified: its code is always there, and last.
struct Pending {
  std::string ID{}, Name{}, Role{}, VerifiedAt{}, AddedBy{}, LastSeen{};
  bool NeedsCode = false, Pending = false;
  Time AddedAt{}, ExpiresAt{};
  std::string VerifiedBy{};
  bool Connected = false;
  std::string Fingerprint{};
  std::vector<std::string> SafetyCode{};
  static constexpr auto JsonFields() {
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{json::Field("id", &Pending::ID),
                      json::Field("name", &Pending::Name),
                      json::Field("role", &Pending::Role),
                      json::Field("verifiedAt", &Pending::VerifiedAt, O),
                      json::Field("addedBy", &Pending::AddedBy),
                      json::Field("lastSeen", &Pending::LastSeen, O),
                      json::Field("needsCode", &Pending::NeedsCode, O),
                      json::Field("pending", &Pending::Pending, O),
                      json::Field("addedAt", &Pending::AddedAt),
                      json::Field("expiresAt", &Pending::ExpiresAt, O),
                      json::Field("verifiedBy", &Pending::VerifiedBy, O),
                      json::Field("connected", &Pending::Connected, O),
                      json::Field("fingerprint", &Pending::Fingerprint),
                      json::Field("safetyCode", &Pending::SafetyCode)};
  }
};

struct Link {
  std::string URL{};
  Time Expires{};
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("url", &Link::URL), json::Field("expires", &Link::Expires)};
  }
};

struct Revoked {
  std::vector<Info> Removed{}, Others{};
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("removed", &Revoked::Removed), json::Field("others", &Revoked::Others)};
  }
};

// A desktop on the relay account.
struct Desktop {
  std::string ID{}, Name{};
  bool Online = false, Self = false;
  Time LastSeen{};
  bool operator==(const Desktop&) const = default;
  static constexpr auto JsonFields() {
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{json::Field("id", &Desktop::ID), json::Field("name", &Desktop::Name),
                      json::Field("online", &Desktop::Online, O), json::Field("self", &Desktop::Self, O),
                      json::Field("lastSeen", &Desktop::LastSeen, O)};
  }
};

// What deleting the relay account would remove.
struct Deletable {
  std::string Email{};
  int64_t Desktops = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("email", &Deletable::Email, json::OmitEmpty),
                      json::Field("desktops", &Deletable::Desktops)};
  }
};

// A one-time code to join this relay account.
struct JoinCode {
  std::string Code{};
  Time Expires{};
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("code", &JoinCode::Code), json::Field("expires", &JoinCode::Expires)};
  }
};

}  // namespace reply

struct Reply {
  std::string Error{};
  std::optional<RemoteStatus> Status{};
  std::optional<reply::Link> Link{};
  std::vector<reply::Pending> Pending{};
  std::vector<reply::Info> Devices{};
  std::optional<reply::Revoked> Revoked{};
  std::vector<Notice> Notices{};
  std::vector<reply::Desktop> Desktops{};
  bool Left = false;
  std::optional<reply::Deletable> Deletable{};
  int64_t Deleted = 0;
  std::optional<reply::JoinCode> JoinCode{};
  std::optional<bool> EmailPairing{};  // there whenever set, even when off
  static constexpr auto JsonFields() {
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{json::Field("error", &Reply::Error, O),
                      json::Field("status", &Reply::Status, O),
                      json::Field("link", &Reply::Link, O),
                      json::Field("pending", &Reply::Pending, O),
                      json::Field("devices", &Reply::Devices, O),
                      json::Field("revoked", &Reply::Revoked, O),
                      json::Field("notices", &Reply::Notices, O),
                      json::Field("desktops", &Reply::Desktops, O),
                      json::Field("left", &Reply::Left, O),
                      json::Field("deletable", &Reply::Deletable, O),
                      json::Field("deleted", &Reply::Deleted, O),
                      json::Field("joinCode", &Reply::JoinCode, O),
                      json::Field("emailPairing", &Reply::EmailPairing, O)};
  }
};

// What turning remote access on is given.
struct EnableOptions {
  std::string Relay{}, ClientOrigin{}, Join{}, Invite{};
};

// Remote access: the relay link of the running host.
class RemoteAccess {
 public:
  virtual ~RemoteAccess() = default;
  // The warning (empty, or why a join code or invite went unused) and the error.
  virtual std::pair<std::string, Error> Enable(const Ctx& ctx, const EnableOptions& o) = 0;
  virtual base::Status Disable(const Ctx& ctx) = 0;
  virtual RemoteStatus Status() = 0;
};

// Offered beside RemoteAccess when the link can ask the relay account's e-mail.
class Accounts {
 public:
  virtual ~Accounts() = default;
  virtual Result<std::string> Account(const Ctx& ctx) = 0;
};

// The relay account's desktops, as the remote-access methods keep them.
class Desktops {
 public:
  virtual ~Desktops() = default;
  virtual Result<std::vector<reply::Desktop>> List(const Ctx& ctx) = 0;
  // The desktop with this id or name.
  virtual Result<reply::Desktop> Find(const Ctx& ctx, const std::string& idOrName) = 0;
  // Whether this machine left the account by it.
  virtual Result<bool> Remove(const Ctx& ctx, const std::string& idOrName) = 0;
  virtual Result<reply::JoinCode> JoinCode(const Ctx& ctx) = 0;
  virtual Result<reply::Deletable> Deletable(const Ctx& ctx) = 0;
  // The number of desktops the account had.
  virtual Result<int64_t> DeleteAccount(const Ctx& ctx, const std::string& confirm) = 0;
};

inline constexpr const char* NoHost = "start Quillmere first: quillmere serve";
inline constexpr const char* NoIdentity = "this machine has no usable identity; run quillmere remote enable";
inline constexpr const char* RemoteOffEnable = "remote access is off; run quillmere remote enable";
inline constexpr const char* NoSuchCommand = "no such command";
inline constexpr size_t ControlBodyMost = 64u << 10;

struct Control {
  Store* store = nullptr;
  std::shared_ptr<RemoteAccess> remote{};  // none when no host runs
  std::shared_ptr<trust::Desktops> desktops{};
  // The machine's public keys, loaded from its identity.
  std::function<Result<secure::PublicKeys>()> identity{};
  // Whether the process descends from one running in one of the host's terminals.
  std::function<bool(pid_t)> inTerminal{};
  // The processes running in the host's terminals with everything below them;
  // when set, it answers the terminal rule in place of inTerminal, and the
  // process at the other end of a request is looked for among them only.
  std::function<std::vector<pid_t>()> terminalProcesses{};
  // Where the host listens, "ip:port": the near end of every request, so that
  // the asking process is found by its one connection.
  std::string listening{};

  Result<Reply> Do(const Ctx& ctx, const std::string& command, const Request& req);
  // POST "/api/remote/<command>" with the host's token and no Origin.
  http::Handler Handler(std::string token);

  RemoteStatus status(const Ctx& ctx, bool withAccount);
  Result<secure::PublicKeys> hostKeys();
  bool inTerminalOf(int64_t pid);
  Result<Reply> desktopsDo(const Ctx& ctx, const std::string& command, const Request& req);

 private:
  // The processes at the other end of the request (among the given ones, or
  // any); asked only by the commands the terminal rule covers.
  using Peers = std::function<std::vector<pid_t>(const std::vector<pid_t>* among)>;
  // Do, with the way to the process at the other end of the request, if any.
  Result<Reply> run(const Ctx& ctx, const std::string& command, const Request& req, const Peers& peers);
};

}  // namespace qm::trust
