#include "host/tunnel/host.hpp"

#include "lib/base/gofmt.hpp"
#include "lib/json/record.hpp"

namespace qm::tunnel {

using namespace std::chrono_literals;

namespace {
constexpr Duration CallTimeout = 15s;
constexpr Duration RendezvousMost = 10min;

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
    pending_ = true;
  }
  cv_.notify_all();
}

bool Wake::Take(const Ctx& ctx) {
  auto reg = ctx.OnDone([this] {
    base::Lock l(mu_);
    cv_.notify_all();
  });
  base::UniqueLock l(mu_);
  while (!pending_ && !ctx.Done()) cv_.wait(l);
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
  return std::unique_ptr<Host>(
      new Host(std::move(cfg), std::move(*base), std::make_unique<secure::Identity>(std::move(*id))));
}

Host::Host(Config cfg, std::string base, std::unique_ptr<secure::Identity> id)
    : cfg_(std::move(cfg)),
      base_(std::move(base)),
      id_(std::move(id)),
      now_(cfg_.Now ? *cfg_.Now : base::SystemClock()),
      log_(cfg_.Log ? *cfg_.Log : base::Discard()) {}

Host::~Host() { work_.Close(); }

base::Status Host::Run(const Ctx& ctx) {
  auto [child, cancel] = base::WithCancel(ctx);
  work_.Go("sending routes to the relay", [this, c = child] { sendRoutes(c); });
  child.Wait();
  cancel();
  work_.Close();
  return {};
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
  base::Lock l(rendezvous_);
  auto [hash, expiry, open] = cfg_.Rendezvous();
  if (!open) return;
  Duration left = std::min<Duration>(expiry - now_.Now(), RendezvousMost);
  if (left < 1s) return;
  Answer a = putRendezvous(ctx, hash, left);
  if (a.err && !ctx.Done()) log_.Printf("tunnel: opening the rendezvous again: %v", a.err);
}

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
