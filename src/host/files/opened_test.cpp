#include "host/files/opened.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace qm::files {
namespace {

using namespace std::chrono_literals;

// A history whose first Record blocks until released, so that the queue can be
// filled while the recorder's task is busy.
struct Blocking {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, busy = false;
  std::map<std::string, int> recorded;

  void record(const std::string& folder, const std::string& path) {
    std::unique_lock l(mu);
    busy = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    ++recorded[folder + ":" + path];
    cv.notify_all();
  }
  bool waitBusy() {
    std::unique_lock l(mu);
    return cv.wait_for(l, 20s, [&] { return busy; });
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  bool waitTotal(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 20s, [&] {
      int t = 0;
      for (auto& [k, v] : recorded) t += v;
      return t >= n;
    });
  }
};

TEST(Opened, QueuesOncePerWaitingPairAndDropsWhenFull) {
  Blocking h;
  {
    opened rec([&](const std::string& f, const std::string& p) { h.record(f, p); }, Ctx::Background());
    // The task takes the first pair and blocks in the history.
    ASSERT_TRUE(rec.add("/c", "first"));
    ASSERT_TRUE(h.waitBusy());
    // Taken off the queue, so it may be queued again; a waiting pair is not
    // queued twice but still counts as taken.
    EXPECT_TRUE(rec.add("/c", "first"));
    EXPECT_TRUE(rec.add("/c", "first"));
    for (size_t i = 1; i < opened::MaxQueued; ++i) EXPECT_TRUE(rec.add("/c", "f" + std::to_string(i))) << i;
    // The queue holds 256 pairs: one more is dropped, one already waiting is not.
    EXPECT_FALSE(rec.add("/c", "one too many"));
    EXPECT_TRUE(rec.add("/c", "f7"));
    h.release();
    ASSERT_TRUE(h.waitTotal(1 + int(opened::MaxQueued)));
  }
  EXPECT_EQ(h.recorded["/c:first"], 2);
  EXPECT_EQ(h.recorded["/c:f7"], 1);
  EXPECT_EQ(h.recorded.count("/c:one too many"), 0u);
  EXPECT_EQ(h.recorded.size(), opened::MaxQueued);
}

TEST(Opened, StopsWithItsContextLeavingTheRestQueued) {
  Blocking h;
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  {
    opened rec([&](const std::string& f, const std::string& p) { h.record(f, p); }, ctx);
    ASSERT_TRUE(rec.add("/c", "a"));
    ASSERT_TRUE(h.waitBusy());
    ASSERT_TRUE(rec.add("/c", "b"));
    cancel();
    h.release();
  }  // joins the task
  std::lock_guard l(h.mu);
  EXPECT_EQ(h.recorded["/c:a"], 1);
  EXPECT_EQ(h.recorded.count("/c:b"), 0u);
}

}  // namespace
}  // namespace qm::files
