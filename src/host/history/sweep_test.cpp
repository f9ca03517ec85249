// The change sweep: when each repository is read, what reaches Changed, and
// the sweep over real repositories.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "host/history/book.hpp"
#include "host/history/testutil_test.hpp"
#include "lib/base/text.hpp"

namespace qm::history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Git;
using testing::NewRepo;

// Runs sweeps by hand: pass makes one sweep at the fake clock's present time, and w.src counts how
// often each repository was asked for its modified files. Neither SetUp nor pass moves the clock,
// so a test that wants a later pass has to advance it, or use readsOver, which does.
struct Sweeps : ::testing::Test {
  testing::World w;
  // Declared after w so that it is destroyed first: the book holds pointers to w's clock and log.
  std::unique_ptr<Book> book;
  void SetUp() override { book = w.Open(); }
  void pass(const std::vector<std::string>& folders) { book->SweepPassForTest(Ctx::Background(), folders); }
  // Passes every 15 s for the time given: the seconds (from the first) at
  // which (folder, repo) was read.
  std::vector<int> readsOver(const std::string& folder, const std::string& repo, std::chrono::seconds span,
                             const std::vector<std::string>& folders) {
    std::vector<int> at;
    // Both ends are included: a span of 60 s makes passes at 0, 15, 30, 45 and 60, and leaves the
    // clock 75 s further on.
    for (std::chrono::seconds t{0}; t <= span; t += 15s) {
      int before = w.src->Asked(folder, repo);
      pass(folders);
      // Comparing the count around each pass keeps reads from earlier in the same test out of the
      // result.
      if (w.src->Asked(folder, repo) > before) at.push_back(int(t.count()));
      w.clock.Advance(15s);
    }
    return at;
  }
};

TEST_F(Sweeps, AQuietRepositoryIsReadLessOftenUntilSomethingChanges) {
  w.src->SetModified("/q", "", Signatures{});
  // The gaps are 30, 60, 120, 120 and 120 s: the wait doubles after each quiet read and stops
  // growing at two minutes.
  EXPECT_EQ(readsOver("/q", "", 450s, {"/q"}), (std::vector<int>{0, 30, 90, 210, 330, 450}));

  // A change the watcher reports makes it due at the next pass, every 15 s again.
  w.src->SetModified("/q", "", Signatures{{"a.txt", "1 1"}});
  w.src->Put("/q", "a.txt", "a");
  book->Changed("/q", {"a.txt"});
  // The read at 0 finds the new signature and sets the wait back to 15 s. The read at 15 finds
  // nothing new, so the next comes 30 s later, at 45, and the one after that falls beyond the 75
  // s.
  EXPECT_EQ(readsOver("/q", "", 75s, {"/q"}), (std::vector<int>{0, 15, 45})) << "found changed, then quiet";
}

TEST_F(Sweeps, ChangedPathsGoToTheBookTwentyAPass) {
  Signatures sigs;
  for (int i = 0; i < 25; ++i) {
    // Padded to two digits so that path order is number order: the first pass takes f00 to f19 and
    // leaves f20 to f24 for the second.
    std::string p = "f" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    sigs[p] = "1 1";
    w.src->Put("/m", p, "v" + p);
  }
  w.src->SetModified("/m", "", sigs);
  auto kept = [&] {
    int n = 0;
    for (auto& [p, _] : sigs) n += !book->File("/m", p).empty();
    return n;
  };
  pass({"/m"});
  EXPECT_EQ(kept(), 20);
  EXPECT_TRUE(book->File("/m", "f24").empty()) << "the first 20 in path order";
  w.clock.Advance(15s);
  pass({"/m"});
  EXPECT_EQ(kept(), 25);

  // Changed again: a new signature is a change, an unchanged one is not.
  sigs["f03"] = "2 2";
  // Only f03 gets a new signature. The content of f04 changes too, but its signature stays "1 1",
  // so the sweep does not take it up and its history keeps one version.
  w.src->SetModified("/m", "", sigs);
  w.src->Put("/m", "f03", "v2");
  w.src->Put("/m", "f04", "v2 not seen by git");
  w.clock.Advance(15s);
  pass({"/m"});
  EXPECT_EQ(book->File("/m", "f03").size(), 2u);
  EXPECT_EQ(book->File("/m", "f04").size(), 1u);
}

