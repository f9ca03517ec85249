/*
 * Starts real programs on pseudo-terminals through a Manager and checks what comes back: sizes,
 * environment, output bytes, exit codes and error texts. A typical test starts a Term, attaches a
 * Reader, types with Input, reads until an expected text appears, then closes the terminal or
 * waits for its program to end. The Terms fixture gives each test its own folder and Manager,
 * while Loop supplies event loops that can take over the reading of output. Much of the work
 * happens on other threads or in other processes, so the checks wait with a limit instead of
 * expecting results at once.
 */
#include "host/term/term.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <climits>
#include <future>
#include <optional>
#include <thread>
#include <filesystem>
#include <regex>
#include <sstream>

#include "host/api/errors.hpp"
#include "lib/base/closer.hpp"
#include "host/api/testutil_test.hpp"
#include "host/term/testutil_test.hpp"
#include "lib/proctree/procfs.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::term {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Members are destroyed in reverse order, so m goes first, while the folder and the SHELL setting
// are still in place. Keep m last.
class Terms : public ::testing::Test {
 protected:
  void SetUp() override { dir = tmp.path; }

  // Fills in the test folder when the spec names none, so a test about an empty Dir has to call
  // m.Start itself. A failure is recorded and gives null, which is why callers assert the pointer
  // before using it.
  std::shared_ptr<Term> start(Spec s) {
    if (s.Dir.empty()) s.Dir = dir;
    auto t = m.Start(s);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : nullptr;
  }
  // Hands back only the reader; a test that needs the replay count calls Attach itself.
  static std::shared_ptr<Reader> attach(Term& t) {
    auto a = t.Attach({}, false);
    EXPECT_TRUE(a);
    return a ? a->reader : nullptr;
  }
  static bool done(Term& t) { return t.Done().WaitFor(20s); }

  testkit::TempDir tmp{"qm-term"};
  std::string dir;
  EnvVar shell{"SHELL", "/bin/sh"};
  Manager m;
};

using api::testing::CodeOf;
using api::testing::MessageOf;

TEST_F(Terms, FirstSizeIsSettledAndTheProgramSeesIt) {
  struct Case {
    int cols, rows, wantCols, wantRows;
  };
  // Each side is settled on its own: zero or less becomes the default (80 columns, 24 rows), and
  // too much is cut to 1000 or 500. So -3 by 40 starts as 80 by 40.
  for (const Case& c : {Case{0, 0, 80, 24}, Case{5000, 900, 1000, 500}, Case{-3, 40, 80, 40}, Case{120, 33, 120, 33}}) {
    auto t = start({.Argv = {"/bin/sh", "-c", "stty size"}, .Cols = c.cols, .Rows = c.rows});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Info().Cols, c.wantCols);
    EXPECT_EQ(t->Info().Rows, c.wantRows);
    ASSERT_TRUE(done(*t));
    auto r = attach(*t);
    // stty prints rows before columns, so the first case reads "24 80", and the terminal turns the
    // line feed into "\r\n". The reader attaches after the program has ended, so this also shows
    // that output outlives its program.
    EXPECT_EQ(ReadToEnd(*r), std::to_string(c.wantRows) + " " + std::to_string(c.wantCols) + "\r\n");
    t->Close();
  }
}

