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
};

const Clock& SystemClock();

class FakeClock : public Clock {
 public:
  explicit FakeClock(SysTime start = SysTime(std::chrono::seconds(1700000000)));
  SysTime Now() const override;
  SteadyTime Steady() const override;
  bool Sleep(const Ctx& ctx, std::chrono::nanoseconds d) const override;
  void Advance(std::chrono::nanoseconds d);
  // How many sleepers are waiting now (so a test can wait for them to arrive).
  int Sleepers() const;
  bool WaitForSleepers(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

 private:
  mutable base::Mutex mu_;
  mutable std::condition_variable cv_;
  std::chrono::nanoseconds offset_ QM_GUARDED_BY(mu_){0};
  SysTime start_ QM_GUARDED_BY(mu_);
  mutable int sleepers_ QM_GUARDED_BY(mu_) = 0;
};

}  // namespace qm::base
