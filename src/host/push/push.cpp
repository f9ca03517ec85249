/*
 * Turns changes in sessions into push notifications for subscribed devices, and delivers them
 * through a relay. Session events reach observe, which remembers each session's last state and
 * passes real changes to notify; notify picks the devices and makes at most one pending job per
 * device and kind, queued at once or after a delay. A few sender tasks take jobs off the queue and
 * attempt each one, retrying temporary failures, until doneLocked frees the device and kind for
 * the next. The shared maps and the queue are guarded by mu_, which is released while the network
 * is used. Without a relay, news is dropped, not stored.
 */
#include "host/push/push.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "host/api/conn.hpp"
#include "host/api/errors.hpp"
#include "host/tunnel/relay.hpp"
#include "lib/base/text.hpp"
#include "lib/guard/guard.hpp"
#include "lib/json/record.hpp"

namespace qm::push {

using namespace std::chrono_literals;

namespace {

// Pushes of one kind to one device are at least this far apart.
constexpr auto Spacing = 60s;
// A push about a session waits this long while an owner's window has focus.
constexpr auto FocusHold = 30s;
// A helper's result is often read at once by its parent: give it time.
constexpr auto HelperHold = 20s;
// Bounds one attempt, not the whole delivery with its retries.
constexpr auto SendLimit = 20s;
constexpr auto FirstPause = 5s;
// The pause doubles from FirstPause up to this: 5, 10, 20, 40, then 60 seconds.
constexpr auto MostPause = 60s;
// Counted from the first attempt and checked after each failure. If attempts fail at once they
// fall at 0, 5, 15, 35, 75, 135 and 195 seconds, and the last is given up since 195 is past 180.
constexpr auto RetryFor = 180s;
constexpr size_t SendersMost = 4;
constexpr auto TestSpacing = 5s;
// Shared by all watch-only callers together, while TestSpacing is kept for each device tested.
constexpr auto WatchTestSpacing = 60s;

constexpr size_t EndpointMost = 1024;
// Sessions remembered for one window; the rest of a longer list is ignored.
constexpr size_t ShownMost = 64;
constexpr size_t SessionIDMost = 128;
constexpr size_t KindsKept = 256;

// The Web Push services of the major browsers, each also as a parent domain.
constexpr std::array<std::string_view, 5> Services = {
    "fcm.googleapis.com", "android.googleapis.com", "push.services.mozilla.com", "push.apple.com",
    "notify.windows.com"};

// Marks an error as worth another try without changing its text; the inner error stays reachable
// as a cause.
struct RetryableError : base::ErrorNode {
  Error inner;
  std::string Text() const override { return inner.Text(); }
  std::vector<Error> Causes() const override { return {inner}; }
};

}  // namespace

Error retryable(Error inner) {
  auto n = std::make_shared<RetryableError>();
  n->inner = std::move(inner);
  return Error(std::move(n));
}

// Looks for the mark set by retryable. An error without it ends the delivery at the first failure.
bool Temporary(const Error& e) { return base::As<RetryableError>(e) != nullptr; }

// A choice the device has not made counts as yes for helpers and limits. Helper news also goes to
// a device that wants finished turns, so Helpers off with Finished on still gets it; only both off
// stops it. News of a paired email cannot be turned off.
bool Wants(const proto::PushKinds& k, Kind kind) {
  switch (kind) {
    case kindWaiting: return k.Waiting;
    case kindFinished: return k.Finished;
    case kindFailed: return k.Error;
    case kindHelperDone: return k.Helpers.value_or(true) || k.Finished;
    case kindLimited: return k.Limited.value_or(true);
    case kindEmailPaired: return true;
  }
  return false;
}

// Falls back to the default kinds when nothing is stored or the text cannot be decoded, so a bad
// record does not stop a device's pushes with an error.
proto::PushKinds KindsOf(const json::RawJSON& stored) {
  if (stored.text.empty()) return {};
  auto k = json::Decode<proto::PushKinds>(stored.text);
  return k ? *k : proto::PushKinds{};
}

// Fills in the unset choices for display. The defaults must match those in Wants, or a device
// would be shown one thing and sent another.
proto::PushKinds Shown(proto::PushKinds k) {
  k.Helpers = k.Helpers.value_or(true);
  k.Limited = k.Limited.value_or(true);
  return k;
}

// Accepts only https addresses on the listed services or their subdomains, since the host will
// have pushes sent to whatever address a device names.
bool validEndpoint(std::string_view e) {
  if (e.size() > EndpointMost) return false;
  for (unsigned char c : e)
    if (c < '!' || c > '~') return false;
  size_t colon = e.find(':');
  // The scheme is compared without regard to case, so "HTTPS" passes too.
  if (colon == std::string_view::npos || base::LowerASCII(e.substr(0, colon)) != "https") return false;
  std::string_view rest = e.substr(colon + 1);
  if (!rest.starts_with("//")) return false;  // an opaque URL
  rest.remove_prefix(2);
  // The authority ends at the first slash, question mark or hash; when there is none, it is all
  // that remains.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // With user info, the text before the @ could look like a listed host while the real one follows
  // it.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    std::string_view port = authority.substr(c + 1);
    if (port != "443") return false;  // an empty port is no port either
  }
  // A host name is letters, digits, dots and hyphens: anything else (a backslash
  // above all, which some URL readers take for a slash) could name another host.
  if (host.empty()) return false;
  for (unsigned char c : host)
    if (!std::isalnum(c) && c != '.' && c != '-') return false;
  std::string h = base::LowerASCII(host);
  for (std::string_view s : Services) {
    if (h == s) return true;
    // The character before the suffix must be a dot: "web.push.apple.com" passes as a subdomain,
    // "notpush.apple.com" does not.
    if (h.size() > s.size() + 1 && h.ends_with(s) && h[h.size() - s.size() - 1] == '.') return true;
  }
  return false;
}

