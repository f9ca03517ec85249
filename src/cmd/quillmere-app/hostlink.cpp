/*
 * Keeps the attention model in step with the host for as long as run's context lives. run probes
 * the data folder and hands an answering address to follow, which dials, publishes the client in
 * c_ under mu_ and stays in the session stream until that ends. Beside it, one task polls start at
 * sign-in and another reads the device notices at each kick. Afterwards follow takes the
 * connection down and run probes again after a pause.
 */
#include "cmd/quillmere-app/hostlink.hpp"

#include <condition_variable>

#include "lib/desk/desk.hpp"
#include "lib/guard/tasks.hpp"
#include "proto/autostart_records.hpp"
#include "proto/records.hpp"

namespace qm::app {

namespace {

// What the link reads of "devices.list".
struct Notices {
  std::vector<attention::DeviceNotice> List;
  static constexpr auto JsonFields() { return std::tuple{json::Field("notices", &Notices::List)}; }
};

}  // namespace

// A one-place signal: a kick given while one is pending is the same kick.
struct hostLink::Kick {
  base::Mutex mu;
  std::condition_variable cv;
  bool set QM_GUARDED_BY(mu) = true;  // the first list is read at once
  void Give() {
    base::Lock l(mu);
    set = true;
    cv.notify_all();
  }
  // Takes the kick (true) or gives up when the context ends (false).
  bool Take(const Ctx& ctx) {
    // Locks mu before notifying, so the context's end cannot fall between the loop's check and its
    // wait and be lost.
    auto wake = ctx.OnDone([this] {
      base::Lock l(mu);
      cv.notify_all();
    });
    base::UniqueLock l(mu);
    while (!set && !ctx.Done()) cv.wait(l.native());
    if (!set) return false;
    set = false;
    return true;
  }
};

void hostLink::run(const Ctx& ctx) {
  while (!ctx.Done()) {
    auto probed = desk::Probe(o_.dir);
    if (probed.outcome == desk::Outcome::Answering) follow(ctx, probed.page);
    auto [wait, stop] = WithTimeout(ctx, ProbeEvery);
    // Nothing sets this event: the wait is a sleep of ProbeEvery that the end of ctx cuts short.
    base::Event never;
    never.Wait(wait);
    stop();
  }
}

void hostLink::follow(const Ctx& ctx, const std::string& page) {
  auto dialed = desk::Client::Dial(ctx, page, "quillmere-app " + o_.version);
  if (!dialed) {
    o_.log->Printf("tray: %v", dialed.error());
    return;
  }
  std::shared_ptr<desk::Client> c = std::move(*dialed);
  o_.log->Print("tray: connected to the host");
  set(c);
  o_.desk->Connected();
  if (o_.hostVersion) o_.hostVersion(c->HostVersion());

  // The connection's own context: it ends with the connection or the caller's.
  auto made = WithCancel(ctx);
  const Ctx conn = made.first;
  const CancelFunc endConn = made.second;
  c->Done().OnSet([endConn] { endConn(); });
  // Lent by reference to the callback and a task, so both must be done with it before follow
  // returns.
  Kick kick;
  c->OnDevicesChanged([&kick] { kick.Give(); });
  guard::Tasks tasks;
  tasks.Go("following start at sign-in", [this, conn, c] { followAutostart(conn, *c); });
  tasks.Go("following the paired devices", [this, conn, c, &kick] { followDevices(conn, *c, kick); });

  auto ended = c->Sessions(ctx, [this](const std::vector<proto::Session>& list) { o_.desk->Sessions(list); });
  if (!ended && !ctx.Done()) o_.log->Printf("tray: %v", ended.error());

  o_.desk->Disconnected();
  set(nullptr);
  c->Close();
  // Wakes the two tasks from their waits, so that the join in Close can finish.
  endConn();
  tasks.Close();
  c->OnDevicesChanged(nullptr);
}

// The copy keeps the client alive for the caller if follow lets go of it meanwhile.
std::shared_ptr<desk::Client> hostLink::client() const {
  base::Lock l(mu_);
  return c_;
}

void hostLink::set(std::shared_ptr<desk::Client> c) {
  base::Lock l(mu_);
  c_ = std::move(c);
}

void hostLink::followAutostart(const Ctx& ctx, desk::Client& c) {
  while (!ctx.Done()) {
    proto::Autostart a;
    // A failure leaves the item as it was, and is not logged.
    if (c.Call(ctx, "host.autostart", proto::Empty{}, &a)) o_.desk->SetStartAtSignIn(a.On);
    auto [tick, stop] = WithTimeout(ctx, AutostartEvery);
    base::Event never;
    never.Wait(tick);
    stop();
  }
}

void hostLink::followDevices(const Ctx& ctx, desk::Client& c, Kick& kick) {
  // Kicks that come during a call merge into one, so a burst costs one more reading.
  while (kick.Take(ctx)) {
    Notices n;
    if (c.Call(ctx, "devices.list", proto::Empty{}, &n)) o_.desk->DeviceNotices(n.List);
  }
}

// The item takes the host's answer, not the value asked for; a failed call leaves it as it was.
void hostLink::setAutostart(bool on) {
  auto c = client();
  if (!c) return;
  auto [ctx, stop] = WithTimeout(Ctx::Background(), SetAutostartWithin);
  proto::Autostart a;
  if (auto s = c->Call(ctx, "host.setAutostart", proto::AutostartParams{on}, &a); !s)
    o_.log->Printf("tray: %v", s.error());
  else
    o_.desk->SetStartAtSignIn(a.On);
  stop();
}

}  // namespace qm::app
