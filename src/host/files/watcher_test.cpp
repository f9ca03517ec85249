#include "host/files/watcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "host/files/testutil_test.hpp"

namespace qm::files {
namespace {

using namespace testing;
using namespace std::chrono_literals;

void Touch(const std::string& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ::close(fd);
}

// The watcher over a real checkout on one kind of disk, polled by hand; every
// record it makes is kept.
class Watching : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!disk.Make(GetParam())) GTEST_SKIP() << "no " << GetParam() << " file system here";
    params = {"p1", "", ""};
    w = std::make_unique<Watcher>([this](const proto::FilesChanged& c) {
      std::lock_guard l(mu);
      records.push_back(c);
    });
    auto [c, cancel] = base::WithCancel(Ctx::Background());
    conn = c;
    close = cancel;
  }
  void TearDown() override {
    close();
    w.reset();
  }
  // The paths of the next poll's record, or {} when it made none.
  std::vector<std::string> Poll() {
    {
      std::lock_guard l(mu);
      records.clear();
    }
    w->Poll();
    std::lock_guard l(mu);
    EXPECT_LE(records.size(), 1u);
    if (records.empty()) return {};
    EXPECT_EQ(records[0].Target(), params);
    return records[0].Paths;
  }
  void Hold() { w->Watch(params, co, conn); }

  OnDisk disk;
  const std::string &top = disk.top, &co = disk.co, &data = disk.data;
  proto::CheckoutParams params;
  std::unique_ptr<Watcher> w;
  Ctx conn = Ctx::Background();
  CancelFunc close;
  std::mutex mu;
  std::vector<proto::FilesChanged> records;
};

INSTANTIATE_TEST_SUITE_P(Disks, Watching, ::testing::Values("disk", "memory"));

using Paths = std::vector<std::string>;

TEST_P(Watching, ReportsWhatChangesInShownFolders) {
  Write(co + "/old.txt", "old");
  Write(co + "/mode.sh", "#!/bin/sh");
  Write(co + "/sub/keep", "k");
  Hold();
  EXPECT_EQ(Poll(), Paths{});

  Write(co + "/new.txt", "n");
  EXPECT_EQ(Poll(), Paths{"new.txt"});
  EXPECT_EQ(Poll(), Paths{});

  // Only a new modification time; then only new permissions.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (co + "/old.txt").c_str(), times, 0), 0);
  EXPECT_EQ(Poll(), Paths{"old.txt"});
  ::chmod((co + "/mode.sh").c_str(), 0755);
  EXPECT_EQ(Poll(), Paths{"mode.sh"});

  // A new folder is one path; what is inside it only once the client shows it.
  Write(co + "/fresh/inner/a", "a");
  EXPECT_EQ(Poll(), Paths{"fresh"});
  Write(co + "/fresh/b", "b");
  EXPECT_EQ(Poll(), Paths{});
  w->Seen(params, "fresh");
  w->Seen(params, "./sub/");
  Write(co + "/fresh/c", "c");
  fs::remove(co + "/sub/keep");
  EXPECT_EQ(Poll(), (Paths{"fresh/c", "sub/keep"}));

  // A folder that goes is reported once, with the change in its parent.
  fs::remove_all(co + "/fresh");
  EXPECT_EQ(Poll(), Paths{"fresh"});
  EXPECT_EQ(w->FoldersForTest(params), (Paths{"", "sub"}));
  Write(co + "/fresh/again", "a");
  EXPECT_EQ(Poll(), Paths{"fresh"});
}

