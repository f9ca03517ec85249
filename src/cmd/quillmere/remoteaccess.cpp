/*
 * Wires remote access into the host: ServeRemote joins the device store, the RPC server, the relay
 * link, the account service and push, then mounts the HTTP handler for the remote command. Small
 * adapters present one shared tunnel::Remote, the store or the account service through the
 * interface each user expects, mainly by forwarding calls and converting results. Control also
 * runs the other way: the link calls back into the store to admit devices, read routes and serve
 * pairing. A separate task polls the link's status and broadcasts outages to clients. The function
 * ServeRemote returns takes the wiring down in order.
 */
#include "cmd/quillmere/remoteaccess.hpp"

#include <algorithm>
#include <cerrno>

#include "cmd/quillmere/remote.hpp"
#include "host/account/account.hpp"
#include "host/launcher/launcher.hpp"
#include "host/secure/handshake.hpp"
#include "host/secure/identity.hpp"
#include "host/trust/rpc.hpp"
#include "host/tunnel/remote.hpp"
#include "lib/base/sync.hpp"
#include "lib/guard/guard.hpp"
#include "lib/guard/tasks.hpp"
#include "lib/proctree/procfs.hpp"
#include "lib/proctree/proctree.hpp"
#include "proto/device_records.hpp"

namespace qm::quillmere {

// The 64 rounds check pid itself and up to 63 ancestors, and the bound also ends the walk should
// the links form a loop. With links 30 to 20 and 20 to 10 and the root 10, a pid of 30 is compared
// as 30, 20 and then 10, and the third round answers true.
bool Descends(pid_t pid, const std::map<pid_t, pid_t>& parents, const std::vector<pid_t>& roots) {
  for (int step = 0; step < 64 && pid > 1; step++) {
    if (std::find(roots.begin(), roots.end(), pid) != roots.end()) return true;
    auto up = parents.find(pid);
    pid = up == parents.end() ? 0 : up->second;
  }
  return false;
}

void WatchRelay(const Ctx& ctx, const std::function<trust::RemoteStatus()>& status,
                const std::function<void(const diskroom::Notice&)>& broadcast,
                const std::function<base::Event()>& connected, std::chrono::nanoseconds period,
                const base::Clock& clock) {
  // A ticker: ticks nobody waited for are dropped, not made up for.
  auto next = clock.Steady() + period;
  // Remembers the last tick's verdict, so that the clearing notice goes out once and not on every
  // healthy tick.
  bool wasOffline = false;
  while (!ctx.Done()) {
    // The wait for a client comes before the wait for the tick, so the status is not polled while
    // nobody is there to hear it. A false answer from either wait ends the watcher.
    if (!connected().Wait(ctx)) return;
    if (!clock.SleepUntil(ctx, next)) return;
    // Moves next past the present in whole periods. With a 5 s period and next at 5 s, a client
    // that arrives at 62 s is served at once and next becomes 65 s, not 10 s. The period must be
    // above zero, or this catching up would never end.
    auto now = clock.Steady();
    while (next <= now) next += period;
    auto st = status();
    // A link that is down without an error is still connecting and does not count as offline. An
    // error kept while remote access is off does not count either.
    bool offline = st.Enabled && !st.Connected && !st.Error.empty();
    if (offline) broadcast({"offline", st.Refused ? "refused" : "unreachable"});
    else if (wasOffline) broadcast({"offline", ""});
    // Any change out of offline clears the notice, so turning remote access off during an outage
    // also sends the empty message on the next tick.
    wasOffline = offline;
  }
}

namespace {

// The relay link as each part sees it: the dispatcher's remote access (with the
// account's e-mail), the store's relay and push's relay. It keeps no state of
// its own.
class theTunnel final : public trust::RemoteAccess, public trust::Accounts, public trust::Relay, public push::Relay {
 public:
  explicit theTunnel(std::shared_ptr<tunnel::Remote> r) : r_(std::move(r)) {}

