// git's stash through the host, on real repositories: positions found by id,
// refusals that leave the list and the checkout alone, apply, branch, drop and
// the undo of a drop.
#include "host/vcs/stash.hpp"

#include <re2/re2.h>

#include <optional>
#include <thread>

#include "host/vcs/testutil_test.hpp"
#include "lib/gitx/index.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

const Ctx bg = Ctx::Background();

// Three stashes "one", "two", "three" (newest), each of an edit to a.txt.
std::vector<std::string> threeStashes(const std::string& repo) {
  // Every push puts a.txt back to HEAD, so the three stashes share one parent and each edits the
  // same line. Any two of them therefore conflict once one is committed, which the apply test
  // relies on. ids[0] is "three", ids[1] is "two" and ids[2] is "one".
  for (std::string m : {"one", "two", "three"})
    sh("echo " + m + " > a.txt && git stash push -q -m " + m, repo);
  auto list = Stashes(bg, repo);
  EXPECT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& s : *list) ids.push_back(s.ID);
  return ids;  // newest first
}

// Asks git directly instead of going through Stashes, so a check on the list does not lean on the
// code under test. One line per stash, the full id, a colon and the subject.
std::string stashList(const std::string& repo) { return sh("git stash list --format=%H:%gs", repo); }

TEST(Stash, AStashIsFoundByIdWhereverItNowIs) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  auto ids = threeStashes(repo);
  ASSERT_EQ(ids.size(), 3u);
  auto list = Stashes(bg, repo);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].Message, "On main: three");
  EXPECT_EQ((*list)[0].ID.size(), 40u);
  EXPECT_TRUE(re2::RE2::FullMatch((*list)[0].Date, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d([+-]\d\d:\d\d|Z))"))
      << (*list)[0].Date;

  auto middle = stashRef(bg, repo, ids[1]);
  ASSERT_TRUE(middle);
  EXPECT_EQ(middle->ref, "stash@{1}");
  // Dropping the newest moves the others up: ids[1] was stash@{1} and is now stash@{0}. This is
  // why a position must be looked up again by id before each use.
  auto dropped = DropStash(bg, repo, ids[0]);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->Commit, ids[0]);
  EXPECT_EQ(dropped->Message, "On main: three");
  middle = stashRef(bg, repo, ids[1]);
  ASSERT_TRUE(middle);
  EXPECT_EQ(middle->ref, "stash@{0}");

  // An id already dropped, an empty one, and the first 12 characters of a stash that is still
  // listed: ids match in full or not at all.
  for (std::string gone : {ids[0], std::string(""), ids[1].substr(0, 12)})
    EXPECT_EQ(said(stashRef(bg, repo, gone).error()), "not_found: that stash is not there any more") << gone;
}

TEST(Stash, OnlyTheNewestTwoHundredAreListed) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // The loop stores s0 to s200, 201 entries. Each commit reuses HEAD's tree and has two parents,
  // the shape git expects of a stash, so the list grows without touching a file.
  sh("tree=$(git rev-parse HEAD^{tree}); head=$(git rev-parse HEAD); i=0; while [ $i -lt 201 ]; do "
     "c=$(echo s$i | git commit-tree $tree -p $head -p $head); git stash store -m s$i $c; i=$((i+1)); done",
     repo);
  auto list = Stashes(bg, repo);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 200u);
  EXPECT_EQ(list->front().Message, "s200");
  // stash@{200} is s0, one place past the 200 that are listed. It counts as gone for a drop
  // although git still holds it, and the list keeps its 201 lines.
  std::string oldest = gitSays("git rev-parse stash@{200}", repo);
  EXPECT_EQ(said(DropStash(bg, repo, oldest).error()), "not_found: that stash is not there any more");
  EXPECT_EQ(sh("git stash list | wc -l", repo), "201\n");
}

TEST(Stash, RefusalsChangeNothing) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  writeFile(repo + "/new.txt", "untracked\n");
  // The limit counts entries, not distinct names: both lists repeat one path, and 1001 copies are
  // refused where 1000 go on to the next check.
  std::vector<std::string> many(1001, "a.txt");
  std::vector<std::string> thousand(1000, "new.txt");
  struct {
    std::string name, message;
    bool untracked;
    std::vector<std::string> paths;
    std::string want;
  } cases[] = {
      {"only untracked changes", "", false, {}, "conflict: there are no changes to stash"},
      {"a path with no change", "", true, {"a.txt"}, "conflict: there are no changes to stash"},
      {"a thousand paths pass the count", "", false, thousand, "conflict: there are no changes to stash"},
      {"1001 paths", "", false, many, "too_large: a stash names at most 1000 files"},
      {"a tab", "a\tb", true, {}, "invalid: a stash message is one line"},
      {"a line break", "a\nb", true, {}, "invalid: a stash message is one line"},
      {"outside the checkout", "", true, {"../x"}, "invalid: not a path inside the checkout: ../x"},
      {"inside .git", "", true, {".git/config"}, "invalid: not a path inside the checkout: .git/config"},
  };
  // Taken once before the loop, so a trace left by one case would also fail the cases after it.
  std::string before = unchanged(repo) + stashList(repo);
  for (const auto& c : cases) {
    auto r = StashChanges(bg, repo, c.message, c.untracked, c.paths);
    // A success is turned into an empty Error, so a case that wrongly succeeds shows up as a
    // mismatch and error() is not read from a good result.
    EXPECT_EQ(said(r ? Error{} : r.error()), c.want) << c.name;
    EXPECT_EQ(unchanged(repo) + stashList(repo), before) << c.name;
  }
}

