// BlockingPool: the threads on which handlers and other blocking work run, so the
// network plane never waits. It keeps a few threads, grows when all are busy up to
// a cap, and lets extra threads go after they have been idle a while. Jobs start in
// the order they were submitted. A thread that finds no job waits a moment
// awake (spin) before it sleeps: a job submitted meanwhile, as the next request of
// a client waiting for each answer is, is taken without waking a sleeping thread
// on another CPU. One thread at a time waits so.
//
// The host has one, made by its start-up and handed to each service that runs
// work on it; a server or a service given none makes its own and joins it when
// it goes (tests). Every connection's context carries its server's pool
// (PoolOf), so work a handler spreads runs on the pool the handler runs on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "lib/base/ctx.hpp"
#include "lib/base/sync.hpp"

namespace qm::api {

class BlockingPool {
 public:
  struct Options {
    int core = 16;
    int max = 1024;
    std::chrono::milliseconds idle = std::chrono::seconds(60);
    std::chrono::microseconds spin{100};  // 0: sleep at once
  };
  BlockingPool();
  explicit BlockingPool(Options o);
  // Waits for the jobs already submitted, then joins every thread.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void Submit(std::function<void()> job);

 private:
  void loop(std::list<std::thread>::iterator self) QM_EXCLUDES(mu_);
  // Gets one more thread going for the queued jobs: true when an idle one must be
  // notified (after the unlock), else a new thread was started or none may be.
  bool callOneLocked() QM_REQUIRES(mu_);

  Options o_;
  base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_ QM_GUARDED_BY(mu_);
  std::list<std::thread> threads_ QM_GUARDED_BY(mu_);
  std::vector<std::thread> finished_ QM_GUARDED_BY(mu_);
  int idle_ QM_GUARDED_BY(mu_) = 0;      // threads waiting for a job
  int wakes_ QM_GUARDED_BY(mu_) = 0;     // notified, not yet awake
  int starting_ QM_GUARDED_BY(mu_) = 0;  // started, not yet looking for a job
  int spinning_ QM_GUARDED_BY(mu_) = 0;  // awake, looking for a job before it sleeps
  std::atomic<size_t> queued_{0};        // jobs_.size(), for the thread that spins
  bool stop_ QM_GUARDED_BY(mu_) = false;
};

// The context value under which a connection's handlers find their pool.
struct PoolKey {
  using type = BlockingPool*;
};
// The pool the context's handler runs on; none outside a connection.
inline BlockingPool* PoolOf(const Ctx& ctx) {
  auto p = ctx.Value<PoolKey>();
  return p ? *p : nullptr;
}

}  // namespace qm::api
