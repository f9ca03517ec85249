/*
 * Keeps one machine connected to its relay and serves the tunnels the relay opens. Run starts the
 * route sender, then loops: control dials and reads the control WebSocket until it fails, and
 * pause waits before the next try. An open message makes open reserve a slot and start a task, in
 * which tunnel dials a second WebSocket and serve sets up the secure channel and hands the
 * connection to pairing or the API. Wake objects tell the sending tasks of changes, and mu_ guards
 * the status, the tunnel count and the dials in progress.
 */
#include "host/tunnel/host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "host/api/plane.hpp"
#include "host/api/serve.hpp"
#include "host/tunnel/conns.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/guard/guard.hpp"
#include "lib/json/record.hpp"

namespace qm::tunnel {

namespace asio = boost::asio;

using namespace std::chrono_literals;

namespace {
constexpr Duration CallTimeout = 15s;
constexpr Duration RendezvousMost = 10min;
constexpr size_t ControlMessageMost = 4096;
// Counts tunnels being dialled as well as those being served: with 40 in either state, open turns
// the next one away.
constexpr int TunnelsMost = 40;

struct routesBody {
  std::vector<Route> Routes;
  static constexpr auto JsonFields() { return std::tuple{json::Field("routes", &routesBody::Routes)}; }
};
struct rendezvousBody {
  std::string Hash;
  int64_t TTLSeconds = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("hash", &rendezvousBody::Hash), json::Field("ttlSeconds", &rendezvousBody::TTLSeconds)};
  }
};
}  // namespace

void Wake::Wake1() {
  {
    base::Lock l(mu_);
    // Several calls before a Take collapse into one wake-up, so a taker must read the current
    // state after waking rather than count wake-ups.
    pending_ = true;
  }
  cv_.notify_all();
}

bool Wake::Take(const Ctx& ctx) {
  // The callback takes the mutex before it notifies. Without that, ctx could end between the
  // loop's check and its wait, and the notification would be lost.
  auto reg = ctx.OnDone([this] {
    base::Lock l(mu_);
    cv_.notify_all();
  });
  base::UniqueLock l(mu_);
  while (!pending_ && !ctx.Done()) cv_.wait(l);
  // A pending wake-up wins over an ended ctx, so false means that nothing was pending.
  if (!pending_) return false;
  pending_ = false;
  return true;
}

void Wake::Drain() {
  base::Lock l(mu_);
  pending_ = false;
}

Result<std::unique_ptr<Host>> Host::New(Config cfg) {
  auto base = apiBase(cfg.RelayURL);
  if (!base) return Fail(base.error());
  if (cfg.Credential.empty() || !cfg.Devices || !cfg.Routes || !cfg.API)
    return Fail(base::New("Credential, Devices, Routes and API are required"));
  auto id = secure::LoadHostIdentity(cfg.StateDir);
  if (!id) return Fail(base::Errorf("remote access cannot start: %w", id.error()));
  // The constructor is private, so std::make_unique cannot be used here.
  return std::unique_ptr<Host>(
      new Host(std::move(cfg), std::move(*base), std::make_unique<secure::Identity>(std::move(*id))));
}

// The initialisers read cfg_, since cfg has been moved from by then. now_ and log_ are references,
// so a clock or logger given in the Config must outlive the Host.
Host::Host(Config cfg, std::string base, std::unique_ptr<secure::Identity> id)
    : cfg_(std::move(cfg)),
      base_(std::move(base)),
      id_(std::move(id)),
      now_(cfg_.Now ? *cfg_.Now : base::SystemClock()),
      log_(cfg_.Log ? *cfg_.Log : base::Discard()) {
  secure::Host::Options so;
  // A plain pointer into id_, which the Host owns. id_ is declared before secure_ and so is
  // destroyed after it.
  so.identity = id_.get();
  so.devices = cfg_.Devices;
  so.timing = cfg_.Timing;
  // Without a pairing handler no pairing is offered.
  if (cfg_.Pair) so.pairing = cfg_.Pairing;
  so.clock = cfg_.Now;
  secure_ = std::make_unique<secure::Host>(std::move(so));
}

