/*
 * Turns requests about remote access into calls on the Tunnel given in the options, and shapes its
 * answers and errors for the client. Register binds the RPC names to Service methods, which refuse
 * what must be done at the machine before asking the relay to change anything. Steps that cut the
 * link run at once for a caller at the machine; for others they go through later(), which answers
 * first and acts from a task. Those tasks use the service and its options, so Close has to join
 * them while the tunnel, clock and log still exist.
 */
#include "host/account/account.hpp"

#include "host/api/errors.hpp"
#include "host/api/server.hpp"
#include "host/tunnel/relay.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/base/text.hpp"
#include "lib/qrcode/qrcode.hpp"

namespace qm::account {

namespace {

// Text that cannot be drawn gives no rows, so the answer goes out without a code instead of
// failing.
std::vector<std::string> qrOf(const std::string& text) {
  auto rows = qrcode::Rows(text);
  return rows ? *rows : std::vector<std::string>{};
}

// The context descends from no request, because a delayed step must still run after the request
// that asked for it has been answered.
std::pair<Ctx, CancelFunc> own() { return base::WithCancel(Ctx::Background()); }

}  // namespace

// An empty error and one that already has a code pass through untouched, so a caller may apply
// this to an error that was translated before.
Error failed(const Error& err) {
  if (!err || api::AsCoded(err)) return err;
  if (base::Is(err, tunnel::errNotRegistered()))
    return api::Errorf(api::CodeConflict, "This desktop is not on a relay account. Turn remote access on first.");
  if (base::Is(err, tunnel::errNoSuchDesktop()))
    return api::Errorf(api::CodeNotFound, "That desktop is not on the account any more.");
  // The relay's text is an argument and not the format, so a percent sign in it is not read as a
  // directive.
  return api::Errorf(api::CodeUnavailable, "%s", err.Text());
}

// log_ and clock_ are references to what the options point at, so a logger or clock given here
// must outlive the service. They read o_, which works because o_ is declared before them. Tunnel
// has no fallback and must be set.
Service::Service(Options o)
    : o_(std::move(o)),
      log_(o_.Log ? *o_.Log : base::Discard()),
      clock_(o_.Clock ? *o_.Clock : base::SystemClock()),
      ctx_(Ctx::Background()) {
  auto [c, stop] = own();
  ctx_ = c;
  stop_ = stop;
}

Service::~Service() { Close(); }

// Cancel goes first: a waiting step then gives up its sleep and skips its work, where joining
// first would wait out the delay. A step already running is waited for. The destructor calls this
// again after an explicit Close.
void Service::Close() {
  stop_();
  tasks_.Close();
}

void Service::record(const Ctx& ctx, std::string_view action, std::string_view target) {
  if (o_.Record) o_.Record(ctx, action, target);
}

// The task holds a plain this, which stays valid because the destructor joins it. fn receives the
// service's context, since the request's may have ended by then.
void Service::later(std::string phrase, std::function<void(const Ctx&)> fn) {
  tasks_.Go(std::move(phrase), [this, fn = std::move(fn)] {
    if (clock_.Sleep(ctx_, LinkDownDelay)) fn(ctx_);
  });
}

proto::RemoteState Service::state(const Ctx& ctx) {
  RemoteStatus st = o_.Tunnel->Status();
  proto::RemoteState r;
  r.Enabled = st.Enabled;
  r.Connected = st.Connected;
  r.Relay = st.Relay.empty() ? o_.DefaultRelay : st.Relay;
  r.ClientOrigin = st.ClientOrigin;
  // The code is drawn only while remote access is on and the relay has named a client address.
  if (st.Enabled && !st.ClientOrigin.empty()) r.ClientQR = qrOf(st.ClientOrigin);
  r.Error = st.Error;
  if (st.Verify)
    r.Verify = proto::RemoteVerify{.URL = st.Verify->URL, .MatchCode = st.Verify->MatchCode,
                                   .Expires = base::FormatRFC3339Local(st.Verify->Expires.t)};
  r.Local = isLocal(ctx);
  // Account trouble does not fail the whole answer. Never having registered is a normal state and
  // leaves both Account and AccountError empty; any other error fills AccountError.
  auto d = o_.Tunnel->Details(ctx);
  if (d) r.Account = proto::RelayAccount{.Email = d->Email, .Desktops = d->Desktops};
  else if (!base::Is(d.error(), tunnel::errNotRegistered())) r.AccountError = d.error().Text();
  return r;
}

// Opens the page when a verification has appeared since before was taken. If one was already
// pending, turning remote access on again does not open it a second time. A failure to open is
// dropped, as the URL is also in the answer.
void Service::openVerifyPage(const RemoteStatus& before) {
  RemoteStatus now = o_.Tunnel->Status();
  if (o_.OpenURL && now.Verify && !before.Verify) (void)o_.OpenURL(now.Verify->URL);
}

Result<proto::RemoteState> Service::Set(const Ctx& ctx, const proto::RemoteSetParams& p) {
  // Read before Enable changes it: the audit entry may need the relay saved until now, and
  // openVerifyPage needs the earlier verification.
  RemoteStatus before = o_.Tunnel->Status();
  const bool here = isLocal(ctx);
  if (p.Enabled) {
    if (!here) return Fail(api::AtMachine());
    EnableOptions e{.Relay = p.Relay,
                    .ClientOrigin = "",
                    .Join = std::string(base::TrimSpace(p.Join)),
                    .Invite = std::string(base::TrimSpace(p.Invite))};
    // A failure returns before the audit entry, so only a successful "remote on" is recorded.
    // "remote off" below is recorded before it is carried out.
    if (auto w = o_.Tunnel->Enable(ctx, e); !w) return Fail(api::Errorf(api::CodeUnavailable, "%s", w.error().Text()));
    record(ctx, "remote on", p.Relay.empty() ? before.Relay : p.Relay);
    openVerifyPage(before);
    return state(ctx);
  }
  record(ctx, "remote off", "");
  auto off = [this](const Ctx& c) -> base::Status {
    if (o_.Disconnect) o_.Disconnect();
    return o_.Tunnel->Disable(c);
  };
  if (here) {
    if (auto r = off(ctx); !r) return Fail(r.error());
    return state(ctx);
  }
  // The state is taken while the link is still up, so Enabled is set by hand to what the delayed
  // step will bring about.
  proto::RemoteState r = state(ctx);
  r.Enabled = false;
  later("turning remote access off", [this, off](const Ctx& c) {
    if (auto e = off(c); !e) log_.Printf("remote: turning remote access off: %v", e.error().Text());
  });
  return r;
}

void Service::Retry() { o_.Tunnel->Retry(); }

Result<std::vector<Desktop>> Service::Desktops(const Ctx& ctx) {
  auto d = o_.Tunnel->Desktops(ctx);
  if (!d) return Fail(failed(d.error()));
  return d;
}

// An id wins over names: it returns at once, even after names have matched. Name matches are
// collected to the end of the list to notice duplicates. With d1 "Studio" and d2 "studio",
// "STUDIO" is a conflict while "d2" finds the second.
Result<Desktop> Service::Find(const Ctx& ctx, const std::string& name) {
  auto all = Desktops(ctx);
  if (!all) return Fail(all.error());
  std::vector<Desktop> named;
  for (const auto& d : *all) {
    if (name.empty()) {
      if (d.Self) return d;
      continue;
    }
    if (d.ID == name) return d;
    if (base::EqualFold(d.Name, name)) named.push_back(d);
  }
  if (named.size() == 1) return named.front();
  if (named.size() > 1)
    return Fail(api::Errorf(api::CodeConflict,
                            "More than one desktop is called %q. Name it by its id, which quillmere remote desktops shows.",
                            name));
  // Also reached for an empty name when no desktop on the list is marked as this machine.
  return Fail(failed(tunnel::errNoSuchDesktop()));
}

base::Status Service::leave(const Ctx& ctx) {
  if (o_.Disconnect) o_.Disconnect();
  return o_.Tunnel->Unregister(ctx);
}

Result<bool> Service::RemoveDesktop(const Ctx& ctx, const std::string& idOrName, bool here) {
  auto d = Find(ctx, idOrName);
  if (!d) return Fail(d.error());
  // From afar a caller may take this machine off the account, but no other desktop.
  if (!d->Self && !here) return Fail(api::AtMachine());
  record(ctx, "remove desktop", d->Name);
  if (d->Self) {
    if (here) {
      if (auto r = leave(ctx); !r) return Fail(failed(r.error()));
      return true;
    }
    later("removing this desktop from the account", [this](const Ctx& c) {
      if (auto r = leave(c); !r) log_.Printf("remote: removing this desktop from the account: %v", r.error().Text());
    });
    // True is promised here before the step has run; if it fails later, the log alone tells.
    return true;
  }
  if (auto r = o_.Tunnel->RemoveDesktop(ctx, d->ID, {}); !r) return Fail(failed(r.error()));
  return false;
}

Result<std::pair<std::string, base::SysTime>> Service::JoinCode(const Ctx& ctx, bool here) {
  if (!here) return Fail(api::AtMachine());
  auto c = o_.Tunnel->JoinCode(ctx);
  if (!c) return Fail(failed(c.error()));
  record(ctx, "join code", "");
  return c;
}

Result<Info> Service::Deletable(const Ctx& ctx) {
  auto d = o_.Tunnel->Details(ctx);
  if (!d) return Fail(failed(d.error()));
  return d;
}

Result<int64_t> Service::DeleteAccount(const Ctx& ctx, const std::string& confirm, bool here) {
  if (!here) return Fail(api::AtMachine());
  // Blanks around the word are ignored but case counts: " delete " passes, "Delete" does not.
  if (base::TrimSpace(confirm) != "delete") return Fail(api::Errorf(api::CodeInvalid, "Type %s to confirm.", "delete"));
  // Asking for the details first lets an unregistered machine fail here, before any deletion is
  // tried.
  if (auto d = Deletable(ctx); !d) return Fail(d.error());
  auto n = o_.Tunnel->DeleteAccount(ctx);
  if (!n) return Fail(failed(n.error()));
  record(ctx, "delete account", "");
  // Connections are ended after the deletion has succeeded, so a failed one leaves them up.
  if (o_.Disconnect) o_.Disconnect();
  return n;
}

// ---- registration ----

std::unique_ptr<Service> Register(api::Server& srv, Options o) {
  // The handlers keep the raw pointer, so the caller must keep the returned service alive for as
  // long as the server can call them.
  auto s = std::make_unique<Service>(std::move(o));
  Service* sv = s.get();
  srv.Handle<"remote.get">(
      [sv](const Ctx& ctx, api::Conn&, const proto::Empty&) -> Result<proto::RemoteState> { return sv->state(ctx); });
  srv.Handle<"remote.set">([sv](const Ctx& ctx, api::Conn&, const proto::RemoteSetParams& p) -> Result<proto::RemoteState> {
    return sv->Set(ctx, p);
  });
  srv.Handle<"remote.retry">([sv](const Ctx&, api::Conn&, const proto::Empty&) -> Result<proto::Empty> {
    sv->Retry();
    return proto::Empty{};
  });
  srv.Handle<"remote.desktops">([sv](const Ctx& ctx, api::Conn&, const proto::Empty&) -> Result<proto::DesktopList> {
    auto all = sv->Desktops(ctx);
    if (!all) return Fail(all.error());
    proto::DesktopList out;
    // A zero LastSeen becomes an empty text instead of a date at the epoch.
    for (const auto& d : *all)
      out.Desktops.push_back({.ID = d.ID,
                              .Name = d.Name,
                              .Online = d.Online,
                              .Self = d.Self,
                              .LastSeen = d.LastSeen == base::SysTime{} ? "" : base::FormatRFC3339UTC(d.LastSeen)});
    return out;
  });
  srv.Handle<"remote.removeDesktop">(
      [sv](const Ctx& ctx, api::Conn&, const proto::RemoveDesktopParams& p) -> Result<proto::RemovedDesktop> {
        auto left = sv->RemoveDesktop(ctx, p.ID, sv->isLocal(ctx));
        if (!left) return Fail(left.error());
        return proto::RemovedDesktop{.Left = *left};
      });
  srv.Handle<"remote.joinCode">([sv](const Ctx& ctx, api::Conn&, const proto::Empty&) -> Result<proto::JoinCode> {
    auto c = sv->JoinCode(ctx, sv->isLocal(ctx));
    if (!c) return Fail(c.error());
    return proto::JoinCode{.Code = c->first, .ExpiresAt = base::FormatRFC3339UTC(c->second), .QR = qrOf(c->first)};
  });
  srv.Handle<"remote.deleteAccount">(
      [sv](const Ctx& ctx, api::Conn&, const proto::DeleteAccountParams& p) -> Result<proto::AccountDeleted> {
        auto n = sv->DeleteAccount(ctx, p.Confirm, sv->isLocal(ctx));
        if (!n) return Fail(n.error());
        return proto::AccountDeleted{.Desktops = *n};
      });
  return s;
}

}  // namespace qm::account
