// The ref watcher over real repositories with a hand-moved clock: what a
// terminal's commit, checkout and ref packing send, when repositories are
// looked for again, the cap on projects, and that nothing is read while no
// client is connected.
#include "host/vcs/refwatch.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "host/files/checkout.hpp"
#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

// A watcher whose events and finds are recorded.
struct watched {
  base::FakeClock clock;
  // With Run on its own thread the callbacks fire there while the test reads the records.
  base::Mutex mu;
  std::vector<std::string> events QM_GUARDED_BY(mu);  // "repos <id>" or "changed <id> <repo> <checkout>"
  std::map<std::string, int> finds QM_GUARDED_BY(mu);
  std::set<std::string> closed QM_GUARDED_BY(mu);
  base::Event present;
  bool withPresence = false;
  // Declared last, so it is destroyed before the clock, the mutex and the records its callbacks
  // use.
  RefWatcher w{RefWatcher::Deps{
      .notify = [this](const proto::CheckoutParams& c) {
        base::Lock l(mu);
        events.push_back("changed " + c.ProjectID + " " + c.Repo + " " + c.Checkout);
      },
      .notifyRepos = [this](const std::string& id) {
        base::Lock l(mu);
        events.push_back("repos " + id);
      },
      .live = [this](const std::string& id) {
        base::Lock l(mu);
        return !closed.count(id);
      },
      .connected = [this] { return present; },
      .clock = &clock,
      .find = [this](const std::string& root) {
        {
          base::Lock l(mu);
          ++finds[root];
        }
        return files::Repos(root);
      },
  }};
  // Hands over the events and empties the list, so each check sees only what came since the
  // previous one.
  std::vector<std::string> take() {
    base::Lock l(mu);
    return std::exchange(events, {});
  }
  int found(const std::string& root) {
    base::Lock l(mu);
    return finds[root];
  }
};

using strings = std::vector<std::string>;

TEST(RefWatcher, TerminalCommitsCheckoutsAndPackingAreHeard) {
  TempDir t;
  std::string root = t / "proj";
  newRepo(root + "/a");
  newRepo(root + "/c");
  watched x;
  auto repos = x.w.Track("p", root);
  ASSERT_EQ(repos.size(), 2u);
  EXPECT_EQ(repos[0].Branch, "main");
  x.w.Poll();
  // Track already took the first snapshot, so the first pass has nothing to report.
  EXPECT_EQ(x.take(), strings{}) << "nothing changed yet";

  // A commit rewrites the branch's ref file but leaves the branch name alone, so only "changed" is
  // sent and no "repos".
  sh("echo more >> a.txt && git commit -qam more", root + "/a");
  x.w.Poll();
  EXPECT_EQ(x.take(), strings{"changed p a " + root + "/a"});

  sh("git checkout -q -b other", root + "/c");
  x.w.Poll();
  // A checkout of a new branch changes HEAD's content and the branch in the list, so both events
  // come, "repos" first.
  EXPECT_EQ(x.take(), (strings{"repos p", "changed p c " + root + "/c"}));
  // The clock has not moved, so this is the stored list: the new branch name was put there by the
  // poll, not by another search.
  EXPECT_EQ(x.w.Track("p", root)[1].Branch, "other");

  // Packing moves the refs from loose files into packed-refs. No branch points elsewhere, yet the
  // files differ, and that counts as a change.
  sh("git pack-refs --all", root + "/a");
  x.w.Poll();
  EXPECT_EQ(x.take(), strings{"changed p a " + root + "/a"});

  // A linked worktree's HEAD is watched through its repository.
  sh("git worktree add -q -b side ../../side", root + "/a");
  x.w.Poll();
  // Drops the events of adding the worktree; only what happens inside it is checked next.
  x.take();
  sh("echo s > s.txt && git add s.txt && git commit -qm s && git checkout -q --detach", t / "side");
  x.w.Poll();
  EXPECT_EQ(x.take(), strings{"changed p a " + root + "/a"});
}

