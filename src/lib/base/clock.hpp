// Clock: the one source of time for every timer rule, so tests can move time by
// hand. SystemClock is real time; FakeClock only moves when told to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "lib/base/ctx.hpp"
#include "lib/base/sync.hpp"

namespace qm::base {

using SysTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() const = 0;
  virtual SteadyTime Steady() const = 0;
  // Sleeps for d unless ctx ends first; true when the whole time passed.
  virtual bool Sleep(const Ctx& ctx, std::chrono::nanoseconds d) const = 0;
  // Sleeps until Steady() reaches t unless ctx ends first; true when it did.
  // Callers that read the clock to pick a deadline sleep until it, so time that
  // passes between the reading and the sleep is not waited for twice.
  virtual bool SleepUntil(const Ctx& ctx, SteadyTime t) const;
};

const Clock& SystemClock();

class FakeClock : public Clock {
 public:
  explicit FakeClock(SysTime start = SysTime(std::chrono::seconds(1700000000)));
  SysTime Now() const override;
  SteadyTime Steady() const override;
  bool Sleep(const Ctx& ctx, std::chrono::nanoseconds d) const override;
  bool SleepUntil(const Ctx& ctx, SteadyTime t) const override;
  void Advance(std::chrono::nanoseconds d);
  // How many sleepers are waiting now (so a test can wait for them to arrive).
  int Sleepers() const;
  bool WaitForSleepers(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

 private:
  // Sleeps until the clock has moved on by `until` in all.
  bool sleepTill(const Ctx& ctx, std::chrono::nanoseconds until) const;

  mutable base::Mutex mu_;
  mutable std::condition_variable cv_;
  std::chrono::nanoseconds offset_ QM_GUARDED_BY(mu_){0};
  SysTime start_ QM_GUARDED_BY(mu_);
  mutable int sleepers_ QM_GUARDED_BY(mu_) = 0;
};

}  // namespace qm::base
