// BlockingPool: the threads on which handlers and other blocking work run, so the
// network plane never waits. It keeps a few threads, grows when all are busy up to
// a cap, and lets extra threads go after they have been idle a while. Jobs start in
// the order they were submitted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace qm::api {

class BlockingPool {
 public:
  struct Options {
    int core = 16;
    int max = 1024;
    std::chrono::milliseconds idle = std::chrono::seconds(60);
  };
  BlockingPool();
  explicit BlockingPool(Options o);
  // Waits for the jobs already submitted, then joins every thread.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void Submit(std::function<void()> job);

  // The host-wide pool.
  static BlockingPool& Shared();

 private:
  void loop(std::list<std::thread>::iterator self);
  void reapLocked(std::unique_lock<std::mutex>& l);
  // Gets one more thread going for the queued jobs: true when an idle one must be
  // notified (after the unlock), else a new thread was started or none may be.
  bool callOneLocked();

  Options o_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::vector<std::thread> finished_;
  int idle_ = 0;      // threads waiting for a job
  int wakes_ = 0;     // notified, not yet awake
  int starting_ = 0;  // started, not yet looking for a job
  bool stop_ = false;
};

}  // namespace qm::api
