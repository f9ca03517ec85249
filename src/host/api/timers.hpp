// Timers: functions run once after a delay measured on a Clock, so that tests can
// drive every timer rule with a FakeClock. One thread serves all the timers of one
// owner; the functions run on it and must not block.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/base/clock.hpp"
#include "lib/base/sync.hpp"

namespace qm::api {

class Timers {
 public:
  explicit Timers(const base::Clock& clock);
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs fn once d has passed; returns the id to Stop it with.
  uint64_t After(std::chrono::nanoseconds d, std::function<void()> fn);
  // True when the timer had not fired and now never will.
  bool Stop(uint64_t id);

  const base::Clock& clock() const { return clock_; }

 private:
  void loop();

  const base::Clock& clock_;
  base::Mutex mu_;
  std::condition_variable cv_;
  std::multimap<base::SteadyTime, std::pair<uint64_t, std::function<void()>>> due_ QM_GUARDED_BY(mu_);
  std::map<uint64_t, base::SteadyTime> ids_ QM_GUARDED_BY(mu_);
  uint64_t next_ QM_GUARDED_BY(mu_) = 0;
  bool stop_ QM_GUARDED_BY(mu_) = false;
  base::CancelFunc wakeSleep_ QM_GUARDED_BY(mu_);  // interrupts the current sleep
  std::thread thread_;
};

// A one-shot timer as services are given it: runs fn once d has passed and
// returns the function that stops it (harmless once fn has run).
using AfterFunc = std::function<std::function<void()>(std::chrono::nanoseconds d, std::function<void()> fn)>;

// AfterFunc over a Timers; the Timers must outlive every timer started.
AfterFunc AfterOn(Timers& timers);

// The timer function a service was given, or, when none, one over timers of
// the service's own on the clock (made into own, which the service destroys
// first so that no timer fires once it is gone).
AfterFunc AfterOrOwn(AfterFunc given, std::unique_ptr<Timers>& own, const base::Clock& clock);

}  // namespace qm::api
