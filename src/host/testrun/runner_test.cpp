/*
 * Drives the runner through its public calls and checks what it answers, sends and records. A test
 * writes a shell script for the fake go, starts a run, waits until a node shows up in the tree or
 * the run's last event arrives, and only then asks for status, output, coverage or history. Long
 * scripts hold a run open until a stop, a new start or a forgotten project ends it; quick ones end
 * by themselves. One fixture swaps in a process whose output throws, to reach the follower's fault
 * path. The name check and the history entry are tested directly, without a process.
 */
#include "host/testrun/runner.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "host/testrun/runner_fixture_test.hpp"

namespace qm::testrun {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Words = std::vector<std::string>;

const std::string Calc = "example.com/m/calc";

// A coded error reads "code: message".
std::string said(const Error& e) { return e.Text(); }

// A script that prints a test's start, leaves a child behind that records its
// pid, and waits for it: a run that only a stop ends.
std::string slowScript(const std::string& pidFile, std::string_view test = "TestSlow") {
  // The event is printed before the pid is written, so a test that has seen the node may still
  // find no pid file. The shell's wait keeps the run open for as long as the sleep lives.
  return "echo '" + Event("run", Calc, test) + "'\nsleep 600 &\necho $! > " + pidFile + "\nwait\n";
}

// Quick runs: these events, one a line.
std::string quickScript(const std::vector<std::string>& lines) {
  // Each line stands in single quotes for the shell, so it must hold none itself. The script exits
  // with 0 even when its events say that tests failed, which is why such runs end with exit code
  // 0.
  std::string s;
  for (const auto& l : lines) s += "printf '%s\\n' '" + l + "'\n";
  return s;
}

// The shell creates the file before echo fills it, so a missing file and an empty one both mean
// trying again. The result stays 0 if no number ever turns up, and callers check for that.
pid_t readPid(const std::string& file) {
  pid_t pid = 0;
  testkit::Eventually([&] {
    std::ifstream in(file);
    return bool(in >> pid);
  });
  return pid;
}

// For tests that start processes: the base SetUp writes bin/go first, then PATH is pointed at it.
class Fake : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    fakeGo();
  }
  // Until the running tree holds a node for pkg and test.
  bool seen(std::string_view pkg, std::string_view test, const std::string& project = "p1") {
    return testkit::Eventually([&] { return nodeOf(runner->Status(project), pkg, test) != nullptr; });
  }
};

TEST_F(Fake, ManyLinesWithinAPaceGiveOneEventAndTheLastAlwaysArrives) {
  base::FakeClock clock;
  makeRunner(&clock);
  const std::string gate1 = tmp.path + "/gate1", gate2 = tmp.path + "/gate2";
  std::string s;
  // Each test gives two lines, run and pass, so a batch of 30 tests is 60 lines.
  auto batch = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      s += "echo '" + Event("run", Calc, "Test" + std::to_string(i)) + "'\necho '" +
           Event("pass", Calc, "Test" + std::to_string(i), "\"Elapsed\":0.001") + "'\n";
  };
  batch(0, 30);
  // The script waits here until the test creates the file, so the clock can be moved while no new
  // batch is being printed.
  s += "while [ ! -e " + gate1 + " ]; do sleep 0.01; done\n";
  batch(30, 60);
  s += "while [ ! -e " + gate2 + " ]; do sleep 0.01; done\n";
  s += "echo '" + Event("fail", Calc, "TestLast") + "'\n";
  script(s);

  std::string id = start(startOf("p1", "r1", "go test ./..."));
  ASSERT_TRUE(seen(Calc, "Test29"));
  EXPECT_EQ(events.of(id).size(), 1u) << "sixty lines in no time: only the start went out";

  // The clock moves before the gate opens. The other way round, lines could be read at the old
  // time and no event would be due. The first line read now is 250 ms after the start's event and
  // sends one; the clock then stands still, so the rest send none.
  clock.Advance(Every);
  testkit::WriteFile(gate1, "");
  ASSERT_TRUE(seen(Calc, "Test59"));
  auto paced = events.of(id);
  ASSERT_EQ(paced.size(), 2u) << "one event for the first line after the pause, none for the other 59";
  EXPECT_EQ(paced[1].State, "running");

  // Only 125 ms have passed since the last event, so the line for TestLast is not due one. The
  // third event is the run's end, which goes out whatever the pace.
  clock.Advance(Every / 2);
  testkit::WriteFile(gate2, "");
  auto last = events.final(id);
  ASSERT_TRUE(last);
  EXPECT_EQ(events.of(id).size(), 3u);
  EXPECT_EQ(last->State, "done");
  // 30 and 30 tests passed, and TestLast failed without ever having had a run line.
  EXPECT_EQ(last->Counts, (TestCounts{.Passed = 60, .Failed = 1, .Skipped = 0, .Running = 0}));
  EXPECT_EQ(last->ExitCode, 0);
}