TEST_P(Watching, NamesInNFCAndNothingOfGitOrTheStateFolder) {
  Write(co + "/.git/HEAD", "ref: refs/heads/main");
  Hold();
  w->Seen(params, ".git");
  w->Seen(params, ".GIT");
  EXPECT_EQ(w->FoldersForTest(params), Paths{""});
  Write(co + "/.git/index", "i");
  Write(co + "/.GIT/x", "x");
  Write(co + "/.Git/y", "y");
  EXPECT_EQ(Poll(), Paths{});

  // The data folder inside the checkout is neither listed nor watched.
  fs::create_directories(co + "/state");
  Protect(co + "/state");
  EXPECT_EQ(Poll(), Paths{});
  w->Seen(params, "state");
  Write(co + "/state/keys.json", "{}");
  EXPECT_EQ(Poll(), Paths{});
  EXPECT_EQ(w->FoldersForTest(params), Paths{""});

  Write(co + "/cafe\u0301.txt", "decomposed on disk");
  EXPECT_EQ(Poll(), Paths{"caf\u00e9.txt"});
}

TEST_P(Watching, ManyChangesArriveOverSeveralRecordsNoneLost) {
  Hold();
  std::set<std::string> made;
  for (int i = 0; i < 600; ++i) {
    std::string n = "f" + std::to_string(1000 + i);
    Touch(co + "/" + n);
    made.insert(n);
  }
  Paths first = Poll();
  ASSERT_EQ(first.size(), 500u);
  // The first 500 in byte order.
  EXPECT_EQ(first, Paths(made.begin(), std::next(made.begin(), 500)));
  Paths second = Poll();
  EXPECT_EQ(second, Paths(std::next(made.begin(), 500), made.end()));
  EXPECT_EQ(Poll(), Paths{});

  // The same for removals, and a mix with a folder that goes.
  w->Seen(params, "");
  fs::create_directories(co + "/zz");
  EXPECT_EQ(Poll(), Paths{"zz"});
  w->Seen(params, "zz");
  for (const auto& n : made) fs::remove(co + "/" + n);
  fs::remove_all(co + "/zz");
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i)
    for (const auto& p : Poll()) EXPECT_TRUE(seen.insert(p).second) << p << " twice";
  made.insert("zz");
  EXPECT_EQ(seen, made);
  EXPECT_EQ(w->FoldersForTest(params), Paths{""});
}

TEST_P(Watching, ACheckoutThatGoesAndComesBack) {
  Write(co + "/sub/f", "f");
  Hold();
  w->Seen(params, "sub");
  const std::string away = top + "/away";
  fs::rename(co, away);
  EXPECT_EQ(Poll(), (Paths{"", "sub"}));
  EXPECT_EQ(Poll(), Paths{});
  fs::rename(away, co);
  EXPECT_EQ(Poll(), Paths{""});
  EXPECT_EQ(w->FoldersForTest(params), Paths{""});
  Write(co + "/g", "g");
  EXPECT_EQ(Poll(), Paths{"g"});

  // Gone for five polls in a row: the checkout is no longer known.
  fs::rename(co, away);
  for (int i = 0; i < 5; ++i) Poll();
  EXPECT_EQ(w->Dirs(), Paths{});
  fs::rename(away, co);
  w->Seen(params, "");
  EXPECT_EQ(Poll(), Paths{});
  EXPECT_EQ(w->FoldersForTest(params), Paths{});
  // A new watch makes it known again.
  Hold();
  EXPECT_EQ(w->Dirs(), Paths{co});
}

TEST_P(Watching, HoldersForgettingAndListeners) {
  Hold();
  Hold();
  EXPECT_TRUE(w->anyHeld());
  std::vector<std::string> calls;
  w->Also([&](const proto::FilesChanged& c) { calls.push_back("first " + c.Paths.at(0)); });
  w->Also([&](const proto::FilesChanged& c) { calls.push_back("second " + c.Paths.at(0)); });
  Write(co + "/a", "a");
  EXPECT_EQ(Poll(), Paths{"a"});
  EXPECT_EQ(calls, (Paths{"first a", "second a"}));

  // Without holders, no poll looks at the checkout, but it stays known with
  // its snapshots, and a folder shown meanwhile is added.
  close();
  EXPECT_FALSE(w->anyHeld());
  Write(co + "/b", "b");
  Write(co + "/sub/c", "c");
  EXPECT_EQ(Poll(), Paths{});
  w->Seen(params, "sub");
  EXPECT_EQ(w->FoldersForTest(params), (Paths{"", "sub"}));
  // A lifetime already over holds nothing.
  w->Watch(params, co, conn);
  EXPECT_FALSE(w->anyHeld());

  auto [again, stop] = base::WithCancel(Ctx::Background());
  w->Watch(params, co, again);
  EXPECT_EQ(Poll(), (Paths{"b", "sub"}));
  proto::CheckoutParams other{"p2", "", "scratch"};
  w->Watch(other, top + "/data", again);
  EXPECT_EQ(w->Dirs().size(), 2u);
  w->Forget("p1");
  EXPECT_EQ(w->Dirs(), Paths{top + "/data"});
  EXPECT_EQ(w->FoldersForTest(params), Paths{});
  stop();
}