  // Static so that accountTunnel can use the same conversion, which keeps both views of the link's
  // status alike.
  static trust::RemoteStatus convert(const tunnel::RemoteStatus& s) {
    trust::RemoteStatus st{.Enabled = s.Enabled, .Connected = s.Connected, .Relay = s.Relay,
                           .ClientOrigin = s.ClientOrigin, .Error = s.Error, .Refused = s.Refused};
    // Verify stays unset unless the link has a verification pending, so readers must test it
    // before use.
    if (s.Verify) st.Verify = trust::RemoteVerify{s.Verify->URL, s.Verify->MatchCode, {s.Verify->Expires}};
    return st;
  }

  // ---- remote access ----
  std::pair<std::string, Error> Enable(const Ctx& ctx, const trust::EnableOptions& o) override {
    // Turns the link's Result into the pair this interface wants: a failure gives an empty note
    // with the error, a success the note with a default Error.
    auto note = r_->Enable(ctx, o.Relay, o.ClientOrigin, o.Join, o.Invite);
    if (!note) return {"", note.error()};
    return {*note, {}};
  }
  base::Status Disable(const Ctx& ctx) override { return r_->Disable(ctx); }
  trust::RemoteStatus Status() override { return convert(r_->Status()); }
  Result<std::string> Account(const Ctx& ctx) override { return r_->Account(ctx); }

  // ---- the store's relay ----
  base::Status OpenRendezvous(const Ctx& ctx, const std::string& digest, std::chrono::nanoseconds ttl) override {
    return r_->OpenRendezvous(ctx, digest, ttl);
  }
  base::Status CloseRendezvous(const Ctx& ctx) override { return r_->CloseRendezvous(ctx); }
  base::Status SetRoutes(const Ctx& ctx, const std::vector<trust::Route>& routes) override {
    return r_->SetRoutes(ctx, routes);
  }
  void EmailPairingChanged() override { r_->EmailPairingChanged(); }

  // ---- push's relay ----
  Result<bool> Push(const Ctx& ctx, const std::string& endpoint) override { return r_->Push(ctx, endpoint); }
  Result<std::string> PushKey(const Ctx& ctx) override { return r_->PushKey(ctx); }

  tunnel::Remote& remote() { return *r_; }
  void Close() { r_->Close(); }

 private:
  std::shared_ptr<tunnel::Remote> r_;
};

// The relay link as the relay account's methods see it.
class accountTunnel final : public account::Tunnel {
 public:
  explicit accountTunnel(std::shared_ptr<tunnel::Remote> r) : r_(std::move(r)) {}
  Result<int64_t> DeleteAccount(const Ctx& ctx) override { return r_->DeleteAccount(ctx); }
  Result<std::vector<account::Desktop>> Desktops(const Ctx& ctx) override { return r_->Desktops(ctx); }
  Result<account::Info> Details(const Ctx& ctx) override { return r_->Details(ctx); }
  base::Status Disable(const Ctx& ctx) override { return r_->Disable(ctx); }
  Result<std::string> Enable(const Ctx& ctx, const account::EnableOptions& o) override {
    return r_->Enable(ctx, o.Relay, o.ClientOrigin, o.Join, o.Invite);
  }
  // The link returns a struct with the code and its expiry, while the account side takes them as a
  // pair, code first.
  Result<std::pair<std::string, base::SysTime>> JoinCode(const Ctx& ctx) override {
    auto c = r_->JoinCode(ctx);
    if (!c) return Fail(c.error());
    return std::pair{c->code, c->expires};
  }
  base::Status RemoveDesktop(const Ctx& ctx, const std::string& id, const std::vector<std::string>& more) override {
    return r_->RemoveDesktop(ctx, id, more);
  }
  void Retry() override { r_->Retry(); }
  account::RemoteStatus Status() override { return theTunnel::convert(r_->Status()); }
  base::Status Unregister(const Ctx& ctx) override { return r_->Unregister(ctx); }

