/*
 * These tests run real git on a temporary repository whose branches are built to merge cleanly or
 * to clash, with a scratch store beside them. Results are read back through storeGit, which looks
 * into the store, and several tests compare userState before and after to show that the user's
 * repository stayed as it was. The tree id check is tested on plain strings without git.
 */
#include "lib/gitx/forecast.hpp"

#include <gtest/gtest.h>

#include "lib/gitx/errors.hpp"
#include "lib/gitx/snapfix_test.hpp"
#include "lib/gitx/snapshot.hpp"

namespace qm::gitx {
namespace {

using namespace testing;
using namespace snapfix;

// The NUL is part of the form, so h40 alone fails, as do 39 and 41 digits, capitals and a "g" in
// the last place.
TEST(StartsWithTreeID, Forms) {
  const std::string h40(40, 'a'), h64(64, '0');
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {h40 + '\0', true},
      {h40 + '\0' + "a.txt" + '\0', true},
      {h64 + '\0', true},
      {"0123456789abcdef0123456789abcdef01234567" + std::string(1, '\0'), true},
      {std::string(40, 'A') + '\0', false},
      {std::string(39, 'a') + '\0', false},
      {std::string(41, 'a') + '\0', false},
      {h40, false},
      {std::string(39, 'a') + 'g' + '\0', false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(startsWithTreeID(c.text), c.want) << c.text;
}

// Gives each test a fresh repository on main with the branches left, right and clash, all starting
// at the base commit, and an empty-handed store made for that repository.
class Forecast : public ::testing::Test {
 protected:
  void SetUp() override {
    w = newRepo(tmp.path / "w");
    sh("printf '1\\n2\\n3\\n' > f.txt && printf 'g\\n' > g.txt && git add . && git commit -q -m base && "
       "git checkout -q -b left && printf 'L\\n2\\n3\\n' > f.txt && printf 'left\\n' > g.txt && git commit -qam left "
       "&& "
       "git checkout -q -b right main && printf '1\\n2\\nR\\n' > f.txt && git commit -qam right && "
       "git checkout -q -b clash main && printf 'C\\n2\\n3\\n' > f.txt && printf 'clash\\n' > g.txt && "
       "git commit -qam clash && git checkout -q main",
       w);
    auto s = NewScratch(w + "/.git");
    ASSERT_TRUE(s);
    store = *s;
  }
  std::string rev(const std::string& r) { return git(w, "rev-parse " + r); }
  // Forecast objects are written only into the store, so git must be pointed at its object folder
  // to find them.
  std::string storeGit(const std::string& args) {
    std::string out = sh("GIT_OBJECT_DIRECTORY='" + store->root() + "/obj' git " + args, w);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Trailing line feeds are gone here, which is why a file ending in "R\n" is expected below as
    // "R".
    return out;
  }

  // The order of the fields matters: tmpdir and the repository need tmp to exist first, and on
  // destruction the store handle goes before the folder.
  TempDir tmp;
  EnvVar tmpdir{"TMPDIR", tmp.str().c_str()};
  std::string w;
  ScratchRef store;
  Ctx ctx = Ctx::Background();
};

TEST_F(Forecast, CleanPairMergesToTheSameCommitEveryTime) {
  const std::string before = userState(w);
  const std::string a = rev("left"), b = rev("right");
  auto m = MergeTree(ctx, w, store, a, b);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_FALSE(m->conflicts);
  ASSERT_TRUE(startsWithTreeID(m->output));
  // 40 digits and the NUL; a clean merge lists no paths after them.
  EXPECT_EQ(m->output.size(), 41u);

  auto c = MergedCommit(ctx, w, store, a, b);
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE(c->made);
  // %P gives the parents in the order they were passed, left before right; %x20 is a space that
  // needs no quoting in the shell.
  EXPECT_EQ(storeGit("log -1 --format=%P%x20%s%x20%an " + c->id), a + " " + b + " merge forecast Quillmere");
  EXPECT_EQ(storeGit("show " + c->id + ":f.txt"), "L\n2\nR");
  // MergedCommit ran its own merge, yet its commit must hold the very tree that MergeTree
  // reported.
  EXPECT_EQ(storeGit("rev-parse " + c->id + "^{tree}"), m->output.substr(0, 40));
  auto again = MergedCommit(ctx, w, store, a, b);
  ASSERT_TRUE(again);
  // A commit id also covers the author, the committer and their dates, so equal ids need these to
  // be equal as well.
  EXPECT_EQ(again->id, c->id);
  EXPECT_EQ(userState(w), before);
}

TEST_F(Forecast, ConflictsListEachPath) {
  const std::string before = userState(w);
  auto m = MergeTree(ctx, w, store, rev("left"), rev("clash"));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(m->conflicts);
  ASSERT_TRUE(startsWithTreeID(m->output));
  // Position 41 is just past the 40 digits and their NUL, where the list of conflicted paths
  // begins.
  EXPECT_EQ(m->output.substr(41), std::string("f.txt") + '\0' + "g.txt" + '\0');

  auto c = MergedCommit(ctx, w, store, rev("left"), rev("clash"));
  // A conflict is an answer, not an error: the call succeeds with made false and an empty id.
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->made);
  EXPECT_TRUE(c->id.empty());

  // The forecast tree holds the conflict markers.
  auto blobs = ScratchBlobs(ctx, w, store, m->output.substr(0, 40), 1 << 20, {"f.txt", "g.txt"});
  ASSERT_TRUE(blobs);
  ASSERT_EQ(blobs->size(), 2u);
  EXPECT_NE(blobs->at("f.txt").find("<<<<<<<"), std::string::npos);
  EXPECT_EQ(userState(w), before);
}

TEST_F(Forecast, UnknownCommitIsGitsFailure) {
  // git 2.39 ends with status 1 here, and no tree in front.
  auto m = MergeTree(ctx, w, store, rev("left"), std::string(40, '1'));
  ASSERT_FALSE(m);
  // The command's error must still be found inside, even when MergeTree has wrapped it in its own
  // words.
  EXPECT_TRUE(base::As<commandError>(m.error()));
  EXPECT_NE(m.error().Text().find("not something we can merge"), std::string::npos) << m.error().Text();
  // The exit status for an unknown commit depends on the git version, so the added wording is
  // checked only where status 1 came back.
  if (exitCode(m.error()) == 1) {
    EXPECT_TRUE(m.error().Text().starts_with("git merge-tree exited 1 without a merged tree: git merge-tree: "));
  }
  auto c = MergedCommit(ctx, w, store, rev("left"), "no-such-branch");
  ASSERT_FALSE(c);
  // A revision that looks like an option is still read as a revision.
  m = MergeTree(ctx, w, store, "--help", rev("left"));
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Text().find("--help - not something we can merge"), std::string::npos) << m.error().Text();
}

// Uncommitted work of two worktrees is snapshotted into one store, so a single store environment
// can read both commits when they are merged.
TEST_F(Forecast, SnapshotsOfTwoWorktreesMergeInTheStore) {
  const std::string other = (tmp.path / "other").string();
  sh("git worktree add -q " + other + " left", w);
  sh("printf '1\\n2\\nmine\\n' > f.txt && printf 'new\\n' > n.txt", w);
  sh("printf 'o\\n' > o.txt", other);
  const std::string before = userState(w), beforeOther = userState(other);

  auto s1 = Snapshot(ctx, w, store, "", true);
  auto s2 = Snapshot(ctx, other, store, "", true);
  ASSERT_TRUE(s1 && s2);
  auto c = MergedCommit(ctx, w, store, s1->Commit, s2->Commit);
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE(c->made);
  EXPECT_EQ(storeGit("show " + c->id + ":f.txt"), "L\n2\nmine");
  EXPECT_EQ(storeGit("show " + c->id + ":o.txt"), "o");
  EXPECT_EQ(storeGit("show " + c->id + ":n.txt"), "new");
  EXPECT_EQ(userState(w), before);
  EXPECT_EQ(userState(other), beforeOther);
}

TEST_F(Forecast, ScratchBlobsKeepsOnlyWholeFilesWithinTheCap) {
  sh("printf '12345' > five && printf '123456' > six && mkdir d && printf x > d/x && git add . && "
     "git commit -q -m blobs",
     w);
  const std::string tree = rev("HEAD^{tree}");
  // With a cap of 5, "five" just fits and "six" is one byte too long. "d" is a tree, "missing"
  // does not exist, and the name with a line feed is not asked for.
  auto b = ScratchBlobs(ctx, w, store, tree, 5, {"five", "six", "missing", "line\nfeed", "d", "d/x"});
  ASSERT_TRUE(b) << b.error().Text();
  std::map<std::string, std::string> want = {{"five", "12345"}, {"d/x", "x"}};
  EXPECT_EQ(*b, want);

  PathFirst none(tmp.str(), true);  // no git: nothing may run
  auto e = ScratchBlobs(ctx, w, store, tree, 5, {});
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
  // Both names hold a line break and are dropped, so nothing is left to ask and the call returns
  // before it needs git.
  e = ScratchBlobs(ctx, w, store, tree, 5, {"a\nb", "c\rd"});
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
}

}  // namespace
}  // namespace qm::gitx