Host::~Host() { work_.Close(); }

// Returns success when ctx ended, and an error when the relay refused the credential or something
// threw. Any other end of a control connection leads to another try.
base::Status Host::Run(const Ctx& ctx) {
  auto [child, cancel] = base::WithCancel(ctx);
  Error out;
  try {
    work_.Go("sending routes to the relay", [this, c = child] { sendRoutes(c); });
    secure::Backoff back;
    for (;;) {
      Ended e = control(child);
      setStatus(false, e.err);
      if (child.Done()) break;
      // Dialling again with the same credential would get the same answer, so a refusal leaves the
      // loop instead of backing off.
      if (base::Is(e.err, errRefused())) {
        log_.Print(e.err.Text());
        out = errRefused();
        break;
      }
      log_.Printf("tunnel: the relay connection ended: %v", e.err);
      back.Ended(e.up);
      if (base::Is(e.err, errRestarting())) back.Restarting();
      if (!pause(child, back.Delay(), e.retryAfter)) break;
    }
  } catch (...) {
    out = guard::Recovered("the relay host", std::current_exception());
    setStatus(false, out);
  }
  // The route sender and the tunnels end with child. After a refusal ctx is still live, so without
  // this cancel the Close below would wait for them.
  cancel();
  work_.Close();
  if (out) return Fail(out);
  return {};
}

// Waits out retryAfter in full, then the rest of delay, which Retry can cut short. With a delay of
// 20 s and a retryAfter of 8 s, the first 8 s are fixed and the other 12 s can be cut; with a
// delay of 5 s, the 8 s are the whole wait. False means that ctx ended.
bool Host::pause(const Ctx& ctx, Duration delay, Duration retryAfter) {
  if (retryAfter > Duration::zero()) {
    if (!now_.Sleep(ctx, retryAfter)) return false;
    delay -= retryAfter;
    if (delay <= Duration::zero()) return true;
  }
  {
    base::Lock l(mu_);
    waiting_ = true;
  }
  auto waiting = base::WithCancel(ctx);
  base::Ctx wctx = waiting.first;
  auto cut = waiting.second;
  guard::Tasks watcher;
  // The sleep below watches only a context, so this task turns a wake-up from Retry into the end
  // of wctx.
  watcher.Go("waiting to reconnect to the relay", [this, wctx, cut] {
    if (retry_.Take(wctx)) cut();
  });
  now_.Sleep(wctx, delay);
  // After a full sleep the watcher is still blocked in Take; ending wctx frees it so that it can
  // be joined.
  cut();
  watcher.Close();
  {
    base::Lock l(mu_);
    waiting_ = false;
  }
  // Retry wakes only while waiting_ is set, and under mu_, so no wake-up can arrive after the
  // block above. One left over here would cut the next pause short.
  retry_.Drain();
  // The result of Sleep is no use here: a sleep cut by Retry must still lead to a reconnect, so
  // only ctx itself decides.
  return !ctx.Done();
}

// Does nothing unless pause is in the part of its wait that may be cut. After a retry at 100 s, a
// call at 105 s is dropped and one at 110 s counts. Clearing waiting_ keeps a second call from
// waking the same pause.
void Host::Retry() {
  base::Lock l(mu_);
  auto at = now_.Steady();
  if (!waiting_ || (retried_ && at - *retried_ < 10s)) return;
  waiting_ = false;
  retried_ = at;
  retry_.Wake1();
}

std::string Host::wsURL(std::string_view path) const { return base_ + std::string(path); }

