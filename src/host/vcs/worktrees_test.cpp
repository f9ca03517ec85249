// A repository's worktrees with real git: their state and kept reasons, removal
// and discard (and what each keeps), the pruning of discarded refs by the
// clock, and the count of ignored files a removal would delete.
#include "host/vcs/worktrees.hpp"

#include <gtest/gtest.h>

#include "host/vcs/newworktree.hpp"
#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

// The result points into the caller's list, so the list must outlive it; null means no worktree
// has exactly that path, since the strings are compared uncleaned.
const Worktree* find(const std::vector<Worktree>& list, const std::string& path) {
  for (const auto& w : list)
    if (w.Path == path) return &w;
  return nullptr;
}

// A failed listing is recorded without stopping the test and gives an empty list, so callers that
// go on to index must assert the size first.
std::vector<Worktree> listOf(const std::string& repo, const RunningTest& running = {}) {
  auto l = worktreesKeyed(Ctx::Background(), repo, running);
  EXPECT_TRUE(l) << l.error().Text();
  return l ? l->worktrees : std::vector<Worktree>{};
}

// Makes the worktree through the host's own NewWorktree, which is what sets Made and lets
// DiscardWorktree accept it; a plain "git worktree add" does neither.
std::string made(const std::string& repo, const std::string& branch) {
  auto p = NewWorktree(Ctx::Background(), repo, branch);
  EXPECT_TRUE(p) << p.error().Text();
  return p.value_or("");
}

TEST(WorktreeList, StateAndKeptReasons) {
  TempDir t;
  std::string repo = repoWithCommit(t, "app");
  {
    auto only = listOf(repo);
    ASSERT_EQ(only.size(), 1u);
    EXPECT_TRUE(only[0].Main);
    EXPECT_EQ(only[0].Kept, "the project folder");
    EXPECT_EQ(only[0].Branch, "main");
  }
  std::string same = made(repo, "same");
  std::string dirty = made(repo, "dirty");
  // Three kinds of change that give Dirty 3: a.txt modified but unstaged, b.txt staged, new.txt
  // untracked.
  sh("echo x >> a.txt && echo y > b.txt && git add b.txt && echo z > new.txt", dirty);
  std::string ahead = made(repo, "ahead");
  sh("echo a > c.txt && git add c.txt && git commit -qm c", ahead);
  // Locked and also modified, so the row below (Dirty 1, Kept "locked") proves that the lock is
  // reported ahead of uncommitted work.
  sh("git worktree add -q -b locked ../locked && git worktree lock ../locked && echo l >> ../locked/a.txt", repo);
  // The folder is deleted behind git's back: git still lists the worktree, but as prunable.
  sh("git worktree add -q -b gone ../gone && rm -rf ../gone", repo);
  // This has to come after all the worktrees are made: each then lacks one commit of the main
  // checkout (Behind 1), while "ahead" has one of its own as well (Ahead 1).
  sh("echo m >> a.txt && git commit -qam m", repo);  // the main checkout moves on

  std::string running;
  // The test reads "running" by reference and it is still empty, so no folder counts as having a
  // session yet.
  auto all = listOf(repo, [&](const std::string& f) { return f == running; });
  ASSERT_EQ(all.size(), 6u);
  struct {
    std::string path, kept;
    int64_t dirty, behind, ahead;
    bool merged, made;
  } want[] = {
      {same, "", 0, 1, 0, true, true},
      {dirty, "uncommitted work", 3, 1, 0, true, true},
      {ahead, "not merged", 0, 1, 1, false, true},
      {t / "locked", "locked", 1, 1, 0, true, false},
      {t / "gone", "the folder is gone; prune it", 0, 0, 0, false, false},
  };
  // The "gone" row expects zero counts and Merged false, because there is no folder left to read a
  // state from.
  for (const auto& w : want) {
    const Worktree* got = find(all, w.path);
    ASSERT_TRUE(got) << w.path;
    EXPECT_EQ(got->Kept, w.kept) << w.path;
    EXPECT_EQ(got->Dirty, w.dirty) << w.path;
    EXPECT_EQ(got->Behind, w.behind) << w.path;
    EXPECT_EQ(got->Ahead, w.ahead) << w.path;
    EXPECT_EQ(got->Merged, w.merged) << w.path;
    EXPECT_EQ(got->Made, w.made) << w.path;
  }
  EXPECT_TRUE(find(all, t / "gone")->Prunable);
  // "same" had no reason to be kept until now, so the session alone must account for the one it
  // gets.
  running = same;
  EXPECT_EQ(find(listOf(repo, [&](const std::string& f) { return f == running; }), same)->Kept,
            "a session is running in it");
  EXPECT_EQ(said(worktreesKeyed(Ctx::Background(), t.str(), {}).error()),
            "not_found: this folder is not a git repository");
}

