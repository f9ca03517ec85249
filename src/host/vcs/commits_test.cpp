// Names of commits, the files a write may change, and the argument lists the
// diffs start from, on real repositories.
#include "host/vcs/commits.hpp"

#include "host/api/errors.hpp"
#include "host/vcs/args.hpp"
#include "host/vcs/testutil_test.hpp"
#include "host/vcs/touched.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

TEST(CheckRev, NamesAndExpressions) {
  for (std::string ok : {"main", "feature/x", "v1.2.3", "origin/main", "0123abcd", "_tmp", "a-b_c.d"})
    EXPECT_TRUE(checkRev(ok)) << ok;
  // Each entry breaks a rule of its own or uses a character outside the allowed set. The slash is
  // fine inside a name but not at its start.
  for (std::string bad : {"", "HEAD~2", "a^", "a..b", "@{-1}", "-x", ".hidden", "/abs", "a b", "x:y", "a*"}) {
    auto r = checkRev(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(api::AsCoded(r.error())->message, "not a branch or commit: " + bad);
  }
}

TEST(ResolveCommit, OneCommitOrARefusal) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  std::string head = std::string(base::TrimSpace(sh("git rev-parse HEAD", repo)));
  std::string abbrev = head.substr(0, 8);
  // "fix" becomes both a branch and a tag, and the third branch is named like the first eight
  // digits of the head's id. "lone" has a single meaning and must resolve.
  sh("git branch fix && git tag fix && git branch " + abbrev + " && git branch lone", repo);

  struct {
    std::string name, code, message;
  } cases[] = {
      {"HEAD", "", ""},
      {"lone", "", ""},
      {head, "", ""},
      {"refs/heads/fix", "", ""},
      {"fix", "conflict", "fix names refs/heads/fix and refs/tags/fix; pick it from a list, or name it in full"},
      {abbrev, "conflict", abbrev + " names refs/heads/" + abbrev + " and a commit; pick it from a list, or name it in full"},
      {"nothing", "not_found", "no commit called nothing"},
      {"-q", "not_found", "no commit called -q"},
  };
  for (const auto& c : cases) {
    auto r = resolveCommit(Ctx::Background(), repo, c.name);
    // An empty code marks a name that must resolve. All of those mean the same commit, so one
    // comparison with head serves them.
    if (c.code.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(*r, head) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(api::AsCoded(r.error())->code, c.code) << c.name;
    EXPECT_EQ(api::AsCoded(r.error())->message, c.message) << c.name;
  }
}

TEST(Touched, ChangesFirstThenEachSetOnceAndAtMost500) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // The 600 untracked files exceed the cap on the list. a.txt is a tracked change, which git's
  // status prints before untracked files, so the cap must not cost it its place.
  sh("echo b > b.txt && git add b.txt && git commit -qm b && "
     "for i in $(seq 1 600); do echo $i > n$i.txt; done && echo more >> a.txt",
     repo);
  auto all = Touched(Ctx::Background(), repo, {});
  EXPECT_EQ(all.size(), MaxTouched);
  EXPECT_EQ(all[0], "a.txt") << "the status's order";

  sh("rm n*.txt", repo);
  // b.txt is committed and unmodified, so it can enter the list only through the diffs. a.txt must
  // not appear a second time.
  auto sets = TouchedEach(Ctx::Background(), repo, {{"HEAD~1", "HEAD"}, {"HEAD~1^!"}});
  EXPECT_EQ(sets, (std::vector<std::string>{"a.txt", "b.txt"})) << "a.txt is changed and in a diff, listed once";
  EXPECT_EQ(Touched(Ctx::Background(), repo, {"no-such-rev"}), (std::vector<std::string>{"a.txt"}))
      << "a failing diff adds nothing";
  EXPECT_TRUE(Touched(Ctx::Background(), t.str(), {}).empty());
}

TEST(Args, ListsAndTheBranchDiff) {
  // The closing "--" makes git read "a...b" as a revision and not as a path.
  EXPECT_EQ(statArgs({"diff"}, "a...b", {"-z"}),
            (Args{"diff", "--numstat", "--no-renames", "-z", "a...b", "--"}));
  EXPECT_EQ(wholeDiffArgs(), (Args{"-c", "diff.relative=false", "--no-optional-locks", "diff", "--no-color",
                                   "--no-ext-diff", "--no-textconv", "--find-renames", "--full-index"}));
  TempDir t;
  std::string repo = repoWithCommit(t);
  // One file is literally named *.txt. Taken as a pattern, that name would match sub/x.txt too,
  // which the assertions below rule out.
  sh("mkdir sub && echo 1 > sub/x.txt && echo 2 > '*.txt' && git add . && git commit -qm two", repo);
  // Run from sub, yet the path counts from the top of the repository. The limit of 1 << 20 leaves
  // ample room for this small diff.
  auto d = branchDiff(Ctx::Background(), repo + "/sub", "HEAD~1..HEAD", 1 << 20, {"*.txt"});
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_FALSE(d->cut);
  EXPECT_NE(d->text.find("+++ b/*.txt"), std::string::npos) << "paths from the top, taken literally: " << d->text;
  EXPECT_EQ(d->text.find("sub/x.txt"), std::string::npos);
  auto cut = branchDiff(Ctx::Background(), repo, "HEAD~1..HEAD", 16, {"*.txt", "sub/x.txt"});
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->cut);
  EXPECT_EQ(cut->text, "");
}

}  // namespace
}  // namespace qm::vcs