TEST_F(Fake, AStopEndsTheProcessTreeAndReportsStopped) {
  makeRunner();
  script(slowScript(tmp.path + "/child"));
  std::string id = start(startOf("p1", "r1", "go test ./..."));
  ASSERT_TRUE(seen(Calc, "TestSlow"));
  pid_t child = readPid(tmp.path + "/child");
  ASSERT_GT(child, 0);
  // A run that does not measure coverage says so even while it runs; "unavailable" is kept for
  // runs that do measure it.
  auto running = runner->Coverage("p1", id);
  ASSERT_FALSE(running);
  EXPECT_EQ(said(running.error()), "not_found: that run did not measure coverage");

  ASSERT_TRUE(runner->Stop("p1", id));
  auto last = events.final(id, 1s);  // Stop returns once the run has settled
  ASSERT_TRUE(last);
  EXPECT_EQ(last->State, "stopped");
  EXPECT_EQ(last->ExitCode, -1);
  EXPECT_EQ(last->Counts, TestCounts{}) << "a stopped test counts in none";
  // The sleep is the shell's child and not the runner's, so its end can show a little after Stop
  // has returned.
  EXPECT_TRUE(testkit::Eventually([&] { return !testkit::Alive(child); })) << "the child it left behind";
  auto tree = runner->Status("p1");
  EXPECT_EQ(stateOf(tree, Calc, "TestSlow"), "stopped");
  // The tree's summary equals the last event field by field, so a client that only listens and one
  // that asks see the same.
  EXPECT_EQ(tree.Summary, *last);

  auto hist = runner->History("p1");
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].Summary, *last);
  EXPECT_EQ(hist[0].Config, "r1");

  // The finished run still answers.
  ASSERT_TRUE(runner->Stop("p1", id));
  EXPECT_EQ(runner->Status("p1").Summary.State, "stopped");
  // Node 0 stands for output that belongs to no test. It answers here although the script printed
  // nothing but an event line.
  auto loose = runner->Output("p1", id, 0);
  ASSERT_TRUE(loose);
  // One more than the number of nodes is an id that no node has.
  auto past = runner->Output("p1", id, int64_t(tree.Nodes.size()) + 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(said(past.error()), "not_found: that test is not in the run");
  EXPECT_EQ(events.of(id).size(), 2u) << "stopping a finished run sends nothing";
}

