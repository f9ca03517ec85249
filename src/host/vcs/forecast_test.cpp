// The worktree forecast with real git: overlaps, conflicts with the main
// checkout, the merge order, and the kept stores and snapshots behind them
// (reuse, the fresh-snapshot limit, the repository limit, idle repositories).
#include "host/vcs/forecast.hpp"

#include <gtest/gtest.h>

#include "host/vcs/testutil_test.hpp"
#include "host/vcs/worktrees.hpp"
#include "lib/gitx/snapfix_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;
using gitx::snapfix::userState;

class Forecasting : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = repoWithCommit(t);
    sh("seq 1 20 > f.txt && seq 1 20 > g.txt && git add . && git commit -qm base", repo);
  }
  // A worktree on a new branch at main's HEAD, with a commit made by script.
  std::string branch(const std::string& name, const std::string& script) {
    std::string dir = t / name;
    sh("git worktree add -q ../" + name + " -b " + name, repo);
    if (!script.empty()) sh(script + " && git commit -qam " + name, dir);
    return dir;
  }
  Result<forecastResult> run(kept& k) {
    auto l = worktreesKeyed(Ctx::Background(), repo, {});
    EXPECT_TRUE(l) << l.error().Text();
    if (!l) return Fail(l.error());
    return k.forecast(Ctx::Background(), repo, l->worktrees, l->keys);
  }
  std::string common() { return repo + "/.git"; }
  // Everything of the user's: the repository and each worktree.
  std::string owned() {
    std::string all = userState(repo);
    for (const auto& e : fs::directory_iterator(t.path))
      if (e.path().filename() != "tmp" && e.path() != repo) all += userState(e.path());
    return all;
  }

  TempDir t;
  EnvVar tmpdir{"TMPDIR", (fs::create_directories(t / "tmp"), t / "tmp").c_str()};
  std::string repo;
  base::FakeClock clock;
};

TEST_F(Forecasting, OverlapsConflictsAndOrder) {
  std::string a = branch("a", "sed -i '3s/.*/A/' f.txt");
  std::string b = branch("b", "sed -i '3s/.*/B/' f.txt");
  std::string c = branch("c", "sed -i '15s/.*/C/' f.txt");
  // Only main and d change g.txt, on the same line.
  std::string d = branch("d", "sed -i '1s/.*/D/' g.txt");
  sh("sed -i '1s/.*/M/' g.txt && git commit -qam main-g", repo);
  const std::string before = owned();
  kept k(clock);
  auto f = run(k);
  ASSERT_TRUE(f) << said(f.error());
  EXPECT_EQ(owned(), before);

  // main's own snapshot changes nothing against its HEAD, so d's overlap with
  // main comes from the prediction of merging d into main.
  std::vector<Overlap> want = {
      {a, b, {"f.txt"}, {"f.txt"}},
      {a, c, {"f.txt"}, {}},
      {b, c, {"f.txt"}, {}},
      {d, repo, {"g.txt"}, {"g.txt"}},
  };
  EXPECT_EQ(f->overlaps, want);

  // Every branch merges into main cleanly but d; a first breaks b.
  std::vector<MergeOrder> order = {
      {a, true, {{b, {"f.txt"}}}},
      {b, true, {{a, {"f.txt"}}}},
      {c, true, {}},
      {d, false, {}},
  };
  EXPECT_EQ(f->order, order);
}

TEST_F(Forecasting, SnapshotsAreKeptWhileNothingChanges) {
  std::string a = branch("a", "sed -i '3s/.*/A/' f.txt");
  std::string b = branch("b", "sed -i '4s/.*/B/' f.txt");
  kept k(clock);
  ASSERT_TRUE(run(k));
  int64_t first = k.fresh();
  EXPECT_EQ(first, 3);  // main and the two branches
  const std::string before = owned();
  ASSERT_TRUE(run(k));
  EXPECT_EQ(k.fresh(), first);
  EXPECT_EQ(owned(), before);
  writeFile(a + "/f.txt", "changed\n");
  auto f = run(k);
  ASSERT_TRUE(f);
  EXPECT_EQ(k.fresh(), first + 1);
  // A worktree gone from the list loses its kept snapshot.
  sh("git checkout -q f.txt", a);
  sh("git worktree remove --force ../b", repo);
  ASSERT_TRUE(run(k));
  ASSERT_TRUE(run(k));
  EXPECT_EQ(k.fresh(), first + 2);  // a changed back once; main and a kept since
}

