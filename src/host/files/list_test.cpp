#include "host/files/list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/files/listfix_test.hpp"
#include "lib/base/clock.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::files {
namespace {

using namespace testing;

class Listing : public ::testing::Test {
 protected:
  void SetUp() override { top = TempDir(); }
  void TearDown() override { fs::remove_all(top); }
  std::string top;
};

// A folder outside any repository holding loose files, a link, two
// repositories (one deeper down), one that git cannot read, and folders the
// walk must not enter.
void Mixed(const std::string& top) {
  Write(top + "/a.txt", "a");
  Write(top + "/b/c.txt", "c");
  Write(top + "/node_modules/x.js", "x");
  Write(top + "/.GIT/y", "y");
  Write(top + "/lib.git/z", "z");
  fs::create_symlink("a.txt", top + "/link");
  fs::create_symlink("nowhere", top + "/dangling");
  Write(top + "/z.txt", "z");

  InitRepo(top + "/r1");  // README, tracked
  Write(top + "/r1/.gitignore", "*.log\n");
  ASSERT_TRUE(Git(top + "/r1", "add .gitignore"));
  Write(top + "/r1/u.txt", "untracked");
  Write(top + "/r1/i.log", "ignored");
  Write(top + "/r1/node_modules/m.js", "listed by git as untracked");

  InitRepo(top + "/deep/r2");
  Write(top + "/deep/r2/sub/x", "x");
  ASSERT_TRUE(Git(top + "/deep/r2", "add sub/x"));

  fs::create_directories(top + "/broken");
  Write(top + "/broken/.git", "gitdir: /nonexistent/anywhere\n");
  Write(top + "/broken/lost.txt", "never listed");
}

TEST_F(Listing, WalkListsLooseFilesAndEachRepositoryInWalkOrder) {
  Mixed(top);
  auto got = listFiles(Ctx::Background(), TestPool(), top, MaxListedPaths);
  ASSERT_TRUE(got) << Said(got.error());
  EXPECT_EQ(got->paths, (Paths{"a.txt", "b/c.txt", "dangling", "deep/r2/README", "deep/r2/sub/x", "lib.git/z", "link",
                               "r1/.gitignore", "r1/README", "r1/node_modules/m.js", "r1/u.txt", "z.txt"}));
  EXPECT_FALSE(got->truncated);
}

TEST_F(Listing, WalkStopsAtTheLimit) {
  Mixed(top);
  struct Case {
    size_t limit;
    Paths want;
  };
  const std::vector<Case> cases = {
      // Loose files stop the walk itself.
      {3, {"a.txt", "b/c.txt", "dangling"}},
      // A repository's paths fill the room that is left.
      {4, {"a.txt", "b/c.txt", "dangling", "deep/r2/README"}},
      {1, {"a.txt"}},
      {7, {"a.txt", "b/c.txt", "dangling", "deep/r2/README", "deep/r2/sub/x", "lib.git/z", "link"}},
  };
  for (const auto& c : cases) {
    auto got = listFiles(Ctx::Background(), TestPool(), top, c.limit);
    ASSERT_TRUE(got) << Said(got.error());
    EXPECT_EQ(got->paths, c.want) << c.limit;
    EXPECT_TRUE(got->truncated) << c.limit;
  }
  // Exactly as many files as the limit is not a cut.
  fs::remove_all(top + "/r1");
  fs::remove_all(top + "/deep");
  auto all = listFiles(Ctx::Background(), TestPool(), top, 6);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->paths.size(), 6u);
  EXPECT_FALSE(all->truncated);
}

TEST_F(Listing, ManyRepositoriesInAFolderThatIsNotOne) {
  // More repositories than are listed at once, each with its own file.
  Paths want;
  for (int i = 0; i < 11; ++i) {
    std::string name = "repo" + std::to_string(i + 10);
    InitRepo(top + "/" + name);
    Write(top + "/" + name + "/own-" + std::to_string(i), "x");
    want.push_back(name + "/README");
    want.push_back(name + "/own-" + std::to_string(i));
  }
  auto got = listFiles(Ctx::Background(), TestPool(), top, MaxListedPaths);
  ASSERT_TRUE(got) << Said(got.error());
  EXPECT_EQ(got->paths, want);
}