TEST_F(Terms, Resize) {
  auto t = start({.Argv = {"/bin/sh"}});
  ASSERT_TRUE(t);
  struct Bad {
    int cols, rows;
    std::string by, message;
  };
  // Refused sizes are those below 1; sizes that are too large are cut instead, as the 2000 by 900
  // call below shows. The 65-letter name is one over the limit, and its 64-letter counterpart is
  // accepted further down.
  const Bad bad[] = {
      {0, 24, "", "a terminal cannot be 0 by 24"},
      {80, -1, "", "a terminal cannot be 80 by -1"},
      {80, 24, "desk window", "a window names itself in up to 64 letters, digits, - and _"},
      {80, 24, std::string(65, 'w'), "a window names itself in up to 64 letters, digits, - and _"},
  };
  int calls = 0;
  std::vector<std::string> told;
  ResizeNotify notify = [&](const std::string& id, const std::string& title, int cols, int rows, const std::string& by) {
    ++calls;
    told.push_back(id + " " + title + " " + std::to_string(cols) + "x" + std::to_string(rows) + " " + by);
  };
  for (const auto& b : bad) {
    auto r = t->Resize(b.cols, b.rows, b.by, notify);
    ASSERT_FALSE(r) << b.message;
    EXPECT_EQ(CodeOf(r.error()), "invalid");
    EXPECT_EQ(MessageOf(r.error()), b.message);
  }
  // The size it already has, by nobody: nothing happens.
  auto same = t->Resize(80, 24, "", notify);
  // The outer result says whether the request was valid, the inner bool whether anything changed.
  // Both have to be looked at.
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(calls, 0);

  EXPECT_TRUE(*t->Resize(100, 30, "phone_1", notify));
  EXPECT_TRUE(*t->Resize(100, 30, std::string(64, 'd'), notify));  // only the window changed
  EXPECT_FALSE(*t->Resize(100, 30, std::string(64, 'd'), notify));
  EXPECT_TRUE(*t->Resize(2000, 900, "desk", notify));
  // Four valid calls, three notices: the repeat with the same size and the same window is silent.
  // The 2000 by 900 request is reported with the size it was cut to, not the one asked for.
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0], t->ID() + " sh 100x30 phone_1");
  EXPECT_EQ(told[2], t->ID() + " sh 1000x500 desk");
  EXPECT_EQ(t->Info().SizedBy, "desk");

  // The program sees the new size.
  ASSERT_TRUE(*t->Resize(90, 31, "desk", notify));
  auto r = attach(*t);
  ASSERT_TRUE(t->Input("stty size\r"));
  std::string got;
  // The echoed command holds no digits, so this text can only be stty's answer.
  EXPECT_TRUE(ReadUntilHolds(*r, got, "31 90\r\n")) << got;
}

TEST_F(Terms, NoProgramMeansTheUsersShellOrSh) {
  struct Case {
    const char* shell;
    std::string title, exe;
  };
  for (const Case& c : {Case{"", "sh", "/bin/sh"}, Case{"/bin/bash", "bash", "/bin/bash"}}) {
    EnvVar sh("SHELL", c.shell);
    auto t = start({});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Info().Title, c.title);
    // /bin/sh may be a link to another shell, so the expected path is resolved before comparing. A
    // child that had not yet executed its program would still show the test's own binary here, so
    // Start must return after that point.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(t->PID()) + "/exe"), fs::canonical(c.exe));
    t->Close();
  }
}

TEST_F(Terms, Environment) {
  EnvVar term("TERM", "vt100");
  EnvVar mark("QM_TERM_TEST", "seen");
  auto given = start({.Argv = {"/usr/bin/env"}});
  ASSERT_TRUE(given);
  ASSERT_TRUE(done(*given));
  std::string out = ReadToEnd(*attach(*given));
  std::vector<std::string> terms;
  std::istringstream in(out);
  std::string line, last;
  bool host = false;
  while (std::getline(in, line)) {
    // getline removes only the line feed; the carriage return added by the terminal would
    // otherwise spoil the comparisons.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("TERM=", 0) == 0) terms.push_back(line);
    if (line == "QM_TERM_TEST=seen") host = true;
    last = line;
  }
  // Comparing the whole list also catches a second TERM entry, such as the host's vt100 left
  // beside the terminal's own value.
  EXPECT_EQ(terms, std::vector<std::string>{"TERM=xterm-256color"});
  EXPECT_TRUE(host);
  EXPECT_EQ(last, "QUILLMERE_IDE_TERMINAL=1");

  // A given Env replaces the host's environment entirely, so neither TERM nor QM_TERM_TEST shows
  // up, yet the IDE marker is still added at the end.
  auto own = start({.Argv = {"/usr/bin/env"}, .Env = std::vector<std::string>{"A=1"}});
  ASSERT_TRUE(own);
  ASSERT_TRUE(done(*own));
  EXPECT_EQ(ReadToEnd(*attach(*own)), "A=1\r\nQUILLMERE_IDE_TERMINAL=1\r\n");
}