TEST(RemoveWorktree, OnlyMergedCleanOnesGoWithTheirBranchOnRequest) {
  TempDir t;
  std::string repo = repoWithCommit(t, "app");
  std::string dirty = made(repo, "dirty");
  sh("echo x >> a.txt", dirty);
  // The last path climbs out of the dirty worktree into its sibling "app"; cleaned, it is the
  // project folder and is refused as such, not as an unknown path.
  struct {
    std::string path, said;
  } refused[] = {
      {repo, "conflict: this working tree is kept: the project folder"},
      {dirty, "conflict: this working tree is kept: uncommitted work"},
      {t / "nowhere", "not_found: that working tree is not there any more: it was removed or discarded already"},
      {dirty + "/../app", "conflict: this working tree is kept: the project folder"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(said(RemoveWorktree(Ctx::Background(), repo, c.path, {}, true).err), c.said) << c.path;
  EXPECT_TRUE(fs::exists(dirty + "/a.txt"));

  std::string done = made(repo, "done");
  std::string head = gitSays("git rev-parse HEAD", done);
  // The trailing slash checks that the path is cleaned before it is matched with git's list.
  removal r = RemoveWorktree(Ctx::Background(), repo, done + "/", {}, true);
  EXPECT_FALSE(r.err) << said(r.err);
  EXPECT_EQ(r.branch, "done");
  EXPECT_EQ(r.commit, head);
  // The abbreviation's length is not fixed, so it is compared with as much of the full hash as it
  // covers.
  EXPECT_EQ(r.shortCommit, head.substr(0, r.shortCommit.size()));
  EXPECT_FALSE(fs::exists(done));
  EXPECT_EQ(gitSays("git branch --list done", repo), "");

  // The branch cannot be deleted after the worktree went.
  std::string kept = made(repo, "kept");
  GitWrapper git;
  // Set after the worktree is made, so the failure hits the removal: the folder goes first, then
  // deleting the branch fails, and the outcome carries both the error and the branch left behind.
  git.Fail("branch -d", "error: the branch is held");
  r = RemoveWorktree(Ctx::Background(), repo, kept, {}, true);
  EXPECT_EQ(said(r.err), "conflict: the working tree was removed, but its branch kept was kept: kept has commits that are not merged");
  EXPECT_EQ(r.branch, "kept");
  // "kept" started from the same commit as "done" and gained none, so the earlier head still
  // applies.
  EXPECT_EQ(r.commit, head);
  EXPECT_FALSE(fs::exists(kept));
}

TEST(DiscardWorktree, KeepsTheWorkOnAHiddenRefBeforeRemovingAnything) {
  TempDir t;
  std::string repo = repoWithCommit(t, "app");
  // The ref's name contains the clock's seconds, so a fake clock makes the whole name predictable.
  base::FakeClock clock;
  std::string secs = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
  std::string work = made(repo, "work");
  // Leaves all that a discard must save: an unmerged commit, a further edit to the committed file
  // and an untracked file.
  sh("echo unsaved > notes.txt && echo c > c.txt && git add c.txt && git commit -qm c && echo more >> c.txt", work);
  std::string branchHead = gitSays("git rev-parse HEAD", work);

  EXPECT_EQ(said(RemoveWorktree(Ctx::Background(), repo, work, {}, false).err),
            "conflict: this working tree is kept: uncommitted work");
  // A discard overrides uncommitted and unmerged work, but not a running session.
  EXPECT_EQ(said(DiscardWorktree(Ctx::Background(), repo, work, [&](const std::string& f) { return f == work; }, clock).err),
            "conflict: this working tree is kept: a session is running in it");
  discard d = DiscardWorktree(Ctx::Background(), repo, work, {}, clock);
  ASSERT_FALSE(d.err) << said(d.err);
  EXPECT_EQ(d.ref, "refs/quillmere/discarded/" + secs + "-app-work");
  EXPECT_EQ(d.branch, "work");
  EXPECT_EQ(d.commit, branchHead);
  // With uncommitted work the ref holds the extra commit in d.kept, not the branch head answered
  // in d.commit.
  EXPECT_EQ(gitSays("git rev-parse " + d.ref, repo), d.kept);
  EXPECT_EQ(gitSays("git show " + d.ref + ":notes.txt", repo), "unsaved");
  EXPECT_EQ(gitSays("git show " + d.ref + ":c.txt", repo), "c\nmore");
  EXPECT_FALSE(fs::exists(work));
  // The branch goes although its commit was never merged; from here on the ref is what keeps the
  // work reachable.
  EXPECT_EQ(gitSays("git branch --list work", repo), "");

  // A clean, detached worktree keeps its HEAD.
  std::string detached = made(repo, "det");
  // Git refuses to delete a branch that is checked out, so HEAD is detached first.
  sh("git checkout -q --detach && git branch -D -q det", detached);
  clock.Advance(5s);
  d = DiscardWorktree(Ctx::Background(), repo, detached, {}, clock);
  ASSERT_FALSE(d.err) << said(d.err);
  // Nothing was uncommitted, so no extra commit is made and the ref points straight at HEAD.
  EXPECT_EQ(d.kept, "");
  EXPECT_EQ(d.branch, "");
  EXPECT_EQ(d.commit, gitSays("git rev-parse main", repo));
  EXPECT_EQ(gitSays("git rev-parse " + d.ref, repo), d.commit);

  // The user's own worktree is never discarded.
  sh("git worktree add -q -b mine ../mine", repo);
  EXPECT_EQ(said(DiscardWorktree(Ctx::Background(), repo, t / "mine", {}, clock).err),
            "conflict: this working tree was not made by Quillmere, so its work is not discarded; remove it with git");
  EXPECT_TRUE(fs::exists(t / "mine"));
}

TEST(DiscardWorktree, NothingGoesWhenWhatItHoldsCannotBeKept) {
  TempDir t;
  std::string repo = repoWithCommit(t, "app");
  struct {
    std::string fails, said;
  } cases[] = {
      {"update-ref --no-deref", "conflict: nothing was discarded: what it holds could not be kept first: "},
      {"rev-parse --verify -q HEAD ", "conflict: nothing was discarded: what it holds could not be kept first: "},
  };
  for (const auto& c : cases) {
    std::string work = made(repo, "w");
    GitWrapper git;
    git.Fail(c.fails, "fatal: refused for the test");
    discard d = DiscardWorktree(Ctx::Background(), repo, work, {});
    // Git's own error text follows the fixed part, so just the prefix is compared.
    EXPECT_EQ(said(d.err).substr(0, c.said.size()), c.said) << c.fails << ": " << said(d.err);
    EXPECT_EQ(d.ref, "");
    git.Heal();
    EXPECT_TRUE(fs::exists(work + "/a.txt")) << c.fails;
    // The format leaves out the marker that git puts before a branch checked out in another
    // worktree.
    EXPECT_EQ(gitSays("git branch --list --format='%(refname:short)' w", repo), "w") << c.fails;
    EXPECT_EQ(gitSays("git for-each-ref refs/quillmere", repo), "") << c.fails;
    // The next case reuses the name "w", so both folder and branch must be gone by then.
    sh("git worktree remove --force " + work + " && git branch -D -q w", repo);
  }
}

// Characters outside the allowed set become dashes and dashes at the ends are trimmed: "my tree
// (2)" turns into "my-tree--2-", then "my-tree--2". A name with nothing left, such as "()", falls
// back to "tree".
TEST(DiscardWorktree, RefNames) {
  base::SysTime at{std::chrono::seconds(1700000000)};
  // The literals with bytes in hex are split because a following "b" is itself a hex digit and
  // would be read into the escape. The two-byte letter yields one dash, as in "a-b".
  struct {
    std::string folder, ref;
  } cases[] = {
      {"/x/my tree (2)", "refs/quillmere/discarded/1700000000-my-tree--2"},
      {"/x/()", "refs/quillmere/discarded/1700000000-tree"},
      {"/x/app-feature_1/", "refs/quillmere/discarded/1700000000-app-feature_1"},
      {"/x/\xc3\xbc" "ber.x", "refs/quillmere/discarded/1700000000-ber-x"},
      {"/x/a\xc3\xbc" "b", "refs/quillmere/discarded/1700000000-a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(discardedRef(c.folder, at), c.ref) << c.folder;
}

TEST(PruneDiscarded, AnOldRefGoesTwelveHoursAfterThePruneThatFirstSawIt) {
  TempDir t;
  std::string repo = repoWithCommit(t, "app");
  base::SysTime now{std::chrono::seconds(1700000000)};
  auto ago = [&](std::chrono::seconds s) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>((now - s).time_since_epoch()).count());
  };
  std::string old = "refs/quillmere/discarded/" + ago(31 * 24h) + "-old";
  // Still under 30 days at the last prune below: 29 days plus 12 hours.
  std::string young = "refs/quillmere/discarded/" + ago(29 * 24h) + "-young";
  // No seconds to read an age from, so it must survive each prune.
  std::string odd = "refs/quillmere/discarded/soon-odd";
  // All three refs point at the same commit, so their differing fates can come from their names
  // alone.
  sh("git update-ref " + old + " HEAD && git update-ref " + young + " HEAD && git update-ref " + odd + " HEAD", repo);
  auto refs = [&] { return gitSays("git for-each-ref --format='%(refname)' refs/quillmere", repo); };
  std::string all = refs();

  EXPECT_TRUE(PruneDiscarded(Ctx::Background(), repo, now));
  EXPECT_EQ(refs(), all);
  // The first prune deletes nothing; it notes the old ref in a file inside .git, which is how a
  // later call knows it was seen.
  EXPECT_NE(readFile(repo + "/.git/quillmere-prune-seen").find(old), std::string::npos);
  // This call must not restart the wait: had it renewed the noted time, the next one would find
  // just one hour gone and keep the ref.
  EXPECT_TRUE(PruneDiscarded(Ctx::Background(), repo, now + 11h));
  EXPECT_EQ(refs(), all);
  // Exactly 12 hours is already enough.
  EXPECT_TRUE(PruneDiscarded(Ctx::Background(), repo, now + 12h));
  EXPECT_EQ(refs(), young + "\n" + odd);
  // Once no ref is waiting, the file is removed too.
  EXPECT_FALSE(fs::exists(repo + "/.git/quillmere-prune-seen"));
}

TEST(IgnoredIn, CountsWhatARemovalWouldDelete) {
  TempDir t;
  std::string repo = repoWithCommit(t, "app");
  // Committed before the worktree is made, so that its checkout has the same ignore rules.
  sh("printf 'node_modules/\\n*.log\\nbig/\\n' > .gitignore && git add .gitignore && git commit -qm ignore", repo);
  std::string wt = made(repo, "deps");
  auto none = IgnoredIn(Ctx::Background(), repo, wt);
  ASSERT_TRUE(none) << said(none.error());
  EXPECT_EQ(*none, IgnoredFiles{});
  writeFile(wt + "/node_modules/p/index.js", "12345");
  // The link leads back to node_modules, so a walk that followed it would go round in circles.
  fs::create_directory_symlink("..", wt + "/node_modules/p/loop");
  writeFile(wt + "/x.log", "123");
  auto got = IgnoredIn(Ctx::Background(), repo, wt);
  ASSERT_TRUE(got) << said(got.error());
  EXPECT_EQ(got->Count, 3) << "the link is counted, not followed";
  // Five bytes of index.js and three of x.log; the link adds to the count but not to the size.
  EXPECT_EQ(got->Bytes, 8);
  // A wholly ignored folder is listed once, with a slash, rather than file by file.
  EXPECT_EQ(got->Paths, (std::vector<std::string>{"node_modules/", "x.log"}));
  EXPECT_FALSE(got->More);

  fs::create_directories(wt + "/big");
  // Makes 20001 files, one past IgnoredCount, so the count stops at 20000 and More tells that it
  // is incomplete.
  for (int i = 0; i <= 20000; ++i) std::ofstream(wt + "/big/" + std::to_string(i));
  got = IgnoredIn(Ctx::Background(), repo, wt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Count, 20000);
  EXPECT_TRUE(got->More);

  EXPECT_EQ(said(IgnoredIn(Ctx::Background(), repo, repo).error()), "invalid: the project folder is not removed");
  // A folder inside a worktree is not accepted in its place; the path must be the worktree's root.
  EXPECT_EQ(said(IgnoredIn(Ctx::Background(), repo, wt + "/node_modules").error()),
            "not_found: that is not a working tree of the project");
}

}  // namespace
}  // namespace qm::vcs