TEST_F(Sweeps, NothingRunsWhileGitWorksInTheFolder) {
  w.src->SetModified("/g", "", Signatures{});
  pass({"/g"});
  ASSERT_EQ(w.src->Asked("/g", ""), 1);
  // Marks git as working in the folder until the returned function is called; the five passes of
  // readsOver all fall inside that time.
  auto end = book->Git("/g", {});
  EXPECT_EQ(readsOver("/g", "", 60s, {"/g"}), std::vector<int>{});
  end();
  // This pass comes 2 s after git ended and must still hold back. The next comes 17 s after the
  // end, sooner than the 30 s a repository waits after a first quiet read.
  w.clock.Advance(2s);
  pass({"/g"});
  EXPECT_EQ(w.src->Asked("/g", ""), 1) << "within git's quiet time";
  w.clock.Advance(15s);
  pass({"/g"});
  EXPECT_EQ(w.src->Asked("/g", ""), 2) << "kept at 15 s while git was busy";
}

TEST_F(Sweeps, EachRepositoryOfAFolderHasItsOwnPlan) {
  w.src->SetRepos("/p", {"a", "b"});
  w.src->SetModified("/p", "a", Signatures{});
  w.src->SetModified("/p", "b", Signatures{});
  pass({"/p"});
  w.clock.Advance(15s);
  pass({"/p"});  // neither is due: both wait 30 s
  // Paths are given relative to the folder, so the leading "b/" is what ties the change to
  // repository b.
  w.src->Put("/p", "b/x.txt", "x");
  book->Changed("/p", {"b/x.txt"});
  // Now 16 s after the first read: a, due at 30 s, is left alone, while b is read early because of
  // the change.
  w.clock.Advance(1s);
  pass({"/p"});
  EXPECT_EQ(w.src->Asked("/p", "a"), 1);
  EXPECT_EQ(w.src->Asked("/p", "b"), 2) << "the change nudged only the repository holding it";
  EXPECT_EQ(w.src->Asked("/p", ""), 0);

  // A repository that is no longer found is no longer read.
  w.src->SetRepos("/p", {"a"});
  // Ten minutes is past the longest wait, so b would be read here if its plan were still followed.
  w.clock.Advance(10min);
  pass({"/p"});
  EXPECT_EQ(w.src->Asked("/p", "a"), 2);
  EXPECT_EQ(w.src->Asked("/p", "b"), 2);
}

TEST_F(Sweeps, AFolderInUseAndAFolderNoLongerWatched) {
  // A live shell run keeps the folder at 15 s.
  w.src->SetModified("/s", "", Signatures{});
  book->ShellStarted("/s", "a", "t1", {"session", "alice"});
  // The signatures never change, so without the open run the reads would thin out to 0 and 30
  // within this span.
  EXPECT_EQ(readsOver("/s", "", 60s, {"/s"}), (std::vector<int>{0, 15, 30, 45, 60}));

  // A folder left out of a pass loses its runs, and a change there is nobody's.
  auto t = w.clock.Now();
  pass({});
  w.src->Put("/s", "a.txt", "a");
  // The file's time falls after the start of alice's run, which was never ended. The run would
  // account for the change if the empty pass had not dropped it.
  w.src->SetModTime("/s", "a.txt", t);
  book->Changed("/s", {"a.txt"});
  EXPECT_EQ(book->File("/s", "a.txt").at(0).By, proto::HistoryAuthor{});
}

