/*
 * Merges two sources, a limit that a session hit and the latest reset among the full usage
 * windows, into one state. Each change is made under the lock and ends in publish, which re-arms
 * the single timer and announces the state only when it differs from the last one told. The timer
 * leads back through recheck, which drops what has run out.
 */
#include "host/limit/limit.hpp"
#include "lib/base/sync.hpp"

#include <algorithm>


namespace qm::limit {

namespace {

// Whether the Unix second t lies after now.
bool future(int64_t t, base::SysTime now) { return t > 0 && base::SysTime(std::chrono::seconds(t)) > now; }

}  // namespace

Tracker::Tracker(Options o) : o_(std::move(o)), clock_(o_.clock ? *o_.clock : base::SystemClock()) {
  o_.afterFunc = api::AfterOrOwn(std::move(o_.afterFunc), timers_, clock_);
}

Tracker::~Tracker() {
  base::Lock l(mu_);
  if (stopTimer_) stopTimer_();
  stopTimer_ = nullptr;
}

proto::Limits Tracker::view() const {
  auto now = clock_.Now();
  // The hit's reason wins over the windows', and the later end counts. A hit whose end is unknown
  // or past still reads as limited, with end 0, until recheck or Clear drops it.
  int64_t taken = windows_;
  if (!hit_.empty() && resets_ > taken) taken = resets_;
  if (!hit_.empty()) return {true, hit_, future(taken, now) ? taken : 0};
  if (future(taken, now)) return {true, std::string(proto::limitreason::Usage), taken};
  return {};
}

void Tracker::publish() {
  if (stopTimer_) stopTimer_();
  stopTimer_ = nullptr;
  auto st = view();
  if (st.ResetsAt > 0) {
    auto left = base::SysTime(std::chrono::seconds(st.ResetsAt)) - clock_.Now();
    // An end 2 hours off waits 60 seconds, one 30 seconds off waits 30.
    auto wait = std::min<std::chrono::nanoseconds>(std::chrono::duration_cast<std::chrono::nanoseconds>(left), MaxWait);
    stopTimer_ = o_.afterFunc(wait, [this] { recheck(); });
  }
  if (st == last_) return;
  last_ = st;
  if (o_.changed) o_.changed(st);
}

void Tracker::recheck() {
  base::Lock l(mu_);
  auto now = clock_.Now();
  if (!future(windows_, now)) windows_ = 0;
  // Without a known end, time alone does not lift a hit.
  if (!hit_.empty() && resets_ > 0 && !future(resets_, now)) {
    hit_.clear();
    resets_ = 0;
  }
  publish();
}

void Tracker::Hit(std::string reason) {
  base::Lock l(mu_);
  hit_ = std::move(reason);
  resets_ = windows_;
  publish();
}

void Tracker::Restore(std::string reason, int64_t resetsAt) {
  base::Lock l(mu_);
  hit_ = std::move(reason);
  resets_ = resetsAt > 0 ? resetsAt : 0;
  publish();
}

void Tracker::Clear() {
  base::Lock l(mu_);
  hit_.clear();
  resets_ = 0;
  windows_ = 0;
  publish();
}

void Tracker::Windows(const std::vector<proto::UsageWindow>& windows) {
  base::Lock l(mu_);
  auto now = clock_.Now();
  int64_t latest = 0;
  for (const auto& w : windows)
    if (w.Percent >= 100 && future(w.ResetsAt, now)) latest = std::max(latest, w.ResetsAt);
  windows_ = latest;
  // With no full window the hit keeps the end it had.
  if (!hit_.empty() && windows_ != 0) resets_ = windows_;
  publish();
}

proto::Limits Tracker::State() const {
  base::Lock l(mu_);
  return view();
}

void Service::Register(api::Server& srv) {
  srv.Handle<"limits.get">([t = tracker_](const Ctx&, api::Conn&, const proto::Empty&) -> Result<proto::Limits> {
    return t->State();
  });
}

}  // namespace qm::limit