TEST(Stash, WhatIsStashedIsWhatWasNamed) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  sh("echo x > 'a*.txt' && echo y > ab.txt && git add . && git commit -qm two", repo);

  // A name with pattern characters is one file.
  sh("echo changed > 'a*.txt' && echo changed > ab.txt", repo);
  // Read as a pattern, a*.txt would also match ab.txt. That file is still modified afterwards, so
  // the name was taken literally.
  ASSERT_TRUE(StashChanges(bg, repo, "star", false, {"a*.txt"}));
  EXPECT_EQ(sh("git status --porcelain", repo), " M ab.txt\n");
  EXPECT_EQ(sh("git stash list --format=%gs", repo), "On main: star\n");

  // Untracked files only with untracked; an empty message is git's own.
  sh("git checkout -q -- . && echo n > new.txt", repo);
  // The checkout above has undone the edit to ab.txt, so new.txt is the one thing left to stash.
  ASSERT_TRUE(StashChanges(bg, repo, "", true, {}));
  EXPECT_EQ(sh("git status --porcelain", repo), "");
  EXPECT_TRUE(sh("git stash list -n1 --format=%gs", repo).starts_with("WIP on main:"));
  // Git keeps stashed untracked files in a third parent of the stash commit, hence ^3; the empty
  // format leaves just the file names.
  EXPECT_EQ(sh("git show --format= --name-only stash@{0}^3", repo), "new.txt\n");
}

TEST(Stash, ApplyKeepsDropsOrStopsOnConflicts) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  auto ids = threeStashes(repo);

  auto kept = Unstash(bg, repo, ids[0], true);
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_TRUE(kept->empty());
  EXPECT_EQ(readFile(repo + "/a.txt"), "three\n");
  EXPECT_EQ(Stashes(bg, repo)->size(), 3u);

  // The edit applied above conflicts with the middle stash.
  sh("git commit -qam three", repo);
  // The merge base is the original a.txt, with "three" committed on one side and "two" in the
  // stash. Conflicts are a successful result that lists the files, and the stash stays on the list
  // although keep is false.
  auto stopped = Unstash(bg, repo, ids[1], false);
  ASSERT_TRUE(stopped) << stopped.error().Text();
  ASSERT_EQ(stopped->size(), 1u);
  EXPECT_EQ((*stopped)[0], (ConflictFile{"a.txt", true, true, false}));
  // The ||||||| line opens the base section, which git's default conflict style leaves out.
  EXPECT_NE(readFile(repo + "/a.txt").find("|||||||"), std::string::npos) << "diff3 markers";
  EXPECT_EQ(Stashes(bg, repo)->size(), 3u);

  sh("git reset -q --hard", repo);
  // Back to the commit the stashes were made on, where the same stash applies without a conflict.
  sh("git reset -q --hard HEAD~1", repo);
  auto clean = Unstash(bg, repo, ids[1], false);
  ASSERT_TRUE(clean) << clean.error().Text();
  EXPECT_TRUE(clean->empty());
  EXPECT_EQ(readFile(repo + "/a.txt"), "two\n");
  // With keep false a full apply drops the stash it applied, here the middle one, and its
  // neighbours keep their order.
  auto left = Stashes(bg, repo);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].ID, ids[0]);
  EXPECT_EQ((*left)[1].ID, ids[2]);
}

TEST(Stash, ADroppedStashComesBackOnTopOnce) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  auto ids = threeStashes(repo);
  auto dropped = DropStash(bg, repo, ids[2]);
  ASSERT_TRUE(dropped);
  // ids[2] was the oldest, at the bottom. A restore puts it on top with the message the drop
  // returned, not back in its old place.
  ASSERT_TRUE(RestoreStash(bg, repo, dropped->Commit, dropped->Message));
  auto list = Stashes(bg, repo);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, ids[2]);
  EXPECT_EQ((*list)[0].Message, "On main: one");

  std::string head = gitSays("git rev-parse HEAD", repo);
  std::string before = stashList(repo);
  // The order of the checks shows here: ids[1] is on the list, yet its short form and the two-line
  // message are refused as invalid before the list matters. Forty e's are a well-formed id that
  // names no object.
  struct {
    std::string name, commit, message, want;
  } cases[] = {
      {"listed already", ids[2], "m", "conflict: that stash is on the list already"},
      {"an ordinary commit", head, "m", "invalid: that commit is not a stash"},
      {"an abbreviated id", ids[1].substr(0, 12), "m", "invalid: a stash is named by its full commit id"},
      {"unknown", std::string(40, 'e'), "m", "not_found: git no longer has that stash"},
      {"two lines", ids[1], "a\nb", "invalid: a stash message is one line"},
  };
  for (const auto& c : cases) {
    auto r = RestoreStash(bg, repo, c.commit, c.message);
    EXPECT_EQ(said(r ? Error{} : r.error()), c.want) << c.name;
  }
  EXPECT_EQ(stashList(repo), before);
}

