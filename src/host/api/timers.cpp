/*
 * Runs delayed functions on one thread, earliest due time first. due_ orders the timers by time
 * and ids_ leads from an id back to that time, so both change together under mu_. The thread waits
 * on cv_ when nothing is pending and otherwise sleeps on the clock until the first due time.
 */
#include "host/api/timers.hpp"
#include "lib/base/sync.hpp"

namespace qm::api {

Timers::Timers(const base::Clock& clock) : clock_(clock) {
  thread_ = std::thread([this] { loop(); });
}

Timers::~Timers() {
  {
    base::Lock l(mu_);
    stop_ = true;
    wakeSleep_();
  }
  cv_.notify_all();
  thread_.join();
}

uint64_t Timers::After(std::chrono::nanoseconds d, std::function<void()> fn) {
  base::Lock l(mu_);
  auto at = clock_.Steady() + std::chrono::duration_cast<base::SteadyTime::duration>(d);
  uint64_t id = ++next_;
  bool earliest = due_.empty() || at < due_.begin()->first;
  due_.emplace(at, std::pair{id, std::move(fn)});
  ids_[id] = at;
  if (earliest) {
    // The new timer is the earliest: the thread must look again.
    wakeSleep_();
    cv_.notify_all();
  }
  return id;
}

bool Timers::Stop(uint64_t id) {
  std::function<void()> dead;  // destroyed outside the lock
  base::Lock l(mu_);
  auto it = ids_.find(id);
  if (it == ids_.end()) return false;
  // Several timers can share a due time, so the id picks the right one.
  auto [b, e] = due_.equal_range(it->second);
  for (auto d = b; d != e; ++d)
    if (d->second.first == id) {
      dead = std::move(d->second.second);
      due_.erase(d);
      break;
    }
  ids_.erase(it);
  return true;
}

void Timers::loop() {
  base::UniqueLock l(mu_);
  while (!stop_) {
    if (due_.empty()) {
      cv_.wait(l.native(), [&]() QM_REQUIRES(mu_) { return stop_ || !due_.empty(); });
      continue;
    }
    auto now = clock_.Steady();
    auto first = due_.begin();
    if (first->first <= now) {
      auto fn = std::move(first->second.second);
      // Dropping the id before the call makes Stop return false from here on, even while fn is
      // still running.
      ids_.erase(first->second.first);
      due_.erase(first);
      l.unlock();
      fn();
      // Destroys what fn captured before mu_ is taken again.
      fn = nullptr;
      l.lock();
      continue;
    }
    auto at = first->first;
    auto [ctx, cancel] = base::WithCancel(base::Ctx::Background());
    // Set under mu_, so a timer added just after the unlock cancels this very sleep.
    wakeSleep_ = cancel;
    l.unlock();
    // The due time is absolute: if the clock moves from 0 to 10s before this call, a timer due at
    // 10s is not delayed to 20s.
    clock_.SleepUntil(ctx, at);
    l.lock();
    wakeSleep_ = base::CancelFunc();
  }
}

AfterFunc AfterOn(Timers& timers) {
  return [&timers](std::chrono::nanoseconds d, std::function<void()> fn) -> std::function<void()> {
    uint64_t id = timers.After(d, std::move(fn));
    return [&timers, id] { timers.Stop(id); };
  };
}

AfterFunc AfterOrOwn(AfterFunc given, std::unique_ptr<Timers>& own, const base::Clock& clock) {
  if (given) return given;
  own = std::make_unique<Timers>(clock);
  return AfterOn(*own);
}

}  // namespace qm::api
