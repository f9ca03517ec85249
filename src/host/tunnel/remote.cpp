/*
 * Turns remote access on and off, keeps the saved setting in step with the one running Host, and
 * registers the machine again when the relay drops a credential that had worked. An operation
 * takes op_, copies the fields it needs under mu_, and makes its relay calls with mu_ free.
 * Registration either yields a credential at once, which is then saved before the old Host is
 * halted and a new one run, or leaves a pending e-mail verification whose task takes those same
 * steps later. Both kinds of task take op_ themselves, so Close releases op_ before it joins them.
 */
#include "host/tunnel/remote.hpp"

#include <boost/url/parse.hpp>

#include "host/secure/identity.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/text.hpp"
#include "lib/selfupdate/settings.hpp"
#include "lib/statefile/statefile.hpp"

namespace qm::tunnel {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view AlreadyRegistered =
    "This machine is already registered with the relay, so the join code or invite was not used.";

std::string dropSlash(std::string_view s) {
  std::string out(s);
  if (out.ends_with('/')) out.pop_back();
  return out;
}

// Sets an event when it goes, however its scope is left.
struct setOnExit {
  base::Event e;
  ~setOnExit() { e.Set(); }
};

}  // namespace

Defaults BuiltDefaults() {
  const auto& b = selfupdate::Built();
  return {std::string(b.relay), std::string(b.clientOrigin)};
}

std::unique_ptr<Remote> Remote::NewRemote(std::string name, Config cfg, Defaults d) {
  return std::unique_ptr<Remote>(new Remote(std::move(name), std::move(cfg), std::move(d)));
}

// The parameter cfg is moved from first, so now_ and log_ read cfg_, which is declared before
// them. Both are references: a clock or logger handed in must outlive the Remote. A failed load
// does not fail construction; it is kept in loadErr_ for Start, Enable and Status to report.
Remote::Remote(std::string name, Config cfg, Defaults d)
    : cfg_(std::move(cfg)),
      name_(std::move(name)),
      defaults_(std::move(d)),
      now_(cfg_.Now ? *cfg_.Now : base::SystemClock()),
      log_(cfg_.Log ? *cfg_.Log : base::Discard()),
      parent_(Ctx::Background()) {
  cfg_.RelayURL.clear();
  cfg_.Credential.clear();
  settings s;
  auto found = statefile::Load(cfg_.StateDir + "/" + std::string(SettingsFile), s);
  base::Lock l(mu_);
  auto [c, cancel] = base::WithCancel(Ctx::Background());
  parent_ = c;
  cancelParent_ = cancel;
  if (!found) {
    loadErr_ = found.error();
    s = {};
  }
  set_ = s;
}

Remote::~Remote() { Close(); }

Config Remote::config(const settings& s) const {
  Config c = cfg_;
  c.RelayURL = s.Relay;
  c.Credential = s.Credential;
  return c;
}

// The file comes first. If writing fails, set_ still holds the old setting and matches what is on
// disk.
Status Remote::save(const settings& s) {
  if (auto r = statefile::Save(cfg_.StateDir + "/" + std::string(SettingsFile), s); !r) return r;
  base::Lock l(mu_);
  set_ = s;
  return {};
}

Status Remote::Start(const Ctx& ctx) {
  base::Lock op(op_);
  settings s;
  Error loadErr;
  {
    base::Lock l(mu_);
    if (closed_) return Fail(errNotEnabled());
    cancelParent_();
    auto [c, cancel] = base::WithCancel(ctx);
    parent_ = c;
    cancelParent_ = cancel;
    loadErr = loadErr_;
    s = set_;
  }
  if (loadErr) return Fail(base::Errorf("%s: %w", SettingsFile, loadErr));
  if (!s.Enabled) return {};
  return run(s);
}

// Replaces host_, stop_ and done_ without stopping what they held, so a Host that still runs has
// to be halted before this.
Status Remote::run(const settings& s) {
  auto made = Host::New(config(s));
  if (!made) return Fail(made.error());
  std::shared_ptr<Host> host(std::move(*made));
  base::Event done;
  Ctx c = Ctx::Background();
  {
    base::Lock l(mu_);
    if (closed_) return Fail(errNotEnabled());
    auto [cc, cancel] = base::WithCancel(parent_);
    c = cc;
    host_ = host;
    stop_ = cancel;
    done_ = done;
  }
  bool started = conns_.Go("the relay connection", [this, host, c, done] {
    {
      // Sets done as soon as Run is over, before any re-registration. halt waits for done while
      // holding op_, and registerAgain needs op_; setting it after reregister would leave the two
      // waiting for each other. It also lets registerAgain call halt from this very task.
      setOnExit ended{done};
      (void)host->Run(c);
    }
    if (!c.Done() && host->refusedAfterWorking()) reregister(host);
  });
  // Without a task nobody else would set the event, and the next halt would wait for good.
  if (!started) done.Set();
  return {};
}