TEST_F(Fake, AStartEndsTheProjectsRunFirstAndRefusalsLeaveItAlone) {
  makeRunner();
  configs->put(Config("r3", "elsewhere", "go test ./...", "no/such/folder"));
  script(slowScript(tmp.path + "/child"));
  std::string old = start(startOf("p1", "r1", "go test ./..."));
  ASSERT_TRUE(seen(Calc, "TestSlow"));

  // The first row differs from the stored command by one trailing space. The third picks a test
  // name that does exist in the running tree, but under another package. The unknown folder's
  // error comes from the folder lookup, so its wording is left open.
  struct Row {
    std::string what;
    TestStartParams p;
    std::string error;  // empty: any error
  } rows[] = {
      {"a changed command", startOf("p1", "r1", "go test ./... "),
       "conflict: unit has changed since it was shown; check the command and run it again"},
      {"a missing configuration", startOf("p1", "nope", "go test ./..."), "not_found: that run configuration is gone"},
      {"a package not in the run", startOf("p1", "r1", "go test ./...", {{"example.com/other", "TestSlow", {}}}),
       "invalid: pick a package and a test of this run"},
      {"21 name parts", startOf("p1", "r1", "go test ./...", {{Calc, "x", Words(21, "x")}}),
       "invalid: a test's name is 1 to 20 parts, none of them empty"},
      {"an empty name part", startOf("p1", "r1", "go test ./...", {{Calc, "x", {"a", ""}}}),
       "invalid: a test's name is 1 to 20 parts, none of them empty"},
      {"an unknown folder", startOf("p1", "r3", "go test ./..."), ""},
      {"an unknown project", startOf("p9", "r1", "go test ./..."), "not_found: that project is not open"},
  };
  for (const auto& r : rows) {
    auto got = runner->Start(Ctx::Background(), r.p);
    ASSERT_FALSE(got) << r.what;
    if (!r.error.empty()) {
      EXPECT_EQ(said(got.error()), r.error) << r.what;
    }
    // Checked after every row: a start has to pass all these checks before it ends the project's
    // current run, or a refusal would cost the user that run.
    auto now = runner->Status("p1").Summary;
    EXPECT_EQ(now.Run, old) << r.what;
    EXPECT_EQ(now.State, "running") << r.what;
  }

  script(quickScript({Event("run", Calc, "TestSlow"), Event("pass", Calc, "TestSlow")}));
  // The pick is accepted because the old run's tree holds TestSlow, though that run has not
  // finished; the start then ends it.
  std::string next = start(startOf("p1", "r1", "go test ./...", {{Calc, "TestSlow", {}}}));
  auto all = events.all();
  // all.size() stands for "not found yet": the loop keeps only the first match of each, and the
  // ASSERT_LT checks below catch a missing one.
  size_t oldEnd = all.size(), newStart = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].Run == old && all[i].State != "running" && oldEnd == all.size()) oldEnd = i;
    if (all[i].Run == next && newStart == all.size()) newStart = i;
  }
  ASSERT_LT(oldEnd, all.size());
  EXPECT_EQ(all[oldEnd].State, "stopped");
  ASSERT_LT(newStart, all.size());
  EXPECT_LT(oldEnd, newStart) << "the old run's end goes out before the new run";
  EXPECT_EQ(all[newStart].State, "running");

  // The old id no longer names a run, so a late stop is refused and cannot hit the run that took
  // its place.
  auto stopOld = runner->Stop("p1", old);
  ASSERT_FALSE(stopOld);
  EXPECT_EQ(said(stopOld.error()), "not_found: that test run is gone");
  auto outOld = runner->Output("p1", old, 0);
  ASSERT_FALSE(outOld);
  EXPECT_EQ(said(outOld.error()), "not_found: that test run is gone");

  ASSERT_TRUE(events.final(next));
  // Two entries for two accepted starts: the seven refusals left none. A single pick puts the
  // test's name in front, while the command stays the stored one and not the narrowed one.
  EXPECT_EQ(audited(), (Words{"tests start|unit: go test ./...", "tests start|TestSlow: go test ./..."}));
}