 private:
  std::shared_ptr<tunnel::Remote> r_;
};

// The relay account's desktops for the remote command, which runs at the
// machine: every call says so.
class commandDesktops final : public trust::Desktops {
 public:
  explicit commandDesktops(account::Service& s) : s_(s) {}

  static trust::reply::Desktop of(const account::Desktop& d) {
    return {.ID = d.ID, .Name = d.Name, .Online = d.Online, .Self = d.Self, .LastSeen = {d.LastSeen}};
  }
  Result<std::vector<trust::reply::Desktop>> List(const Ctx& ctx) override {
    auto all = s_.Desktops(ctx);
    if (!all) return Fail(all.error());
    std::vector<trust::reply::Desktop> out;
    for (const auto& d : *all) out.push_back(of(d));
    return out;
  }
  Result<trust::reply::Desktop> Find(const Ctx& ctx, const std::string& idOrName) override {
    auto d = s_.Find(ctx, idOrName);
    if (!d) return Fail(d.error());
    return of(*d);
  }
  Result<bool> Remove(const Ctx& ctx, const std::string& idOrName) override {
    return s_.RemoveDesktop(ctx, idOrName, true);
  }
  Result<trust::reply::JoinCode> JoinCode(const Ctx& ctx) override {
    auto c = s_.JoinCode(ctx, true);
    if (!c) return Fail(c.error());
    return trust::reply::JoinCode{.Code = c->first, .Expires = {c->second}};
  }
  Result<trust::reply::Deletable> Deletable(const Ctx& ctx) override {
    auto d = s_.Deletable(ctx);
    if (!d) return Fail(d.error());
    return trust::reply::Deletable{.Email = d->Email, .Desktops = d->Desktops};
  }
  Result<int64_t> DeleteAccount(const Ctx& ctx, const std::string& confirm) override {
    return s_.DeleteAccount(ctx, confirm, true);
  }

 private:
  // Only a reference, so the service must outlive this object. ServeRemote's close function holds
  // a shared pointer to it.
  account::Service& s_;
};

// The trust store as the handshake's device admission.
class admission final : public secure::Devices {
 public:
  explicit admission(trust::Store& s) : s_(s) {}
  // The store wants an object it can close, the handshake offers a function, so the closer is
  // wrapped in a LiveConn. The wrapper is shared with the store, which can then end the connection
  // of an admitted device. A refusal is passed on as the store's own error.
  Result<secure::Admission> Admit(const secure::PublicKeys& keys, std::function<void()> closer) override {
    struct live final : trust::LiveConn {
      std::function<void()> close;
      void Close() override {
        // Calling an empty std::function would throw, so a connection given without a closer is
        // left alone.
        if (close) close();
      }
    };
    auto conn = std::make_shared<live>();
    conn->close = std::move(closer);
    auto a = s_.Admit(keys, conn);
    if (!a) return Fail(a.error());
    // Release is moved out to the handshake side, which from here on holds the means to give the
    // admission back.
    return secure::Admission{.Verified = a->Verified, .role = a->Role, .Release = std::move(a->Release)};
  }
  std::optional<std::string> Known(std::string_view mldsa) override { return s_.Known(mldsa); }

 private:
  trust::Store& s_;
};

// The machine's public keys, read from its identity once there is one; until
// then every call reads it again, as turning remote access on makes it.
class MachineKeys {
 public:
  explicit MachineKeys(std::string dataDir) : dir_(std::move(dataDir)) {}
  Result<secure::PublicKeys> Get() {
    // Held while the identity is loaded, so callers that arrive together do not load it twice.
    // Only a success is stored; a failure leaves keys_ empty and the next call tries again. Once
    // stored, the keys are not read again for the life of this object.
    base::Lock l(mu_);
    if (keys_) return *keys_;
    auto id = secure::LoadHostIdentity(dir_);
    if (!id) return Fail(id.error());
    keys_ = id->Public();
    return *keys_;
  }

