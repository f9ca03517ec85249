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
    // A thread already on its way calls the next one if more jobs are waiting by
    // then, so a burst of short jobs wakes only as many threads as it keeps busy.
    if (wakes_ + starting_ == 0) notify = callOneLocked();
  }
  // After the unlock, so the woken thread does not block at once on our lock.
  if (notify) cv_.notify_one();
  for (auto& t : left) t.join();
}

void BlockingPool::loop(std::list<std::thread>::iterator self) {
  base::UniqueLock l(mu_);
  --starting_;
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // Call the next thread before this job runs: it may block for long.
      bool notify = !jobs_.empty() && wakes_ + starting_ == 0 && callOneLocked();
      l.unlock();
      if (notify) cv_.notify_one();
      job();
      job = nullptr;
      l.lock();
      continue;
    }
    if (stop_) return;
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