TEST_F(Fake, RerunsPassExactlyThePicks) {
  makeRunner();
  // The last event names no test, so it is the package's own result.
  script(quickScript({Event("run", Calc, "TestA"), Event("run", Calc, "TestA/sub"), Event("pass", Calc, "TestA/sub"),
                      Event("pass", Calc, "TestA"), Event("fail", Calc, "TestB"), Event("fail", Calc)}));
  {
    SCOPED_TRACE("a project that never ran");
    // With no earlier run there is no tree to find the pick in, so even a plausible one is
    // refused.
    auto got = runner->Start(Ctx::Background(), startOf("p1", "r1", "go test ./...", {{Calc, "TestA", {}}}));
    ASSERT_FALSE(got);
    EXPECT_EQ(said(got.error()), "invalid: pick a package and a test of this run");
  }
  std::string first = start(startOf("p1", "r1", "go test ./..."));
  ASSERT_TRUE(events.final(first));
  EXPECT_EQ(argsSeen(), (Words{"test", "-json", "./..."}));

  // Each level of a test's name becomes its own anchored pattern: TestA/sub turns into
  // ^TestA$/^sub$, so TestAB cannot match. Two tests of one package share one pattern, and a pick
  // without a test runs the whole package with no -run. Only a single picked test gives the run
  // its own name as title.
  struct Row {
    std::vector<TestPick> picks;
    std::string title;
    Words args;
  } rows[] = {
      {{{Calc, "TestA", {}}}, "TestA", {"test", "-json", Calc, "-run", "^TestA$"}},
      {{{Calc, "TestA/sub", {}}}, "TestA/sub", {"test", "-json", Calc, "-run", "^TestA$/^sub$"}},
      {{{Calc, "TestA", {}}, {Calc, "TestB", {}}}, "unit: failed tests", {"test", "-json", Calc, "-run", "^(TestA|TestB)$"}},
      {{{Calc, "", {}}}, "unit: failed tests", {"test", "-json", Calc}},
  };
  // Each rerun replaces the tree the next row's picks are looked up in. That works because the
  // fake go prints the same events whatever its arguments, so TestA, TestA/sub and TestB are there
  // every time.
  for (const auto& r : rows) {
    std::string id = start(startOf("p1", "r1", "go test ./...", r.picks));
    auto last = events.final(id);
    ASSERT_TRUE(last) << r.title;
    EXPECT_EQ(last->Title, r.title);
    EXPECT_EQ(argsSeen(), r.args) << r.title;
  }
  // Stopping a run that ended by itself leaves it "done".
  auto latest = runner->Status("p1").Summary;
  ASSERT_TRUE(runner->Stop("p1", latest.Run));
  EXPECT_EQ(runner->Status("p1").Summary.State, "done");
  EXPECT_EQ(latest.ExitCode, 0);
}

TEST_F(Fake, LongLinesAndTheLastPiece) {
  makeRunner();
  // The sizes sit around MaxLine, 1048576 bytes: twice that, exactly that and one more. A line
  // over the limit leaves the note in its place and the lines after it still arrive. In the second
  // row the output is cut to its last MaxTail bytes; "\nend\n" takes 5 of them, so MaxTail - 5 of
  // the y's remain.
  struct Row {
    std::string what, script, loose;
  } rows[] = {
      {"a 2 MiB line, a carriage return and a last line without a line feed",
       "printf 'before\\r\\n'\nhead -c 2097152 /dev/zero | tr '\\0' x\nprintf '\\nafter\\nlast'\n",
       "before\n" + std::string(LongLineNote) + "\nafter\nlast\n"},
      {"a line of exactly 1 MiB is kept; an empty last piece is not fed",
       "head -c 1048576 /dev/zero | tr '\\0' y\nprintf '\\nend\\n'\n",
       std::string(MaxTail - 5, 'y') + "\nend\n"},
      {"one byte more is left out", "head -c 1048577 /dev/zero | tr '\\0' y\nprintf '\\nend\\n'\n",
       std::string(LongLineNote) + "\nend\n"},
  };
  for (const auto& r : rows) {
    script(r.script);
    std::string id = start(startOf("p1", "r1", "go test ./..."));
    ASSERT_TRUE(events.final(id)) << r.what;
    auto out = runner->Output("p1", id, 0);
    ASSERT_TRUE(out) << r.what;
    // Sizes are compared first and the texts only as a bool, so a failure does not print a huge
    // string. The message shows the last 60 bytes at most; the min keeps the start from going
    // below zero for shorter texts.
    EXPECT_EQ(out->Text.size(), r.loose.size()) << r.what;
    EXPECT_TRUE(out->Text == r.loose) << r.what << ": ..." << out->Text.substr(out->Text.size() - std::min<size_t>(out->Text.size(), 60));
  }
}