std::shared_ptr<Host> Remote::halt() {
  std::shared_ptr<Host> h;
  CancelFunc stop;
  std::optional<base::Event> done;
  {
    base::Lock l(mu_);
    h = std::move(host_);
    host_.reset();
    stop = std::move(stop_);
    stop_ = {};
    done = std::move(done_);
    done_.reset();
  }
  if (h) {
    stop();
    if (done) done->Wait(Ctx::Background());
  }
  return h;
}

Result<std::string> Remote::checkOrigin(std::string_view origin) {
  static const std::string bad = "the client origin must be https:// followed by a lower-case host";
  std::string o = dropSlash(origin);
  auto u = boost::urls::parse_uri(o);
  if (!u || !u->has_authority() || u->host().empty() || u->has_userinfo() || !u->encoded_path().empty() ||
      u->has_query() || u->has_fragment())
    return Fail(base::New(bad));
  std::string scheme(u->scheme()), host(u->host());
  if (!(scheme == "https" || (scheme == "http" && (host == "localhost" || host == "127.0.0.1"))))
    return Fail(base::New(bad));
  if (o != base::Lower(o)) return Fail(base::New(bad));
  return o;
}

Result<std::string> Remote::Enable(const Ctx& ctx, std::string_view relayArg, std::string_view originArg,
                                   std::string_view join, std::string_view invite) {
  base::Lock op(op_);
  settings saved;
  Error loadErr;
  std::string pendingRelay;
  std::shared_ptr<Host> h;
  {
    base::Lock l(mu_);
    saved = set_;
    loadErr = loadErr_;
    if (pending_) pendingRelay = pending_->relay;
    h = host_;
  }
  if (loadErr) return Fail(base::Errorf("%s: %w", SettingsFile, loadErr));
  std::string relay = dropSlash(relayArg);
  // The relay is the first one named by the argument, the pending verification, the saved setting,
  // the default. A repeated call during an e-mail wait thus stays with the relay being waited on.
  if (relay.empty()) relay = pendingRelay;
  if (relay.empty()) relay = saved.Relay;
  if (relay.empty()) relay = defaults_.relay;
  std::string origin = saved.ClientOrigin;
  if (!originArg.empty()) {
    auto o = checkOrigin(originArg);
    if (!o) return Fail(o.error());
    origin = *o;
  }
  bool refused = h && base::Is(h->Status().second, errRefused());
  bool joining = !join.empty() || !invite.empty();
  // A connection already runs on this relay: it stays.
  if (h && relay == saved.Relay && !refused) {
    if (origin != saved.ClientOrigin) {
      settings s = saved;
      s.ClientOrigin = origin;
      if (auto r = save(s); !r) return Fail(r.error());
    }
    return std::string(joining ? AlreadyRegistered : "");
  }
  if (auto id = secure::EnsureHostIdentity(cfg_.StateDir); !id) return Fail(id.error());
  settings s = saved;
  // A credential belongs to the relay that issued it. On the same relay after a plain Disable it
  // is kept, and the machine connects without registering anew.
  if (relay != saved.Relay || refused) s.Credential.clear();
  s.Relay = relay;
  s.ClientOrigin = origin;
  {
    Config check = config(s);
    // The Host built here is dropped at once; it serves to have the configuration checked before
    // the relay is asked for anything. The text fills only this copy and is not saved.
    if (check.Credential.empty()) check.Credential = "none yet";
    if (auto made = Host::New(std::move(check)); !made) return Fail(made.error());
  }
  std::string warning(joining ? AlreadyRegistered : "");
  if (s.Credential.empty()) {
    auto c = credential(ctx, s, join, invite);
    if (!c) return Fail(c.error());
    // Empty without an error means an e-mail is being waited for. Nothing is saved and a running
    // Host stays up until that task has its credential.
    if (c->empty()) return std::string();
    s.Credential = *c;
    warning.clear();
  }
  s.Enabled = true;
  // Saving precedes halt, so a failed write leaves the old connection running.
  if (auto r = save(s); !r) return Fail(r.error());
  cancelWait();
  halt();
  if (auto r = run(s); !r) return Fail(r.error());
  return warning;
}

