// Cherry-pick, revert, reset and integrate on real repositories: the order
// commits are applied in, stops that are skipped or returned, what a reset
// would lose, and refusals that leave HEAD, index and worktree alone.
#include "host/vcs/apply.hpp"

#include "host/vcs/operation.hpp"
#include "host/vcs/touched.hpp"
#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

const Ctx bg = Ctx::Background();

// Branch "topic" with commits adding c1.txt .. cn.txt; main checked out. The
// ids, oldest first.
std::vector<std::string> topic(const std::string& repo, int n) {
  sh("git checkout -qb topic", repo);
  std::vector<std::string> ids;
  for (int i = 1; i <= n; ++i) {
    commitFile(repo, "c" + std::to_string(i) + ".txt", std::to_string(i) + "\n", "c" + std::to_string(i));
    ids.push_back(headOf(repo));
  }
  // Back on main, which lacks these commits, so a test can pick them or integrate the branch.
  sh("git checkout -q main", repo);
  return ids;
}

// Newest first, one subject per line, as git log prints them.
std::string subjects(const std::string& repo, int n) {
  return sh("git log --format=%s -" + std::to_string(n), repo);
}

TEST(Apply, CommitsGoOldestFirstAndRevertsNewestFirst) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  auto ids = topic(repo, 3);
  sh("git tag two " + ids[1], repo);
  // Shuffled, with c2 given both as a tag and as an id: the pick has to sort by history and apply
  // c2 once. The tag is not a full id, so this call takes the one-at-a-time check, while the
  // revert below passes full ids and takes the joint one.
  auto r = applyCommits(bg, repo, {ids[2], "two", ids[0], ids[1]}, "cherry-pick");
  ASSERT_TRUE(r) << said(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(subjects(repo, 4), "c3\nc2\nc1\nfirst\n");
  std::vector<std::string> picked = {headOf(repo, "HEAD~2"), headOf(repo, "HEAD~1"), headOf(repo)};
  r = applyCommits(bg, repo, picked, "revert");
  ASSERT_TRUE(r) << said(r);
  // The log shows the newest commit on top, so the revert of c3 ran first and that of c1 last.
  EXPECT_EQ(subjects(repo, 3), "Revert \"c1\"\nRevert \"c2\"\nRevert \"c3\"\n");
}

TEST(Apply, TheFilesEachCommitTouches) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  auto ids = topic(repo, 2);
  writeFile(repo + "/a.txt", "dirty\n");
  // The changed files first, then each commit's in the order given; a name git
  // cannot read costs only its own files.
  EXPECT_EQ(TouchedByCommits(bg, repo, {ids[1], ids[0]}), (std::vector<std::string>{"a.txt", "c2.txt", "c1.txt"}));
  EXPECT_EQ(TouchedByCommits(bg, repo, {ids[1], "nope", ids[0]}),
            (std::vector<std::string>{"a.txt", "c2.txt", "c1.txt"}));
  // With no commits, the uncommitted change is all that remains.
  EXPECT_EQ(TouchedByCommits(bg, repo, {}), std::vector<std::string>{"a.txt"});
}

TEST(Apply, OneCommitThatGitStopsAtIsUndone) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  auto ids = topic(repo, 1);
  ASSERT_TRUE(applyCommits(bg, repo, {ids[0]}, "cherry-pick"));
  std::string before = unchanged(repo);
  // The commit is already on main, so picking it again leaves nothing to commit and git stops.
  // With a single commit, applyCommits aborts instead of skipping.
  auto again = applyCommits(bg, repo, {ids[0]}, "cherry-pick");
  ASSERT_FALSE(again);
  // The prefix tells git's own error from a coded refusal such as "invalid: ".
  EXPECT_TRUE(said(again).starts_with("git: ")) << said(again);
  EXPECT_EQ(operation(bg, repo), "");
  EXPECT_EQ(unchanged(repo), before);
}

TEST(Apply, OfSeveralOnlyACommitThatBecameEmptyIsSkipped) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  auto ids = topic(repo, 3);
  // c2 is on main already: it becomes empty and is passed over.
  ASSERT_TRUE(applyCommits(bg, repo, {ids[1]}, "cherry-pick"));
  auto r = applyCommits(bg, repo, {ids[0], ids[1], ids[2]}, "cherry-pick");
  ASSERT_TRUE(r) << said(r);
  // Main held first and c2 before the call. c1 goes on top, c2 is skipped as empty, and c3
  // follows.
  EXPECT_EQ(subjects(repo, 4), "c3\nc1\nc2\nfirst\n");
  EXPECT_EQ(operation(bg, repo), "");

  // A commit git cannot sign stops it; that is an error, with the pick left under way.
  TempDir t2;
  std::string signing = repoWithCommit(t2);
  auto more = topic(signing, 2);
  // The key file does not exist, so git fails while making the commit, after the change is staged.
  // The index then differs from HEAD, becameEmpty is false, and the stop is not skipped.
  sh("git config commit.gpgSign true && git config gpg.format ssh && git config user.signingKey /nonexistent/key",
     signing);
  r = applyCommits(bg, signing, more, "cherry-pick");
  EXPECT_FALSE(r);
  EXPECT_EQ(operation(bg, signing), "cherry-pick");
  EXPECT_EQ(subjects(signing, 1), "first\n");

  // An untracked file in the way of the second pick: git's error, nothing skipped.
  TempDir t3;
  std::string blocked = repoWithCommit(t3);
  auto blocking = topic(blocked, 2);
  writeFile(blocked + "/c2.txt", "mine\n");
  r = applyCommits(bg, blocked, blocking, "cherry-pick");
  ASSERT_FALSE(r);
  // c1 was committed before the stop and stays: with several commits applyCommits does not roll
  // back those already applied.
  EXPECT_EQ(subjects(blocked, 2), "c1\nfirst\n");
  EXPECT_EQ(readFile(blocked + "/c2.txt"), "mine\n");
}