// ---- the service ----

std::unique_ptr<Service> Service::New(Devices& devices, Logger* log, const base::Clock* clock) {
  // Both pointers may be null: logging is then discarded and time comes from the system clock.
  return std::unique_ptr<Service>(
      new Service(devices, log ? *log : base::Discard(), clock ? *clock : base::SystemClock()));
}

Service::Service(Devices& devices, Logger& log, const base::Clock& clock)
    : Service(devices, log, clock, base::WithCancel(Ctx::Background())) {}

// Exists so that one WithCancel pair can be split into two members, the context and the function
// that ends it.
Service::Service(Devices& devices, Logger& log, const base::Clock& clock, std::pair<Ctx, CancelFunc> ctx)
    : devices_(devices),
      log_(log),
      clock_(clock),
      ctx_(std::move(ctx.first)),
      stop_(std::move(ctx.second)),
      timers_(std::make_unique<api::Timers>(clock)) {}

Service::~Service() { Close(); }

// Marks the service closed, then waits for its timers and tasks. The waiting is done without mu_,
// because timer callbacks and senders take that lock themselves and would otherwise block for
// good.
void Service::Close() {
  std::unique_ptr<api::Timers> timers;
  {
    base::Lock l(mu_);
    closed_ = true;
    // Cancels the context of sends in progress and of the tasks watching for closed windows, so
    // that tasks_.Close() need not wait for either to end by itself.
    stop_();
    // From here timers_ is null, so code that uses it must first see closed_ false under the same
    // lock.
    timers = std::move(timers_);
    queued_.clear();
    // Idle senders sleep on this condition and would not otherwise notice closed_.
    ready_.notify_all();
  }
  // Its thread is joined here; a timer firing meanwhile finds the service closed.
  timers.reset();
  tasks_.Close();
}

size_t Service::PendingForTest() const {
  base::Lock l(mu_);
  // Counts pushes that are delayed, queued, being sent or waiting for a retry.
  return busy_.size();
}

// A null relay turns news off. Jobs already made hold the relay they were made with.
void Service::SetRelay(std::shared_ptr<Relay> relay) {
  base::Lock l(mu_);
  relay_ = std::move(relay);
}

void Service::Observe(std::string_view event, const proto::Session& s) {
  observe(event, s.ID, s.State, s.StuckLong, s.ExitCode, !s.ParentID.empty());
}