TEST(RefWatcher, RepositoriesAreLookedForAgainOnlyWhenDue) {
  TempDir t;
  std::string root = t / "proj", single = t / "single", empty = t / "empty";
  newRepo(root + "/a");
  newRepo(single);
  fs::create_directories(empty);
  watched x;
  x.w.Track("p", root);
  x.w.Track("s", single);
  x.w.Track("e", empty);

  newRepo(root + "/later");
  newRepo(single + "/inner");
  x.clock.Advance(14s);
  x.w.Poll();
  EXPECT_EQ(x.take(), strings{}) << "found again only after 15 s";
  x.clock.Advance(1s);
  x.w.Poll();
  // Fifteen seconds have passed in all and later is found. Its snapshot is taken at that moment,
  // so it gives no "changed" of its own.
  EXPECT_EQ(x.take(), strings{"repos p"});
  EXPECT_EQ(x.w.Track("p", root).size(), 2u);
  EXPECT_EQ(x.found(single), 1) << "a project that is one repository is not looked for again";

  // Without repositories: 30 s, 60 s, 120 s, then every 240 s.
  std::vector<int> after;
  for (int s = 1; s <= 700; ++s) {
    int before = x.found(empty);
    x.clock.Advance(1s);
    x.w.Poll();
    // The clock stood at 15 s when the loop began, hence 15 + s. The waits 30, 60, 120, 240 and
    // 240 add up to searches at 30, 90, 210, 450 and 690 s.
    if (x.found(empty) > before) after.push_back(15 + s);
  }
  EXPECT_EQ(after, (std::vector<int>{30, 90, 210, 450, 690}));
}

TEST(RefWatcher, SixtyFourProjectsAtMostAndClosedOnesGo) {
  TempDir t;
  watched x;
  std::string repo = newRepo(t / "r");
  // Each id is new, so each call searches once, 65 in all. The last one gets its answer too,
  // although only 64 are kept.
  for (int i = 0; i < 65; ++i) EXPECT_EQ(x.w.Track("p" + std::to_string(i), repo).size(), 1u);
  EXPECT_EQ(x.w.Tracked().size(), 64u);
  EXPECT_EQ(x.found(repo), 65);
  x.w.Track("p64", repo);
  EXPECT_EQ(x.found(repo), 66) << "an untracked project is looked for at every call";
  {
    base::Lock l(x.mu);
    x.closed.insert("p1");
  }
  // The pass drops p1, which live now calls closed, before it compares any refs.
  x.w.Poll();
  EXPECT_EQ(x.w.Tracked().size(), 63u);
  sh("git commit -q --allow-empty -m e", repo);
  x.w.Poll();
  auto events = x.take();
  // All projects share one repository, so a single commit gives one event for each of the 63 left.
  EXPECT_EQ(events.size(), 63u);
  // The two spaces at the end stand around an empty repository path and an empty checkout, as for
  // any repository at the project root.
  EXPECT_EQ(std::count(events.begin(), events.end(), "changed p1  "), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "changed p64  "), 0);
}

TEST(RefWatcher, TheReftableListCountsAsARefFile) {
  TempDir t;
  std::string repo = newRepo(t / "r");
  writeFile(repo + "/.git/reftable/tables.list", "0x000000000001-0x000000000001-aaaa.ref\n");
  refMap before = refFiles(repo + "/.git");
  EXPECT_TRUE(before.count(repo + "/.git/reftable/tables.list"));
  // The new text is four characters longer, so the stamps differ by size even if both writes get
  // the same modification time.
  writeFile(repo + "/.git/reftable/tables.list", "0x000000000001-0x000000000002-bbbbbbbb.ref\n");
  EXPECT_FALSE(sameRefs(before, refFiles(repo + "/.git")));
  EXPECT_EQ(commonDir(repo).value_or(""), repo + "/.git");
}

TEST(RefWatcher, RunPollsOnlyWhileAClientIsConnected) {
  TempDir t;
  std::string repo = newRepo(t / "r");
  watched x;
  x.w.Track("p", repo);
  // Committed after Track and before Run, so a change is waiting from the start and any early pass
  // would report it.
  sh("git commit -q --allow-empty -m e", repo);
  auto made = base::WithCancel(Ctx::Background());
  Ctx ctx = made.first;
  std::thread run([&x, ctx] { x.w.Run(ctx); });
  x.clock.Advance(10s);
  EXPECT_EQ(x.clock.Sleepers(), 0) << "waiting for a client, not for the clock";
  EXPECT_EQ(x.take(), strings{});
  x.present.Set();
  // Advancing before the watcher sleeps could be lost on it, so the test first waits until it
  // does.
  ASSERT_TRUE(x.clock.WaitForSleepers(1, 10000ms));
  x.clock.Advance(2s);
  // The poll runs on the other thread, so the event may come a little after the clock has moved.
  EXPECT_TRUE(eventually([&] {
    base::Lock l(x.mu);
    return !x.events.empty();
  }));
  EXPECT_EQ(x.take(), strings{"changed p  "});
  // Cancelling ends the sleep and with it Run; the join must come before x and the repository go
  // away.
  made.second();
  run.join();
}

}  // namespace
}  // namespace qm::vcs