TEST_F(Terms, StartRefusals) {
  testkit::WriteFile(dir + "/file", "x");
  struct Case {
    const char* name;
    Spec spec;
    std::string code, message;
  };
  const Case cases[] = {
      {"no folder", {.Dir = ""}, "invalid", "no folder was named for the terminal"},
      {"missing folder", {.Dir = dir + "/gone"}, "not_found", "the folder " + dir + "/gone does not exist"},
      {"a file", {.Dir = dir + "/file"}, "not_found", "the folder " + dir + "/file does not exist"},
      {"no program", {.Dir = dir, .Argv = {"qm-no-such-program"}}, "not_found", "qm-no-such-program was not found on PATH"},
  };
  for (const auto& c : cases) {
    // Goes straight to the manager, because the fixture's start would fill in the empty folder of
    // the first case.
    auto t = m.Start(c.spec);
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(CodeOf(t.error()), c.code) << c.name;
    EXPECT_EQ(MessageOf(t.error()), c.message) << c.name;
  }
  // These specs name no project, so a refused start that left an entry behind would be listed
  // under the empty name.
  EXPECT_TRUE(m.Shells("").empty());
}

// A program planted in the working folder (or any folder PATH names relative
// to it) is never run in place of the real one.
TEST_F(Terms, RelativePathEntriesAreSkipped) {
  fs::create_directories(dir + "/relbin");
  // One copy can be found through "relbin", the other through "." and through the empty entry,
  // which by PATH convention also means the current folder.
  for (const std::string& p : {dir + "/relbin/qmplanted", dir + "/qmplanted"}) {
    testkit::WriteFile(p, "#!/bin/sh\necho planted\n");
    ::chmod(p.c_str(), 0755);
  }
  char was[PATH_MAX];
  ASSERT_NE(::getcwd(was, sizeof was), nullptr);
  // Relative entries resolve against the process's current folder, so without this change the
  // planted files could not be found even by a search that used those entries.
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  // Copied into a string, since the pointer from getenv may not survive the changes to PATH in the
  // loop.
  std::string path = std::getenv("PATH");
  for (std::string entry : {"relbin", ".", ""}) {
    EnvVar p("PATH", (entry + ":" + path).c_str());
    auto t = m.Start({.Dir = dir, .Argv = {"qmplanted"}});
    ASSERT_FALSE(t) << "PATH entry \"" << entry << "\"";
    EXPECT_EQ(MessageOf(t.error()), "qmplanted was not found on PATH");
  }
  // The current folder belongs to the whole process, so later tests need the old one back.
  ASSERT_EQ(::chdir(was), 0);
}