TEST_F(Listing, WalkErrorsAndCancellation) {
  EXPECT_EQ(Said(listFiles(Ctx::Background(), TestPool(), top + "/missing", 10)), "not_found: there is nothing at that path");
  Write(top + "/f", "x");
  EXPECT_EQ(Said(listFiles(Ctx::Background(), TestPool(), top + "/f", 10)), "not_found: there is nothing at that path");

  Mixed(top);
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  cancel();
  auto got = listFiles(ctx, TestPool(), top, MaxListedPaths);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled())) << Said(got.error());

  // An unreadable folder below the top is passed over: listed by an ordinary
  // user owning the tree (git reads only its own repositories), which root's
  // reads would pass.
  for (auto& e : fs::recursive_directory_iterator(top))
    ASSERT_EQ(::lchown(e.path().c_str(), testkit::ThrowawayUid, testkit::ThrowawayUid), 0) << e.path();
  ASSERT_EQ(::chown(top.c_str(), testkit::ThrowawayUid, testkit::ThrowawayUid), 0);
  fs::permissions(top + "/b", fs::perms::none);
  auto some = testkit::AsThrowawayUser([&] {
    // A pool of the child's own: the threads of the test's are not in the copy.
    api::BlockingPool pool;
    auto got = listFiles(Ctx::Background(), pool, top, MaxListedPaths);
    if (!got) return Said(got.error());
    std::string out;
    for (const auto& p : got->paths) out += p + " ";
    return out;
  });
  fs::permissions(top + "/b", fs::perms::owner_all);
  ASSERT_TRUE(some);
  EXPECT_EQ(*some,
            "a.txt dangling deep/r2/README deep/r2/sub/x f lib.git/z link r1/.gitignore r1/README "
            "r1/node_modules/m.js r1/u.txt z.txt ");
}

TEST_F(Listing, WorkTreeOfSixtyThousandFilesAndAConflict) {
  const std::string repo = top + "/big";
  InitRepo(repo);  // README
  Paths tracked;
  for (int d = 0; d < 300; ++d)
    for (int f = 0; f < 200; ++f) tracked.push_back("d" + std::to_string(1000 + d) + "/f" + std::to_string(f) + ".c");
  Touch(repo, tracked);
  IndexEntries(repo, tracked);
  // Untracked files that sort among the tracked ones, an ignored one, and a
  // path with all three merge stages.
  Write(repo + "/.gitignore", "*.o\n");
  Write(repo + "/d1000/f0.o", "");
  Write(repo + "/d1000/a-new.c", "");
  Write(repo + "/Zed", "");
  IndexEntries(repo, {"both.txt"}, 1);
  IndexEntries(repo, {"both.txt"}, 2);
  IndexEntries(repo, {"both.txt"}, 3);

  auto got = listFiles(Ctx::Background(), TestPool(), repo, MaxListedPaths);
  ASSERT_TRUE(got) << Said(got.error());
  EXPECT_EQ(got->paths.size(), 60000u + 5);  // README, .gitignore, a-new.c, Zed, both.txt
  EXPECT_TRUE(std::is_sorted(got->paths.begin(), got->paths.end()));
  EXPECT_EQ(std::adjacent_find(got->paths.begin(), got->paths.end()), got->paths.end());
  EXPECT_EQ(std::count(got->paths.begin(), got->paths.end(), "both.txt"), 1);
  EXPECT_EQ(std::count(got->paths.begin(), got->paths.end(), "d1000/f0.o"), 0);
  EXPECT_EQ(Paths(got->paths.begin(), got->paths.begin() + 5),
            (Paths{".gitignore", "README", "Zed", "both.txt", "d1000/a-new.c"}));

  auto cut = listFiles(Ctx::Background(), TestPool(), repo, MaxNames);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->paths, Paths(got->paths.begin(), got->paths.begin() + MaxNames));
  EXPECT_TRUE(cut->truncated);

  auto index = listTracked(Ctx::Background(), repo);
  ASSERT_TRUE(index) << Said(index.error());
  EXPECT_EQ(index->paths.size(), 60000u + 2);  // README and both.txt; .gitignore was never added
  EXPECT_EQ(std::count(index->paths.begin(), index->paths.end(), "both.txt"), 1);
  auto loose = lsUntracked(Ctx::Background(), repo);
  ASSERT_TRUE(loose);
  EXPECT_EQ(*loose, (Paths{".gitignore", "Zed", "d1000/a-new.c"}));
}