Result<std::string> Remote::credential(const Ctx& ctx, const settings& s, std::string_view join,
                                       std::string_view invite) {
  if (join.empty()) {
    if (waiting(s.Relay)) return std::string();
    auto v = startVerification(ctx, s.Relay, now_);
    if (!v) return Fail(v.error());
    if (v->rec) {
      awaitEmail(s, *v->rec, v->ttl, std::string(invite));
      return std::string();
    }
  }
  return registerMachine(ctx, s.Relay, name_, join, invite, "");
}

// Takes the pending record away before cancelling it. The task compares pending_ with its own
// record once it has op_, sees the difference and ends without changing anything.
void Remote::cancelWait() {
  std::shared_ptr<pending> p;
  {
    base::Lock l(mu_);
    p = std::move(pending_);
    pending_.reset();
    verifyErr_ = {};
  }
  if (p) p->cancel();
}

bool Remote::waiting(std::string_view relay) const {
  base::Lock l(mu_);
  return pending_ && pending_->relay == relay;
}

void Remote::awaitEmail(const settings& s, const started& st, Duration ttl, std::string invite) {
  cancelWait();
  Ctx parent = Ctx::Background();
  {
    base::Lock l(mu_);
    parent = parent_;
  }
  auto timed = base::WithTimeout(parent, ttl);
  Ctx wctx = timed.first;
  CancelFunc cancel = timed.second;
  auto p = std::make_shared<pending>();
  p->v = {st.VerifyURL, formatMatchCode(st.MatchCode), now_.Now() + std::chrono::duration_cast<base::SysTime::duration>(ttl)};
  p->relay = s.Relay;
  p->cancel = cancel;
  {
    base::Lock l(mu_);
    pending_ = p;
  }
  bool started = waits_.Go("waiting for an email to be verified", [this, s, code = st.Code, invite, wctx, p, parent] {
    base::Status w = awaitVerified(wctx, s.Relay, code, now_);
    if (!w && base::Is(w.error(), base::ErrDeadlineExceeded()))
      w = Fail(base::New("the email was not verified in time and the registration has expired. "
                         "Run quillmere remote enable again"));
    bool cancelled = !w && base::Is(w.error(), base::ErrCanceled());
    base::Lock op(op_);
    {
      base::Lock l(mu_);
      // While this task waited for op_, another operation may have dropped or replaced the
      // verification; only the current one may go on.
      if (pending_ != p || cancelled) return;
    }
    Error err;
    if (w) {
      // Hangs on parent, not wctx: the address may be verified in the last second of the ttl, and
      // registering still needs its own time.
      auto [rctx, rcancel] = base::WithTimeout(parent, 15s);
      auto cred = registerMachine(rctx, s.Relay, name_, "", invite, code);
      rcancel();
      if (cred) {
        settings next = s;
        next.Credential = *cred;
        next.Enabled = true;
        auto saved = save(next);
        if (saved) {
          {
            base::Lock l(mu_);
            pending_.reset();
          }
          halt();
          auto r = run(next);
          base::Lock l(mu_);
          verifyErr_ = r ? Error() : r.error();
          return;
        }
        err = saved.error();
      } else {
        err = cred.error();
      }
    } else {
      err = w.error();
    }
    base::Lock l(mu_);
    pending_.reset();
    verifyErr_ = err;
  });
  if (!started) cancelWait();
}

Status Remote::Disable(const Ctx& ctx) {
  base::Lock op(op_);
  return disable(ctx);
}

Status Remote::disable(const Ctx& ctx) {
  settings s;
  Error loadErr;
  bool wasConnected = false;
  {
    base::Lock l(mu_);
    s = set_;
    loadErr = loadErr_;
    // Read before halt, which ends the connection. It decides whether the relay is worth asking to
    // remove the routes.
    wasConnected = host_ && host_->Status().first;
  }
  s.Enabled = false;
  cancelWait();
  if (auto h = halt()) {
    if (base::Is(h->Status().second, errRefused())) {
      s.Credential.clear();
    } else if (wasConnected) {
      if (auto r = h->RemoveRoutes(ctx); !r) log_.Printf("tunnel: the relay still has the routes: %v", r.error());
    }
  }
  // A damaged file stays as it is for the user to look at; nothing runs from it.
  if (loadErr) return {};
  return save(s);
}

