// Remote access and the relay account in front of the client: the settings
// page reads and changes remote access, retries the relay connection, lists
// the desktops on the relay account, removes one, makes a join code for
// another desktop and deletes the account. The same desktop questions answer
// the `remote` command through the local control endpoint.
//
// The relay is reached only through Tunnel. For a caller over the relay, the
// steps that take the link down (remote off, this desktop leaving the account)
// run 500 ms after the answer, so the answer still leaves over the link; their
// errors then only reach the log.
//
// Threads: no state beyond the options; calls block as long as the relay calls
// allow. The delayed steps run on tasks the Service owns; Close cancels the
// ones still waiting and joins them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/log.hpp"
#include "lib/guard/tasks.hpp"
#include "host/account/desktop.hpp"
#include "host/trust/control.hpp"
#include "proto/remote_records.hpp"

namespace qm::api {
class Server;
}

namespace qm::account {

// Remote access as the relay link reports it: the record the remote command's
// endpoint shows too.
using RemoteStatus = trust::RemoteStatus;
using Verification = trust::RemoteVerify;
using EnableOptions = trust::EnableOptions;

// The relay link.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // The number of desktops the account had.
  virtual Result<int64_t> DeleteAccount(const Ctx& ctx) = 0;
  virtual Result<std::vector<Desktop>> Desktops(const Ctx& ctx) = 0;
  virtual Result<Info> Details(const Ctx& ctx) = 0;
  virtual base::Status Disable(const Ctx& ctx) = 0;
  // A warning (not shown here), or the error.
  virtual Result<std::string> Enable(const Ctx& ctx, const EnableOptions& o) = 0;
  // The code and its expiry.
  virtual Result<std::pair<std::string, base::SysTime>> JoinCode(const Ctx& ctx) = 0;
  virtual base::Status RemoveDesktop(const Ctx& ctx, const std::string& id, const std::vector<std::string>& more) = 0;
  virtual void Retry() = 0;
  virtual RemoteStatus Status() = 0;
  virtual base::Status Unregister(const Ctx& ctx) = 0;
};

struct Options {
  account::Tunnel* Tunnel = nullptr;
  std::string DefaultRelay;  // shown when none is saved
  std::function<bool(const Ctx&)> Local;  // the caller is at the machine
  std::function<void(const Ctx&, std::string_view action, std::string_view target)> Record;  // the audit log
  std::function<void()> Disconnect;  // ends every remote connection; may be absent
  Logger* Log = nullptr;
  std::function<base::Status(const std::string& url)> OpenURL;  // may be absent
  const base::Clock* Clock = nullptr;  // the delayed steps' clock; none: the system's
};

// The wait before a step that takes the link down for a caller over the relay.
inline constexpr std::chrono::milliseconds LinkDownDelay{500};

// Relay errors as the client sees them: RPC errors unchanged, the two
// sentinels with codes of their own, anything else "unavailable".
Error failed(const Error& err);

class Service {
 public:
  explicit Service(Options o);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Cancels the delayed steps still waiting and joins their tasks.
  void Close();

  // Whether the request's caller is at the machine.
  bool isLocal(const Ctx& ctx) const { return o_.Local && o_.Local(ctx); }

  // ---- the methods ----
  proto::RemoteState state(const Ctx& ctx);
  Result<proto::RemoteState> Set(const Ctx& ctx, const proto::RemoteSetParams& p);
  void Retry();

  // ---- also for the remote command ----
  Result<std::vector<Desktop>> Desktops(const Ctx& ctx);
  // A desktop by its id, by its name (any case), or this machine for an empty text.
  Result<Desktop> Find(const Ctx& ctx, const std::string& idOrName);
  // Whether this machine left the account.
  Result<bool> RemoveDesktop(const Ctx& ctx, const std::string& idOrName, bool local);
  Result<std::pair<std::string, base::SysTime>> JoinCode(const Ctx& ctx, bool local);
  // The number of desktops the account had.
  Result<int64_t> DeleteAccount(const Ctx& ctx, const std::string& confirm, bool local);
  // The account's e-mail and its number of desktops, before deleting it.
  Result<Info> Deletable(const Ctx& ctx);

 private:
  void openVerifyPage(const RemoteStatus& before);
  base::Status leave(const Ctx& ctx);
  // Runs fn after LinkDownDelay under the service's own context.
  void later(std::string phrase, std::function<void(const Ctx&)> fn);
  void record(const Ctx& ctx, std::string_view action, std::string_view target);

  Options o_;
  Logger& log_;
  const base::Clock& clock_;
  Ctx ctx_;
  CancelFunc stop_;
  guard::Tasks tasks_;
};

// Registers the seven "remote." methods; every one needs an owner.
std::unique_ptr<Service> Register(api::Server& srv, Options o);

}  // namespace qm::account