TEST_F(Listing, TrackedListHoldsUntilTheIndexChanges) {
  InitRepo(top);
  auto first = listTracked(Ctx::Background(), top);
  ASSERT_TRUE(first) << Said(first.error());
  EXPECT_EQ(first->paths, Paths{"README"});
  EXPECT_TRUE(first->valid());
  Write(top + "/new.txt", "n");
  EXPECT_TRUE(first->valid());  // a file on disk is not the index
  ASSERT_TRUE(Git(top, "add new.txt"));
  EXPECT_FALSE(first->valid());
  auto second = listTracked(Ctx::Background(), top);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->paths, (Paths{"README", "new.txt"}));
  fs::remove(top + "/.git/index");
  EXPECT_FALSE(second->valid());
}

TEST_F(Listing, GitFailuresAreWorded) {
  // A folder that is not a work tree at all, for git's own lists.
  EXPECT_EQ(Said(lsFiles(Ctx::Background(), TestPool(), top, 10)), "git: git could not list the files");
  EXPECT_EQ(Said(lsUntracked(Ctx::Background(), top)), "git: git could not list the files");
  EXPECT_EQ(Said(listTracked(Ctx::Background(), top)), "git: git could not list the files");
}

TEST(SortedUnique, MergesRunsAndDropsRepeats) {
  const std::vector<std::pair<Paths, Paths>> cases = {
      {{}, {}},
      {{"b", "a"}, {"a", "b"}},
      {{"a", "c", "e", "b", "d"}, {"a", "b", "c", "d", "e"}},
      {{"c", "a", "b", "a"}, {"a", "b", "c"}},
      {{"x", "x", "x"}, {"x"}},
      {{"a/b", "a.txt", "B", "\xc3\xa9", "a"}, {"B", "a", "a.txt", "a/b", "\xc3\xa9"}},  // bytes, not letters
  };
  for (auto [in, want] : cases) {
    sortedUnique(in);
    EXPECT_EQ(in, want);
  }
  EXPECT_EQ(splitNUL(std::string("b\0a\0b\0", 6)), (Paths{"a", "b"}));
  EXPECT_EQ(splitNUL(""), Paths{});
}

TEST(ListCache, LoadsOnceWhileValidAndEvictsTheLeastRecentlyUsed) {
  base::FakeClock clock;
  listCache cache(clock);
  int loads = 0;
  bool valid = true;
  auto loader = [&](std::string name) {
    return [&, name]() -> Result<Loaded> {
      ++loads;
      return Loaded{{name}, [&] { return valid; }};
    };
  };
  auto a = cache.get("a", loader("a"));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->fresh);
  EXPECT_EQ(*a->paths, Paths{"a"});
  auto again = cache.get("a", loader("other"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->fresh);
  EXPECT_EQ(*again->paths, Paths{"a"});
  EXPECT_EQ(loads, 1);

  valid = false;
  auto reloaded = cache.get("a", loader("a2"));
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE(reloaded->fresh);
  EXPECT_EQ(*reloaded->paths, Paths{"a2"});
  valid = true;

  // A loader's error comes back and nothing is stored.
  auto failed = cache.get("bad", [] { return Result<Loaded>(Fail(base::Coded("git", "no"))); });
  EXPECT_EQ(Said(failed), "git: no");
  EXPECT_EQ(cache.Keys(), std::vector<std::string>{"a"});

  // Eight more lists, "a" used again halfway: the oldest other one leaves.
  for (int i = 1; i <= 8; ++i) {
    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(cache.get("k" + std::to_string(i), loader("k")));
    if (i == 4) {
      clock.Advance(std::chrono::seconds(1));
      ASSERT_TRUE(cache.get("a", loader("x")));
    }
  }
  EXPECT_EQ(cache.Keys(), (std::vector<std::string>{"a", "k2", "k3", "k4", "k5", "k6", "k7", "k8"}));
  cache.drop("a");
  cache.drop("never there");
  EXPECT_EQ(cache.Keys().size(), 7u);
}

}  // namespace
}  // namespace qm::files