// The state is given as "exited" here, and an exit the user asked for passes no code, which
// observe takes as nothing to report.
void Service::Observe(std::string_view event, const proto::SessionExited& x) {
  // A session the user ended has no exit code that counts as a failure.
  observe(event, x.ID, "exited", false, x.Ended ? std::nullopt : std::optional<int64_t>(x.ExitCode), false);
}

// Records the new state first and notifies after releasing mu_, since notify takes it again. The
// records are kept up even while no relay is set, because stillDue later judges delayed pushes by
// them.
void Service::observe(std::string_view event, const std::string& id, const std::string& state, bool stuck,
                      std::optional<int64_t> exitCode, bool parent) {
  bool same = false, wasStuck = false;
  {
    // Most events change neither state nor being stuck: one look-up each.
    base::Lock l(mu_);
    wasStuck = !stuckLong_.empty() && stuckLong_.contains(id);
    if (event == "session.exited") {
      auto it = states_.find(id);
      same = it != states_.end() && it->second == state;
      if (it != states_.end()) states_.erase(it);
      if (wasStuck) stuckLong_.erase(id);
    } else {
      // A session seen for the first time starts with an empty state, so its first real state
      // counts as a change.
      auto [it, fresh] = states_.try_emplace(id);
      same = it->second == state;
      if (!same) it->second = state;
      if (stuck && !wasStuck) stuckLong_.insert(id);
      else if (!stuck && wasStuck) stuckLong_.erase(id);
    }
  }
  // Becoming stuck is reported as waiting even if the state is unchanged, and takes the place of
  // the state's own news, so one event gives one notification.
  if (stuck && !wasStuck) return notify(kindWaiting, id);
  if (same) return;
  // States not named here are silent, and so is an exit with code 0 or with none.
  if (state == "waiting") notify(kindWaiting, id);
  else if (state == "limited") notify(kindLimited, id);
  else if (state == "finished") notify(parent ? kindHelperDone : kindFinished, id);
  else if (state == "exited" && exitCode && *exitCode != 0) notify(kindFailed, id);
}

// The empty session means the news is about none, so neither open windows nor their focus hold it
// back.
void Service::EmailPaired() { notify(kindEmailPaired, ""); }

// A session open in an owner's window counts as seen for every device; one open in a watch-only
// window counts only for the device that has it open. Focus plays no part here.
bool Service::shownTo(const std::string& device, const std::string& session) const {
  for (const auto& [_, v] : showing_) {
    if (!v.everyone && v.device != device) continue;
    if (std::find(v.sessions.begin(), v.sessions.end(), session) != v.sessions.end()) return true;
  }
  return false;
}

