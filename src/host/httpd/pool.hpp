// Worker threads for blocking handler calls: a call waits for no other call, so a
// handler that holds its request (until a user answers) never delays the next
// request. Idle threads are reused and leave after a minute.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::httpd {

class Pool {
 public:
  explicit Pool(std::chrono::nanoseconds idle = std::chrono::seconds(60));
  ~Pool();  // waits for every call to return
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void Submit(std::move_only_function<void()> fn);
  // Blocks until no call is running or queued.
  void Wait();

 private:
  void Work();

  std::chrono::nanoseconds idle_;
  std::mutex mu_;
  std::condition_variable cv_, quiet_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  int idle_count_ = 0;
  int busy_ = 0;
  bool stop_ = false;
};

}  // namespace qm::httpd
