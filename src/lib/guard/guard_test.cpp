/*
 * Checks what the guard logs, returns and writes when tasks fail. Lines installs itself as the
 * logger for the length of a test, and runLoop drives a loop through its waits on a fake clock, so
 * no test sits through real back-off. Crash handlers are tried in a forked child, whose log file
 * and exit status the parent reads back. The list behind Stopped lasts as long as the process, so
 * tests look for a phrase of their own or compare with its length beforehand.
 */
#include "lib/guard/guard.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace qm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Collects the guard's log entries.
struct Lines {
  // The mutex is needed because runLoop's loops log from another thread. The logger holds a
  // pointer to this object, so a Lines must stay where it was built.
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<base::Logger> logger = std::make_shared<base::FuncLogger>([this](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  });
  Lines() { guard::SetLogger(logger); }
  // Puts the default logger back before the members go, so later panics do not reach a destroyed
  // list.
  ~Lines() { guard::SetLogger(nullptr); }
  std::vector<std::string> get() {
    std::lock_guard g(mu);
    return lines;
  }
};

// FakeClock that remembers how long each sleeper asked to sleep.
class RecordingClock : public base::FakeClock {
 public:
  bool Sleep(const Ctx& ctx, std::chrono::nanoseconds d) const override {
    {
      // The duration is recorded before the sleep begins, so once runLoop sees a sleeper its wait
      // is already in the list. The lock ends with this block; held through the sleep, it would
      // stop asked() and with it the thread that moves the clock.
      std::lock_guard l(mu_);
      asked_.push_back(d);
    }
    return FakeClock::Sleep(ctx, d);
  }
  std::vector<std::chrono::nanoseconds> asked() const {
    std::lock_guard l(mu_);
    return asked_;
  }

 private:
  // Mutable because Sleep is const in the base class and still has to record.
  mutable std::mutex mu_;
  mutable std::vector<std::chrono::nanoseconds> asked_;
};

// Runs a loop in a thread of its own and moves the clock on for every wait.
void runLoop(const Ctx& ctx, const std::string& phrase, const std::function<void(const Ctx&)>& fn,
             RecordingClock& clock) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    guard::Loop(ctx, phrase, fn, clock);
    done = true;
  });
  size_t advanced = 0;
  while (!done) {
    // The short limit lets the loop look at done again; after fn returns or the loop gives up, no
    // further sleeper comes.
    if (!clock.WaitForSleepers(1, 20ms)) continue;
    auto asked = clock.asked();
    // advanced counts the waits already served, so a sleeper seen twice does not move the clock
    // twice. With 1 s and 2 s asked and advanced at 1, the clock moves on by 2 s.
    if (asked.size() > advanced) clock.Advance(asked[advanced++]);
  }
  t.join();
}

// Kept out of line so that it has a frame of its own, whose name the test can look for in the
// stack.
[[gnu::noinline]] void breakInvariantDeep() { throw guard::Panic("index 7 out of range [0:3]"); }

}  // namespace

TEST(GuardDo, NoPanicNoErrorNothingLogged) {
  Lines log;
  int ran = 0;
  EXPECT_FALSE(guard::Do("watching files", [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(log.get().empty());
}

TEST(GuardDo, PanicBecomesAnErrorAndALogEntryWithTheThrowersStack) {
  Lines log;
  Error e = guard::Do("watching files", [] { breakInvariantDeep(); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "watching files: internal error: index 7 out of range [0:3]");
  auto lines = log.get();
  ASSERT_EQ(lines.size(), 1u);
  // rfind from position 0 yields 0 only if the text starts with the given prefix.
  EXPECT_EQ(lines[0].rfind("panic in watching files, recovered: index 7 out of range [0:3]\n", 0), 0u) << lines[0];
  // The function has already been unwound when the entry is written, so its name can only come
  // from the frames the Panic took when it was made.
  EXPECT_NE(lines[0].find("breakInvariantDeep"), std::string::npos) << lines[0];
}

// Covers the branches for exceptions other than Panic: a standard exception gives its what(), a C
// string its text, and an int, which has no text, its type name. The last text is the message of
// libstdc++ itself.
TEST(GuardDo, ValuesOfForeignExceptions) {
  struct Case {
    std::function<void()> fn;
    std::string value;
  } cases[] = {
      {[] { throw std::runtime_error("disk went away"); }, "disk went away"},
      {[] { throw 42; }, "int"},
      {[] { throw "plain text"; }, "plain text"},
      {[] { std::vector<int>().at(3); }, "vector::_M_range_check: __n (which is 3) >= this->size() (which is 0)"},
  };
  for (auto& c : cases) {
    // A new collector for each case, so the count of one entry holds every time.
    Lines log;
    Error e = guard::Do("push deliveries", c.fn);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), "push deliveries: internal error: " + c.value);
    auto lines = log.get();
    ASSERT_EQ(lines.size(), 1u);
    std::string head = "panic in push deliveries, recovered: " + c.value + "\n";
    EXPECT_EQ(lines[0].substr(0, head.size()), head);
    EXPECT_GT(lines[0].size(), head.size());  // a stack follows
  }
}

// Two entries at the end, one for the catch block and one for the exception pointer, show that the
// first call logged nothing.
TEST(GuardRecover, StopsThePanicInACatchAndIgnoresNoPanic) {
  Lines log;
  guard::Recover("idle");  // not handling anything: nothing happens
  try {
    throw std::logic_error("nil map");
  } catch (...) {
    guard::Recover("the relay connection");
  }
  Error e = guard::Recovered("a tunnel", std::make_exception_ptr(std::runtime_error("closed")));
  EXPECT_EQ(e.Text(), "a tunnel: internal error: closed");
  auto lines = log.get();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("panic in the relay connection, recovered: nil map\n", 0), 0u);
  EXPECT_EQ(lines[1].rfind("panic in a tunnel, recovered: closed\n", 0), 0u);
}

// Six runs are the first plus five restarts. Seven entries are six panics plus the closing
// message, and the waits add up to 31 s of fake time.
TEST(GuardLoop, RestartsWithBackOffThenStopsForGood) {
  Lines log;
  RecordingClock clock;
  int runs = 0;
  runLoop(Ctx::Background(), "watching branches and worktrees", [&](const Ctx&) {
    ++runs;
    throw std::runtime_error("boom");
  }, clock);
  EXPECT_EQ(runs, 6);
  std::vector<std::chrono::nanoseconds> want{1s, 2s, 4s, 8s, 16s};
  EXPECT_EQ(clock.asked(), want);
  auto lines = log.get();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines.back(),
            "watching branches and worktrees stopped for good after 5 restarts; it runs again when the host starts again");
  auto stopped = guard::Stopped();
  EXPECT_EQ(std::count(stopped.begin(), stopped.end(), "watching branches and worktrees"), 1);
}