// Sorts failures for Run: a 401 becomes errRefused, which ends it; a 503 with the code
// "restarting" becomes errRestarting; any other answer is a plain error. Except for the 401, the
// relay's Retry-After is passed on with the error.
Host::Dialled Host::dialControl(const Ctx& ctx) {
  http::WSOptions o;
  o.url = wsURL("host/control");
  o.header.Set("Authorization", "Bearer " + cfg_.Credential);
  o.timeout = 15s;
  o.readLimit = ControlMessageMost;
  auto ws = http::WebSocket::Dial(ctx, o);
  if (ws) return {std::shared_ptr<http::WebSocket>(std::move(*ws)), {}, {}};
  if (auto* r = base::As<http::WSRefusedError>(ws.error())) {
    if (r->answer.status == 401) return {nullptr, {}, errRefused()};
    if (r->answer.status == 503 && relayCode(r->answer) == "restarting")
      return {nullptr, retryAfterOf(r->answer), errRestarting()};
    return {nullptr, retryAfterOf(r->answer), base::Errorf("the relay answered %s", r->answer.status_line)};
  }
  if (!ctx.Done()) log_.Printf("tunnel: dialling the relay: %v", ws.error());
  return {nullptr, {}, base::New("the relay could not be reached")};
}

namespace {
// The id becomes part of a URL path in tunnel, so only 1 to 128 letters, digits, underscores and
// hyphens pass. An id such as "a/b" fails.
bool validTunnelID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

struct emailPairMsg {
  std::string Fingerprint;
  static constexpr auto JsonFields() { return std::tuple{json::Field("fingerprint", &emailPairMsg::Fingerprint)}; }
};
struct relayMsg {
  std::string Type, Tunnel;
  // Optional, so that an open message naming e-mail pairing can be told from a plain one even when
  // its fingerprint does not decode.
  std::optional<emailPairMsg> EmailPair;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("type", &relayMsg::Type), json::Field("tunnel", &relayMsg::Tunnel),
                      json::Field("emailPair", &relayMsg::EmailPair)};
  }
};
struct hostMsg {
  std::string Type, Tunnel;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("type", &hostMsg::Type), json::Field("tunnel", &hostMsg::Tunnel)};
  }
};
struct emailMsg {
  std::string Type = "emailPairing";
  bool On = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("type", &emailMsg::Type), json::Field("on", &emailMsg::On)};
  }
};

// A write on the control connection that gives up after 15 s.
Status sendText(const std::shared_ptr<http::WebSocket>& ws, const std::string& text) {
  // The write has its own context, so cancelling the connection's context does not cut a message
  // off halfway.
  auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), 15s);
  auto s = ws->Write(ctx, text, false);
  cancel();
  return s;
}
}  // namespace

// Anything but a text message holding a JSON object with fields of the right types is an error,
// which ends the connection. A bad tunnel id is milder: it is left empty and control skips the
// message.
Result<Host::ControlMessage> Host::readControl(const http::WSMessage& m) {
  static const Error notMessage = base::New("the relay sent something that is not a message");
  if (m.binary) return Fail(notMessage);
  auto v = json::Parse(m.data);
  if (!v || !v->is_object()) return Fail(notMessage);
  relayMsg r;
  json::ReadState st;
  json::Read(*v, r, st);
  if (st.err) return Fail(notMessage);
  ControlMessage out;
  out.type = r.Type;
  if (validTunnelID(r.Tunnel)) out.tunnel = r.Tunnel;
  out.emailPair = r.EmailPair.has_value();
  if (r.EmailPair) out.fingerprint = secure::FingerprintFromText(r.EmailPair->Fingerprint);
  return out;
}

Status Host::reject(const std::shared_ptr<http::WebSocket>& ws, const std::string& id) {
  return sendText(ws, json::Encode(hostMsg{"reject", id}));
}

// A dead connection is noticed within about 45 s: up to 30 s until the next ping and 15 s for its
// answer. Closing the socket then ends the read in control, so that Run can reconnect.
void Host::ping(const Ctx& ctx, const std::shared_ptr<http::WebSocket>& ws) {
  while (now_.Sleep(ctx, 30s)) {
    auto [pctx, cancel] = base::WithTimeout(ctx, 15s);
    auto s = ws->Ping(pctx);
    cancel();
    if (!s) {
      ws->Close();
      return;
    }
  }
}