TEST_F(Terms, ExactBytesThroughTheRing) {
  // Line feeds every 1000 bytes; and a stretch without any where the ring's
  // newest 512 KiB begin, so the replay starts at the oldest byte kept.
  std::string lined, unlined;
  // 614400 bytes with a line feed at 999, 1999 and so on. The newest 524288 begin at byte 90112,
  // in the middle of a line; the next line feed is at 90999, so a replay that starts on a whole
  // line begins at 91000 and has 523400 bytes.
  for (size_t i = 0; i < 614400; ++i) lined += (i % 1000 == 999) ? '\n' : char('a' + i % 26);
  unlined = lined;
  // Overwrites bytes 90102 to 94311, which removes the line feeds around the start of the ring.
  // The first one left is at 94999, 4887 bytes in, and for that distance the replay is expected to
  // keep the partial line.
  for (size_t i = unlined.size() - RingSize - 10; i < unlined.size() - RingSize + 4200; ++i) unlined[i] = 'z';
  testkit::WriteFile(dir + "/lined", lined);
  testkit::WriteFile(dir + "/unlined", unlined);
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += char('A' + i % 26);

  // Builds the expected replay: the newest RingSize bytes, less the cut-off first line when
  // skipLine is set.
  auto newest = [](const std::string& all, bool skipLine) {
    std::string kept = all.substr(all.size() - RingSize);
    if (!skipLine) return kept;
    return kept.substr(kept.find('\n') + 1);
  };
  struct Case {
    std::string name, script, want;
  };
  // With -opost the terminal leaves line feeds alone. Otherwise each would arrive as "\r\n", and
  // both the byte count and the point where the ring starts would shift.
  const Case cases[] = {
      {"100 bytes", "printf %s " + hundred, hundred},
      {"600 KiB, line feeds", "stty -opost; cat lined", newest(lined, true)},
      {"600 KiB, none at the start", "stty -opost; cat unlined", newest(unlined, false)},
  };
  for (const char* shell : {"/bin/sh", "/bin/bash"}) {
    for (const auto& c : cases) {
      auto t = start({.Argv = {shell, "-c", c.script}});
      ASSERT_TRUE(t);
      ASSERT_TRUE(done(*t)) << c.name;
      auto a = t->Attach({}, false);
      ASSERT_TRUE(a);
      // The program has ended, so the replay is all there is to read, and its announced size must
      // equal the number of bytes read below.
      EXPECT_EQ(a->replay, c.want.size()) << shell << ": " << c.name;
      std::string got = ReadToEnd(*a->reader);
      EXPECT_EQ(got.size(), c.want.size()) << shell << ": " << c.name;
      EXPECT_TRUE(got == c.want) << shell << ": " << c.name;
      t->Close();
    }
  }
}

