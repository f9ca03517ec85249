// git's bisect through the host on a real history of eight commits: starting,
// marking until the first bad commit, its own terms, the abort that returns
// to where it began, and the repository hook git's bisect would run.
#include "host/vcs/bisect.hpp"

#include "host/vcs/resume.hpp"
#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

const Ctx bg = Ctx::Background();

// Eight commits on main after the first; the ids, oldest first.
std::vector<std::string> history(const std::string& repo) {
  // The index matches the content: ids[0] is the repository's first commit, and ids[5] is the one
  // where n.txt holds 5.
  std::vector<std::string> ids{headOf(repo)};
  for (int i = 1; i <= 8; ++i) {
    commitFile(repo, "n.txt", std::to_string(i) + "\n", "n" + std::to_string(i));
    ids.push_back(headOf(repo));
  }
  return ids;
}

// Runs a bisect to its end, checks that the operations of other kinds are refused meanwhile,
// aborts it, then starts a second one to see how a skip is counted.
TEST(Bisect, FoundByMarkingAndCountedWithoutSkips) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  auto ids = history(repo);
  // With no bisect under way the state equals a default one, and this is not an error.
  auto idle = BisectStateOf(bg, repo);
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, BisectState{});

  auto st = BisectStart(bg, repo, "", ids[0]);
  ASSERT_TRUE(st) << said(st);
  EXPECT_TRUE(st->Active);
  EXPECT_EQ(st->Bad, ids[8]);
  EXPECT_EQ(st->Good, std::vector<std::string>{ids[0]});
  // ids[1] to ids[8]: the good commit is outside the range, the bad one inside.
  EXPECT_EQ(st->Remaining, 8);
  // Commits from n5 on are bad.
  for (int guard = 0; guard < 10 && st->FirstBad.empty(); ++guard) {
    // Git has checked out the commit to test, so the file tells which one it is; stoi stops at the
    // line end.
    std::string n = readFile(repo + "/n.txt");
    st = BisectMarkCurrent(bg, repo, std::stoi(n) >= 5 ? "bad" : "good");
    ASSERT_TRUE(st) << said(st);
  }
  // The commits before n5 were marked good, so the bad mark ends on n5 itself.
  EXPECT_EQ(st->FirstBad, ids[5]);
  EXPECT_EQ(said(BisectMarkCurrent(bg, repo, "good")), "conflict: the bisect has found the first bad commit; end it");
  EXPECT_EQ(said(Continue(bg, repo)), "conflict: a bisect goes on by marking commits good or bad");
  EXPECT_EQ(said(Skip(bg, repo)), "conflict: a bisect has no commit to skip; continue it or abort it");
  ASSERT_EQ(said(Abort(bg, repo)), "");
  // The bisect had detached HEAD; the abort has to bring back the branch as well as its commit.
  EXPECT_EQ(gitSays("git branch --show-current", repo), "main");
  EXPECT_EQ(headOf(repo), ids[8]);

  ASSERT_TRUE(BisectStart(bg, repo, ids[8], ids[0]));
  st = BisectMarkCurrent(bg, repo, "skip");
  ASSERT_TRUE(st) << said(st);
  EXPECT_EQ(st->Skipped.size(), 1u);
  // Eight candidates less the skipped one.
  EXPECT_EQ(st->Remaining, 7);
}

// Compares a snapshot of the repository from before the refused calls with one from after them,
// first with nothing under way and then in the middle of a rebase.
TEST(Bisect, RefusalsChangeNothing) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  auto ids = history(repo);
  std::string before = unchanged(repo);
  // An empty bad stands for HEAD, here ids[8], so the first row names one commit twice. The second
  // has good after bad. A tab is a control character, and 256 bytes is one more than a name may
  // have.
  struct refusal {
    std::string bad, good, want;
  } starts[] = {
      {"", ids[8], "invalid: the good and the bad commit are the same"},
      {ids[2], ids[5], "invalid: the good commit has to come before the bad one"},
      {"", std::string("a\tb"), "invalid: not a branch, tag or commit"},
      {"", std::string(256, 'a'), "invalid: not a branch, tag or commit"},
  };
  for (const auto& c : starts) EXPECT_EQ(said(BisectStart(bg, repo, c.bad, c.good)), c.want) << c.good;
  EXPECT_EQ(said(BisectMarkCurrent(bg, repo, "maybe")), "invalid: a commit is marked good, bad or skip");
  EXPECT_EQ(said(BisectMarkCurrent(bg, repo, "good")), "conflict: nothing is under way to mark");
  EXPECT_EQ(unchanged(repo), before);

  // Both side and main's last commit change the only line of n.txt after n7, so the rebase stops
  // at a conflict. That makes git exit with an error, which "|| true" hides from sh.
  sh("git checkout -qb side " + ids[7] + " && echo x > n.txt && git commit -qam side && git checkout -q main && "
     "git rebase side >/dev/null 2>&1 || true",
     repo);
  // Taken again, because the rebase itself changed the repository.
  before = unchanged(repo);
  EXPECT_EQ(said(BisectStart(bg, repo, "", ids[0])), "conflict: a rebase is under way; continue it or abort it first");
  // With a rebase under way the refusal differs from the one for an idle repository above.
  EXPECT_EQ(said(BisectMarkCurrent(bg, repo, "good")), "conflict: no bisect is under way");
  EXPECT_EQ(unchanged(repo), before);
}