TEST_F(Fake, HistoryKeepsTheLatestTwenty) {
  makeRunner();
  EXPECT_TRUE(runner->History("p1").empty());
  auto empty = runner->Status("p1");
  // A project that never ran answers with a summary that holds its id and nothing else, not with
  // an error.
  TestSummary bare;
  bare.ProjectID = "p1";
  EXPECT_EQ(empty.Summary, bare);
  EXPECT_TRUE(empty.Nodes.empty());
  EXPECT_EQ(empty.Folder, "");

  script(quickScript({Event("run", Calc, "TestA"), Event("pass", Calc, "TestA", "\"Elapsed\":0.007")}));
  Words ids;
  // One run more than the history holds. Each is waited for, since the next start would otherwise
  // stop it.
  for (int i = 0; i < 21; ++i) {
    ids.push_back(start(startOf("p1", "r1", "go test ./...")));
    ASSERT_TRUE(events.final(ids.back()));
  }
  auto hist = runner->History("p1");
  ASSERT_EQ(hist.size(), MaxHistory);
  // Newest first: entry 0 is ids[20] and entry 19 is ids[1]; ids[0] has dropped out.
  for (size_t i = 0; i < hist.size(); ++i) EXPECT_EQ(hist[i].Summary.Run, ids[20 - i]) << i;
  // The event's 0.007 seconds become 7 milliseconds.
  EXPECT_EQ(hist[0].Slowest, (std::vector<TestRef>{{Calc, "TestA", 7}}));
  EXPECT_TRUE(runner->History("p2").empty());
}

TEST_F(Fake, ForgettingAProjectEndsItsRunAndDropsItsHistory) {
  makeRunner();
  script(quickScript({Event("pass", Calc, "TestA")}));
  std::string kept = start(startOf("p2", "r1", "go test ./..."));
  ASSERT_TRUE(events.final(kept));
  script(quickScript({Event("pass", Calc, "TestA")}));
  ASSERT_TRUE(events.final(start(startOf("p1", "r1", "go test ./..."))));
  // p1 now has a finished run in its history and another still running, so Forget has both to deal
  // with.
  script(slowScript(tmp.path + "/child"));
  std::string id = start(startOf("p1", "r1", "go test ./..."));
  ASSERT_TRUE(seen(Calc, "TestSlow"));

  runner->Forget([](const std::string& p) { return p != "p1"; });
  // The run's end is still sent although its project is being dropped.
  auto last = events.final(id, 1s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->State, "stopped");
  EXPECT_EQ(runner->Status("p1").Summary.Run, "");
  // The run that Forget stopped must not show up here either, so its end may not put an entry back
  // after the history is dropped.
  EXPECT_TRUE(runner->History("p1").empty());
  EXPECT_EQ(runner->Status("p2").Summary.Run, kept);
  EXPECT_EQ(runner->History("p2").size(), 1u);
}

TEST_F(Fake, CoverageIsReadyOnceTheRunEnds) {
  makeRunner();
  script(slowScript(tmp.path + "/child"));
  std::string id = start(startOf("p1", "r1", "go test ./...", {}, true));
  ASSERT_TRUE(seen(Calc, "TestSlow"));
  EXPECT_TRUE(runner->Status("p1").Coverage);
  auto early = runner->Coverage("p1", id);
  ASSERT_FALSE(early);
  EXPECT_EQ(said(early.error()), "unavailable: the coverage is ready once the run ends");
  Words words = argsSeen();
  ASSERT_GE(words.size(), 3u);
  ASSERT_TRUE(words[2].starts_with("-coverprofile=")) << words[2];
  // The arguments are test, -json and the profile, so the path is in the third word; its parent is
  // the folder made for this run's report.
  std::string coverDir = fs::path(words[2].substr(strlen("-coverprofile="))).parent_path();
  EXPECT_TRUE(fs::is_directory(coverDir));

  ASSERT_TRUE(runner->Stop("p1", id));
  auto cov = runner->Coverage("p1", id);
  // The run was stopped before any report was written. That is still an answer, with the reason in
  // Unread, and not an error.
  ASSERT_TRUE(cov) << said(cov.error());
  EXPECT_EQ(cov->Unread, "the tests wrote no coverage report");
  // Coverage answers although the report's folder is gone, so the result does not depend on the
  // files staying.
  EXPECT_FALSE(fs::exists(coverDir));
  EXPECT_EQ(audited(), Words{"tests start with coverage|unit: go test ./..."});
}