void Host::sendEmailPairing(const Ctx& ctx, const std::shared_ptr<http::WebSocket>& ws) {
  bool first = true;
  while (email_.Take(ctx)) {
    emailMsg m;
    m.On = cfg_.EmailPairing ? cfg_.EmailPairing() : false;
    auto sent = sendText(ws, json::Encode(m));
    // Only the first pass wakes the route sender. This is what puts the routes after a reconnect
    // when e-mail pairing is configured, as control then leaves it to this task.
    if (std::exchange(first, false)) RoutesChanged();
    if (!sent) {
      ws->CloseWith(1001, "the email pairing setting could not be sent");
      return;
    }
  }
}

// Serves one control connection from dial to end and reports how long it was up, which feeds the
// back-off in Run. After a failed dial that time is zero.
Host::Ended Host::control(const Ctx& runCtx) {
  Dialled d = dialControl(runCtx);
  if (d.err) return {{}, d.retryAfter, d.err};
  auto ws = d.ws;
  auto start = now_.Steady();
  setStatus(true, {});
  // The relay hears the e-mail pairing setting before the routes.
  if (!cfg_.EmailPair) RoutesChanged();
  auto [cctx, cancel] = base::WithCancel(runCtx);
  Error err;
  {
    guard::Tasks tasks;
    tasks.Go("pinging the relay", [this, c = cctx, ws] { ping(c, ws); });
    if (cfg_.EmailPair) {
      // Makes the new sender's first Take return at once, so each connection starts by stating the
      // setting.
      email_.Wake1();
      tasks.Go("sending a pairing email", [this, c = cctx, ws] { sendEmailPairing(c, ws); });
    }
    tasks.Go("reopening the rendezvous", [this, c = cctx] { reopenRendezvous(c); });
    for (;;) {
      auto m = ws->Read(cctx);
      if (!m) {
        err = m.error();
        break;
      }
      auto msg = readControl(*m);
      if (!msg) {
        err = msg.error();
        break;
      }
      if (msg->tunnel.empty()) continue;
      if (msg->type == "open") {
        // The setting is read again for each open message, as it may have changed since the relay
        // was last told. An e-mail open is rejected when the setting is off or its fingerprint did
        // not decode.
        bool emailOn = cfg_.EmailPair && (!cfg_.EmailPairing || cfg_.EmailPairing());
        bool take = false;
        // Tunnels get runCtx and not cctx, so they outlive a lost control connection.
        if (!msg->emailPair) take = open(runCtx, msg->tunnel, std::nullopt);
        else if (msg->fingerprint && emailOn) take = open(runCtx, msg->tunnel, msg->fingerprint);
        if (!take) {
          if (auto s = reject(ws, msg->tunnel); !s) {
            err = s.error();
            break;
          }
        }
      } else if (msg->type == "closed") {
        base::Lock l(mu_);
        // Only a dial still in progress is cancelled; a tunnel being served has already left the
        // map.
        if (auto it = dialling_.find(msg->tunnel); it != dialling_.end()) it->second();
      }
    }
    if (auto* c = base::As<http::WSClosedError>(err)) {
      if (c->code == 1001) err = errRestarting();
      else if (c->code == 4001) err = errRefused();
    }
    // The tasks block on cctx or on the socket, so both must end before Close can join them.
    cancel();
    ws->Close();
    tasks.Close();
  }
  return {now_.Steady() - start, {}, err};
}

// Runs on the thread that reads the control connection, so it only reserves a slot and starts a
// task. The slot and the cancel function are recorded before the task starts, because tunnel
// removes both; if the task cannot start, they are undone here. False makes control reject the
// tunnel, as for an id already being dialled.
bool Host::open(const Ctx& runCtx, const std::string& id, std::optional<secure::Fingerprint> stated) {
  base::Lock l(mu_);
  if (tunnels_ >= TunnelsMost || dialling_.count(id)) return false;
  auto dialling = base::WithTimeout(runCtx, 10s);
  base::Ctx dctx = dialling.first;
  auto dcancel = dialling.second;
  tunnels_++;
  dialling_[id] = dcancel;
  bool started = work_.Go("a tunnel", [this, runCtx, dctx, dcancel, id, stated] {
    tunnel(runCtx, dctx, id, stated);
    dcancel();
  });
  if (!started) {
    tunnels_--;
    dialling_.erase(id);
    dcancel();
    return false;
  }
  return true;
}

