// The background index refresh after a slow status, on a clock the test moves.
#include "host/vcs/refresh.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "host/api/pool.hpp"
#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

// What the callbacks record. Refreshes run on pool threads, so folders is touched only under mu
// and asked is atomic.
struct refreshed {
  std::mutex mu;
  std::vector<std::string> folders;
  std::atomic<int> asked{0};
  bool quiet = true;
};

TEST(IndexRefresh, SlowStatusesOfAQuietFolderOnceAMinute) {
  base::FakeClock clock;
  refreshed seen;
  indexRefresh r(
      [&](const Ctx&, const std::string& f) -> qm::Status {
        std::lock_guard l(seen.mu);
        seen.folders.push_back(f);
        return Fail(base::New("refresh failed, which is ignored"));
      },
      clock);
  auto runs = [&] {
    std::lock_guard l(seen.mu);
    return seen.folders.size();
  };

  // Declared after what its jobs use, so that it goes first.
  api::BlockingPool pool;
  // after finds its pool through this context value; the plain background context used below has
  // none.
  const Ctx bg = Ctx::Background().WithValue<api::PoolKey>(&pool);
  EXPECT_FALSE(r.after(bg, "/r", 5s)) << "no quiet test installed yet";
  r.when([&](const std::string&) {
    ++seen.asked;
    return seen.quiet;
  });
  EXPECT_FALSE(r.after(bg, "/r", 900ms)) << "a status under a second starts nothing";
  EXPECT_FALSE(r.after(Ctx::Background(), "/r", 5s)) << "outside a connection nothing starts";
  // The three calls so far return before the quiet test is reached, and none marks the folder as
  // tried.
  EXPECT_EQ(seen.asked, 0);

  Event done;
  // Exactly one second counts as slow, because only shorter times are turned away.
  EXPECT_TRUE(r.after(bg, "/r", 1s, [&] { done.Set(); }));
  ASSERT_TRUE(done.WaitFor(20s));
  EXPECT_EQ(runs(), 1u);

  clock.Advance(30s);
  EXPECT_FALSE(r.after(bg, "/r", 3s)) << "within the minute";
  EXPECT_TRUE(r.after(bg, "/other", 3s)) << "each folder has its own minute";
  // The clock is now 61 s past the first refresh of /r (30 + 31), so its minute is over.
  clock.Advance(31s);
  Event again;
  EXPECT_TRUE(r.after(bg, "/r", 3s, [&] { again.Set(); }));
  ASSERT_TRUE(again.WaitFor(20s));
  // The job for /other was given no done callback and may still be running, so the count of three
  // is waited for.
  EXPECT_TRUE(eventually([&] { return runs() == 3; }));
}

TEST(IndexRefresh, ARefusalDoesNotUseUpTheMinute) {
  base::FakeClock clock;
  refreshed seen;
  seen.quiet = false;
  std::atomic<int> ran{0};
  indexRefresh r([&](const Ctx&, const std::string&) -> qm::Status { ++ran; return {}; }, clock);
  r.when([&](const std::string&) {
    ++seen.asked;
    return seen.quiet;
  });
  // Declared after what its jobs use, so that it goes first.
  api::BlockingPool pool;
  const Ctx bg = Ctx::Background().WithValue<api::PoolKey>(&pool);
  EXPECT_FALSE(r.after(bg, "/r", 2s));
  EXPECT_EQ(seen.asked, 1);
  // Five seconds is well within the minute: had the refused call left its mark, the next one would
  // return false without asking the quiet test.
  clock.Advance(5s);
  seen.quiet = true;
  Event done;
  EXPECT_TRUE(r.after(bg, "/r", 2s, [&] { done.Set(); })) << "the quiet test is asked again";
  EXPECT_EQ(seen.asked, 2);
  ASSERT_TRUE(done.WaitFor(20s));
  // Only the second call reached the pool; the refused one never ran the refresh.
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace qm::vcs
