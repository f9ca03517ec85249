/*
 * The gate counts free slots and keeps waiting callers in two queues, all under one lock. enter
 * takes a slot at once or queues a waiter and sleeps outside the lock; leave books the returned
 * slot for the next eligible waiter before waking it, so a woken caller already owns its slot.
 * gateSlot ties that ownership to a scope by calling leave on release.
 */
#include "lib/gitx/gate.hpp"
#include "lib/base/sync.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace qm::gitx {

// The slot held so far is given back before the other is taken over. background_ moves along,
// since leave must lower the same count that take raised.
gateSlot& gateSlot::operator=(gateSlot&& o) noexcept {
  if (this != &o) {
    release();
    g_ = std::exchange(o.g_, nullptr);
    background_ = o.background_;
  }
  return *this;
}

void gateSlot::release() {
  if (auto* g = std::exchange(g_, nullptr)) g->leave(background_);
}

gated::gated(int slots)
    : slots_(std::max(slots, 4)), maxBack_(std::max(slots_ / 2, 2)), free_(slots_) {}

// The foreground case need not look at front_: leave hands a freed slot to that queue first, so a
// free slot means no foreground caller waits.
bool gated::mayEnter(bool background) const {
  if (free_ <= 0) return false;
  if (background) return front_.empty() && background_ < maxBack_;
  return true;
}

void gated::take(bool background) {
  --free_;
  if (background) ++background_;
}

void gated::drop(const std::shared_ptr<waiter>& w, bool background) {
  auto& q = background ? back_ : front_;
  auto it = std::find(q.begin(), q.end(), w);
  if (it != q.end()) q.erase(it);
}

Result<gateSlot> gated::enter(const Ctx& ctx, bool background) {
  std::shared_ptr<waiter> w;
  {
    base::Lock l(mu_);
    if (mayEnter(background)) {
      take(background);
      return gateSlot(this, background);
    }
    w = std::make_shared<waiter>();
    (background ? back_ : front_).push_back(w);
  }
  if (w->signal.Wait(ctx)) return gateSlot(this, background);
  base::UniqueLock l(mu_);
  // leave sets the signal under mu_, so under the lock this shows for certain whether a slot was
  // already booked for this caller.
  if (w->signal.IsSet()) {
    // Handed over at the moment the context ended: pass it on.
    l.unlock();
    // leave locks mu_ itself, hence the unlock before it.
    leave(background);
  } else {
    drop(w, background);
  }
  Error e = ctx.Err();
  return Fail(e ? e : base::ErrCanceled());
}

// If only background callers wait and maxBack_ is reached, the slot stays free for foreground
// work.
void gated::leave(bool background) {
  base::Lock l(mu_);
  ++free_;
  if (background) --background_;
  if (!front_.empty()) {
    auto w = front_.front();
    front_.pop_front();
    take(false);
    w->signal.Set();
  } else if (!back_.empty() && background_ < maxBack_) {
    auto w = back_.front();
    back_.pop_front();
    take(true);
    w->signal.Set();
  }
}

int gated::held() const {
  base::Lock l(mu_);
  return slots_ - free_;
}

int gated::waiting() const {
  base::Lock l(mu_);
  return int(front_.size() + back_.size());
}

int logicalProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // hardware_concurrency may return 0 when the number is unknown.
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

gated& theGate() {
  static gated* g = new gated(logicalProcessors());  // lives as long as the process
  return *g;
}

}  // namespace qm::gitx
