// Shell runs and commit notes: which session a change seen on disk or a commit
// is given to, and the notes kept in "commits.json".
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "host/history/book.hpp"
#include "host/history/testutil_test.hpp"

namespace qm::history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const proto::HistoryAuthor Alice{"session", "alice"}, Bob{"session", "bob"};
const base::SysTime T0(std::chrono::seconds(1700000000));

base::SysTime at(std::chrono::nanoseconds d) { return T0 + std::chrono::duration_cast<base::SysTime::duration>(d); }

shellRun run(std::string session, std::string id, std::chrono::nanoseconds start,
             std::optional<std::chrono::nanoseconds> end, const proto::HistoryAuthor& by) {
  return shellRun{std::move(session), std::move(id), by, at(start),
                  end ? std::optional<base::SysTime>(at(*end)) : std::nullopt};
}

TEST(ShellRuns, WhichRunCoversATime) {
  std::vector<shellRun> runs{
      run("a", "a1", 100s, 110s, Alice),         // covers 100 to 112
      run("b", "b1", 200s, std::nullopt, Bob),  // never ends: 200 to 800
      run("a", "a2", 300s, 305s, Alice),         // inside b1's cover
      run("a", "a3", 1000s, 1010s, Alice),
      run("a", "a4", 1005s, 1020s, Alice),  // the same session again
  };
  struct Case {
    std::chrono::nanoseconds t;
    std::string id;  // "" for none
  } cases[] = {
      {99s, ""},       {100s, "a1"},  {112s, "a1"}, {112s + 1ns, ""}, {150s, ""},
      {250s, "b1"},    {301s, ""},    {310s, "b1"}, {800s, "b1"},     {800s + 1ns, ""},
      {1007s, "a4"},   {1001s, "a3"}, {1021s, "a4"},
  };
  for (const auto& c : cases) {
    auto got = shellRunAt(runs, at(c.t));
    EXPECT_EQ(got ? got->id : "", c.id) << "at +" << std::chrono::duration_cast<std::chrono::milliseconds>(c.t).count()
                                        << " ms";
  }
}

