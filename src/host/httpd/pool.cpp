/*
 * Runs submitted calls on worker threads that share one queue: Submit adds to it, Work takes calls
 * from its front, and quiet_ tells Wait and the destructor that nothing is queued or running. The
 * queue and the counters change only under mu_.
 */
#include "host/httpd/pool.hpp"

#include <algorithm>

namespace qm::httpd {

Pool::Pool(std::chrono::nanoseconds idle) : idle_(idle) {}

Pool::~Pool() {
  std::vector<std::thread> ts;
  {
    std::unique_lock<std::mutex> l(mu_);
    quiet_.wait(l, [&] { return queue_.empty() && busy_ == 0; });
    stop_ = true;
    cv_.notify_all();
    ts.swap(threads_);
  }
  // Joined with mu_ released, since a worker needs it to wake and leave.
  for (auto& t : ts)
    if (t.joinable()) t.join();
}

void Pool::Submit(std::move_only_function<void()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  // Threads that left are joined here, off their own stack.
  if (!finished_.empty()) {
    for (auto id : finished_) {
      auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
      if (it != threads_.end()) {
        it->detach();  // it has returned from Work already
        threads_.erase(it);
      }
    }
    finished_.clear();
  }
  queue_.push_back(std::move(fn));
  if (idle_count_ > 0) {
    cv_.notify_one();
    return;
  }
  threads_.emplace_back([this] { Work(); });
}

// Must not be called from a submitted call, which counts as busy itself and would wait forever.
void Pool::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  quiet_.wait(l, [&] { return queue_.empty() && busy_ == 0; });
}

void Pool::Work() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (queue_.empty()) {
      idle_count_++;
      bool woke = cv_.wait_for(l, idle_, [&] { return stop_ || !queue_.empty(); });
      idle_count_--;
      if (stop_ && queue_.empty()) return;
      if (!woke) {
        finished_.push_back(std::this_thread::get_id());
        return;
      }
    }
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    // Counted under the lock that took it off the queue, so Wait never misses it in between.
    busy_++;
    l.unlock();
    fn();
    // Frees what the call captured before it stops counting as busy, and outside the lock.
    fn = nullptr;
    l.lock();
    busy_--;
    if (queue_.empty() && busy_ == 0) quiet_.notify_all();
  }
}

}  // namespace qm::httpd