// Decides for each device whether this news needs a push, and when. While a push of the same kind
// is pending for a device no second one is made, so a burst of events becomes one notification.
void Service::notify(Kind kind, const std::string& session) {
  base::Lock l(mu_);
  if (!relay_ || closed_) return;
  const base::SysTime now = clock_.Now();
  std::shared_ptr<Relay> relay = relay_;
  const trust::PushList list = devices_.PushDevices();
  const auto& devs = *list;
  // The entries of devices that lost their subscription go; the store makes a
  // new list only when its devices changed, so this runs only then.
  if (list != listed_) {
    listed_ = list;
    std::set<std::string_view> listed;
    for (const auto& d : devs) listed.insert(d.ID);
    std::erase_if(sent_, [&](const auto& e) { return !listed.contains(e.first.device); });
    std::erase_if(tested_, [&](const auto& e) { return !listed.contains(e.first); });
    // These flags claim something about all devices, so they no longer hold once the list has
    // changed.
    allBusy_ = {};
    for (auto& a : allAbout_) a.clear();
  }

  bool focused = std::any_of(showing_.begin(), showing_.end(),
                             [](const auto& e) { return e.second.everyone && e.second.focused; });
  // Only news of finished turns is checked against the sessions it is about.
  const bool collect = !session.empty() && (kind == kindFinished || kind == kindHelperDone);
  // Most news of a kind comes while every device has a push of that kind on
  // its way, which (for finished turns) covers the session already: then the
  // walk below would pass over each of them.
  if (allBusy_[kind] && (!collect || allAbout_[kind].contains(session))) return;
  const uint64_t doneBefore = dones_;
  size_t busyNow = 0, aboutNow = 0;
  for (const auto& d : devs) {
    const ToldRef ref{d.ID, kind};
    // A pending push covers this session too; other news than finished turns
    // needs nothing more of it, so the busy ones are passed over first.
    const bool busy = busy_.contains(ref);
    // Adds one for a busy device. The total is compared with the number of devices at the end.
    busyNow += busy;
    if (busy && !collect) continue;
    if (!Wants(kindsLocked(d.Sub.Kinds), kind)) continue;
    if (!session.empty() && shownTo(d.ID, session)) continue;
    if (kind == kindEmailPaired && !devices_.IsOwner(d.ID)) continue;
    if (collect) {
      auto a = about_.find(ref);
      if (a == about_.end()) a = about_.try_emplace(Told{d.ID, kind}).first;
      // Adds the session to the pending push, if there is one, so that it stays due while any of
      // its sessions is still finished and unseen.
      a->second.insert(session);
      ++aboutNow;
    }
    if (busy) continue;
    std::chrono::nanoseconds delay{0};
    if (auto it = sent_.find(ref); it != sent_.end()) {
      auto since = now - it->second;
      // With the last push 45 seconds ago, 15 of the 60 remain to wait. A clock set back would
      // give more than 60.
      if (since < Spacing) delay = std::max<std::chrono::nanoseconds>(Spacing - since, 0ns);
    }
    // The longer wait wins, the two are not added: 15 seconds of spacing becomes 30 while an
    // owner's window has focus. News of a failure is not held for focus.
    if (!session.empty() && kind != kindFailed && focused) delay = std::max<std::chrono::nanoseconds>(delay, FocusHold);
    if (kind == kindHelperDone) delay = std::max<std::chrono::nanoseconds>(delay, HelperHold);
    Told t{d.ID, kind};
    // Marked before queueing, because queueLocked may finish the job at once and must find the
    // mark to remove.
    busy_.insert(t);
    ++busyNow;
    Job j{.relay = relay, .t = std::move(t), .first = std::nullopt};
    if (delay <= 0ns) {
      queueLocked(std::move(j));
      continue;
    }
    timers_->After(delay, [this, j = std::move(j)]() mutable {
      base::Lock l(mu_);
      if (closed_) return;
      // The user may have answered or opened the session during the delay; the push is then
      // dropped and the device freed for the next news.
      if (!stillDue(j.t.device, j.t.what)) return doneLocked(j.t);
      queueLocked(std::move(j));
    });
  }
  // Only while nothing has finished meanwhile (a sender that failed to start
  // finishes its jobs at once) do the counts still hold.
  if (dones_ == doneBefore) {
    // With three devices, one of which does not want this kind, at most two are busy and the flag
    // stays false, so later news still walks the list.
    allBusy_[kind] = busyNow == devs.size();
    if (collect && aboutNow == devs.size()) allAbout_[kind].insert(session);
  }
}

// Each job must end here, unless the service closes: a mark left in busy_ would silence that kind
// for that device. The counter tells a notify in progress that its totals are out of date.
void Service::doneLocked(const Told& t) {
  busy_.erase(t);
  about_.erase(t);
  allBusy_[t.what] = false;
  allAbout_[t.what].clear();
  ++dones_;
}

void Service::queueLocked(Job j) {
  if (closed_) return doneLocked(j.t);
  queued_.push_back(std::move(j));
  if (idle_ > 0) ready_.notify_one();
  // Enough idle senders are there for the whole queue. With two jobs and one idle sender, another
  // is started unless the limit is reached.
  if (queued_.size() <= idle_) return;
  // A slow relay holds a sender for as long as a send may take: a few of them
  // keep one stuck push from holding up the rest.
  if (senders_ >= SendersMost) return;
  ++senders_;
  if (!tasks_.Go("sending notifications", [this] { sender(); })) {
    // The task did not start, so its count is taken back and the queued jobs are finished unsent,
    // leaving no device marked busy for nothing.
    --senders_;
    for (const auto& q : queued_) doneLocked(q.t);
    queued_.clear();
  }
}