TEST_F(Sweeps, TheLoopWaitsBetweenPassesAndEndsWithItsContext) {
  std::atomic<int> asked{0};
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  Error ended;
  std::thread loop([&, c = ctx] {
    ended = book->SweepEach(c, [&] {
      ++asked;
      return std::vector<std::string>{};
    });
  });
  // Waits until the loop is asleep on the fake clock. Advancing before that could let its sleep
  // start after the 15 s had gone by, and it would then never wake.
  ASSERT_TRUE(w.clock.WaitForSleepers(1));
  EXPECT_EQ(asked, 0) << "the first pass waits 15 s";
  w.clock.Advance(15s);
  // The loop wakes on its own thread, so the count is polled in real time, for 5 s at most.
  for (int i = 0; i < 500 && asked < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(asked, 1);
  cancel();
  // ended is written by the loop's thread, so it may be read only after the join.
  loop.join();
  EXPECT_TRUE(base::Is(ended, base::ErrCanceled())) << ended.Text();
}

// ---- over real repositories ----

struct RealSweeps : ::testing::Test {
  testkit::TempDir tmp{"qm-sweep"};
  // Links in the temporary folder's path are resolved once here, so each path made by at() has the
  // same spelling throughout. Set after tmp, which it reads.
  std::string top = fs::canonical(tmp.path).string();
  testing::World w;
  std::unique_ptr<Book> book;
  void SetUp() override {
    // Replaces the in-memory source before Open, which hands w.source to the book. From here on
    // w.src plays no part in these tests.
    w.source = std::make_shared<Checkouts>();
    book = w.Open();
  }
  std::string at(const std::string& rel) { return top + "/" + rel; }
  void pass(const std::vector<std::string>& folders) {
    book->SweepPassForTest(Ctx::Background(), folders);
    // Unlike pass in Sweeps, this moves the clock on by itself, so that calls in a row are 15 s
    // apart.
    w.clock.Advance(15s);
  }
  int withHistory(const std::string& folder, const std::vector<std::string>& paths) {
    int n = 0;
    for (auto& p : paths) n += !book->File(folder, p).empty();
    return n;
  }
};

TEST_F(RealSweeps, TwentyFiveModifiedFilesArriveInTwoPasses) {
  std::map<std::string, std::string> files;
  std::vector<std::string> paths;
  for (int i = 0; i < 25; ++i) {
    // Counting from 100 keeps all numbers three digits long, so paths[0] is in the first twenty by
    // path order and paths[24] is in the second pass.
    paths.push_back("src/f" + std::to_string(100 + i) + ".txt");
    files[paths.back()] = "committed " + std::to_string(i) + "\n";
  }
  NewRepo(at("r"), files);
  for (auto& p : paths) testkit::WriteFile(at("r/" + p), "changed\n");
  // A repository whose configuration runs a program on status, and a folder
  // outside git: neither is read.
  NewRepo(at("filtered"), {{"a.txt", "a\n"}, {".gitattributes", "*.txt filter=x\n"}});
  // Set only after NewRepo has added and committed, since git add would run the filter as well.
  // The file "ran" can therefore appear only if something later makes git apply it.
  Git(at("filtered"), {"config", "filter.x.clean", "touch " + at("ran")});
  testkit::WriteFile(at("filtered/a.txt"), "changed\n");
  fs::create_directories(at("plain"));
  testkit::WriteFile(at("plain/b.txt"), "b");
  const std::vector<std::string> folders{at("r"), at("filtered"), at("plain")};

  pass(folders);
  EXPECT_EQ(withHistory(at("r"), paths), 20);
  auto v = book->File(at("r"), paths[0]);
  // Versions come newest first: v[0] is the content found on disk, v[1] the committed content it
  // replaced.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1].By.Kind, "git") << "the committed base first";
  EXPECT_EQ(book->Content(at("r"), paths[0], v[1].ID)->first, "committed 0\n");
  EXPECT_EQ(book->Content(at("r"), paths[0], v[0].ID)->first, "changed\n");
  EXPECT_EQ(v[0].By.Kind, "");

  pass(folders);
  EXPECT_EQ(withHistory(at("r"), paths), 25);
  pass(folders);
  EXPECT_EQ(book->File(at("r"), paths[24]).size(), 2u) << "nothing new once all were seen";

  EXPECT_TRUE(book->File(at("filtered"), "a.txt").empty());
  EXPECT_FALSE(fs::exists(at("ran")));
  EXPECT_TRUE(book->File(at("plain"), "b.txt").empty());
  EXPECT_EQ(w.log.All(), std::vector<std::string>{}) << "git's refusals and failures are passed over quietly";
}

TEST_F(RealSweeps, AFolderHoldingTwoRepositories) {
  NewRepo(at("p/a"), {{"x.txt", "x1\n"}});
  // Git reads a leading colon in a path argument as pathspec syntax, so ":foo" passed on plainly
  // could mean "foo". The second file has other content and stays unmodified, so a mix-up shows as
  // a base of "plain" or as a history for b/foo.
  NewRepo(at("p/b"), {{":foo", "foo1\n"}, {"foo", "plain\n"}});
  testkit::WriteFile(at("p/a/x.txt"), "x2\n");
  testkit::WriteFile(at("p/b/:foo"), "foo2\n");
  pass({at("p")});
  auto x = book->File(at("p"), "a/x.txt");
  ASSERT_EQ(x.size(), 2u);
  auto foo = book->File(at("p"), "b/:foo");
  ASSERT_EQ(foo.size(), 2u);
  EXPECT_EQ(book->Content(at("p"), "b/:foo", foo[1].ID)->first, "foo1\n") << "its own committed base";
  EXPECT_TRUE(book->File(at("p"), "b/foo").empty());
}

TEST_F(RealSweeps, ShellRunsAndCommitsOfSessions) {
  const proto::HistoryAuthor alice{"session", "alice"}, bob{"session", "bob"};
  // Git dates commits in whole seconds, so the times are built from a whole second: s(1s) is one
  // second after t0.
  const base::SysTime t0 = std::chrono::floor<std::chrono::seconds>(w.clock.Now());
  auto s = [&](std::chrono::nanoseconds d) { return t0 + std::chrono::duration_cast<base::SysTime::duration>(d); };
  NewRepo(at("r"), {{"a.txt", "a\n"}, {"b.txt", "b\n"}}, testing::CommitAt(s(-1h)));
  const std::string r = at("r");
  auto head = [&] { return std::string(base::TrimSpace(Git(r, {"rev-parse", "HEAD"}))); };

  // Alice's command starts 0.7 s into a second and commits within that second.
  w.clock.Advance(700ms);
  book->ShellStarted(r, "a", "t1", alice);
  testkit::WriteFile(at("r/a.txt"), "alice's\n");
  // The commit is dated t0, 0.7 s before the recorded start of the run. It is alice's only if the
  // two are compared by whole seconds.
  Git(r, {"commit", "-q", "-am", "alice"}, testing::CommitAt(s(0s)));
  std::string byAlice = head();
  // Written after the commit, so it stays modified in the working tree and the sweep finds it.
  testkit::WriteFile(at("r/b.txt"), "changed by alice's command\n");
  // The disk would stamp the real time, which means nothing to the fake clock. One second lies
  // inside the run, which lasts from 0.7 s to 1.7 s.
  testing::SetMTime(at("r/b.txt"), s(1s));
  w.clock.Advance(1s);
  book->ShellEnded(r, "a", "t1");

  // Then both sessions run commands at once; the commit is neither's.
  w.clock.Advance(100s);
  book->ShellStarted(r, "a", "t2", alice);
  book->ShellStarted(r, "b", "u1", bob);
  testkit::WriteFile(at("r/a.txt"), "someone's\n");
  // Names a.txt alone, so that the change to b.txt is not committed along with it.
  Git(r, {"commit", "-q", "-m", "both", "--", "a.txt"}, testing::CommitAt(s(101s)));
  std::string byBoth = head();

  pass({r});
  EXPECT_EQ(book->CommitSession(byAlice), "alice");
  EXPECT_EQ(book->CommitSession(byBoth), "");
  auto b = book->File(r, "b.txt");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].By, alice) << "changed on disk while alice's command ran";
  EXPECT_EQ(b[1].By.Kind, "git");

  // The notes are on disk.
  book.reset();
  book = w.Open();
  EXPECT_EQ(book->CommitSession(byAlice), "alice");
}

}  // namespace
}  // namespace qm::history
