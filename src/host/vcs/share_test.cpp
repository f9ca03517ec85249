// Shared reads and work beside the caller, with runs the test holds open.
#include "host/vcs/share.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "host/api/pool.hpp"
#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

// A context as a connection's handlers get it: runs go to its pool.
Ctx onPool(api::BlockingPool& pool) { return Ctx::Background().WithValue<api::PoolKey>(&pool); }

// Runs that wait until the test lets them end, numbered as they start.
struct heldRuns {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  Event release[4];
  share<int>::RunFn fn() {
    return [this](const Ctx&) {
      int n = started.fetch_add(1);
      release[n].Wait(Ctx::Background());
      ended.fetch_add(1);
      return Answer<int>{100 + n, {}};
    };
  }
};

TEST(Share, CallersDuringARunShareOneFollowUp) {
  api::BlockingPool pool;
  const Ctx bg = onPool(pool);
  share<int> s;
  heldRuns runs;
  auto first = std::async(std::launch::async, [&] { return s.get(bg, "k", runs.fn()).res; });
  ASSERT_TRUE(eventually([&] { return runs.started == 1; }));

  std::vector<std::future<int>> later;
  for (int i = 0; i < 10; ++i)
    later.push_back(std::async(std::launch::async, [&] { return s.get(bg, "k", runs.fn()).res; }));
  // Another key is not held back by this one.
  auto other = std::async(std::launch::async, [&] { return s.get(bg, "other", runs.fn()).res; });
  ASSERT_TRUE(eventually([&] { return runs.started == 2; }));
  runs.release[1].Set();
  EXPECT_EQ(other.get(), 101);
  // All ten must have joined before the first run ends, or a late one would
  // rightly start a run of its own.
  ASSERT_TRUE(eventually([&] { return s.queued("k") == 10; }));

  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.started, 2) << "no follow-up may start while the first run goes on";
  runs.release[0].Set();
  EXPECT_EQ(first.get(), 100);
  ASSERT_TRUE(eventually([&] { return runs.started == 3; }));
  runs.release[2].Set();
  for (auto& f : later) EXPECT_EQ(f.get(), 102) << "every later caller gets the one follow-up's answer";
  EXPECT_EQ(runs.started, 3);
  EXPECT_TRUE(eventually([&] { return s.size() == 0; }));
}

TEST(Share, ACallerThatGivesUpReturnsAtOnceAndTheRunGoesOn) {
  api::BlockingPool pool;
  const Ctx bg = onPool(pool);
  share<int> s;
  heldRuns runs;
  auto [ctx, cancel] = base::WithCancel(bg);
  auto creator = std::async(std::launch::async, [&, c = ctx] { return s.get(c, "k", runs.fn()); });
  ASSERT_TRUE(eventually([&] { return runs.started == 1; }));
  auto follower = std::async(std::launch::async, [&] { return s.get(bg, "k", runs.fn()).res; });
  auto patient = std::async(std::launch::async, [&] { return s.get(bg, "k", runs.fn()).res; });

  cancel();
  auto gaveUp = creator.get();
  EXPECT_EQ(gaveUp.res, 0);
  EXPECT_TRUE(base::Is(gaveUp.err, base::ErrCanceled()));
  EXPECT_EQ(runs.ended, 0) << "the run is not stopped by its creator giving up";

  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.started, 1) << "the follow-up waits for the run it queued behind";
  runs.release[0].Set();
  ASSERT_TRUE(eventually([&] { return runs.ended == 1 && runs.started == 2; }));
  runs.release[1].Set();
  EXPECT_EQ(follower.get(), 101);
  EXPECT_EQ(patient.get(), 101);
}

TEST(Share, AnExceptionBecomesTheErrorOfEveryCaller) {
  api::BlockingPool pool;
  const Ctx bg = onPool(pool);
  share<int> s;
  Event go;
  std::atomic<int> calls{0};
  auto fn = [&](const Ctx&) -> Answer<int> {
    ++calls;
    go.Wait(Ctx::Background());
    throw std::runtime_error("broken read");
  };
  auto a = std::async(std::launch::async, [&] { return s.get(bg, "k", fn); });
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  go.Set();
  auto r = a.get();
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("a shared read: internal error"), std::string::npos) << r.err.Text();
  EXPECT_NE(r.err.Text().find("broken read"), std::string::npos) << r.err.Text();
  // The key is free again: the next caller gets a run of its own.
  auto again = s.get(bg, "k", [](const Ctx&) { return Answer<int>{7, {}}; });
  EXPECT_EQ(again.res, 7);
}

TEST(Meanwhile, WaitsAndRaisesTheExceptionInTheWaiter) {
  api::BlockingPool pool;
  // On a connection's pool, and on a thread of the handle's own outside one.
  for (const Ctx& ctx : {onPool(pool), Ctx::Background()}) {
    std::atomic<bool> ran{false};
    Meanwhile m = meanwhile(ctx, [&] {
      std::this_thread::sleep_for(10ms);
      ran = true;
    });
    m.Wait();
    EXPECT_TRUE(ran);
    m.Wait();

    Meanwhile bad = meanwhile(ctx, [] { throw std::runtime_error("beside"); });
    EXPECT_THROW(bad.Wait(), std::runtime_error);
    EXPECT_NO_THROW(bad.Wait());

    // Going out of scope waits too, without raising.
    std::atomic<bool> done{false};
    {
      Meanwhile left = meanwhile(ctx, [&] {
        std::this_thread::sleep_for(10ms);
        done = true;
      });
    }
    EXPECT_TRUE(done);
  }
}

TEST(Share, OutsideAConnectionTheCallerRunsItsOwnRun) {
  share<int> s;
  std::thread::id ranOn;
  auto a = s.get(Ctx::Background(), "k", [&](const Ctx&) {
    ranOn = std::this_thread::get_id();
    return Answer<int>{5, {}};
  });
  EXPECT_EQ(a.res, 5);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(s.size(), 0u);
}

}  // namespace
}  // namespace qm::vcs