// Runs until the service closes, sleeping while the queue is empty. The lock is given up around
// attempt, which takes it itself and may spend a long time on the network.
void Service::sender() {
  base::UniqueLock l(mu_);
  for (;;) {
    while (queued_.empty() && !closed_) {
      ++idle_;
      ready_.wait(l);
      --idle_;
    }
    if (closed_) break;
    Job j = std::move(queued_.front());
    queued_.pop_front();
    l.unlock();
    attempt(std::move(j));
    l.lock();
  }
  --senders_;
}

// The returned reference lasts only until the cache is next cleared, so it must be used at once
// and under the same lock.
const proto::PushKinds& Service::kindsLocked(const json::RawJSON& stored) {
  // Devices share a few texts of kinds; reading each once keeps notify cheap.
  if (auto it = kinds_.find(stored.text); it != kinds_.end()) return it->second;
  if (kinds_.size() >= KindsKept) kinds_.clear();
  return kinds_.emplace(stored.text, KindsOf(stored)).first->second;
}

// Asked when a delay is over: is there still something the device has not seen? Waiting and
// limited look at all sessions, not only the one that caused the push; finished turns look only at
// those collected for it.
bool Service::stillDue(const std::string& device, Kind kind) const {
  auto unshown = [&](const std::string& id) QM_REQUIRES(mu_) { return !shownTo(device, id); };
  switch (kind) {
    case kindWaiting:
      for (const auto& [id, state] : states_)
        if ((state == "waiting" || stuckLong_.contains(id)) && unshown(id)) return true;
      // Covers sessions marked stuck that have no recorded state, which the loop above cannot
      // meet.
      for (const auto& id : stuckLong_)
        if (!states_.contains(id) && unshown(id)) return true;
      return false;
    case kindFinished:
    case kindHelperDone: {
      auto it = about_.find(ToldRef{device, kind});
      if (it == about_.end()) return false;
      for (const auto& id : it->second) {
        auto s = states_.find(id);
        if (s != states_.end() && s->second == "finished" && unshown(id)) return true;
      }
      return false;
    }
    case kindLimited:
      for (const auto& [id, state] : states_)
        if (state == "limited" && unshown(id)) return true;
      return false;
    // These tell of something that has happened and cannot become untrue, so they stay due.
    case kindFailed:
    case kindEmailPaired: return true;
  }
  return true;
}

// Makes one try at delivery, called without mu_. The job then either goes to a retry timer or ends
// in doneLocked, even when something throws.
void Service::attempt(Job j) {
  // Copied because the job itself may be moved into the timer before the key is needed again.
  const Told t = j.t;
  bool done = true;
  try {
    if (!j.first) {
      j.first = clock_.Steady();
      j.pause = FirstPause;
    }
    // Read afresh, since the device may have unsubscribed or changed its kinds while the job
    // waited.
    const trust::PushList devs = devices_.PushDevices();
    auto it = std::find_if(devs->begin(), devs->end(), [&](const trust::PushDevice& d) { return d.ID == t.device; });
    if (it != devs->end() && Wants(KindsOf(it->Sub.Kinds), t.what)) {
      auto [c, cancel] = base::WithTimeout(ctx_, SendLimit);
      auto sent = send(c, *j.relay, *it);
      cancel();
      const Error err = sent ? Error() : sent.error();
      if (sent) {
        base::Lock l(mu_);
        // Only a push that went out starts the spacing; a failed one does not delay the next.
        sent_[t] = clock_.Now();
      } else if (base::Is(err, tunnel::errNotEnabled()) || ctx_.Done()) {
        // Remote access went off, or the service closes: nothing to tell.
      } else if (Temporary(err) && clock_.Steady() - *j.first < RetryFor) {
        auto pause = j.pause;
        j.pause = std::min<std::chrono::nanoseconds>(j.pause * 2, MostPause);
        base::Lock l(mu_);
        if (!closed_) {
          timers_->After(pause, [this, j = std::move(j)]() mutable {
            base::Lock g(mu_);
            if (!closed_) queueLocked(std::move(j));
          });
          // Set only once the timer holds the job: if After throws, done is still true and the
          // device is freed below.
          done = false;
        }
      } else {
        log_.Printf("push: %v", err.Text());
      }
    }
  } catch (...) {
    guard::Recover("delivering a notification");
  }
  if (done) {
    base::Lock l(mu_);
    doneLocked(t);
  }
}