 private:
  const std::string dir_;
  base::Mutex mu_;
  std::optional<secure::PublicKeys> keys_ QM_GUARDED_BY(mu_);
};

// Two handles on one link: tunnel is the adapter around the same object that remote points to, so
// closing through either acts on both.
struct madeRemote {
  std::shared_ptr<theTunnel> tunnel;
  std::shared_ptr<tunnel::Remote> remote;
};

// The relay link over the store and the RPC server, given to the store as its
// relay and started under the host's context. A start that fails leaves
// remote access off, with the reason in the log and in the link's status.
madeRemote newRemote(const Ctx& hostCtx, const std::string& dataDir, const std::string& machine, trust::Store& store,
                     api::Server& rpc, Logger& log) {
  // The callbacks below capture the store by reference, and the server and log go in as plain
  // pointers, so all three must outlive the link.
  tunnel::Config c;
  c.StateDir = dataDir;
  c.API = &rpc;
  c.Devices = std::make_shared<admission>(store);
  c.Routes = [&store] { return store.Routes(); };
  c.Pairing = [&store] { return store.Pairing(); };
  // The connection is moved into the channel, so pairing owns it from here and the link must not
  // use it afterwards.
  c.Pair = [&store](const Ctx& ctx, std::unique_ptr<secure::Conn> conn) {
    store.ServePairing(ctx, trust::ChannelOf(std::move(conn)));
  };
  c.Rendezvous = [&store] { return store.Rendezvous(); };
  c.EmailPairing = [&store] { return store.EmailPairing(); };
  c.EmailPair = [&store](const Ctx& ctx, std::unique_ptr<secure::Conn> conn) {
    store.ServeEmailPairing(ctx, trust::ChannelOf(std::move(conn)));
  };
  c.Context = [&store](const Ctx& ctx, const secure::PublicKeys& keys) { return store.Context(ctx, keys); };
  c.OnRefused = [&store](const Error& err) { store.Refused(err); };
  c.Log = &log;
  std::shared_ptr<tunnel::Remote> remote = tunnel::Remote::NewRemote(machine, std::move(c));
  auto t = std::make_shared<theTunnel>(remote);
  // Set before Start, so that the store already has its relay if the running link calls back into
  // it.
  store.SetRelay(t);
  // The error is only logged and both handles are returned regardless, so callers need no null
  // check and the host still comes up.
  if (auto st = remote->Start(hostCtx); !st) log.Printf("remote: %s", st.error().Text());
  return {t, remote};
}

}  // namespace

// The store, rpc and mux must be set, as they are used unchecked; log, pushes and terminals may be
// null. The server, store and push service are captured by reference or plain pointer and must
// outlive the close. The caller must keep the returned function too, since it owns objects that
// others only point to.
std::function<void()> ServeRemote(const RemoteWiring& w) {
  trust::Store& store = *w.store;
  api::Server& rpc = *w.rpc;
  Logger& log = w.log ? *w.log : base::Discard();

  // A device change only tells the clients to read the list again.
  store.OnChange([n = rpc.Notify<"device.changed">()] { n(proto::Device{}); });
  store.OnEmailPaired([p = w.pushes] {
    if (p) p->EmailPaired();
  });

  // One cache shared by the device methods, the control endpoint and the grants, so they answer
  // with the same keys.
  auto machine = std::make_shared<MachineKeys>(w.dataDir);
  trust::Register(rpc, store, [machine, &log]() -> std::optional<secure::PublicKeys> {
    auto k = machine->Get();
    if (k) return *k;
    // No identity yet only means remote access was never turned on.
    if (!base::HasErrno(k.error(), ENOENT)) log.Printf("remote: %s", k.error().Text());
    return std::nullopt;
  });

  // Filled in over several steps, because remote and desktops need the link and the account
  // service made further down. Its handler is mounted only after that, so no request meets it half
  // filled.
  auto control = std::make_shared<trust::Control>();
  control->store = &store;
  control->listening = w.addr;
  control->identity = [machine] { return machine->Get(); };
  // Only the terminals' own processes are looked at, so a busy machine costs
  // the question nothing; without the kernel's children lists, by the parent
  // links of every process.
  control->terminalProcesses = [terms = w.terminals]() -> std::vector<pid_t> {
    if (!terms) return {};
    // With no terminals open there is nothing to descend from, so the process table is not read.
    auto roots = terms->PIDs();
    if (roots.empty()) return {};
    if (auto below = proctree::procfs::Descendants(roots, 63)) return *below;
    auto parents = proctree::Parents();
    if (!parents) return {};
    std::vector<pid_t> out;
    // Descends also accepts a root itself. If terminal 12 started 30 and 30 started 40, the list
    // holds 12, 30 and 40.
    for (const auto& [p, up] : *parents)
      if (Descends(p, *parents, roots)) out.push_back(p);
    return out;
  };

  auto made = newRemote(w.hostCtx, w.dataDir, w.machine, store, rpc, log);
  control->remote = made.tunnel;
  if (w.pushes) w.pushes->SetRelay(made.tunnel);

  // The account service gets this as a plain pointer, so the close function's shared pointer must
  // keep it alive.
  auto accountLink = std::make_shared<accountTunnel>(made.remote);
  std::shared_ptr<account::Service> accounts = account::Register(rpc, {
      .Tunnel = accountLink.get(),
      .DefaultRelay = tunnel::BuiltDefaults().relay,
      .Local = trust::IsLocal,
      .Record = [&store](const Ctx& ctx, std::string_view action, std::string_view target) {
        store.Record(ctx, action, target);
      },
      .Disconnect = [&store] { store.Disconnect(Ctx::Background()); },
      .Log = &log,
      .OpenURL = launcher::pageOpener()});
  control->desktops = std::make_shared<commandDesktops>(*accounts);

  // The watcher lives as long as the host, or until the close below.
  auto [watchCtx, stopWatching] = base::WithCancel(w.hostCtx);
  auto watcher = std::make_shared<guard::Tasks>();
  watcher->Go("watching the relay", [ctx = watchCtx, t = made.tunnel, &rpc] {
    guard::Loop(ctx, "watching the relay", [&](const Ctx& c) {
      WatchRelay(c, [&t] { return t->Status(); },
                 [&rpc](const diskroom::Notice& n) { rpc.Broadcast<"host.notice">(n); },
                 [&rpc] { return rpc.Connected(); }, RelayWatchPeriod);
    });
  });

  trust::RegisterGrants(rpc, store, {
      .Host = [machine]() -> std::optional<secure::PublicKeys> {
        // No keys yet is an ordinary answer here; the error is dropped without a log line, unlike
        // in the lookup given to the device methods above.
        auto k = machine->Get();
        if (!k) return std::nullopt;
        return *k;
      },
      .Origin = [t = made.tunnel] {
        // The origin counts only while remote access is on; otherwise an empty string is returned
        // even if the link still remembers one.
        auto st = t->Status();
        return st.Enabled ? st.ClientOrigin : std::string();
      }});

  // Captures control next to its handler, so that control lives as long as the route does.
  w.mux->Handle("/api/remote/", [control, h = control->Handler(rpc.Token())](http::Request& r) { return h(r); });

  for (const auto& n : store.Notices())
    if (!n.Seen)
      log.Printf("notice: %s (quillmere remote notices --seen to acknowledge)", NoticeText(n, n.By));

  // The order matters. The watcher is told to stop before it is waited for, as its loop runs until
  // its context ends. The account service closes before the link it works through, and the store's
  // callbacks are dropped last. The captures keep accounts and accountLink alive until then.
  return [stop = stopWatching, watcher, accounts, accountLink, t = made.tunnel, &store] {
    stop();
    watcher->Close();
    accounts->Close();
    t->Close();
    // Nothing reaches the clients or the relay through the store from here on.
    store.OnChange(nullptr);
    store.OnEmailPaired(nullptr);
    store.SetRelay(nullptr);
  };
}

}  // namespace qm::quillmere