TEST(Apply, RefusalsLeaveHeadIndexAndWorktreeAlone) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  auto ids = topic(repo, 2);
  // --no-ff forces a real merge commit with two parents where git would otherwise just move the
  // branch. The edit to a.txt is what the rebase refusal needs, and it also shows that no refusal
  // touches uncommitted work.
  sh("git checkout -q -b merged && git merge -q --no-ff -m m topic && git checkout -q main && echo dirty > a.txt", repo);
  std::string mergeCommit = headOf(repo, "merged");
  std::string head = headOf(repo);
  // One more than MaxApplied. The size is checked before repeats are dropped, so 101 copies of one
  // id are still refused.
  std::vector<std::string> many(101, ids[0]);
  struct refusal {
    std::string what;
    std::function<std::string()> call;
    std::string want;
  } cases[] = {
      {"no commits", [&] { return said(applyCommits(bg, repo, {}, "cherry-pick")); },
       "invalid: a cherry-pick is of 1 to 100 commits"},
      {"101 commits", [&] { return said(applyCommits(bg, repo, many, "revert")); },
       "invalid: a revert is of 1 to 100 commits"},
      {"a merge", [&] { return said(applyCommits(bg, repo, {ids[0], mergeCommit}, "cherry-pick")); },
       "invalid: a merge commit cannot be used for a cherry-pick"},
      {"a reset mode", [&] { return said(Reset(bg, repo, "HEAD", "keep", head)); },
       "invalid: a reset is soft, mixed or hard"},
      {"no expected head", [&] { return said(Reset(bg, repo, "HEAD", "hard", "")); },
       "conflict: the branch has a new commit since the log was listed"},
      {"a stale head", [&] { return said(ResetPreviewOf(bg, repo, "HEAD", ids[0])); },
       "conflict: the branch has a new commit since the log was listed"},
      {"off the branch", [&] { return said(Reset(bg, repo, ids[0], "soft", head)); },
       "invalid: the branch checked out does not hold that commit"},
      {"the same branch", [&] { return said(Integrate(bg, repo, "main", false)); },
       "invalid: that is the branch checked out"},
      {"a dirty rebase", [&] { return said(Integrate(bg, repo, "topic", true)); },
       "conflict: commit or stash the changes in this checkout before rebasing it"},
      {"no such branch", [&] { return said(Integrate(bg, repo, "nope", false)); },
       "not_found: there is no branch nope"},
  };
  // The cases share one repository and one snapshot, so a refusal that changed something shows up
  // in the comparison after the loop.
  std::string before = unchanged(repo);
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.want) << c.what;
  EXPECT_EQ(unchanged(repo), before);

  sh("git checkout -q a.txt && git checkout -q --detach", repo);
  before = unchanged(repo);
  // topic exists, so the call gets past the branch check and reaches the one for a detached HEAD.
  EXPECT_EQ(said(Integrate(bg, repo, "topic", false)), "conflict: check out a branch first: HEAD is detached");
  // Sets up a merge that must conflict: main moves up to c1, then adds its own c2.txt holding "x",
  // while topic adds one holding "2". The final "|| true" is there because the merge is meant to
  // fail.
  sh("git checkout -q main && git merge -q topic~1 && git checkout -q topic~1 -- . 2>/dev/null; "
     "git checkout -q main && echo x > c2.txt && git add c2.txt && git commit -qm x && "
     "git merge -q topic >/dev/null 2>&1 || true",
     repo);
  ASSERT_EQ(operation(bg, repo), "merge");
  before = unchanged(repo);
  EXPECT_EQ(said(applyCommits(bg, repo, {ids[0]}, "cherry-pick")),
            "conflict: a merge is under way; continue it or abort it first");
  // Mode and expected head are both valid here, so the merge under way is the one reason to
  // refuse.
  EXPECT_EQ(said(Reset(bg, repo, "HEAD", "mixed", headOf(repo))),
            "conflict: a merge is under way; continue it or abort it first");
  EXPECT_EQ(unchanged(repo), before);
}