base::Status Service::send(const Ctx& ctx, Relay& relay, const trust::PushDevice& d) {
  // Checked again on the stored address, just before it is handed over.
  if (!validEndpoint(d.Sub.Endpoint)) return Fail(base::New(NotPushService));
  // Only the address goes to the relay, with no session and no text. The answer is true when the
  // subscription no longer exists.
  auto gone = relay.Push(ctx, d.Sub.Endpoint);
  if (!gone) return Fail(gone.error());
  if (!*gone) return {};
  // Held, not a temporary: a range-for would not keep it alive, and SetPush
  // makes the store drop its own.
  const trust::PushList devs = devices_.PushDevices();
  // The subscription is dropped only if the address is still the one just tried; the device may
  // have subscribed anew during the request, and that must survive.
  for (const auto& other : *devs)
    if (other.ID == d.ID && other.Sub.Endpoint == d.Sub.Endpoint)
      if (auto r = devices_.SetPush(d.ID, std::nullopt); !r) return r;
  return Fail(base::New(Ended));
}

// ---- the methods ----

namespace {

Error localRefused() {
  return api::Errorf(api::CodeForbidden, "only a paired device takes push notifications");
}

}  // namespace

// Reports the caller's own id, the relay's key and the subscribed devices. A missing relay or key
// leaves Key unset and does not fail the call, so the list can still be shown.
Result<proto::PushStatus> Service::Status(const Ctx& ctx) {
  auto caller = trust::Caller(ctx);
  if (!caller) return Fail(caller.error());
  proto::PushStatus st;
  if (*caller != trust::Shell) st.Self = *caller;
  std::shared_ptr<Relay> relay;
  {
    // The relay is copied out so that asking for its key happens without the lock.
    base::Lock l(mu_);
    relay = relay_;
  }
  if (relay) {
    auto key = relay->PushKey(ctx);
    if (key) st.Key = *key;
    else log_.Printf("push: %v", key.error().Text());
  }
  const trust::PushList devs = devices_.PushDevices();
  for (const auto& d : *devs)
    st.Devices.push_back({.ID = d.ID, .Name = d.Name, .Kinds = Shown(KindsOf(d.Sub.Kinds))});
  return st;
}

// A device subscribes only itself, and the new address and kinds replace what was stored for it.
base::Status Service::Subscribe(const Ctx& ctx, const proto::PushSubscribeParams& p) {
  auto caller = trust::Caller(ctx);
  if (!caller) return Fail(caller.error());
  if (*caller == trust::Shell) return Fail(localRefused());
  if (!validEndpoint(p.Endpoint)) return Fail(api::Errorf(api::CodeInvalid, "that is not a push endpoint"));
  return devices_.SetPush(*caller, trust::PushSub{.Endpoint = p.Endpoint, .Kinds = {json::Encode(p.Kinds)}});
}

base::Status Service::Unsubscribe(const Ctx& ctx) {
  auto caller = trust::Caller(ctx);
  if (!caller) return Fail(caller.error());
  if (*caller == trust::Shell) return Fail(localRefused());
  return devices_.SetPush(*caller, std::nullopt);
}

// Finds the device a call may act on: the local shell and owners may name any device, a watch-only
// one just itself. The right is checked before the look-up, so a watcher gets the same refusal
// whether or not the other device exists.
Result<trust::PushDevice> Service::target(const Ctx& ctx, const std::string& id) {
  auto caller = trust::Caller(ctx);
  if (!caller) return Fail(caller.error());
  if (*caller != trust::Shell && *caller != id && !devices_.IsOwner(*caller))
    return Fail(api::WatchOnly("a watch-only device can only change its own notifications"));
  const trust::PushList devs = devices_.PushDevices();
  for (const auto& d : *devs)
    if (d.ID == id) return d;
  return Fail(api::Errorf(api::CodeNotFound, "that device has not turned on push notifications"));
}

