/*
 * Drives the tracker on a fake clock and hand-fired timers, so hours pass at once and a re-check
 * comes exactly when a test fires it. The collected announcements are held against State, which
 * shows both what the state is and how often it was told. Two tests do without the fixture: one
 * lets the tracker run its own timers, the other asks and listens through a server connection.
 */
#include "host/limit/limit.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "host/api/pipe.hpp"
#include "host/api/pool.hpp"
#include "lib/testkit/testkit.hpp"
#include <nlohmann/json.hpp>

namespace qm::limit {
namespace {

using namespace std::chrono_literals;
using proto::Limits;

// The tracker is declared last and so destroyed first, while the clock, the timers and the list
// its options refer to still stand. The callback holds this, so a fixture must stay where it was
// made.
struct Fixture {
  base::FakeClock clock;
  testkit::ManualTimers timers;
  std::vector<Limits> told;
  std::unique_ptr<Tracker> t;
  Fixture() {
    Options o;
    o.changed = [this](const Limits& l) { told.push_back(l); };
    o.clock = &clock;
    o.afterFunc = timers.func();
    t = std::make_unique<Tracker>(std::move(o));
  }
  // The Unix second that lies d from the fake now; a negative d gives a past one.
  int64_t in(std::chrono::seconds d) const {
    return std::chrono::duration_cast<std::chrono::seconds>((clock.Now() + d).time_since_epoch()).count();
  }
};

TEST(Tracker, FullWindowLimitsUntilItResets) {
  Fixture f;
  int64_t reset = f.in(2h);
  // Only the first window is full; the second, at 40 %, must not lend its later reset.
  f.t->Windows({{"five_hour", 100, reset}, {"seven_day", 40, f.in(72h)}});
  ASSERT_EQ(f.told.size(), 1u);
  EXPECT_EQ(f.told[0], (Limits{true, "usage", reset}));
  EXPECT_EQ(f.t->State(), f.told[0]);

  // The re-check comes within a minute, however far the end lies.
  ASSERT_EQ(f.timers.live().size(), 1u);
  EXPECT_EQ(f.timers.live()[0]->wait, MaxWait);
  // After 30 s the reset is still 1 h 59 min 30 s ahead, so the check arms the next timer and
  // tells nothing.
  f.clock.Advance(30s);
  ASSERT_EQ(f.timers.live().size(), 1u);
  f.timers.fire();
  EXPECT_EQ(f.told.size(), 1u) << "nothing changed yet";

  // The computer slept past the reset: the next check ends the limit.
  f.clock.Advance(3h);
  // Now 3 h 30 s have passed against a reset at 2 h, so recheck drops the windows' end.
  ASSERT_EQ(f.timers.live().size(), 1u);
  f.timers.fire();
  ASSERT_EQ(f.told.size(), 2u);
  EXPECT_EQ(f.told[1], Limits{});
  EXPECT_TRUE(f.timers.live().empty()) << "no check while nothing is limited";
}

TEST(Tracker, WindowsThatDoNotLimit) {
  struct Case {
    const char* name;
    std::vector<proto::UsageWindow> windows;
    Limits want;
  };
  // One tracker serves all cases: each Windows call replaces the windows' end outright, so with no
  // hit standing a case leaves nothing to the next.
  Fixture f;
  int64_t soon = f.in(1h), later = f.in(5h), past = f.in(-1h);
  const Case cases[] = {
      {"99 %", {{"five_hour", 99, soon}}, {}},
      {"full but already reset", {{"five_hour", 100, past}}, {}},
      {"full with no reset time", {{"five_hour", 100, 0}}, {}},
      {"over 100 counts as full", {{"seven_day", 120, soon}}, {true, "usage", soon}},
      {"two full: the later reset", {{"five_hour", 100, soon}, {"seven_day", 100, later}}, {true, "usage", later}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.t->Windows(c.windows);
    EXPECT_EQ(f.t->State(), c.want);
  }
}

TEST(Tracker, HitLimitTakesAWindowsEndAndClears) {
  Fixture f;
  f.t->Hit("rate_limit");
  ASSERT_EQ(f.told.size(), 1u);
  EXPECT_EQ(f.told.back(), (Limits{true, "rate_limit", 0}));
  EXPECT_TRUE(f.timers.live().empty()) << "no known end, nothing to re-check";

  // A later report with a full window gives the hit limit its end.
  int64_t reset = f.in(20min);
  f.t->Windows({{"five_hour", 100, reset}});
  EXPECT_EQ(f.told.back(), (Limits{true, "rate_limit", reset}));

  // A report without a full window leaves the hit limit and its end standing.
  f.t->Windows({{"five_hour", 10, reset}});
  EXPECT_EQ(f.t->State(), (Limits{true, "rate_limit", reset}));

  f.t->Clear();
  EXPECT_EQ(f.told.back(), Limits{});
  EXPECT_EQ(f.t->State(), Limits{});
}

TEST(Tracker, HitWhileWindowFullTakesItsReset) {
  Fixture f;
  int64_t reset = f.in(2h);
  f.t->Windows({{"five_hour", 100, reset}});
  // Hit copies the windows' end, so it is known at once; only the reason changes.
  f.t->Hit("billing");
  EXPECT_EQ(f.t->State(), (Limits{true, "billing", reset}));
}

TEST(Tracker, RestoredLimitEndsOnTime) {
  Fixture f;
  f.t->Restore("rate_limit", f.in(30s));
  EXPECT_EQ(f.told.back(), (Limits{true, "rate_limit", f.in(30s)}));
  ASSERT_EQ(f.timers.live().size(), 1u);
  // Below MaxWait, so the wait is the whole time left.
  EXPECT_EQ(f.timers.live()[0]->wait, 30s);
  // Exactly at the end the limit is already over, as only a strictly later second counts as ahead.
  f.clock.Advance(30s);
  ASSERT_EQ(f.timers.live().size(), 1u);
  f.timers.fire();
  EXPECT_EQ(f.told.back(), Limits{});

  // A saved limit without a known end stands until cleared.
  f.t->Restore("billing", 0);
  EXPECT_EQ(f.t->State(), (Limits{true, "billing", 0}));
}

TEST(Tracker, SameStateIsAnnouncedOnce) {
  Fixture f;
  int64_t reset = f.in(1h);
  f.t->Windows({{"five_hour", 100, reset}});
  f.t->Windows({{"five_hour", 100, reset}});
  // A window that is not full adds nothing to the state, so publish stops before telling.
  f.t->Windows({{"five_hour", 100, reset}, {"seven_day", 3, 0}});
  EXPECT_EQ(f.told.size(), 1u);
  f.t->Clear();
  f.t->Clear();
  // One for the limit and one for the first Clear; the second Clear finds the empty state already
  // told.
  EXPECT_EQ(f.told.size(), 2u);
  // Only one re-check is ever pending.
  f.t->Restore("rate_limit", f.in(10min));
  f.t->Windows({});
  f.t->Windows({});
  EXPECT_EQ(f.timers.live().size(), 1u);
}

TEST(Tracker, OwnTimersRecheckOnTheClock) {
  // With no timer given, the tracker runs its own on the clock it was given.
  base::FakeClock clock;
  // The callback may run on the timers' thread, so the list needs a lock of its own.
  std::mutex mu;
  std::vector<Limits> told;
  Options o;
  o.clock = &clock;
  o.changed = [&](const Limits& l) {
    std::lock_guard g(mu);
    told.push_back(l);
  };
  Tracker t(std::move(o));
  auto in = [&](std::chrono::seconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>((clock.Now() + d).time_since_epoch()).count();
  };
  t.Restore("rate_limit", in(5s));
  // The timer must be asleep on the fake clock first, so that the step of 6 s is sure to pass its
  // 5 s wait.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(6s);
  // The check runs apart from this thread, so the state is polled, for about 5 s of real time at
  // most (500 times 10 ms).
  for (int i = 0; i < 500 && t.State().Limited; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(t.State(), Limits{});
  std::lock_guard g(mu);
  // recheck announces with the tracker's lock held, so once State shows the end, the announcement
  // is already in the list.
  EXPECT_EQ(told.back(), Limits{});
}

TEST(Service, LimitsGetForEveryRole) {
  base::FakeClock clock;
  api::BlockingPool pool{api::BlockingPool::Options{2, 64, std::chrono::seconds(60)}};
  api::Options so;
  so.clock = &clock;
  so.pool = &pool;
  auto srv = api::Server::New(so);
  testkit::ManualTimers timers;
  Options o;
  o.clock = &clock;
  o.afterFunc = timers.func();
  o.changed = srv->Notify<"limits.changed">();
  auto svc = Service::New(std::move(o));
  svc->Register(*srv);
  api::Harness w(*srv, "watch");
  w.Hello();
  using nlohmann::json;
  EXPECT_EQ(json::parse(w.Call("limits.get").value_or("null"))["result"], json::parse(R"({"limited":false})"));
  svc->tracker().Hit("billing");
  // The hit has no known end, and the answer leaves the field out rather than giving 0.
  EXPECT_EQ(json::parse(w.Call("limits.get").value_or("null"))["result"],
            json::parse(R"({"limited":true,"reason":"billing"})"));
  bool told = false;
  for (const auto& e : w.TakeEvents())
    if (json::parse(e)["event"] == "limits.changed") told = true;
  EXPECT_TRUE(told) << "pushed to watch-only devices too";
}

}  // namespace
}  // namespace qm::limit