// Output that breaks the follower after its first read.
class Breaking final : public Programs {
 public:
  // Starts a real process and wraps it, so there is a true process tree to clean up after the
  // fault; a failed start is passed on unchanged.
  Result<std::unique_ptr<Proc>> Start(const std::string& dir, const std::string& program, const Words& args,
                                      const Words& env) override {
    auto p = Exec().Start(dir, program, args, env);
    if (!p) return p;
    return std::unique_ptr<Proc>(new proc(std::move(*p)));
  }

 private:
  class proc final : public Proc {
   public:
    explicit proc(std::unique_ptr<Proc> p) : p_(std::move(p)) {}
    Result<size_t> Read(char* buf, size_t n) override {
      // The first call finds 0 and reads as usual, the second finds 1 and throws before reading.
      // Stop and Wait still reach the real process, so the runner can end it.
      if (reads_++ > 0) throw std::runtime_error("the output broke");
      return p_->Read(buf, n);
    }
    void Stop() override { p_->Stop(); }
    int Wait() override { return p_->Wait(); }

   private:
    std::unique_ptr<Proc> p_;
    int reads_ = 0;
  };
};

class Faulty : public Fake {
 protected:
  std::shared_ptr<Programs> programs() override { return std::make_shared<Breaking>(); }
};

TEST_F(Faulty, AFaultWhileFollowingSettlesTheRun) {
  makeRunner();
  // The pid is written before the first event, and the pause keeps TestB out of the first read. So
  // the follower has taken in TestA and nothing more when the second read throws.
  script("sleep 600 &\necho $! > " + tmp.path + "/child\necho '" + Event("run", Calc, "TestA") +
         "'\nsleep 0.3\necho '" + Event("run", Calc, "TestB") + "'\nwait\n");
  std::string id = start(startOf("p1", "r1", "go test ./...", {}, true));
  auto last = events.final(id);
  ASSERT_TRUE(last) << "the run was left running";
  // A fault ends the run in the same state and with the same exit code as a stop by the user.
  EXPECT_EQ(last->State, "stopped");
  EXPECT_EQ(last->ExitCode, -1);
  pid_t child = readPid(tmp.path + "/child");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testkit::Eventually([&] { return !testkit::Alive(child); })) << "the child it left behind";

  Words words = argsSeen();
  ASSERT_GE(words.size(), 3u);
  ASSERT_TRUE(words[2].starts_with("-coverprofile=")) << words[2];
  std::string coverDir = fs::path(words[2].substr(strlen("-coverprofile="))).parent_path();
  // The folder is looked for right after the last event, so it has to be removed before that event
  // goes out.
  EXPECT_FALSE(fs::exists(coverDir)) << coverDir;
  auto cov = runner->Coverage("p1", id);
  ASSERT_TRUE(cov) << said(cov.error());
  EXPECT_FALSE(cov->Unread.empty());

  auto tree = runner->Status("p1");
  // TestA was still running when the output broke; settling the run must not leave it that way.
  EXPECT_EQ(stateOf(tree, Calc, "TestA"), "stopped");
  ASSERT_EQ(runner->History("p1").size(), 1u);
  EXPECT_EQ(runner->History("p1")[0].Summary.State, "stopped");
}

TEST(NameParts, OneToTwentyNoneEmptyOrLong) {
  // Both limits are inclusive: 20 parts and 1000 bytes pass, 21 parts and 1001 bytes do not.
  struct Row {
    Words parts;
    bool ok;
  } rows[] = {
      {{}, false},
      {{"a"}, true},
      {Words(20, "a"), true},
      {Words(21, "a"), false},
      {{"a", ""}, false},
      {{std::string(1000, 'x')}, true},
      {{std::string(1001, 'x')}, false},
  };
  for (const auto& r : rows) EXPECT_EQ(nameOK(r.parts), r.ok) << r.parts.size();
}