TEST(ShellRuns, WhoMadeACommit) {
  std::vector<shellRun> runs{
      run("a", "a1", 100s + 700ms, 104s, Alice),
      run("b", "b1", 200s, 210s, Bob),
      run("y", "y1", 300s, 310s, proto::HistoryAuthor{"you", ""}),
  };
  struct Case {
    const char* what;
    std::chrono::nanoseconds moved, committed;
    std::optional<proto::HistoryAuthor> by;
  } cases[] = {
      {"made in the second its command started", 100s, 100s, Alice},
      {"made and moved in the run", 102s, 101s, Alice},
      {"moved after the run's cover", 107s, 101s, std::nullopt},
      {"committed before the run", 102s, 90s, std::nullopt},
      {"moved in one session's run, committed in another's", 205s, 101s, std::nullopt},
      {"a run not of a session", 305s, 305s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(commitWriter(runs, at(c.moved), at(c.committed)), c.by) << c.what;
}

struct Attribution : ::testing::Test {
  testing::World w;
  std::unique_ptr<Book> book;
  void SetUp() override {
    ASSERT_EQ(w.clock.Now(), T0);
    book = w.Open();
  }
  // A change seen on disk in folder f of a file whose modification time is t:
  // the author of the version kept.
  proto::HistoryAuthor changed(const std::string& f, const std::string& path, base::SysTime t) {
    w.src->Put(f, path, "content of " + path + " at " + std::to_string(t.time_since_epoch().count()));
    w.src->SetModTime(f, path, t);
    book->Changed(f, {path});
    auto versions = book->File(f, path);
    EXPECT_FALSE(versions.empty()) << path;
    return versions.empty() ? proto::HistoryAuthor{"<none>", ""} : versions[0].By;
  }
  base::SysTime now() { return w.clock.Now(); }
};

TEST_F(Attribution, AChangeIsTheSessionsWhoseShellRunCoversItsTime) {
  const proto::HistoryAuthor none{};
  // Ended runs cover 2 s more.
  book->ShellStarted("/end", "a", "t1", Alice);
  w.clock.Advance(5s);
  book->ShellEnded("/end", "a", "t1");
  auto ended = now();
  EXPECT_EQ(changed("/end", "one.txt", ended + 1s), Alice);
  EXPECT_EQ(changed("/end", "three.txt", ended + 3s), none);
  EXPECT_EQ(changed("/end", "before.txt", ended - 6s), none);

  // A run that never reports its end covers 10 minutes.
  book->ShellStarted("/open", "a", "t2", Alice);
  auto started = now();
  EXPECT_EQ(changed("/open", "nine.txt", started + 9min), Alice);
  EXPECT_EQ(changed("/open", "eleven.txt", started + 11min), none);

  // Two sessions at once: neither.
  book->ShellStarted("/both", "a", "t3", Alice);
  w.clock.Advance(1s);
  book->ShellStarted("/both", "b", "u1", Bob);
  EXPECT_EQ(changed("/both", "shared.txt", now()), none);
  book->ShellEnded("/both", "a", "t3");
  w.clock.Advance(3s);
  EXPECT_EQ(changed("/both", "later.txt", now()), Bob);

  // While git runs, what changes is git's.
  book->ShellStarted("/git", "a", "t4", Alice);
  auto end = book->Git("/git", {});
  EXPECT_EQ(changed("/git", "g.txt", now()), (proto::HistoryAuthor{"git", ""}));
  end();

  // Runs are per folder; without a modification time there is no author.
  EXPECT_EQ(changed("/elsewhere", "e.txt", now()), none);
  w.src->Put("/open", "untimed.txt", "x");
  book->Changed("/open", {"untimed.txt"});
  EXPECT_EQ(book->File("/open", "untimed.txt").at(0).By, none);
}

TEST_F(Attribution, ShellEndedEndsTheSessionsRuns) {
  book->ShellStarted("/f", "a", "t1", Alice);
  book->ShellStarted("/f", "a", "t2", Alice);
  book->ShellStarted("/f", "b", "u1", Bob);
  book->ShellEnded("/f", "a", "");  // the session stopped
  w.clock.Advance(1min);
  EXPECT_EQ(changed("/f", "x.txt", now()), Bob) << "a's runs ended, b's did not";

  book->ShellStarted("/g", "a", "t1", Alice);
  book->ShellStarted("/g", "b", "u1", Bob);
  book->ShellEnded("/g", "b", "other");
  book->ShellEnded("/g", "a", "t1");
  w.clock.Advance(1min);
  EXPECT_EQ(changed("/g", "y.txt", now()), Bob) << "only the run named ended";
}

TEST_F(Attribution, AFolderKeepsItsNewestRunsOnly) {
  auto oldest = now();
  book->ShellStarted("/256", "a", "first", Alice);
  book->ShellEnded("/256", "a", "first");
  book->ShellStarted("/257", "a", "first", Alice);
  book->ShellEnded("/257", "a", "first");
  w.clock.Advance(10s);
  for (int i = 0; i < 256; ++i) {
    // Runs of another session, each ended at once, all long after the first.
    if (i < 255) {
      book->ShellStarted("/256", "b", "r" + std::to_string(i), Bob);
      book->ShellEnded("/256", "b", "r" + std::to_string(i));
    }
    book->ShellStarted("/257", "b", "r" + std::to_string(i), Bob);
    book->ShellEnded("/257", "b", "r" + std::to_string(i));
    w.clock.Advance(1ms);
  }
  EXPECT_EQ(changed("/256", "a.txt", oldest), Alice);
  EXPECT_EQ(changed("/257", "a.txt", oldest), proto::HistoryAuthor{}) << "the 257th run dropped the oldest";

  // Runs whose cover ended more than 10 minutes ago go when a new one starts.
  book->ShellStarted("/old", "a", "x", Alice);
  book->ShellEnded("/old", "a", "x");
  auto then = now();
  w.clock.Advance(10min);
  book->ShellStarted("/old", "b", "y", Bob);
  EXPECT_EQ(changed("/old", "kept.txt", then), Alice);
  w.clock.Advance(3s);
  book->ShellStarted("/old", "b", "z", Bob);
  EXPECT_EQ(changed("/old", "gone.txt", then), proto::HistoryAuthor{});
}

TEST_F(Attribution, CommitNotesAreKeptAcrossRestartsAndPruned) {
  book->MadeBy({"c1", "c2"}, "alice");
  book->MadeBy({"c3"}, "");
  book->MadeBy({}, "bob");
  EXPECT_EQ(book->CommitSession("c1"), "alice");
  EXPECT_EQ(book->CommitSession("c3"), "") << "no session name, no note";
  w.clock.Advance(1h);
  book->MadeBy({"c2"}, "bob");  // noted again: replaced

  book.reset();
  book = w.Open();
  EXPECT_EQ(book->CommitSession("c1"), "alice");
  EXPECT_EQ(book->CommitSession("c2"), "bob");
  auto text = testkit::ReadFile(w.commits);
  EXPECT_NE(text.find("\n  \"c1\": {\n    \"session\": \"alice\",\n    \"at\": \""), std::string::npos) << text;

  // Notes older than the age limit go at the next prune (the load's).
  w.limits.Age = 30min;
  book.reset();
  book = w.Open();
  EXPECT_EQ(book->CommitSession("c1"), "");
  EXPECT_EQ(book->CommitSession("c2"), "bob");
  book.reset();
  book = w.Open();
  EXPECT_EQ(book->CommitSession("c1"), "") << "the prune was saved";
}

TEST_F(Attribution, AtMostTenThousandNotes) {
  book->MadeBy({"oldest"}, "alice");
  w.clock.Advance(1s);
  std::vector<std::string> many;
  for (int i = 0; i < int(MaxCommitNotes) - 1; ++i) many.push_back("c" + std::to_string(i));
  book->MadeBy(many, "bob");
  EXPECT_EQ(book->CommitSession("oldest"), "alice");
  w.clock.Advance(1s);
  book->MadeBy({"newest"}, "carol");
  EXPECT_EQ(book->CommitSession("oldest"), "") << "the 10,001st note drops the oldest";
  EXPECT_EQ(book->CommitSession("newest"), "carol");
  EXPECT_EQ(book->CommitSession("c0"), "bob");
}

TEST_F(Attribution, ADamagedNotesFileStartsEmptyAnUnreadableOneStopsTheHistory) {
  book->MadeBy({"c1"}, "alice");
  book.reset();
  testkit::WriteFile(w.commits, "{\"c1\": {\"session\": ");
  book = w.Open();
  EXPECT_FALSE(book->WaitLoadedForTest());
  EXPECT_EQ(book->CommitSession("c1"), "");
  bool aside = false;
  for (auto& n : testkit::Names(w.dir)) aside |= n.starts_with("commits.json.damaged-");
  EXPECT_TRUE(aside) << "the damaged file is moved aside";

  book.reset();
  fs::remove(w.commits);
  fs::create_directories(w.commits);  // a folder where the file should be
  book = w.Open();
  EXPECT_TRUE(book->WaitLoadedForTest()) << "the load fails";
  w.src->Put("/f", "a.txt", "a");
  book->Record("/f", "a.txt", Alice);
  EXPECT_TRUE(book->File("/f", "a.txt").empty());
}

TEST_F(Attribution, TheSweepNotesCommitsMadeInASessionsRuns) {
  const std::string f = "/co";
  w.src->SetModified(f, "", Signatures{});
  w.clock.Advance(700ms);
  book->ShellStarted(f, "a", "t1", Alice);  // at T0 + 0.7 s
  w.clock.Advance(2s);
  book->ShellEnded(f, "a", "t1");
  w.clock.Advance(100s);
  book->ShellStarted(f, "a", "t2", Alice);
  book->ShellStarted(f, "b", "u1", Bob);
  w.src->SetMoves(f, {
                         {"both", at(101s), at(101s)},   // two sessions at once
                         {"first", at(1s), T0},          // made in the second the command started
                         {"before", at(-5s), at(-5s)},   // before the mark: not read
                     });
  book->SweepPassForTest(Ctx::Background(), {f});
  EXPECT_EQ(book->CommitSession("first"), "alice");
  EXPECT_EQ(book->CommitSession("both"), "");
  EXPECT_EQ(book->CommitSession("before"), "");
  // The mark: the earliest start cut to its second, then the newest move read.
  w.clock.Advance(30s);
  book->SweepPassForTest(Ctx::Background(), {f});
  EXPECT_EQ(w.src->MovesAskedSince(), (std::vector<base::SysTime>{T0, at(101s)}));
}

}  // namespace
}  // namespace qm::history
