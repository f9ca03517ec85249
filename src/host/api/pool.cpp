#include "host/api/pool.hpp"

namespace qm::api {

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}
BlockingPool::BlockingPool(Options o) : o_(o) {}

BlockingPool::~BlockingPool() {
  std::list<std::thread> all;
  {
    std::unique_lock l(mu_);
    stop_ = true;
    cv_.notify_all();
    all.swap(threads_);
  }
  for (auto& t : all) t.join();
  for (auto& t : finished_) t.join();
}

BlockingPool& BlockingPool::Shared() {
  static BlockingPool p;
  return p;
}

void BlockingPool::reapLocked(std::unique_lock<std::mutex>& l) {
  if (finished_.empty()) return;
  std::vector<std::thread> done;
  done.swap(finished_);
  l.unlock();
  for (auto& t : done) t.join();
  l.lock();
}

void BlockingPool::Submit(std::function<void()> job) {
  std::unique_lock l(mu_);
  reapLocked(l);
  jobs_.push_back(std::move(job));
  if (idle_ >= int(jobs_.size())) {
    cv_.notify_one();
    return;
  }
  if (int(threads_.size()) >= o_.max) return;  // a busy thread takes it next
  threads_.emplace_back();
  auto it = std::prev(threads_.end());
  *it = std::thread([this, it] { loop(it); });
}

void BlockingPool::loop(std::list<std::thread>::iterator self) {
  std::unique_lock l(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      job();
      job = nullptr;
      l.lock();
      continue;
    }
    if (stop_) return;
    ++idle_;
    bool woke = cv_.wait_for(l, o_.idle, [&] { return stop_ || !jobs_.empty(); });
    --idle_;
    if (!woke && int(threads_.size()) > o_.core) {
      // Leave: hand our thread object to be joined by someone else.
      finished_.push_back(std::move(*self));
      threads_.erase(self);
      return;
    }
  }
}

}  // namespace qm::api
