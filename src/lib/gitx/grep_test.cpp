/*
 * The search helpers run against real git in a temporary repository with a few short files. The
 * fixture points HOME into the temporary folder, so the attributes of whoever runs the tests play
 * no part. Tests then change files, attributes or configuration step by step and ask again, so
 * later checks in a test build on the earlier steps.
 */
#include "lib/gitx/grep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "lib/gitx/config.hpp"
#include "lib/gitx/snapfix_test.hpp"

namespace qm::gitx {
namespace {

using namespace testing;
using namespace snapfix;

class Grep : public ::testing::Test {
 protected:
  void SetUp() override {
    w = newRepo(tmp.path / "w");
    // both.txt has the two words on one line, apart.txt on two lines, and sub/upper.txt has them
    // in capitals: one file each for a match, a near miss and a match that needs IgnoreCase.
    sh("mkdir -p sub && printf 'alpha and beta\\n' > both.txt && printf 'alpha\\nbeta\\n' > apart.txt && "
       "printf 'ALPHA BETA\\n' > sub/upper.txt && git add . && git commit -q -m texts",
       w);
  }
  // The callback returns false throughout, so the search runs to its end; sorting makes the
  // comparison independent of git's order.
  std::vector<std::string> find(const GrepQuery& q, const std::string& dir = "") {
    std::vector<std::string> got;
    auto s = GrepFiles(ctx, dir.empty() ? w : dir, q, [&](const std::string& name) {
      got.push_back(name);
      return false;
    });
    EXPECT_TRUE(s) << s.error().Text();
    std::sort(got.begin(), got.end());
    return got;
  }