TEST(Stash, ABranchFromAStash) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  auto ids = threeStashes(repo);
  for (std::string bad : {"", "@", "HEAD", "-x", "a..b"}) {
    auto r = StashBranch(bg, repo, ids[0], bad);
    EXPECT_EQ(said(r ? Error{} : r.error()), "invalid: that is not a branch name") << bad;
  }
  // A stash branch starts at the commit the stash was made on, applies the stash there and takes
  // it off the list, so a.txt holds "two" and two stashes remain.
  auto r = StashBranch(bg, repo, ids[1], "from-two");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(gitSays("git branch --show-current", repo), "from-two");
  EXPECT_EQ(readFile(repo + "/a.txt"), "two\n");
  auto list = Stashes(bg, repo);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].ID, ids[2]);
}

// Two drops at once, the first held with the list it read: the second looks
// its stash up only after the first has dropped, so each removes exactly the
// stash it named.
TEST(Stash, DropsAtOnceRemoveTheStashesTheyName) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  auto ids = threeStashes(repo);
  GitWrapper git;
  // Set after threeStashes, which reads the list itself.
  git.Hold("stash list");
  std::optional<Result<StashDropped>> first, second;
  std::thread a([&] { first = DropStash(bg, repo, ids[0]); });
  ASSERT_TRUE(git.WaitHeld());
  // With a stale list this drop would aim at stash@{1}, where ids[1] stood. Once the first drop is
  // through, that position holds ids[2], and the wrong stash would be lost.
  std::thread b([&] { second = DropStash(bg, repo, ids[1]); });
  // Without the lock the second would now read the same list; a short look
  // (the lock holds it back, so this never passes with it).
  for (int i = 0; i < 50 && git.Count("list") < 2; ++i) std::this_thread::sleep_for(10ms);
  git.Release();
  a.join();
  b.join();
  ASSERT_TRUE(*first);
  ASSERT_TRUE(*second);
  EXPECT_EQ(stashList(repo), ids[2] + ":On main: one\n");
}

// A lock left by a killed git is named in the refusal, and the change stays.
TEST(Stash, ALeftLockIsNamed) {
  gitx::testing::ShortWaits w(100ms);
  TempDir t;
  std::string repo = repoWithCommit(t);
  // A linked worktree has its own index below .git/worktrees, but shares refs/stash with the main
  // checkout. The cases cover both kinds of lock from both folders.
  sh("git worktree add -q ../side -b side", repo);
  std::string side = t / "side";
  struct {
    const char* name;
    std::string folder, lock;
  } cases[] = {
      {"the stash's ref", repo, repo + "/.git/refs/stash.lock"},
      {"the index", repo, repo + "/.git/index.lock"},
      {"a linked worktree's index", side, repo + "/.git/worktrees/side/index.lock"},
      {"the stash's ref from a linked worktree", side, repo + "/.git/refs/stash.lock"},
  };
  for (const auto& c : cases) {
    writeFile(c.folder + "/a.txt", "changed\n");
    writeFile(c.lock, "");
    // The age makes the lock look left behind and not held by a git at work.
    ageFile(c.lock, 60s);
    auto r = StashChanges(bg, c.folder, "", false, {});
    EXPECT_EQ(said(r ? Error{} : r.error()), "git: " + gitx::lockHeldError(c.lock).Text()) << c.name;
    EXPECT_EQ(readFile(c.folder + "/a.txt"), "changed\n") << c.name;
    // The first and last cases use the same lock file, so each case clears its own.
    fs::remove(c.lock);
  }
  EXPECT_EQ(stashList(repo), "");
}

TEST(Stash, NothingStartsWhileAnOperationIsUnderWay) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  auto ids = threeStashes(repo);
  // Both branches change a.txt, so the merge stops and stays under way. Its failing exit status is
  // swallowed because the stop is what the test wants.
  sh("git checkout -q -b side && echo side > a.txt && git commit -qam side && git checkout -q main && "
     "echo main > a.txt && git commit -qam main && (git merge -q side >/dev/null 2>&1 || true)",
     repo);
  std::string want = "conflict: a merge is under way; continue it or abort it first";
  auto s = StashChanges(bg, repo, "", true, {});
  EXPECT_EQ(said(s ? Error{} : s.error()), want);
  auto u = Unstash(bg, repo, ids[0], true);
  EXPECT_EQ(said(u ? Error{} : u.error()), want);
  // The id and the branch name are good ones, so the merge is the one reason left to refuse.
  auto b = StashBranch(bg, repo, ids[0], "x");
  EXPECT_EQ(said(b ? Error{} : b.error()), want);
}

}  // namespace
}  // namespace qm::vcs
