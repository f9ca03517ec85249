// Keeps a fault in one background task from ending the host. Every task runs
// under a short phrase that names it ("watching files"); an exception that none
// of the task's own code catches is stopped at the task's edge and logged as
// "panic in %s, recovered: %v\n%s" with a stack, and then ends the task quietly
// (Recover), becomes an error (Do, Recovered), or restarts a loop with back-off
// until it has failed too often (Loop).
//
// C++ cannot recover from undefined behaviour (a bad index, a null pointer) as a
// task-level fault; for those, InstallCrashHandlers writes the stack to the log
// before the process dies.
//
// Threads: everything here may be used from any thread; Recover, Do, Recovered
// and Loop work in the calling thread and start none.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/log.hpp"

namespace qm::guard {

// A broken invariant: throw it where the task cannot go on. It keeps the stack
// of the place that threw it; for any other exception the stack is the catch's.
class Panic : public std::exception {
 public:
  explicit Panic(std::string what);
  const char* what() const noexcept override { return what_.c_str(); }
  // The stack where it was thrown, with names and lines (resolved only now).
  std::string Stack() const;

  struct Frames;

 private:
  std::string what_;
  std::shared_ptr<const Frames> frames_;  // raw addresses, cheap to take
};

// The first restart waits this long, each further one twice as long up to
// MaxWait; a loop gives up after MaxRestarts restarts.
inline constexpr std::chrono::seconds FirstWait{1};
inline constexpr std::chrono::seconds MaxWait{60};
inline constexpr int MaxRestarts = 5;

// Installs the logger for panics; null goes back to the default (standard error,
// each line with the local date and time).
void SetLogger(std::shared_ptr<base::Logger> logger);

// Call inside a catch (...) block at the top of a task: logs the exception being
// handled. Outside a handler it does nothing.
void Recover(std::string_view phrase);

// Runs fn; an exception it lets out is logged and becomes
// "<phrase>: internal error: <value>".
Error Do(std::string_view phrase, const std::function<void()>& fn);

// For code that caught an exception itself: logs it and returns Do's error.
Error Recovered(std::string_view phrase, std::exception_ptr panic);

// Runs fn(ctx), again after each panic with waits of 1, 2, 4, 8 and 16 s, and
// stops for good after 5 restarts. Returns when fn returns, when ctx ends, or
// after giving up.
void Loop(const Ctx& ctx, std::string_view phrase, const std::function<void(const Ctx&)>& fn,
          const base::Clock& clock = base::SystemClock());

// The phrases of the loops that gave up, in order.
std::vector<std::string> Stopped();

// On a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) or std::terminate,
// writes what happened and the stack to logFile (appended) and to standard
// error, then lets the process die as it would have. Calling again changes the
// file.
void InstallCrashHandlers(const std::string& logFile);

}  // namespace qm::guard