base::Status Service::Set(const Ctx& ctx, const proto::PushSetParams& p) {
  auto d = target(ctx, p.ID);
  if (!d) return Fail(d.error());
  // Keeps the address and replaces only the kinds.
  return devices_.SetPush(d->ID, trust::PushSub{.Endpoint = d->Sub.Endpoint, .Kinds = {json::Encode(p.Kinds)}});
}

// Records which sessions a window has open, replacing its previous list. The first report from a
// connection also starts a task that forgets the entry when the connection ends.
base::Status Service::Showing(const Ctx& ctx, api::Conn& c, const proto::PushShowingParams& p) {
  auto caller = trust::Caller(ctx);
  if (!caller) return Fail(caller.error());
  Viewer v;
  // A weak reference, so the entry does not keep a closed connection alive.
  v.conn = c.weak_from_this();
  v.device = *caller;
  v.everyone = c.Role() == "owner";
  v.focused = p.Focused;
  for (const auto& id : p.Sessions) {
    // Counts the ids kept, so empty or overlong ones do not use up the limit.
    if (v.sessions.size() == ShownMost) break;
    if (!id.empty() && id.size() <= SessionIDMost) v.sessions.push_back(id);
  }
  const api::Conn* key = &c;
  base::Lock l(mu_);
  auto it = showing_.find(key);
  // The same address may belong to a newer connection once the old one ended.
  bool fresh = it == showing_.end() || it->second.conn.owner_before(v.conn) || v.conn.owner_before(it->second.conn);
  showing_[key] = v;
  if (!fresh) return {};
  auto made = base::WithCancel(c.Context());
  Ctx ended = made.first;
  CancelFunc cancel = made.second;
  // Also ends the wait when the service closes, or Close would wait for the window to go away. The
  // task holds the registration, which keeps it in force that long.
  auto reg = std::make_shared<base::Registration>(ctx_.OnDone([cancel] { cancel(); }));
  std::weak_ptr<api::Conn> w = v.conn;
  tasks_.Go("forgetting a window shown a notification", [this, ended, reg, key, w] {
    try {
      ended.Wait();
      base::Lock l(mu_);
      auto it = showing_.find(key);
      // Erases only its own connection's entry: two weak pointers share an owner when neither
      // orders before the other.
      if (it != showing_.end() && !it->second.conn.owner_before(w) && !w.owner_before(it->second.conn))
        showing_.erase(it);
    } catch (...) {
      guard::Recover("forgetting a window shown a notification");
    }
  });
  return {};
}

// Sends at once, past the queue and without touching the spacing of ordinary news.
base::Status Service::Test(const Ctx& ctx, api::Conn& c, const std::string& id) {
  auto d = target(ctx, id);
  if (!d) return Fail(d.error());
  const bool owner = c.Role() == "owner";
  std::shared_ptr<Relay> relay;
  bool soon = false;
  {
    base::Lock l(mu_);
    const base::SysTime now = clock_.Now();
    if (auto it = tested_.find(id); it != tested_.end() && now - it->second < TestSpacing) soon = true;
    if (!owner && watchTested_ && now - *watchTested_ < WatchTestSpacing) soon = true;
    relay = relay_;
    if (!soon && relay) {
      // Recorded before sending, so a second call during a slow send is refused, and a test that
      // fails counts as well. A refused call does not extend the wait.
      tested_[id] = now;
      if (!owner) watchTested_ = now;
    }
  }
  if (!relay) return Fail(api::Errorf(api::CodeUnavailable, "remote access is off"));
  if (soon) return Fail(api::Errorf(api::CodeUnavailable, "a test was sent a moment ago; try again in a minute"));
  if (auto r = send(ctx, *relay, *d); !r) return Fail(api::Errorf(api::CodeUnavailable, "%s", r.error().Text()));
  return {};
}

}  // namespace qm::push
