/*
 * Exercises the base library: errors, formatting, contexts, events, paths, clocks and base64. The
 * error, format, path and base64 tests compare fixed inputs with expected results and need no
 * threads. The context and event tests use real threads and short real delays, and one starts this
 * same program again as a child. The FakeClock tests move time by hand, and first wait until the
 * sleeper is registered.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "lib/base/base64.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/gofmt.hpp"

using namespace qm::base;
using namespace std::chrono_literals;

TEST(Errors, WrapKeepsIdentityAndText) {
  Error sentinel = New("proto: bad frame");
  // %w inserts the sentinel's text and also links to it, which is what lets Is find it again
  // through several layers.
  Error e = Errorf("%w: type %d, stream %d, %d bytes: %s", sentinel, 2, 0, 17, "stream 0 carries only control frames");
  EXPECT_EQ(e.Text(), "proto: bad frame: type 2, stream 0, 17 bytes: stream 0 carries only control frames");
  EXPECT_TRUE(Is(e, sentinel));
  EXPECT_FALSE(Is(e, New("proto: bad frame")));  // same text, other identity
  Error outer = Errorf("reading: %w", e);
  EXPECT_TRUE(Is(outer, sentinel));
  EXPECT_FALSE(Is(Errorf("%v", e), sentinel));  // %v flattens to text
}

TEST(Errors, KindsAndChains) {
  Error p = PathErr("open", "/x", ENOENT);
  EXPECT_EQ(p.Text(), "open /x: no such file or directory");
  Error w = Errorf("load: %w", p);
  ASSERT_NE(As<PathError>(w), nullptr);
  // As reaches through the wrapping to the PathError inside, so its fields stay available after
  // "load: " was added.
  EXPECT_EQ(As<PathError>(w)->path, "/x");
  EXPECT_TRUE(HasErrno(w, ENOENT));
  EXPECT_EQ(ErrnoOf(w), ENOENT);
  EXPECT_TRUE(ErrDeadlineExceeded().Timeout());
  // Empty errors are left out of the text. When all are empty, the result is itself no error.
  EXPECT_EQ(Join({Error(), New("a"), New("b")}).Text(), "a\nb");
  EXPECT_FALSE(Join({Error(), Error()}));
  ExitError ex;
  ex.signal = SIGKILL;
  EXPECT_EQ(ex.Text(), "signal: killed");
}

TEST(Format, GoVerbs) {
  // The width in "%05d" counts the sign, so -42 becomes "-0042". 3054 is bee in hex, filled up to
  // eight digits. "%.3s" counts characters, not bytes: "hél" is 4 bytes long. Missing and surplus
  // arguments are reported in the text instead of failing.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s|%d|%v", "a", -5, 7u), "a|-5|7"},
      {Sprintf("%q", "tab\there \"q\" \x01 é \u200b"), "\"tab\\there \\\"q\\\" \\x01 é \\u200b\""},
      {Sprintf("%q", std::string("\xff")), "\"\\xff\""},
      {Sprintf("%5d|%-5s|%05d", 42, "ab", -42), "   42|ab   |-0042"},
      {Sprintf("%x %X %08x", 255, 255, 3054u), "ff FF 00000bee"},
      {Sprintf("%.2f %v %v", 3.14159, 2.5, 1e21), "3.14 2.5 1e+21"},
      {Sprintf("%t %%", true), "true %"},
      {Sprintf("%v", 20s), "20s"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("%.3s", "héllo"), "hél"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, DurationLikeGo) {
  // From one second up, the smaller units are written even when zero, as in "5m0s". Below that a
  // single smaller unit is used, as in "250ms".
  struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"}, {20s, "20s"}, {300s, "5m0s"}, {600s, "10m0s"}, {5400s, "1h30m0s"},
      {1500ms, "1.5s"}, {250ms, "250ms"}, {1us, "1\xC2\xB5s"}, {-2s, "-2s"}, {999ns, "999ns"},
  };
  for (auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want);
}

TEST(Ctx, CancelReachesChildrenAndCallbacksOnce) {
  auto [parent, cancel] = WithCancel(Ctx::Background());
  auto [child, cc] = WithCancel(parent);
  int calls = 0;
  // The registration is kept in a variable because destroying it would withdraw the callback.
  auto reg = child.OnDone([&] { ++calls; });
  EXPECT_FALSE(child.Done());
  cancel();
  // The second cancel must do nothing; calls would otherwise reach 2.
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
  EXPECT_EQ(calls, 1);
  // Registered after the end: runs at once.
  child.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  // A child of a finished context starts finished.
  auto [late, lc] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(Ctx, DeadlineAndValues) {
  // The type itself is the key, and its member "type" says what kind of value is stored under it.
  struct Caller {
    using type = std::string;
  };
  Ctx v = Ctx::Background().WithValue<Caller>("shell");
  auto [t, cancel] = WithTimeout(v, 30ms);
  ASSERT_NE(t.Value<Caller>(), nullptr);
  EXPECT_EQ(*t.Value<Caller>(), "shell");
  EXPECT_TRUE(t.Deadline().has_value());
  // False means that the context ended first: 30 ms run out long before 5 s.
  EXPECT_FALSE(t.Sleep(5s));
  EXPECT_TRUE(Is(t.Err(), ErrDeadlineExceeded()));
  // A child's deadline does not reach up to its parent.
  EXPECT_FALSE(v.Done());
  // The copy keeps the values but neither the deadline nor the end, although t is already over.
  Ctx keep = WithoutCancel(t);
  EXPECT_FALSE(keep.Done());
  EXPECT_EQ(*keep.Value<Caller>(), "shell");
}

// The deadline thread waits for the earliest deadline it knows and is woken
// only by an earlier one: each fires whatever order they were set in.
TEST(Ctx, DeadlinesFireWhateverOrderTheyWereSetIn) {
  // The far deadline is set first, so the thread is already waiting for one hour when the 20 ms
  // one arrives and has to wake it.
  auto [far, cancelFar] = WithTimeout(Ctx::Background(), 1h);
  auto [near, cancelNear] = WithTimeout(Ctx::Background(), 20ms);
  auto [next, cancelNext] = WithTimeout(Ctx::Background(), 40ms);
  EXPECT_FALSE(near.Sleep(10s));
  EXPECT_FALSE(next.Sleep(10s));
  EXPECT_TRUE(Is(next.Err(), ErrDeadlineExceeded()));
  EXPECT_FALSE(far.Done());
  cancelFar();
  cancelNear();
  cancelNext();
}

// The deadline thread is joined at exit: a program that ends with a far
// deadline pending ends at once.
TEST(Ctx, ExitWithADeadlinePending) {
  // The test runs its own program again, and this variable tells the child which branch to take.
  // std::exit destroys static objects but not locals.
  if (::getenv("QM_CTX_EXIT_CHILD")) {
    static auto far = WithTimeout(Ctx::Background(), 1h);
    std::exit(0);
  }
  (void)WithTimeout(Ctx::Background(), 1h);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=Ctx.ExitWithADeadlinePending";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::string env = "QM_CTX_EXIT_CHILD=1";
  // The child gets this one variable as its entire environment.
  char* envp[] = {env.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp), 0);
  int st = 0;
  auto until = std::chrono::steady_clock::now() + 20s;
  pid_t got = 0;
  // WNOHANG returns 0 while the child still runs. Polling with a limit turns a hang at exit into a
  // failure instead of blocking the whole run.
  while ((got = ::waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  if (got == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    FAIL() << "the program did not end";
  }
  // A child killed by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(Ctx, StoppedRegistrationNeverRuns) {
  auto [c, cancel] = WithCancel(Ctx::Background());
  bool ran = false;
  {
    auto reg = c.OnDone([&] { ran = true; });
    // True says that the callback was withdrawn before it ran.
    EXPECT_TRUE(reg.Stop());
  }
  cancel();
  EXPECT_FALSE(ran);
}

// A registration stopped while its callback runs on the cancelling thread
// waits for it: the owner frees what the callback touches once Stop returns.
// One stopped by its own callback does not wait for itself, and one whose turn
// has not come never runs.
TEST(Ctx, StopWaitsForTheCallbackRunningElsewhere) {
  auto [c, cancel] = WithCancel(Ctx::Background());
  // The flags are atomic because the cancelling thread writes them while this one reads.
  std::atomic<bool> inside{false}, finished{false}, later{false};
  auto first = c.OnDone([&] {
    inside = true;
    // The pause keeps the callback busy long enough for Stop to be called in the middle of it.
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  // Held by pointer so that the test can destroy it at a chosen moment, while the first callback
  // is still running.
  auto second = std::make_unique<Registration>(c.OnDone([&] { later = true; }));
  std::thread t([cancel = cancel] { cancel(); });
  while (!inside) std::this_thread::yield();
  second.reset();
  first.Stop();
  // Checked before the join on purpose: at this point only the waiting in Stop can have made it
  // true.
  EXPECT_TRUE(finished);
  t.join();
  EXPECT_FALSE(later);

  auto [d, end] = WithCancel(Ctx::Background());
  // Declared before it is assigned, so that the callback can refer to its own registration.
  Registration own;
  bool ran = false;
  own = d.OnDone([&] {
    own.Stop();
    ran = true;
  });
  // If Stop waited for the callback it is called from, this call would never return.
  end();
  EXPECT_TRUE(ran);
}

TEST(Event, WaitEndsOnSetOrContext) {
  Event e;
  auto [c, cancel] = WithCancel(Ctx::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  // False reports that the context ended the wait, as nobody has set the event yet.
  EXPECT_FALSE(e.Wait(c));
  t.join();
  e.Set();
  EXPECT_TRUE(e.Wait(Ctx::Background()));
  EXPECT_TRUE(e.IsSet());
}

TEST(Paths, Lexical) {
  // Clean works on the text alone. A ".." that has nothing to remove is kept in a relative path
  // and dropped at the root: "a/../.." gives "..", but "/../a" gives "/a". An empty result is
  // written as ".".
  struct {
    const char *in, *clean;
  } cases[] = {{"", "."},          {"a//b/./c/", "a/b/c"}, {"/../a", "/a"},  {"a/../..", ".."},
               {"../a/../b", "../b"}, {"/", "/"},           {"a/b/../c", "a/c"}, {"//a//b/", "/a/b"},
               {"./", "."},           {"/a/b/c/../../d", "/a/d"}, {"../../a", "../../a"}, {"a/..", "."}};
  for (auto& c : cases) EXPECT_EQ(Clean(c.in), c.clean) << c.in;
  for (const char* p : {"", ".", "..", "/", "//", "a", "a/", "/a", "/a/", "a//b", "./a", "a/.", "a/./b", "../a",
                        "../../a", "a/..", "/..", "/../a", "..a/b", "a/b..", ".a/.b", "a/b/c", "a/../b"})
    EXPECT_EQ(IsClean(p), Clean(p) == p) << p;
  EXPECT_EQ(*Rel("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(*Rel("/a/b", "/a/x"), "../x");
  EXPECT_EQ(*Rel("/a", "/a"), ".");
  EXPECT_EQ(*Rel(".", "x/y"), "x/y");
  // There is no relative path from an absolute one to a relative one, so the result is empty.
  EXPECT_FALSE(Rel("/a", "b"));
  // What counts is where the path ends up: "a/../b" stays inside, "a/../../b" climbs out.
  EXPECT_TRUE(IsLocal("a/../b"));
  EXPECT_TRUE(IsLocal("."));
  EXPECT_FALSE(IsLocal("a/../../b"));
  EXPECT_FALSE(IsLocal(""));
  EXPECT_FALSE(IsLocal("/a"));
  EXPECT_EQ(Dir("a/b"), "a");
  EXPECT_EQ(Dir("b"), ".");
  EXPECT_EQ(Dir("/b"), "/");
  EXPECT_EQ(Join({"/w/x", "../main/.git/worktrees/x"}), "/w/main/.git/worktrees/x");
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Base("/"), "/");
  EXPECT_EQ(TrimSpace("\u00a0 x y\t\u3000"), "x y");
  EXPECT_TRUE(EqualFold(".GiT", ".git"));
  EXPECT_TRUE(EqualFold("ÄBC", "äbc"));
  EXPECT_FALSE(EqualFold("ab", "abc"));
  EXPECT_EQ(NFC("e\u0301"), "\u00e9");
  // Bytes that are not valid UTF-8 come back unchanged.
  EXPECT_EQ(NFC("\xff\xfe"), "\xff\xfe");
  EXPECT_EQ(Lower("ÀB"), "àb");
  EXPECT_EQ(Lower("MiXeD/Path.TXT"), "mixed/path.txt");
  EXPECT_EQ(LowerASCII("ÀB"), "Àb");
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldASCII("ÄBC", "äbc"));
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once.
  EXPECT_EQ(Hex(std::string_view("\x00\x7f\xff", 3)), "007fff");
}

TEST(FakeClock, SleepsUntilAdvanced) {
  FakeClock clk;
  bool done = false;
  std::thread t([&] { done = clk.Sleep(Ctx::Background(), 10s); });
  // Time may only move once the sleeper is registered. Advanced earlier, the sleep would count its
  // 10 s from the later time and not end.
  ASSERT_TRUE(clk.WaitForSleepers(1));
  clk.Advance(9s);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(clk.Sleepers(), 1);
  clk.Advance(1s);
  // done is a plain bool, so it is read only after the join.
  t.join();
  EXPECT_TRUE(done);
}

TEST(FakeClock, SleepUntilKeepsItsDeadline) {
  FakeClock clk;
  auto at = clk.Steady() + 10s;
  // Time that passed before the sleep began counts towards it.
  clk.Advance(4s);
  bool done = false;
  std::thread t([&] { done = clk.SleepUntil(Ctx::Background(), at); });
  ASSERT_TRUE(clk.WaitForSleepers(1));
  // 4 s before the sleep and 6 s during it make up the 10 s. A sleep counted from its start would
  // still lack 4 s, and the join would hang.
  clk.Advance(6s);
  t.join();
  EXPECT_TRUE(done);
  // A deadline already reached does not wait; an ended context does not sleep.
  EXPECT_TRUE(clk.SleepUntil(Ctx::Background(), at));
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  cancel();
  EXPECT_FALSE(clk.SleepUntil(ctx, clk.Steady() + 1s));
}

TEST(Text, URLSafeBase64WithoutPadding) {
  struct Case {
    // The bits of fb ff split into 62, 63 and 60, written "-", "_" and "8". In the refused "Zh"
    // below, "h" is 33, or 100001, whose last four bits belong to no byte and must be zero; "Zg"
    // has 100000.
    std::string bytes, text;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"echo $HOME | tr a b", "ZWNobyAkSE9NRSB8IHRyIGEgYg"}};
  for (const auto& c : cases) {
    EXPECT_EQ(qm::base::Base64URL(c.bytes), c.text);
    EXPECT_EQ(qm::base::FromBase64URL(c.text), c.bytes);
  }
  // Padding, the other alphabet, a lone character and stray low bits are refused.
  for (std::string bad : {"Zg==", "+/8", "Z", "Zh", "Zm9v!"}) EXPECT_FALSE(qm::base::FromBase64URL(bad)) << bad;
}

TEST(Text, StandardBase64WithPadding) {
  // The same bytes as in the URL-safe test, so fb ff now reads "+/8=". Among the refused texts,
  // "Zg" has a length that is not a multiple of 4, and "Zg==Zg==" still contains "=" after its
  // last two are removed.
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(qm::base::Base64(c.bytes), c.text);
    EXPECT_EQ(qm::base::FromBase64(c.text), c.bytes);
  }
  // Missing padding, the URL alphabet and padding in the middle are refused.
  for (std::string bad : {"Zg", "-_8=", "Zg==Zg==", "Z==="}) EXPECT_FALSE(qm::base::FromBase64(bad)) << bad;
}
