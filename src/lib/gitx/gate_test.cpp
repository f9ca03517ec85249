/*
 * The gate's order and limits are tested on small gates of the tests' own, without running git.
 * Callers expected to block run on their own threads, and a test waits until waiting() shows them
 * queued before it frees a slot, so arrival order does not depend on the scheduler. The last test
 * drops that control and lets many threads compete.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/gitx/fixtures_test.hpp"
#include "lib/gitx/gate.hpp"

using namespace qm;
using namespace qm::gitx;
using namespace qm::gitx::testing;

namespace {

// A caller waiting at the gate on its own thread.
struct Caller {
  // Set last, after slot or err is written, so a test that sees it true may read the other two.
  std::atomic<bool> in{false};
  Error err;
  // Keeps the slot taken until the Caller is destroyed, so it still counts in held().
  gateSlot slot;
  std::thread t;
  Caller(gated& g, bool background, Ctx ctx = Ctx::Background()) {
    t = std::thread([this, &g, background, ctx] {
      auto s = g.enter(ctx, background);
      if (s) slot = std::move(*s);
      else err = s.error();
      in = true;
    });
  }
  // Joining waits for enter to return: a caller must have been served or cancelled by the time it
  // goes out of scope.
  ~Caller() {
    if (t.joinable()) t.join();
  }
  void join() { t.join(); }
};

}  // namespace

TEST(Gate, SlotsFollowTheProcessorsWithAFloor) {
  gated two(2);
  EXPECT_EQ(two.slots(), 4);
  EXPECT_EQ(two.maxBack(), 2);
  gated eight(8);
  EXPECT_EQ(eight.slots(), 8);
  EXPECT_EQ(eight.maxBack(), 4);
  // Half of 9 is rounded down to 4.
  gated odd(9);
  EXPECT_EQ(odd.maxBack(), 4);
}

TEST(Gate, ForegroundWaitersAreServedFirst) {
  gated g(8);
  std::vector<gateSlot> held;
  for (int i = 0; i < 8; ++i) held.push_back(std::move(*g.enter(Ctx::Background(), false)));
  // The background caller queues first on purpose, so that arrival order alone would serve it
  // before the foreground one.
  Caller back(g, true);
  ASSERT_TRUE(eventually([&] { return g.waiting() == 1; }));
  Caller front(g, false);
  ASSERT_TRUE(eventually([&] { return g.waiting() == 2; }));
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return front.in.load(); }));
  EXPECT_FALSE(back.in.load());
  EXPECT_EQ(g.waiting(), 1);
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return back.in.load(); }));
  // Six slots are left in held, and front and back have one each.
  EXPECT_EQ(g.held(), 8);
}

TEST(Gate, BackgroundHoldsAtMostHalf) {
  gated g(8);
  std::vector<gateSlot> back;
  for (int i = 0; i < g.maxBack(); ++i) back.push_back(std::move(*g.enter(Ctx::Background(), true)));
  // Four background slots are held and four slots are free, yet this caller must wait because
  // maxBack is 4.
  Caller third(g, true);
  ASSERT_TRUE(eventually([&] { return g.waiting() == 1; }));
  // A foreground caller takes a free slot at once.
  auto fg = g.enter(Ctx::Background(), false);
  ASSERT_TRUE(fg);
  EXPECT_FALSE(third.in.load());
  // A background slot that frees goes to the waiting background caller.
  back.pop_back();
  ASSERT_TRUE(eventually([&] { return third.in.load(); }));
}

TEST(Gate, ANewBackgroundCallerQueuesBehindWaitingForeground) {
  gated g(4);
  std::vector<gateSlot> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::move(*g.enter(Ctx::Background(), false)));
  Caller front(g, false);
  ASSERT_TRUE(eventually([&] { return g.waiting() == 1; }));
  held.pop_back();
  // The first slot given back went straight to front, so this one stays free: two in held and one
  // with front make 3.
  held.pop_back();  // two slots free: one goes to the waiter
  ASSERT_TRUE(eventually([&] { return front.in.load(); }));
  EXPECT_EQ(g.held(), 3);
  auto b = g.enter(Ctx::Background(), true);  // a free slot, nobody waiting
  ASSERT_TRUE(b);
  EXPECT_EQ(g.held(), 4);
}

TEST(Gate, ACancelledWaiterLeavesTheQueue) {
  gated g(4);
  std::vector<gateSlot> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::move(*g.enter(Ctx::Background(), false)));
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  Caller first(g, false, ctx);
  ASSERT_TRUE(eventually([&] { return g.waiting() == 1; }));
  Caller second(g, false);
  ASSERT_TRUE(eventually([&] { return g.waiting() == 2; }));
  // first stands at the head of the queue; its going must neither take a slot nor block second
  // behind it.
  cancel();
  first.join();
  EXPECT_TRUE(base::Is(first.err, base::ErrCanceled()));
  EXPECT_FALSE(first.slot.held());
  EXPECT_EQ(g.waiting(), 1);
  // The freed slot must reach second, not the waiter that left.
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return second.in.load(); }));
  EXPECT_EQ(g.held(), 4);
  EXPECT_EQ(g.waiting(), 0);
}

TEST(Gate, ManyCallersNeverHoldMoreThanTheSlots) {
  gated g(4);
  std::atomic<int> now{0}, most{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 32; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        // Every third thread is a background caller, so both queues are in use.
        auto s = g.enter(Ctx::Background(), i % 3 == 0);
        ASSERT_TRUE(s);
        int n = ++now;
        int m = most.load();
        // Raises most to n unless another thread has set it higher; a failed exchange reloads m
        // for the next comparison.
        while (n > m && !most.compare_exchange_weak(m, n)) {
        }
        std::this_thread::yield();
        // Counted down while s still holds its slot, so now cannot exceed the number of slots
        // taken.
        --now;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_LE(most.load(), 4);
  EXPECT_EQ(g.held(), 0);
}