TEST(Apply, AHardResetNeverWritesThroughALink) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  sh("mkdir d && echo f > d/f.txt && git add d && git commit -qm d", repo);
  std::string withFolder = headOf(repo);
  fs::create_directories(t / "outside");
  // In HEAD d is a link to a folder outside the repository; in the older commit it is a folder
  // holding f.txt. Going back with files written along the path d/f.txt could land in that outside
  // folder.
  sh("git rm -rq d && ln -s '" + (t / "outside") + "' d && git add d && git commit -qm link", repo);
  std::string before = unchanged(repo);
  std::string got = said(Reset(bg, repo, withFolder, "hard", headOf(repo)));
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(unchanged(repo), before);
  EXPECT_FALSE(fs::exists(t / "outside/f.txt"));
  // A soft reset moves the branch and leaves the worktree as it is, so the check on target paths
  // does not apply and the same commit is accepted.
  ASSERT_EQ(said(Reset(bg, repo, withFolder, "soft", headOf(repo))), "");
  EXPECT_EQ(headOf(repo), withFolder);
}

TEST(Apply, AResetIsUndoneByResettingBackToTheOldHead) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  std::string first = headOf(repo);
  commitFile(repo, "later.txt", "later\n");
  std::string old = headOf(repo);
  // This commit sits on top of old, so after the reset it still holds HEAD. What rules it out is
  // the reflog, where main was last at old.
  auto side = topic(repo, 1);
  // Each round ends with main back at old, so the second mode starts from the same state.
  for (const char* mode : {"hard", "soft"}) {
    ASSERT_EQ(said(Reset(bg, repo, first, mode, old)), "") << mode;
    ASSERT_EQ(headOf(repo), first);
    // Only the commit the branch was at before the reset; any other is refused.
    EXPECT_EQ(said(Reset(bg, repo, side[0], mode, first)), "invalid: the branch checked out does not hold that commit");
    // HEAD is now first, so old is a stale expected head even though it is a valid target.
    EXPECT_EQ(said(Reset(bg, repo, old, mode, old)), "conflict: the branch has a new commit since the log was listed");
    ASSERT_EQ(said(Reset(bg, repo, old, mode, first)), "") << mode;
    EXPECT_EQ(headOf(repo), old);
    EXPECT_EQ(readFile(repo + "/later.txt"), "later\n");
    // Clean in both modes: the second hard reset writes later.txt back, while the soft ones never
    // took it out of the index or the worktree.
    EXPECT_EQ(sh("git status --porcelain --untracked-files=no", repo), "") << mode;
  }
}

TEST(Apply, APreviewCountsWhatOnlyThisBranchHolds) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  std::string first = headOf(repo);
  for (int i = 0; i < 3; ++i) commitFile(repo, "f" + std::to_string(i), "x\n");
  sh("git branch keep", repo);
  commitFile(repo, "own", "x\n");
  // 22 untracked files, two over the preview's limit, so the list is cut at 20 while the total
  // still says 22.
  for (int i = 0; i < 22; ++i) writeFile(repo + "/u" + std::to_string(i + 10), "u\n");
  auto p = ResetPreviewOf(bg, repo, first, headOf(repo));
  ASSERT_TRUE(p) << said(p);
  EXPECT_EQ(p->Branch, "main");
  EXPECT_EQ(p->Commits, 4);
  // Four commits lie above first: f0, f1, f2 and own. keep holds the first three, so own alone
  // would be lost.
  EXPECT_EQ(p->Unique, 1);
  EXPECT_EQ(p->Files.size(), 20u);
  EXPECT_EQ(p->FilesTotal, 22);
  sh("git reset -q --hard keep", repo);
  p = ResetPreviewOf(bg, repo, first, headOf(repo));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Commits, 3);
  // main now stands where keep does, so the three commits a reset would drop are all still held by
  // keep.
  EXPECT_EQ(p->Unique, 0);
}

TEST(Apply, IntegrateMergesOrRebasesAndStopsOnConflicts) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  topic(repo, 1);
  commitFile(repo, "m.txt", "m\n", "m");
  writeFile(repo + "/untracked.txt", "u\n");
  // untracked.txt is present on purpose: the rebase goes ahead despite it, and m is replayed on
  // top of c1.
  auto r = Integrate(bg, repo, "topic", true);
  ASSERT_TRUE(r) << said(r);
  EXPECT_EQ(subjects(repo, 3), "m\nc1\nfirst\n");
  // Both branches now add m.txt, with "m" on main and "t" on topic, and their common commit c1 has
  // no such file, so the merge has to stop.
  sh("git checkout -q topic && echo t > m.txt && git add m.txt && git commit -qm t", repo);
  r = Integrate(bg, repo, "main", false);
  ASSERT_TRUE(r) << said(r);
  EXPECT_EQ(*r, (std::vector<ConflictFile>{{"m.txt", true, true, false}}));
  EXPECT_EQ(operation(bg, repo), "merge");
  // This marker opens the section with the common ancestor's text, which git's default conflict
  // style leaves out.
  EXPECT_NE(readFile(repo + "/m.txt").find("||||||| "), std::string::npos);
}

}  // namespace
}  // namespace qm::vcs