TEST_F(Forecasting, AStoreIsReplacedAfterSixtyFourFreshSnapshots) {
  for (int i = 0; i < 7; ++i) branch("w" + std::to_string(i), "echo " + std::to_string(i) + " > n" + std::to_string(i) + ".txt && git add .");
  kept k(clock);
  auto l = worktreesKeyed(Ctx::Background(), repo, {});
  ASSERT_TRUE(l);
  ASSERT_EQ(l->worktrees.size(), 8u);
  std::map<std::string, std::string> unknown;  // no keys: a fresh snapshot each time
  std::string store;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(k.forecast(Ctx::Background(), repo, l->worktrees, unknown));
    if (i == 0) store = k.storeOf(common());
  }
  EXPECT_EQ(k.fresh(), 64);
  EXPECT_FALSE(fs::exists(store));
  EXPECT_EQ(k.storeOf(common()), "");
  ASSERT_TRUE(k.forecast(Ctx::Background(), repo, l->worktrees, unknown));
  EXPECT_NE(k.storeOf(common()), "");
  EXPECT_NE(k.storeOf(common()), store);
}

TEST_F(Forecasting, RepositoriesAreDroppedForANinthAndWhenIdle) {
  kept k(clock);
  std::vector<std::string> repos;
  for (int i = 0; i < 9; ++i) {
    std::string r = newRepo(t / ("r" + std::to_string(i)));
    sh("git worktree add -q ../r" + std::to_string(i) + "-w -b w", r);
    repos.push_back(r);
  }
  auto forecast = [&](const std::string& r) {
    auto l = worktreesKeyed(Ctx::Background(), r, {});
    ASSERT_TRUE(l);
    ASSERT_TRUE(k.forecast(Ctx::Background(), r, l->worktrees, l->keys));
  };
  for (int i = 0; i < 8; ++i) {
    forecast(repos[i]);
    clock.Advance(std::chrono::minutes(1));
  }
  EXPECT_EQ(k.size(), 8u);
  std::string oldest = k.storeOf(repos[0] + "/.git");
  forecast(repos[8]);
  EXPECT_EQ(k.size(), 8u);
  EXPECT_EQ(k.storeOf(repos[0] + "/.git"), "");
  EXPECT_FALSE(fs::exists(oldest));

  // 31 minutes on: forecasting one repository again keeps it, drops the rest.
  clock.Advance(std::chrono::minutes(31));
  forecast(repos[8]);
  EXPECT_EQ(k.size(), 1u);
  EXPECT_NE(k.storeOf(repos[8] + "/.git"), "");
}

TEST_F(Forecasting, TenUnmergedWorktreesGiveEightBranchHeads) {
  for (int i = 0; i < 10; ++i) branch("w" + std::to_string(i), "echo " + std::to_string(i) + " > n" + std::to_string(i) + ".txt && git add .");
  kept k(clock);
  auto f = run(k);
  ASSERT_TRUE(f) << said(f.error());
  EXPECT_EQ(f->order.size(), 8u);
  EXPECT_TRUE(f->overlaps.empty());
}

TEST_F(Forecasting, AMergeDriverInConfigStopsThePredictions) {
  std::string a = branch("a", "sed -i '3s/.*/A/' f.txt");
  std::string b = branch("b", "sed -i '3s/.*/B/' f.txt");
  sh("git config merge.x.driver 'touch " + t / "ran" + "' && echo 'f.txt merge=x' > .git/info/attributes", repo);
  kept k(clock);
  auto f = run(k);
  ASSERT_TRUE(f) << said(f.error());
  EXPECT_EQ(f->overlaps, (std::vector<Overlap>{{a, b, {"f.txt"}, {}}}));
  EXPECT_TRUE(f->order.empty());
  EXPECT_FALSE(fs::exists(t / "ran"));
}

TEST(ForecastIn, FewerThanTwoWorktreesRunNothing) {
  auto f = forecastIn(Ctx::Background(), "/nonexistent", {Worktree{}}, nullptr,
                      [](const Ctx&, const std::string&, const Worktree&) -> Result<gitx::Snap> {
                        ADD_FAILURE() << "snapshot asked for";
                        return gitx::Snap{};
                      });
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->overlaps.empty() && f->order.empty());
}

}  // namespace
}  // namespace qm::vcs
