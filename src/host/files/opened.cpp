/*
 * Moves pairs from add to the recorder's task through a set and a queue that change together under
 * one lock, so that the set names exactly the pairs in the queue.
 */
#include "host/files/opened.hpp"

#include "lib/guard/guard.hpp"
#include "lib/base/sync.hpp"

namespace qm::files {

opened::opened(Recorder h, const Ctx& ctx) : h_(std::move(h)) {
  auto [c, cancel] = base::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  task_ = std::thread([this] { guard::Loop(ctx_, "recording opened files", [this](const Ctx& c) { run(c); }); });
}

opened::~opened() {
  cancel_();
  {
    // Without the lock the wake-up could fall between run's test of ctx.Done() and its wait, and
    // be lost.
    base::Lock l(mu_);
    cv_.notify_all();
  }
  if (task_.joinable()) task_.join();
}

bool opened::add(const std::string& folder, const std::string& path) {
  base::Lock l(mu_);
  Pair p{folder, path};
  // Tested before the limit, so a waiting pair is accepted even when the queue is full.
  if (waiting_.count(p)) return true;
  if (queue_.size() >= MaxQueued) return false;
  waiting_.insert(p);
  queue_.push_back(std::move(p));
  cv_.notify_one();
  return true;
}

void opened::run(const Ctx& ctx) {
  auto wake = ctx.OnDone([this] {
    base::Lock l(mu_);
    cv_.notify_all();
  });
  for (;;) {
    Pair p;
    {
      base::UniqueLock l(mu_);
      cv_.wait(l.native(), [&]() QM_REQUIRES(mu_) { return !queue_.empty() || ctx.Done(); });
      if (ctx.Done()) return;
      p = std::move(queue_.front());
      queue_.pop_front();
      waiting_.erase(p);
    }
    h_(p.first, p.second);
  }
}

}  // namespace qm::files