TEST_P(Watching, FolderLimits) {
  // 500 folders a checkout.
  for (int i = 0; i < 501; ++i) fs::create_directories(co + "/d" + std::to_string(i));
  Hold();
  for (int i = 0; i < 501; ++i) w->Seen(params, "d" + std::to_string(i));
  EXPECT_EQ(w->FoldersForTest(params).size(), 500u);

  // A folder of more than 20,000 entries is followed by its own stamp alone.
  w->Forget("p1");
  fs::create_directories(co + "/big");
  for (int i = 0; i <= 20000; ++i) Touch(co + "/big/" + std::to_string(i));
  Hold();
  w->Seen(params, "big");
  EXPECT_EQ(Poll(), Paths{});
  Touch(co + "/big/one-more");
  EXPECT_EQ(Poll(), Paths{"big"});
  EXPECT_EQ(Poll(), Paths{});
}

TEST(Pace, FollowsTheCostOfAPoll) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  struct {
    std::vector<milliseconds> polls;
    std::chrono::nanoseconds want;  // the interval after the last of them
  } cases[] = {
      {{milliseconds(1)}, 1s},
      {std::vector<milliseconds>(20, milliseconds(2)), 1s},
      {{3s}, 7500ms},                                  // smoothed 750 ms, ten times that
      {{3s, 3s}, 10s},                                 // smoothed 1.3125 s: at most 10 s
      {{milliseconds(1), 30s}, 60s},                   // never less than twice the last poll
      {{3s, milliseconds(1)}, microseconds(5627500)},  // smoothed 750 ms + (1 ms - 750 ms) / 4
  };
  for (const auto& c : cases) {
    Pace p;
    std::chrono::nanoseconds got{};
    for (auto d : c.polls) got = p.After(d);
    EXPECT_EQ(got, c.want) << c.polls.size() << " polls, the last " << c.polls.back().count() << " ms";
  }
}

TEST(WatcherRun, PollsOnlyWhileACheckoutIsHeld) {
  std::string top = TempDir();
  base::FakeClock clock;
  std::mutex mu;
  std::vector<proto::FilesChanged> got;
  Watcher w([&](const proto::FilesChanged& c) {
    std::lock_guard l(mu);
    got.push_back(c);
  }, {.clock = &clock});
  auto [life, end] = base::WithCancel(Ctx::Background());
  std::thread run([&, life = life] { w.Run(life); });

  // Nobody holds a checkout: Run waits for a watch, not for the clock.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(clock.Sleepers(), 0);
  auto [conn, hang] = base::WithCancel(Ctx::Background());
  w.Watch({"p", "", ""}, top, conn);
  ASSERT_TRUE(clock.WaitForSleepers(1, 20000ms));
  Write(top + "/new", "n");
  clock.Advance(1s);
  auto arrived = [&] {
    std::lock_guard l(mu);
    return !got.empty();
  };
  for (auto until = std::chrono::steady_clock::now() + 20s; !arrived() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  {
    std::lock_guard l(mu);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Paths, Paths{"new"});
  }
  end();
  run.join();
  hang();
  fs::remove_all(top);
}

}  // namespace
}  // namespace qm::files