void Host::tunnel(const Ctx& runCtx, const Ctx& dialCtx, const std::string& id,
                  std::optional<secure::Fingerprint> stated) {
  http::WSOptions o;
  o.url = wsURL("host/tunnels/" + id);
  o.header.Set("Authorization", "Bearer " + cfg_.Credential);
  auto ws = http::WebSocket::Dial(dialCtx, o);
  {
    // From here on the dial's 10 s limit and a "closed" message no longer matter, while the slot
    // stays taken until serve returns.
    base::Lock l(mu_);
    dialling_.erase(id);
  }
  if (!ws) {
    if (!runCtx.Done()) log_.Printf("tunnel: dialling a tunnel: %v", ws.error());
  } else {
    serve(runCtx, std::shared_ptr<http::WebSocket>(std::move(*ws)), stated);
  }
  base::Lock l(mu_);
  tunnels_--;
}

// A stated fingerprint leads to e-mail pairing; otherwise the protocol agreed in the handshake
// chooses between pairing and the API. If the handler for a pairing is not set, the connection is
// dropped.
void Host::serve(const Ctx& runCtx, std::shared_ptr<http::WebSocket> ws, std::optional<secure::Fingerprint> stated) {
  auto [tctx, tcancel] = base::WithCancel(runCtx);
  auto stream = std::make_shared<streamConn>(ws, tcancel);
  // Closing the stream when the run ends frees a handshake or read that is blocked on it.
  auto reg = runCtx.OnDone([stream] { stream->Close(); });
  auto acc = stated ? secure_->AcceptStated(tctx, stream, *stated) : secure_->Accept(tctx, stream);
  if (!acc) {
    if (cfg_.OnRefused && !tctx.Done()) cfg_.OnRefused(acc.error());
  } else if (stated) {
    if (cfg_.EmailPair) cfg_.EmailPair(tctx, std::move(acc->conn));
  } else if (acc->conn->ALPN() == secure::ProtocolPairing) {
    if (cfg_.Pair) cfg_.Pair(tctx, std::move(acc->conn));
  } else {
    std::shared_ptr<secure::Conn> sc = std::move(acc->conn);
    auto t = std::make_shared<apiConn>(sc);
    Ctx rctx = cfg_.Context ? cfg_.Context(tctx, sc->Peer()) : tctx;
    Error end;
    {
      // Two threads run the loop (this one and the connection's reading
      // thread), the connection on a strand of it.
      asio::io_context io(2);
      // Keeps io.run from returning while the connection is merely idle; the completion handler
      // lets go of it once ServeConn has finished.
      auto guard = asio::make_work_guard(io);
      t->Attach(io);
      asio::co_spawn(asio::make_strand(io), api::ServeConn(*cfg_.API, rctx, t, wire::Role(acc->role)),
                     [&](std::exception_ptr, Error e) {
                       end = std::move(e);
                       guard.reset();
                     });
      api::MarkNetworkThread();
      io.run();
      // The reading thread may still be finishing the connection's last work:
      // it is done with the loop before the loop goes, and joined here, so
      // that nothing it ran lets go of the connection on it.
      t->Detach();
      t->Join();
    }
    // An end of file is how a remote connection normally ends, so it is not logged, nor is an end
    // caused by shutting down.
    if (end && !base::Is(end, base::ErrEOF()) && !tctx.Done())
      log_.Printf("tunnel: a remote connection ended: %v", end);
    sc->Close();
  }
  reg.Stop();
  stream->Close();
  tcancel();
}

std::pair<bool, Error> Host::Status() const {
  base::Lock l(mu_);
  return {connected_, lastErr_};
}

bool Host::refusedAfterWorking() const {
  base::Lock l(mu_);
  return worked_ && base::Is(lastErr_, errRefused());
}

void Host::setStatus(bool connected, Error err) {
  base::Lock l(mu_);
  connected_ = connected;
  lastErr_ = std::move(err);
  // Never cleared, so that refusedAfterWorking can tell a credential that once worked from one
  // that was refused from the start.
  if (connected) worked_ = true;
}