TEST(History, EntryOfAFinishedTree) {
  // The 600 ms show that the start time is cut to whole seconds: rounding would give 33 and not
  // 32. In the same way the end, 1500.9 ms later, gives an elapsed time of 1500.
  const base::SysTime t0 = base::SysTime(std::chrono::seconds(1797990032)) + 600ms;
  auto entry = [&](const std::function<void(Tree&)>& fill) {
    Tree t("/");
    fill(t);
    TestSummary s;
    s.ProjectID = "p1";
    s.State = "done";
    return entryOf(s, "cfg", t0, t, t0 + 1500ms + 900us);
  };
  // Splits the name at each slash, so "TestA/x" becomes the parts TestA and x. The tree starts
  // empty, so find has to add the node when it is not there yet.
  auto settle = [](Tree& t, std::string_view test, std::string state, int64_t ms) {
    Words parts;
    for (size_t at = 0; at <= test.size();) {
      size_t slash = test.find('/', at);
      parts.emplace_back(test.substr(at, slash - at));
      at = slash == std::string_view::npos ? test.size() + 1 : slash + 1;
    }
    Node* n = t.find("pkg", parts);
    n->rec.State = std::move(state);
    n->rec.Elapsed = ms;
  };
  {
    SCOPED_TRACE("subtests count, the package does not, stopped tests count in none");
    auto e = entry([&](Tree& t) {
      settle(t, "TestA", "fail", 7);
      settle(t, "TestA/x", "pass", 5);
      settle(t, "TestA/y", "fail", 0);
      settle(t, "TestB", "skip", 0);
      settle(t, "TestC", "stopped", 9);
      t.find("pkg", {})->rec.State = "fail";
    });
    EXPECT_EQ(e.Summary.Counts, (TestCounts{.Passed = 1, .Failed = 2, .Skipped = 1, .Running = 0}));
    EXPECT_EQ(e.Started, "2026-12-23T01:40:32Z");
    EXPECT_EQ(e.Elapsed, 1500);
    EXPECT_EQ(e.Config, "cfg");
    // A failed entry carries 0 as its time, although TestA took 7 ms.
    EXPECT_EQ(e.Failed, (std::vector<TestRef>{{"pkg", "TestA", 0}, {"pkg", "TestA/y", 0}}));
    EXPECT_FALSE(e.MoreFailed);
    // Slowest goes by time alone, so the stopped TestC leads with 9 although it counts in no
    // total. Tests with 0 ms are left out, which leaves three entries where five would fit.
    EXPECT_EQ(e.Slowest, (std::vector<TestRef>{{"pkg", "TestC", 9}, {"pkg", "TestA", 7}, {"pkg", "TestA/x", 5}}));
  }
  // Exactly 100 failures fit the list, so MoreFailed stays false; with 150 the first 100 in tree
  // order are kept, up to T99, and it turns true.
  for (int failed : {100, 150}) {
    auto e = entry([&](Tree& t) {
      // The times run from 0 to 6 and repeat, so T6, T13, T20 and so on tie at 6 ms, more than the
      // five places can hold.
      for (int i = 0; i < failed; ++i) settle(t, "T" + std::to_string(i), "fail", i % 7);
    });
    EXPECT_EQ(e.Failed.size(), MaxFailedListed) << failed;
    EXPECT_EQ(e.Failed.back().Test, "T99");
    EXPECT_EQ(e.MoreFailed, failed > 100);
    ASSERT_EQ(e.Slowest.size(), MaxSlowest);
    EXPECT_EQ(e.Slowest[0], (TestRef{"pkg", "T6", 6})) << "equal times keep tree order";
    EXPECT_EQ(e.Slowest[1], (TestRef{"pkg", "T13", 6}));
  }
  auto none = entry([&](Tree& t) { settle(t, "TestA", "pass", 0); });
  EXPECT_TRUE(none.Slowest.empty());
  EXPECT_TRUE(none.Failed.empty());
}

}  // namespace
}  // namespace qm::testrun
