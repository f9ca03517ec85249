#include "host/api/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "lib/base/ctx.hpp"

namespace qm::api {
namespace {

using namespace std::chrono_literals;

// Jobs queued back to back, each waiting for the next to start: every one must
// get a thread of its own, though only one thread was woken for the first.
TEST(BlockingPool, QueuedJobsEachGetAThreadWhenEarlierOnesBlock) {
  constexpr int Jobs = 12;
  BlockingPool pool(BlockingPool::Options{2, 64, 60s});
  Event started[Jobs];
  std::atomic<int> done{0};
  for (int i = 0; i < Jobs; i++) {
    pool.Submit([&, i] {
      started[i].Set();
      if (i + 1 < Jobs) {
        EXPECT_TRUE(started[i + 1].WaitFor(20s)) << i;
      }
      done++;
    });
  }
  for (auto& s : started) EXPECT_TRUE(s.WaitFor(20s));
  for (int i = 0; i < 2000 && done.load() < Jobs; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done.load(), Jobs);
}

// Jobs that queue more jobs while the pool is being destroyed: all that were
// queued run, and no thread is left unjoined.
TEST(BlockingPool, JobsQueuedWhileStoppingStillRun) {
  std::atomic<int> ran{0};
  {
    BlockingPool pool(BlockingPool::Options{1, 4, 60s});
    for (int i = 0; i < 8; i++) {
      pool.Submit([&pool, &ran] {
        std::this_thread::sleep_for(1ms);
        pool.Submit([&ran] { ran++; });
        ran++;
      });
    }
  }
  EXPECT_EQ(ran.load(), 16);
}

}  // namespace
}  // namespace qm::api