Host::Answer Host::call(const Ctx& ctx, std::string_view method, std::string_view path,
                        const std::optional<std::string>& body) {
  auto r = send(ctx, method, base_ + std::string(path), cfg_.Credential, body, CallTimeout);
  if (!r) return {{}, r.error()};
  if (r->status >= 200 && r->status < 300) return {};
  return {retryAfterOf(*r), base::Errorf("%s %s: the relay answered %d %q", method, path, r->status, relayCode(*r))};
}

Host::Answer Host::putRoutes(const Ctx& ctx, const std::vector<Route>& routes) {
  return call(ctx, "PUT", "host/routes", json::Encode(routesBody{routes}));
}

// The lock is released before the wake-up, and the sender then puts what cfg_.Routes returns,
// which may differ from the list given here.
Result<void> Host::SetRoutes(const Ctx& ctx, const std::vector<Route>& routes) {
  Answer a;
  {
    base::Lock l(routes_);
    a = putRoutes(ctx, routes);
  }
  // The store may have changed while this put was under way.
  RoutesChanged();
  if (a.err) return Fail(a.err);
  return {};
}

// Tries both calls even when the first fails, and reports their errors together.
Result<void> Host::RemoveRoutes(const Ctx& ctx) {
  base::Lock l(routes_);
  Answer put = putRoutes(ctx, {});
  Answer del;
  {
    base::Lock r(rendezvous_);
    del = call(ctx, "DELETE", "host/rendezvous", std::nullopt);
  }
  if (Error e = base::Join({put.err, del.err})) return Fail(e);
  return {};
}

Host::Answer Host::putRendezvous(const Ctx& ctx, const std::string& hash, Duration ttl) {
  // Whole seconds, rounded down but at least 1: 90.7 s is sent as 90 and 0.4 s as 1.
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  return call(ctx, "PUT", "host/rendezvous", json::Encode(rendezvousBody{hash, std::max<int64_t>(secs, 1)}));
}

Result<void> Host::OpenRendezvous(const Ctx& ctx, const std::string& hash, Duration ttl) {
  if (ttl <= Duration::zero() || ttl > RendezvousMost) return Fail(base::New("a rendezvous lasts at most 10 minutes"));
  base::Lock l(rendezvous_);
  if (Answer a = putRendezvous(ctx, hash, ttl); a.err) return Fail(a.err);
  return {};
}

Result<void> Host::CloseRendezvous(const Ctx& ctx) {
  base::Lock l(rendezvous_);
  if (Answer a = call(ctx, "DELETE", "host/rendezvous", std::nullopt); a.err) return Fail(a.err);
  return {};
}

void Host::reopenRendezvous(const Ctx& ctx) {
  if (!cfg_.Rendezvous) return;
  // Taken before the state is read, so that no OpenRendezvous or CloseRendezvous call to the relay
  // can fall between the reading and the put.
  base::Lock l(rendezvous_);
  auto [hash, expiry, open] = cfg_.Rendezvous();
  if (!open) return;
  Duration left = std::min<Duration>(expiry - now_.Now(), RendezvousMost);
  if (left < 1s) return;
  Answer a = putRendezvous(ctx, hash, left);
  if (a.err && !ctx.Done()) log_.Printf("tunnel: opening the rendezvous again: %v", a.err);
}

// The routes are read under the lock, so a put cannot send a list older than the one before it
// read. After a failure it waits for the longer of the back-off and the relay's Retry-After, then
// wakes itself to try again.
void Host::sendRoutes(const Ctx& ctx) {
  secure::Backoff back;
  while (dirty_.Take(ctx)) {
    Answer a;
    {
      base::Lock l(routes_);
      a = putRoutes(ctx, cfg_.Routes());
    }
    if (!a.err) {
      back = secure::Backoff{};
      continue;
    }
    if (ctx.Done()) return;
    log_.Printf("tunnel: sending the routes: %v", a.err);
    if (!now_.Sleep(ctx, std::max(back.Delay(), a.retryAfter))) return;
    dirty_.Wake1();
  }
}

}  // namespace qm::tunnel