TEST(Bisect, ItsOwnTermsAreShownButMarkedInATerminal) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  auto ids = history(repo);
  // Started with git directly, as BisectStart has no way to pass terms.
  sh("git bisect start --term-old=fine --term-new=broken " + ids[8] + " " + ids[0] + " >/dev/null", repo);
  auto st = BisectStateOf(bg, repo);
  ASSERT_TRUE(st) << said(st);
  // The word for bad comes first, though the command names the old one first.
  EXPECT_EQ(st->Terms, (std::vector<std::string>{"broken", "fine"}));
  EXPECT_EQ(st->Bad, ids[8]);
  EXPECT_EQ(st->Good, std::vector<std::string>{ids[0]});
  EXPECT_EQ(said(BisectMarkCurrent(bg, repo, "bad")),
            "conflict: this bisect uses its own words for good and bad; mark it in a terminal");
}

// A bisect begun on a bare commit has to end there again, with no branch checked out.
TEST(Bisect, AbortReturnsToADetachedStart) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  auto ids = history(repo);
  sh("git checkout -q --detach " + ids[6], repo);
  ASSERT_TRUE(BisectStart(bg, repo, "", ids[0]));
  // Shows that the bisect moved HEAD; without that the check after the abort would prove nothing.
  EXPECT_NE(headOf(repo), ids[6]);
  ASSERT_EQ(said(Abort(bg, repo)), "");
  EXPECT_EQ(headOf(repo), ids[6]);
  // No branch name means HEAD is still detached, although main exists.
  EXPECT_EQ(gitSays("git branch --show-current", repo), "");

  // Overwrites the start point with text that is neither a ref name nor a commit; the abort then
  // has nowhere to go and is refused.
  sh("git bisect start " + ids[8] + " " + ids[0] + " >/dev/null && echo 'no such thing' > .git/BISECT_START", repo);
  EXPECT_EQ(said(Abort(bg, repo)), "conflict: the bisect's start point is not a branch or commit; end it in a terminal");
}

// git's bisect runs a reference-transaction hook whatever core.hooksPath
// says: no bisect command runs where the repository has one.
TEST(Bisect, NoRepositoryHookRuns) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  auto ids = history(repo);
  // The worktree and the bisect are made before the hook exists, so that marking and aborting have
  // a running bisect to be refused on.
  sh("git worktree add -q ../linked " + ids[8] + " && git bisect start " + ids[8] + " " + ids[0] + " >/dev/null", repo);
  const std::string marker = t / "hook-ran", hook = repo + "/.git/hooks/reference-transaction";
  // The hook leaves a trace when it runs, so a missing marker file at the end shows that it never
  // did.
  writeFile(hook, "#!/bin/sh\necho \"$*\" >> '" + marker + "'\n", true);
  const std::string refusal =
      "conflict: git's bisect would run this repository's reference-transaction hook, and Quillmere runs no "
      "repository hooks for a bisect; use a terminal for this bisect";
  std::string before = unchanged(repo);
  EXPECT_EQ(said(BisectMarkCurrent(bg, repo, "good")), refusal);
  EXPECT_EQ(said(Abort(bg, repo)), refusal);
  EXPECT_EQ(unchanged(repo), before);
  // The same abort passes once the hook is gone, so the hook alone was the cause of the refusal.
  fs::remove(hook);
  ASSERT_EQ(said(Abort(bg, repo)), "");

  // Put back now that no bisect is under way, which lets BisectStart get as far as its hook check.
  writeFile(hook, "#!/bin/sh\necho \"$*\" >> '" + marker + "'\n", true);
  before = unchanged(repo);
  EXPECT_EQ(said(BisectStart(bg, repo, "", ids[0])), refusal);
  EXPECT_EQ(unchanged(repo), before);
  // A linked worktree shares the repository's hooks.
  EXPECT_EQ(said(BisectStart(bg, t / "linked", "", ids[0])), refusal);
  EXPECT_FALSE(fs::exists(marker)) << readFile(marker);

  // git does not run a hook it cannot execute.
  fs::permissions(hook, fs::perms::owner_read | fs::perms::owner_write);
  // A whole bisect, from start through mark to abort, runs with the hook file still in place but
  // not executable.
  auto st = BisectStart(bg, repo, "", ids[0]);
  ASSERT_TRUE(st) << said(st);
  EXPECT_TRUE(BisectMarkCurrent(bg, repo, "good")) << "marked";
  EXPECT_EQ(said(Abort(bg, repo)), "");
  EXPECT_FALSE(fs::exists(marker)) << readFile(marker);
}

}  // namespace
}  // namespace qm::vcs