// An event loop of the test's own, run by one thread, as a connection's is.
class Loop {
 public:
  Loop() : io_(std::in_place, 1) {
    // The work guard must exist before the thread starts, or run would find nothing to do and
    // return at once.
    work_.emplace(io_->get_executor());
    thread_ = std::thread([this] { io_->run(); });
  }
  ~Loop() { Stop(); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // Must not be called after Stop, which empties io_.
  boost::asio::any_io_executor Executor() { return io_->get_executor(); }
  // Stops the loop and destroys it with what waits on it, as the end of a
  // network thread does.
  void Stop() {
    // Makes a second call harmless, as when a test stops the loop and the destructor then calls
    // Stop again.
    if (!io_) return;
    work_.reset();
    // Makes run return even with handlers still queued. The thread is joined before the context is
    // destroyed, and that destruction drops the queued handlers without running them.
    io_->stop();
    thread_.join();
    io_.reset();
  }

 private:
  std::optional<boost::asio::io_context> io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// Tests poll this after an offer, so they don't depend on the hand-over being complete when Offer
// returns.
bool onLoop(Term& t) { return t.Loops()->OnLoopForTest(); }

// While offers come and go, one reader at a time reads: every byte arrives,
// in order, whether the output was read on a loop or by the terminal's task.
TEST_F(Terms, OutputKeepsItsOrderAcrossLoopsThatComeAndGo) {
  // The shell stops at read until the loops are in place. Without echo and output processing, what
  // follows "ready" is exactly the output of seq and "end".
  auto t = start({.Argv = {"/bin/sh", "-c", "stty -echo -opost; printf ready; read x; seq 1 200000; printf end"}});
  ASSERT_TRUE(t);
  auto r = attach(*t);
  std::string ready;
  ASSERT_TRUE(ReadUntilHolds(*r, ready, "ready")) << ready;
  ASSERT_EQ(ready, "ready");
  std::string want;
  // With "end" this comes to 1288898 bytes, more than twice what the ring holds, so the reader has
  // to receive it while it streams.
  for (int i = 1; i <= 200000; ++i) want += std::to_string(i) + "\n";
  want += "end";
  Loop a, b;
  uint64_t first = t->Loops()->Offer(a.Executor());
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(Eventually([&] { return onLoop(*t); }));
  std::string got;
  // The future is declared after the reader, the loops and got, so on an early return its
  // destructor waits for the read to finish before any of them is destroyed.
  auto reading = std::async(std::launch::async, [&] { got = ReadToEnd(*r); });
  ASSERT_TRUE(t->Input("\r"));
  // Offers made and taken back while the output streams: from another thread,
  // and on the loop itself, between its reads, as a connection does.
  auto onItsLoop = [lo = t->Loops()](Loop& l, uint64_t id) {
    // The id is copied into the handler, because second may already hold a newer offer by the time
    // the loop runs it.
    boost::asio::post(l.Executor(), [lo, id] { lo->Withdraw(id); });
  };
  uint64_t second = 0;
  for (int i = 0; i < 100000 && reading.wait_for(0s) != std::future_status::ready; ++i) {
    // One round offers b beside a, withdraws a, offers a again, then withdraws b from b's own
    // thread. The reading is thus pushed back and forth between the loops. Once the output is over
    // Offer returns 0, so Withdraw may be handed 0 here.
    switch (i % 4) {
      case 0: second = t->Loops()->Offer(b.Executor()); break;
      case 1: t->Loops()->Withdraw(first); break;
      case 2: first = t->Loops()->Offer(a.Executor()); break;
      case 3: onItsLoop(b, second); break;
    }
    std::this_thread::yield();
  }
  ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
  reading.get();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the output differs from byte " << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
  ASSERT_TRUE(done(*t));
  EXPECT_EQ(t->ExitCode(), 0);
}

// The end of the program, its exit code and Close hold while a loop reads.
TEST_F(Terms, EndAndCloseWhileALoopReads) {
  // Declared before both terminals, so it outlives these references to them; it serves first one
  // and then the other.
  Loop loop;
  auto ends = start({.Argv = {"/bin/sh", "-c", "stty -echo; printf ready; read x; printf bye; exit 7"}});
  ASSERT_TRUE(ends);
  auto r = attach(*ends);
  ends->Loops()->Offer(loop.Executor());
  ASSERT_TRUE(Eventually([&] { return onLoop(*ends); }));
  std::string ready;
  ASSERT_TRUE(ReadUntilHolds(*r, ready, "ready")) << ready;
  ASSERT_TRUE(ends->Input("\r"));
  EXPECT_EQ(ReadToEnd(*r), "bye");
  ASSERT_TRUE(done(*ends));
  EXPECT_EQ(ends->ExitCode(), 7);
  // No offer is taken once the output is over.
  EXPECT_EQ(ends->Loops()->Offer(loop.Executor()), 0u);

  auto closed = start({.Argv = {"/bin/sh"}});
  ASSERT_TRUE(closed);
  auto cr = attach(*closed);
  closed->Loops()->Offer(loop.Executor());
  ASSERT_TRUE(Eventually([&] { return onLoop(*closed); }));
  closed->Close();
  ASSERT_TRUE(done(*closed));
  (void)ReadToEnd(*cr);
  // Close must also make the loop let go of the terminal, which may take a moment longer than the
  // program's end.
  EXPECT_TRUE(Eventually([&] { return !onLoop(*closed); }));
}

// A loop that ends without taking its offer back gives the reading back: the
// terminal's task reads on, and no later hand-over goes to the loop that is gone.
TEST_F(Terms, ALoopThatEndsGivesTheReadingBack) {
  auto t = start({.Argv = {"/bin/sh"}});
  ASSERT_TRUE(t);
  auto r = attach(*t);
  {
    Loop loop;
    t->Loops()->Offer(loop.Executor());
    ASSERT_TRUE(Eventually([&] { return onLoop(*t); }));
    std::string got;
    // The terminal echoes the sum as typed, so "on-42" can only come from the shell having worked
    // it out. The same trick is used in the tests below.
    ASSERT_TRUE(t->Input("echo on-$((40+2))\r"));
    ASSERT_TRUE(ReadUntilHolds(*r, got, "on-42\r\n")) << got;
    // Stopped without a Withdraw, which is the case under test. The destructor at the end of the
    // block then has nothing left to do.
    loop.Stop();
    EXPECT_TRUE(Eventually([&] { return !onLoop(*t); }));
  }
  std::string got;
  ASSERT_TRUE(t->Input("echo off-$((40+3))\r"));
  ASSERT_TRUE(ReadUntilHolds(*r, got, "off-43\r\n")) << got;
  EXPECT_FALSE(onLoop(*t));
}

TEST_F(Terms, ReplayOnAttachAndTwoReaders) {
  auto t = start({.Argv = {"/bin/sh"}});
  ASSERT_TRUE(t);
  auto first = attach(*t);
  ASSERT_TRUE(t->Input("echo one-$((40+2))\r"));
  std::string a;
  ASSERT_TRUE(ReadUntilHolds(*first, a, "one-42\r\n")) << a;
  // A reader attaching now is given what the terminal shows, then what follows.
  auto second = attach(*t);
  // Starts empty, so finding "one-42" here proves the second reader was given output from before
  // it attached.
  std::string b;
  ASSERT_TRUE(ReadUntilHolds(*second, b, "one-42\r\n")) << b;
  ASSERT_TRUE(t->Input("echo two-$((40+3))\r"));
  ASSERT_TRUE(ReadUntilHolds(*first, a, "two-43\r\n")) << a;
  ASSERT_TRUE(ReadUntilHolds(*second, b, "two-43\r\n")) << b;
}

// The whole session ends with the terminal, also a child that ignores the
// hang-up.
TEST_F(Terms, CloseEndsABackgroundChildWithTheShell) {
  struct Case {
    const char* shell;
    std::string line;
  };
  // Interactive shells with job control put background jobs in process groups of their own, so
  // ending only the shell's group would miss them. An ignored HUP stays ignored across exec, and
  // exec keeps the pid that $! reported.
  const Case cases[] = {
      {"/bin/bash", "sleep 1000 & echo PID=$!\r"},
      {"/bin/sh", "sleep 1000 & echo PID=$!\r"},
      {"/bin/bash", "(trap '' HUP; exec sleep 1000) & echo PID=$!\r"},
      {"/bin/sh", "(trap '' HUP; exec sleep 1000) & echo PID=$!\r"},
  };
  for (const auto& c : cases) {
    EnvVar sh("SHELL", c.shell);
    auto t = start({});
    ASSERT_TRUE(t);
    auto r = attach(*t);
    ASSERT_TRUE(t->Input(c.line));
    std::string got;
    std::smatch mt;
    // Requires digits, so the echoed command line with its literal "PID=$!" does not match.
    std::regex pid("PID=([0-9]+)\r\n");
    ASSERT_TRUE(ReadUntil(*r, got, [&](const std::string& s) { return std::regex_search(s, mt, pid); }))
        << c.shell << ": " << got;
    // mt points into got, so the number must be taken out before got changes.
    pid_t child = std::stoi(mt[1]);
    pid_t shellPid = t->PID();
    ASSERT_TRUE(Alive(child));
    t->Close();
    EXPECT_TRUE(Eventually([&] { return !Alive(child) && !Alive(shellPid); })) << c.shell << ": " << c.line;
    EXPECT_TRUE(done(*t));
    EXPECT_FALSE(m.Get(t->ID()));
  }
}

// Keys go to the program from the caller's thread when nothing waits before
// them: they arrive while every thread of the pool is busy.
TEST(TermInput, KeysReachTheProgramWhileThePoolIsBusy) {
  testkit::TempDir tmp{"qm-term-busy"};
  api::testing::Gate gate;
  api::BlockingPool pool{api::BlockingPool::Options{1, 1, std::chrono::seconds(60)}};
  base::Defer open([&] { gate.Open(); });  // before the pool waits for its job
  pool.Submit([&] { gate.Pass(Ctx::Background()); });
  // Waits until the job is inside the gate, so the pool's only thread is known to be taken before
  // the terminal starts.
  ASSERT_TRUE(gate.WaitFor(1));
  Manager m({.Pool = &pool});
  auto t = m.Start({.Dir = tmp.path, .Argv = {"/bin/sh", "-c", "read line; echo got:$line"}});
  ASSERT_TRUE(t) << t.error().Text();
  auto a = (*t)->Attach({}, false);
  ASSERT_TRUE(a);
  ASSERT_TRUE((*t)->Input("hello\r"));
  std::string got;
  EXPECT_TRUE(ReadUntilHolds(*a->reader, got, "got:hello")) << got;
  // m is destroyed before the deferred Open would run, so opening the gate here frees the pool's
  // thread first.
  gate.Open();
}

// A program that never reads: input waits in the queue up to 1 MiB, and
// closing the terminal still ends everything.
TEST_F(Terms, ProgramThatNeverReadsItsInput) {
  auto t = start({.Argv = {"/bin/sh", "-c", "stty raw -echo; echo ready; exec sleep 1000"}, .Title = "idle"});
  ASSERT_TRUE(t);
  auto r = attach(*t);
  std::string got;
  ASSERT_TRUE(ReadUntilHolds(*r, got, "ready"));
  const std::string mib(MaxQueued, 'k');
  ASSERT_TRUE(t->Input(mib));
  // The draining task has taken it and waits for the terminal.
  ASSERT_TRUE(Eventually([&] { return t->QueuedForTest() == 0; }));
  ASSERT_TRUE(t->Input(mib));
  auto more = t->Input("k");
  ASSERT_FALSE(more);
  EXPECT_EQ(CodeOf(more.error()), "too_large");
  EXPECT_EQ(MessageOf(more.error()), "idle has stopped accepting input");
  // The refused byte leaves the queue as it was; input is not dropped to make room.
  EXPECT_EQ(t->QueuedForTest(), MaxQueued);
  t->Close();
  EXPECT_TRUE(done(*t));
  // The program was ended from outside and has no exit code of its own, hence -1.
  EXPECT_EQ(t->ExitCode(), -1);
}

TEST_F(Terms, AfterTheProgramEnds) {
  struct Case {
    std::string script;
    int code;
  };
  // Death by a signal gives -1, the same value a running program gives at the end of this test, so
  // ExitCode alone cannot tell the two apart.
  for (const Case& c : {Case{"exit 3", 3}, Case{"exit 0", 0}, Case{"kill -9 $$", -1}}) {
    auto t = start({.Argv = {"/bin/sh", "-c", c.script}, .Project = "p1"});
    ASSERT_TRUE(t);
    ASSERT_TRUE(done(*t));
    EXPECT_EQ(t->ExitCode(), c.code) << c.script;
    auto in = t->Input("x");
    ASSERT_FALSE(in);
    EXPECT_EQ(CodeOf(in.error()), "not_found");
    EXPECT_EQ(MessageOf(in.error()), "the process in sh has ended");
    auto w = t->Write("x");
    ASSERT_FALSE(w);
    EXPECT_EQ(MessageOf(w.error()), "the process in sh has ended");
    // Still listed until it is closed.
    ASSERT_EQ(m.Shells("p1").size(), 1u);
    t->Close();
    EXPECT_TRUE(m.Shells("p1").empty());
  }
  auto running = start({.Argv = {"/bin/sh"}});
  ASSERT_TRUE(running);
  EXPECT_EQ(running->ExitCode(), -1);
}

TEST_F(Terms, ManagerListsAndNames) {
  auto a = start({.Argv = {"/bin/sh"}, .Project = "p1"});
  auto b = start({.Argv = {"/bin/sh"}, .Project = "p2"});
  auto c = start({.Argv = {"/bin/sh"}, .Title = "third", .Project = "p1"});
  auto home = start({.Argv = {"/bin/sh"}, .Project = "~"});
  auto session = start({.Argv = {"/bin/sh"}, .Owned = true});
  ASSERT_TRUE(a && b && c && home && session);
  EXPECT_TRUE(std::regex_match(a->ID(), std::regex("t-[0-9a-f]{16}")));
  auto p1 = m.Shells("p1");
  // Listed in the order they were started, with p2's terminal left out.
  ASSERT_EQ(p1.size(), 2u);
  EXPECT_EQ(p1[0].ID, a->ID());
  EXPECT_EQ(p1[1].ID, c->ID());
  EXPECT_EQ(p1[1].Title, "third");
  EXPECT_EQ(m.Shells("~").size(), 1u);
  EXPECT_EQ(m.Shells("").size(), 1u);  // the session's, reached by id only
  auto pids = m.PIDs();
  // Counts the owned session too, whatever project a terminal belongs to.
  EXPECT_EQ(pids.size(), 5u);
  EXPECT_NE(std::find(pids.begin(), pids.end(), b->PID()), pids.end());
  auto gone = m.Get("t-0000000000000000");
  ASSERT_FALSE(gone);
  EXPECT_EQ(CodeOf(gone.error()), "not_found");
  EXPECT_EQ(MessageOf(gone.error()), "that terminal is closed");
}

TEST_F(Terms, StartAfterCloseAllEndsTheProgramAgain) {
  auto live = start({.Argv = {"/bin/sh"}});
  ASSERT_TRUE(live);
  pid_t livePid = live->PID();
  m.CloseAll();
  EXPECT_FALSE(m.Get(live->ID()));
  EXPECT_TRUE(Eventually([&] { return !Alive(livePid); }));

  // The pid sets this run's script apart from that of another run. The kernel starts a script as
  // its interpreter followed by the script's path, so the marker appears in the process's command
  // line.
  std::string marker = "qm-after-close-" + std::to_string(::getpid());
  testkit::WriteFile(dir + "/" + marker, "#!/bin/sh\nsleep 1000\n");
  ::chmod((dir + "/" + marker).c_str(), 0755);
  auto t = m.Start({.Dir = dir, .Argv = {dir + "/" + marker}});
  ASSERT_FALSE(t);
  EXPECT_EQ(CodeOf(t.error()), "unavailable");
  EXPECT_EQ(MessageOf(t.error()), "Quillmere is shutting down");
  // No process of that program is left.
  auto running = [&] {
    auto pids = proctree::procfs::Pids();
    // A process may vanish between the listing and the read; it then yields no command line and is
    // passed over.
    for (pid_t p : pids ? *pids : std::vector<pid_t>{})
      if (auto cmd = proctree::procfs::ReadSmall(("/proc/" + std::to_string(p) + "/cmdline").c_str(), 4096);
          cmd && cmd->find(marker) != std::string::npos && Alive(p))
        return true;
    return false;
  };
  // Polled, so that a program launched before the refusal has time to disappear.
  EXPECT_TRUE(Eventually([&] { return !running(); }));
}

TEST_F(Terms, PrintReachesReadersNotTheProgram) {
  auto t = start({.Argv = {"/bin/sh", "-c", "stty -echo; read line; echo got:$line"}});
  ASSERT_TRUE(t);
  auto r = attach(*t);
  t->Print("\033[2m[debugger attached]\033[0m\r\n");
  std::string got;
  ASSERT_TRUE(ReadUntilHolds(*r, got, "[debugger attached]"));
  ASSERT_TRUE(t->Input("typed\r"));
  ASSERT_TRUE(ReadUntilHolds(*r, got, "got:typed"));
  // Had the printed text gone to the program's input, read would have taken it as its line and the
  // reply would begin with the escape character.
  EXPECT_EQ(got.find("got:\033"), std::string::npos);
}

}  // namespace
}  // namespace qm::term
