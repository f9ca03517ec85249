/*
 * Gives real time from the system clocks, and fake time from one offset that Advance moves. Fake
 * wall and steady time both derive from that offset, so they move together. Both fake sleeps end
 * in sleepTill, whose condition variable also serves WaitForSleepers.
 */
#include "lib/base/clock.hpp"
#include "lib/base/sync.hpp"

namespace qm::base {

namespace {
class RealClock : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  bool Sleep(const Ctx& ctx, std::chrono::nanoseconds d) const override { return ctx.Sleep(d); }
};

// Where the fake clock's steady time starts.
constexpr std::chrono::hours FakeSteadyStart{1};
}  // namespace

bool Clock::SleepUntil(const Ctx& ctx, SteadyTime t) const {
  auto now = Steady();
  return now >= t ? !ctx.Done() : Sleep(ctx, t - now);
}

const Clock& SystemClock() {
  static const RealClock c;
  return c;
}

FakeClock::FakeClock(SysTime start) : start_(start) {}

SysTime FakeClock::Now() const {
  base::Lock l(mu_);
  return start_ + std::chrono::duration_cast<SysTime::duration>(offset_);
}

SteadyTime FakeClock::Steady() const {
  base::Lock l(mu_);
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(offset_) + FakeSteadyStart);
}

bool FakeClock::Sleep(const Ctx& ctx, std::chrono::nanoseconds d) const {
  std::chrono::nanoseconds until;
  {
    base::Lock l(mu_);
    until = offset_ + d;
  }
  return sleepTill(ctx, until);
}

bool FakeClock::SleepUntil(const Ctx& ctx, SteadyTime t) const {
  // Turns a steady time back into an offset: after 5s of Advance, Steady() gives 1h5s, and a
  // target of 1h8s becomes 8s.
  return sleepTill(ctx, t - SteadyTime(FakeSteadyStart));
}

bool FakeClock::sleepTill(const Ctx& ctx, std::chrono::nanoseconds until) const {
  // Registered before mu_ is taken, since a context already done runs the callback at once on this
  // thread. Locking inside it keeps the wake-up from falling between the waiter's check and its
  // block.
  auto reg = ctx.OnDone([this] {
    base::Lock l(mu_);
    cv_.notify_all();
  });
  base::UniqueLock l(mu_);
  ++sleepers_;
  // Lets WaitForSleepers see the new count.
  cv_.notify_all();
  cv_.wait(l.native(), [&]() QM_REQUIRES(mu_) { return offset_ >= until || ctx.Done(); });
  --sleepers_;
  return offset_ >= until;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  {
    base::Lock l(mu_);
    offset_ += d;
  }
  cv_.notify_all();
}

int FakeClock::Sleepers() const {
  base::Lock l(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(int n, std::chrono::milliseconds limit) const {
  base::UniqueLock l(mu_);
  return cv_.wait_for(l.native(), limit, [&]() QM_REQUIRES(mu_) { return sleepers_ >= n; });
}

}  // namespace qm::base
