#include "host/api/timers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qm::api {
namespace {

using namespace std::chrono_literals;

// A fake clock that moves on right after the next reading taken on another
// thread than the test's: time that passes between the timer thread's reading
// and its sleep.
class LateClock : public base::FakeClock {
 public:
  base::SteadyTime Steady() const override {
    auto t = FakeClock::Steady();
    if (std::this_thread::get_id() != test_ && armed.exchange(false)) const_cast<LateClock*>(this)->Advance(jump);
    return t;
  }
  mutable std::atomic<bool> armed{false};
  std::chrono::nanoseconds jump{};

 private:
  const std::thread::id test_ = std::this_thread::get_id();
};

TEST(Timers, FiresWhenTheClockMovesBeforeTheSleep) {
  LateClock clock;
  Timers timers(clock);
  base::Event fired;
  // The timer thread reads the clock once it sees the timer, and the clock
  // reaches the due time before that thread sleeps; no further move comes.
  clock.jump = 10s;
  clock.armed = true;
  timers.After(10s, [&] { fired.Set(); });
  EXPECT_TRUE(fired.WaitFor(5s));
}

TEST(Timers, FireInOrderAndStop) {
  base::FakeClock clock;
  Timers timers(clock);
  base::Mutex mu;
  std::vector<int> order;
  auto note = [&](int n) {
    return [&, n] {
      base::Lock l(mu);
      order.push_back(n);
    };
  };
  timers.After(3s, note(3));
  auto two = timers.After(2s, note(2));
  timers.After(1s, note(1));
  EXPECT_TRUE(timers.Stop(two));
  EXPECT_FALSE(timers.Stop(two));
  base::Event last;
  timers.After(3s, [&] { last.Set(); });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(1s);
  }
  ASSERT_TRUE(last.WaitFor(5s));
  base::Lock l(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

}  // namespace
}  // namespace qm::api