TEST(GuardLoop, NormalReturnEndsTheLoop) {
  Lines log;
  RecordingClock clock;
  int runs = 0;
  runLoop(Ctx::Background(), "the daily update check", [&](const Ctx&) { ++runs; }, clock);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(clock.asked().empty());
  EXPECT_TRUE(log.get().empty());
}

// Nobody advances this clock, so the cancel is what ends the sleep.
TEST(GuardLoop, CancelDuringAWaitReturnsAtOnce) {
  Lines log;
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  int runs = 0;
  // The thread gets its own copy of the context through the init capture.
  std::thread t([&, ctx = ctx] {
    guard::Loop(ctx, "watching for stuck sessions", [&](const Ctx&) {
      ++runs;
      throw std::runtime_error("x");
    }, clock);
  });
  // Waits until the loop is asleep; a cancel before that could be noticed by the check ahead of
  // the wait and would test another path.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(log.get().size(), 1u);  // the panic, no "stopped for good"
  auto stopped = guard::Stopped();
  EXPECT_EQ(std::count(stopped.begin(), stopped.end(), "watching for stuck sessions"), 0);
}

TEST(GuardLoop, PanicAfterTheContextEndedIsLoggedWithoutWaiting) {
  Lines log;
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  cancel();
  int runs = 0;
  guard::Loop(ctx, "the language servers' clock", [&](const Ctx&) {
    ++runs;
    throw std::runtime_error("late");
  }, clock);  // would block for ever on the fake clock if it waited
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(log.get().size(), 1u);
}

TEST(GuardLoop, StoppedListsLoopsInTheOrderTheyGaveUp) {
  Lines log;
  auto before = guard::Stopped().size();
  // Each loop runs until it gives up before the next begins, which fixes the order.
  for (const char* phrase : {"first to give up", "second to give up"}) {
    RecordingClock clock;
    runLoop(Ctx::Background(), phrase, [](const Ctx&) { throw 1; }, clock);
  }
  auto stopped = guard::Stopped();
  ASSERT_EQ(stopped.size(), before + 2);
  EXPECT_EQ(stopped[before], "first to give up");
  EXPECT_EQ(stopped[before + 1], "second to give up");
}

namespace {

// Runs crash in a child process and returns how the child ended, followed by its log: "signal 11",
// a newline and then the report, or "exited" first if crash came back.
std::string crashLog(void (*crash)()) {
  // mkdtemp writes the final name over the X's, so it needs a string it may change.
  std::string t = (fs::temp_directory_path() / "guard-test-XXXXXX").string();
  std::string dir = ::mkdtemp(t.data());
  std::string file = dir + "/host.log";
  pid_t pid = ::fork();
  if (pid == 0) {
    guard::InstallCrashHandlers(file);
    ::dup2(::open("/dev/null", O_WRONLY | O_CLOEXEC), 2);
    crash();
    // Leaves without running the exit handlers and buffered output inherited from the parent.
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream f(file);
  std::stringstream s;
  s << f.rdbuf();
  fs::remove_all(dir);
  return (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) + "\n" : "exited\n") + s.str();
}

[[gnu::noinline]] void faultingFunction() {
  ::raise(SIGSEGV);
  asm volatile("" ::: "memory");  // keeps the call from becoming a jump that drops this frame
}
[[gnu::noinline]] void throwSomething() { throw std::runtime_error("nobody catches this"); }
// An exception may not leave a noexcept function, so terminate is called while throwSomething is
// still on the stack.
[[gnu::noinline]] void throwingThroughNoexcept() noexcept { throwSomething(); }

}  // namespace

TEST(GuardCrashHandlers, FatalSignalWritesTheStackBeforeTheProcessDies) {
  std::string got = crashLog([] { faultingFunction(); });
  // Signal 11 as the cause of death shows that the handler passed the original signal on; the "#0
  // 0x" shows that raw addresses come before names.
  EXPECT_EQ(got.rfind("signal 11\nquillmere: fatal signal 11 (SIGSEGV); stack:\n  #0 0x", 0), 0u) << got;
  EXPECT_NE(got.find("faultingFunction"), std::string::npos) << got;
}

TEST(GuardCrashHandlers, TerminateWritesTheExceptionAndTheStack) {
  std::string got = crashLog([] { throwingThroughNoexcept(); });
  // Signal 6 comes from the abort at the end of the terminate handler.
  EXPECT_EQ(got.rfind("signal 6\nquillmere: terminate called: nobody catches this; stack:\n", 0), 0u) << got;
  EXPECT_NE(got.find("throwSomething"), std::string::npos) << got;
  EXPECT_EQ(got.find("fatal signal"), std::string::npos) << "abort must not write a second stack";
}