  TempDir tmp;
  EnvVar home{"HOME", tmp.str().c_str()};
  // With this variable out of the way, the default attributes file is looked up under HOME.
  EnvVar xdg{"XDG_CONFIG_HOME", nullptr};
  std::string w;
  Ctx ctx = Ctx::Background();
};

TEST_F(Grep, AllTextsOnOneLine) {
  EXPECT_EQ(find({{"alpha", "beta"}}), std::vector<std::string>{"both.txt"});
  EXPECT_EQ(find({{"alpha", "beta"}, true}), (std::vector<std::string>{"both.txt", "sub/upper.txt"}));
  EXPECT_EQ(find({{"alpha"}}), (std::vector<std::string>{"apart.txt", "both.txt"}));
  // As a pattern, "a.d" would match the "and" in both.txt.
  EXPECT_EQ(find({{"a.d"}}), std::vector<std::string>{});  // fixed strings, not patterns
  // The name comes back relative to the folder searched, not as "sub/upper.txt".
  EXPECT_EQ(find({{"ALPHA"}}, w + "/sub"), std::vector<std::string>{"upper.txt"});

  // The index instead of the disk.
  sh("printf 'gamma\\n' > both.txt", w);
  EXPECT_EQ(find({{"gamma"}}), std::vector<std::string>{"both.txt"});
  // The edit was not staged, so the index still holds the old line and knows no "gamma".
  EXPECT_EQ(find({{"gamma"}, false, true}), std::vector<std::string>{});
  EXPECT_EQ(find({{"alpha", "beta"}, false, true}), std::vector<std::string>{"both.txt"});
}

TEST_F(Grep, NothingFoundIsNoError) {
  int calls = 0;
  auto s = GrepFiles(ctx, w, {{"nowhere to be found"}}, [&](const std::string&) {
    ++calls;
    return false;
  });
  EXPECT_TRUE(s) << s.error().Text();
  EXPECT_EQ(calls, 0);

  // The parent folder of the repository is not one itself, so git fails, and that must not pass
  // for "nothing found".
  auto bad = GrepFiles(ctx, tmp.str(), {{"x"}}, [](const std::string&) { return false; });
  EXPECT_FALSE(bad);  // not a repository
}

TEST_F(Grep, EnoughStopsGitAtOnce) {
  // With this many matches, one chunk of output can hold several names, and those after the first
  // must not be handed on either.
  for (int i = 0; i < 300; ++i) writeFile(tmp.path / "w" / ("many" + std::to_string(i) + ".txt"), "needle\n");
  sh("git add . && git commit -q -m many", w);
  int calls = 0;
  auto s = GrepFiles(ctx, w, {{"needle"}}, [&](const std::string&) {
    ++calls;
    return true;
  });
  EXPECT_TRUE(s) << s.error().Text();
  EXPECT_EQ(calls, 1);
}

TEST_F(Grep, IndexHoldsWorkingTreeUnlessAFilterApplies) {
  EXPECT_TRUE(IndexHoldsWorkingTree(ctx, w));
  sh("printf '* text=auto eol=lf\\n' > .gitattributes && git add .gitattributes && git commit -q -m eol", w);
  // Line-ending attributes alone do not count as a filter.
  EXPECT_TRUE(IndexHoldsWorkingTree(ctx, w));
  // The filter sits in a subfolder's attributes file and names a pattern that no file here
  // matches; its mere presence is enough for "no".
  sh("printf 'sub/*.bin filter=lfs diff=lfs merge=lfs -text\\n' > sub/.gitattributes && git add sub && "
     "git commit -q -m lfs",
     w);
  EXPECT_FALSE(IndexHoldsWorkingTree(ctx, w));
  sh("git rm -q sub/.gitattributes && git commit -q -m nolfs", w);
  EXPECT_TRUE(IndexHoldsWorkingTree(ctx, w));

  // The repository's own attributes file, and the user's.
  writeFile(w + "/.git/info/attributes", "x filter=lfs\n");
  EXPECT_FALSE(IndexHoldsWorkingTree(ctx, w));
  fs::remove(w + "/.git/info/attributes");
  writeFile(tmp.path / ".config/git/attributes", "x filter=lfs\n");
  EXPECT_FALSE(IndexHoldsWorkingTree(ctx, w));
  {
    // Moving the XDG folder takes the lookup away from the file under HOME, which still names a
    // filter.
    EnvVar x("XDG_CONFIG_HOME", (tmp.path / "elsewhere").c_str());
    EXPECT_TRUE(IndexHoldsWorkingTree(ctx, w));
  }
  sh("git config core.attributesFile " + (tmp.path / "mine").string(), w);
  writeFile(tmp.path / "mine", "y filter=z\n");
  forgetConfig(w);
  EXPECT_FALSE(IndexHoldsWorkingTree(ctx, w));
  fs::remove(tmp.path / "mine");
  // The configured file is gone, yet the setting still wins over the file under HOME, so no filter
  // is seen.
  EXPECT_TRUE(IndexHoldsWorkingTree(ctx, w));

  // Config that would run programs: no.
  sh("git config filter.q.clean cat", w);
  forgetConfig(w);
  // No attribute uses this filter; its command in the configuration is reason enough.
  EXPECT_FALSE(IndexHoldsWorkingTree(ctx, w));
}

TEST_F(Grep, WorkingChangesOfAFolder) {
  // apart.txt is staged and equal to its index entry, so it must not be listed, and neither must
  // the two untracked files. Only both.txt and sub/upper.txt differ on disk.
  sh("printf 'changed\\n' > both.txt && printf 'staged\\n' > apart.txt && git add apart.txt && "
     "printf 'new\\n' > untracked.txt && printf 'x\\n' > sub/upper.txt && printf 'n\\n' > sub/new.txt",
     w);
  auto all = WorkingChanges(ctx, w);
  ASSERT_TRUE(all) << all.error().Text();
  std::sort(all->begin(), all->end());
  EXPECT_EQ(*all, (std::vector<std::string>{"both.txt", "sub/upper.txt"}));

  auto sub = WorkingChanges(ctx, w + "/sub");
  ASSERT_TRUE(sub) << sub.error().Text();
  EXPECT_EQ(*sub, std::vector<std::string>{"upper.txt"});

  sh("git config filter.q.clean cat", w);
  forgetConfig(w);
  auto refused = WorkingChanges(ctx, w);
  ASSERT_FALSE(refused);
  // The refusal arrives as an error of its own type, so a caller cannot mistake it for a list
  // without changes.
  EXPECT_TRUE(base::As<UnsafeConfigError>(refused.error()));
}

}  // namespace
}  // namespace qm::gitx
