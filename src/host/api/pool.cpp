#include "host/api/pool.hpp"
#include "lib/base/sync.hpp"

namespace qm::api {

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}
BlockingPool::BlockingPool(Options o) : o_(o) {}

BlockingPool::~BlockingPool() {
  std::list<std::thread> all;
  {
    base::UniqueLock l(mu_);
    stop_ = true;
    cv_.notify_all();
    all.swap(threads_);
  }
  for (auto& t : all) t.join();
  for (auto& t : finished_) t.join();
}

bool BlockingPool::callOneLocked() {
  // Once stopping, the threads being joined drain the queue; a thread started now
  // would never be joined.
  if (stop_) return false;
  if (idle_ > 0) {
    ++wakes_;
    return true;
  }
  if (int(threads_.size()) >= o_.max) return false;  // a busy thread takes it next
  ++starting_;
  threads_.emplace_back();
  auto it = std::prev(threads_.end());
  *it = std::thread([this, it] { loop(it); });
  return false;
}

void BlockingPool::Submit(std::function<void()> job) {
  std::vector<std::thread> left;  // threads that left, joined outside the lock
  bool notify = false;
  {
    base::Lock l(mu_);
    left.swap(finished_);
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_release);
    // A thread already on its way (or awake and looking) calls the next one if
    // more jobs are waiting by then, so a burst of short jobs wakes only as many
    // threads as it keeps busy.
    if (wakes_ + starting_ + spinning_ == 0) notify = callOneLocked();
  }
  // After the unlock, so the woken thread does not block at once on our lock.
  if (notify) cv_.notify_one();
  for (auto& t : left) t.join();
}

void BlockingPool::loop(std::list<std::thread>::iterator self) {
  base::UniqueLock l(mu_);
  --starting_;
  bool spun = false;  // since the last job
  for (;;) {
    if (!jobs_.empty()) {
      spun = false;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_release);
      // Call the next thread before this job runs: it may block for long.
      bool notify = !jobs_.empty() && wakes_ + starting_ + spinning_ == 0 && callOneLocked();
      l.unlock();
      if (notify) cv_.notify_one();
      job();
      job = nullptr;
      l.lock();
      continue;
    }
    if (stop_) return;
    if (o_.spin.count() > 0 && spinning_ == 0 && !spun) {
      // Submit notifies no one while we look: we take what it queues once we
      // have the lock again, or sleep when nothing came.
      spun = true;
      ++spinning_;
      l.unlock();
      const auto until = std::chrono::steady_clock::now() + o_.spin;
      while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      l.lock();
      --spinning_;
      continue;
    }
    ++idle_;
    bool woke = cv_.wait_for(l.native(), o_.idle, [&]() QM_REQUIRES(mu_) { return stop_ || wakes_ > 0; });
    --idle_;
    if (woke && wakes_ > 0) --wakes_;
    if (!woke && int(threads_.size()) > o_.core) {
      // Leave: hand our thread object to be joined by someone else.
      finished_.push_back(std::move(*self));
      threads_.erase(self);
      return;
    }
  }
}

}  // namespace qm::api