Status Remote::forget(const Ctx& ctx) {
  base::Lock op(op_);
  if (auto d = disable(ctx); !d) return d;
  settings s;
  {
    base::Lock l(mu_);
    if (loadErr_) return {};
    s = set_;
  }
  s.Enabled = false;
  s.Credential.clear();
  return save(s);
}

// The destructor calls this again after an explicit Close, so each step has to bear being done
// twice. Cancelling the parent also wakes a re-registration from its pause.
void Remote::Close() {
  {
    base::Lock op(op_);
    cancelWait();
    halt();
    base::Lock l(mu_);
    closed_ = true;
    cancelParent_();
  }
  conns_.Close();
  waits_.Close();
}

RemoteStatus Remote::Status() const {
  base::Lock l(mu_);
  RemoteStatus st;
  st.Enabled = set_.Enabled;
  st.Relay = set_.Relay;
  st.ClientOrigin = set_.ClientOrigin.empty() ? defaults_.clientOrigin : set_.ClientOrigin;
  Error src = loadErr_;
  if (host_) {
    auto [connected, err] = host_->Status();
    st.Connected = connected;
    src = err;
  }
  if (pending_) {
    st.Verify = pending_->v;
    st.Relay = pending_->relay;
  } else if (!src && !set_.Enabled) {
    src = verifyErr_;
  }
  if (src) {
    st.Error = src.Text();
    st.Refused = base::Is(src, errRefused());
  }
  return st;
}

void Remote::Retry() {
  if (auto h = running()) h->Retry();
}

std::shared_ptr<Host> Remote::running() const {
  base::Lock l(mu_);
  return host_;
}

std::shared_ptr<Host> Remote::connected() const {
  auto h = running();
  if (h && h->Status().first) return h;
  return nullptr;
}

Status Remote::OpenRendezvous(const Ctx& ctx, const std::string& hash, Duration ttl) {
  auto h = running();
  if (!h) return Fail(errNotEnabled());
  return h->OpenRendezvous(ctx, hash, ttl);
}

Status Remote::CloseRendezvous(const Ctx& ctx) {
  if (auto h = connected()) return h->CloseRendezvous(ctx);
  return {};
}

Status Remote::SetRoutes(const Ctx& ctx, const std::vector<Route>& routes) {
  if (auto h = connected()) return h->SetRoutes(ctx, routes);
  return {};
}

void Remote::EmailPairingChanged() {
  if (auto h = running()) h->EmailPairingChanged();
}

void Remote::reregister(const std::shared_ptr<Host>& h) {
  Ctx parent = Ctx::Background();
  base::SysTime last{};
  {
    base::Lock l(mu_);
    parent = parent_;
    last = reregistered_;
  }
  // One renewal an hour, so a relay that refuses each new credential does not cause an endless
  // round. Renewed at 10:00 and refused at 10:40, only the log line follows; at 11:00 it registers
  // again. The time is held in memory only.
  if (last != base::SysTime{} && now_.Now() - last < 1h) {
    log_.Print(
        "tunnel: the relay refused the credential this machine registered for by itself; turn remote access off "
        "and on to register again");
    return;
  }
  log_.Print("tunnel: the relay no longer accepts this machine's credential; registering again");
  static constexpr Duration pauses[] = {30s, 1min, 5min, 15min, 30min};
  for (size_t i = 0; registerAgain(h); i++)
    if (!now_.Sleep(parent, pauses[std::min<size_t>(i, std::size(pauses) - 1)])) return;
}

bool Remote::registerAgain(const std::shared_ptr<Host>& h) {
  base::Lock op(op_);
  settings s;
  Ctx parent = Ctx::Background();
  {
    base::Lock l(mu_);
    // op_ was free during the pause. If the user turned access off or another Host took over, this
    // attempt no longer applies.
    if (host_ != h || !set_.Enabled) return false;
    s = set_;
    parent = parent_;
  }
  s.Credential.clear();
  auto c = credential(parent, s, "", "");
  if (!c) {
    log_.Printf("tunnel: registering again: %v", c.error());
    return worthRetrying(c.error());
  }
  if (c->empty()) return false;
  s.Credential = *c;
  if (auto r = save(s); !r) {
    log_.Printf("tunnel: saving the new credential: %v", r.error());
    return false;
  }
  {
    base::Lock l(mu_);
    reregistered_ = now_.Now();
  }
  halt();
  if (auto r = run(s); !r) log_.Printf("tunnel: starting again: %v", r.error());
  return false;
}

}  // namespace qm::tunnel
