/*
 * Runs the worktree functions mostly against real git repositories made in temporary folders; the
 * tables for parsing, labels and folder segments need no repository. After a failure the tests
 * look at the branches, folders and records as well as the error text, since an add must leave
 * nothing of its own behind. Failures that depend on timing are made repeatable by a shell script
 * named git, put first on the path, which fakes an error for chosen calls and hands the rest to
 * /usr/bin/git.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "lib/base/gofmt.hpp"
#include "lib/gitx/dirs.hpp"
#include "lib/gitx/errors.hpp"
#include "lib/gitx/repos_test.hpp"
#include "lib/gitx/worktree.hpp"

using namespace qm;
using namespace qm::gitx;
using namespace qm::gitx::testing;

namespace {

// Builds an expected entry for comparison with ==, which covers the fields of Status too, so those
// stay at their defaults unless a test sets them. The flags are a bit mask: Bare | Main is 9 and
// sets just those two.
Worktree entry(std::string path, std::string head, std::string branch, int flags = 0) {
  Worktree w;
  w.Path = std::move(path);
  w.Head = std::move(head);
  w.Branch = std::move(branch);
  w.Bare = flags & 1;
  w.Detached = flags & 2;
  w.Locked = flags & 4;
  w.Main = flags & 8;
  w.Prunable = flags & 16;
  return w;
}
// These values must match the literals tested in entry, which is defined before them; change both
// together.
constexpr int Bare = 1, Detached = 2, Locked = 4, Main = 8, Prunable = 16;

// Keeps order, duplicates and the empty names of detached entries, so a caller can count how many
// worktrees hold one branch.
std::vector<std::string> branchesOf(const std::vector<Worktree>& list) {
  std::vector<std::string> out;
  for (const auto& w : list) out.push_back(w.Branch);
  return out;
}

}  // namespace

// The first entry that has a worktree line becomes Main. A block without such a line is dropped:
// the leading "HEAD 1" is lost and /y is Main, and the "HEAD 2" after the empty line is not added
// to /y. A new worktree line also ends the block before it, "\r" is cut from line ends, "/b/"
// becomes "/b", and words after locked or prunable do not matter.
TEST(WorktreeList, Porcelain) {
  struct Case {
    std::string name, text;
    std::vector<Worktree> want;
  } cases[] = {
      {"blocks",
       "worktree /src/app\nHEAD 1111\nbranch refs/heads/main\n\nworktree /src/app-x\nHEAD 2222\ndetached\n\n",
       {entry("/src/app", "1111", "main", Main), entry("/src/app-x", "2222", "", Detached)}},
      {"no empty lines between blocks",
       "worktree /a\r\nHEAD 1\r\nbranch refs/heads/a\r\nworktree /b/\r\nbranch refs/heads/b\r\nlocked\r\n",
       {entry("/a", "1", "a", Main), entry("/b", "", "b", Locked)}},
      {"reasons after locked and prunable",
       "worktree /bare\nbare\n\nworktree /gone\nHEAD 3\nbranch refs/heads/g\nlocked on a usb stick\nprunable gitdir file "
       "points to non-existent location\n",
       {entry("/bare", "", "", Bare | Main), entry("/gone", "3", "g", Locked | Prunable)}},
      {"block without a worktree line", "HEAD 1\nbranch refs/heads/x\n\nworktree /y\n\nHEAD 2\ndetached\n",
       {entry("/y", "", "", Main)}},
      {"unknown words", "worktree /z\nfuture thing\n", {entry("/z", "", "", Main)}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseWorktrees(c.text, "/src/app"), c.want) << c.name;
}

// The rows go down the order of choice: the entry's own branch, the status branch with any
// operation, seven characters of the id, then the folder name. The id "012345" has only six
// characters, so that row falls through to "app-short".
TEST(WorktreeList, Labels) {
  Worktree rebasing = entry("/src/app-t", "0123456789abcdef", "", Detached);
  rebasing.Status.Branch = "topic";
  rebasing.Status.Operation = "rebasing";
  Worktree onStatusBranch = entry("/src/app-s", "", "");
  onStatusBranch.Status.Branch = "side";
  struct Case {
    Worktree w;
    std::string want;
  } cases[] = {
      {entry("/src/app", "1", "main"), "main"},
      {rebasing, "topic (rebasing)"},
      {onStatusBranch, "side"},
      {entry("/src/app-d", "0123456789abcdef", "", Detached), "detached@0123456"},
      {entry("/src/app-short", "012345", "", Detached), "app-short"},
      {entry("/src/app-gone", "", "", Prunable), "app-gone"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.w.Label(), c.want);
}

// Ten linked worktrees, the main one and the deleted one make 12 entries, more than are read at
// once, so results from more than one round must land on the right entries.
TEST(WorktreeList, DetailedReadsEveryStatus) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  for (int i = 0; i < 10; ++i) git(repo, "worktree add -q -b b" + std::to_string(i) + " ../w" + std::to_string(i));
  // Only w3, on branch b3, gets an untracked file; a status stored with the wrong entry would show
  // in the Untracked check below.
  writeFile(t.path / "w3/new.txt", "x");
  git(repo, "worktree add -q -b gone ../gone");
  // Deleting the folder without telling git leaves its record, which is then listed as prunable.
  fs::remove_all(t.path / "gone");
  auto list = ListDetailed(repo);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 12u);
  EXPECT_TRUE((*list)[0].Main);
  EXPECT_EQ((*list)[0].Path, repo);
  for (const auto& e : *list) {
    if (e.Branch == "gone") {
      EXPECT_TRUE(e.Prunable);
      // With no folder there is nothing to read, so the status must equal a default one rather
      // than be marked unreadable.
      EXPECT_EQ(e.Status, WorktreeStatus());
      continue;
    }
    EXPECT_FALSE(e.Status.Unreadable) << e.Path;
    EXPECT_EQ(e.Status.Key.size(), 64u) << e.Path;
    EXPECT_EQ(e.Status.Branch, e.Branch);
    EXPECT_EQ(e.Status.Untracked, e.Branch == "b3" ? 1 : 0) << e.Path;
  }

  // A bare main repository gets no status.
  sh("git clone -q --bare r bare.git", t.str());
  // A bare repository has no checkout of its own, so its main branch is free for the linked
  // worktree.
  git(t / "bare.git", "worktree add -q ../from-bare main");
  auto bare = ListDetailed(t / "bare.git");
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->size(), 2u);
  EXPECT_TRUE((*bare)[0].Bare && (*bare)[0].Main);
  EXPECT_EQ((*bare)[0].Status, WorktreeStatus());
  EXPECT_EQ((*bare)[1].Status.Branch, "main");
}

// In "x/-y" only the slash is replaced and the dash after it is kept, which gives "x--y". Dashes
// and dots at the ends go, so "  .hidden-" becomes "hidden", while those inside stay. Letters and
// digits of other scripts are kept, but bytes that are not valid UTF-8 count as nothing.
TEST(WorktreePaths, Segments) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"feat/login", "feat-login"},
      {"///", "worktree"},
      {"", "worktree"},
      {"caf\u00e9 au lait!", "caf\u00e9-au-lait"},
      {"  .hidden-", "hidden"},
      {"a__b..c", "a__b..c"},
      {"x/-y", "x--y"},
      {"\xff\xfe", "worktree"},
      {"\u0661\u0662 \u4e2d", "\u0661\u0662-\u4e2d"},
  };
  for (const auto& c : cases) EXPECT_EQ(worktreeSegment(c.in), c.want) << c.in;
}

// A name counts as taken when a folder has it, when a worktree record has it, or when the same
// call has already handed it out.
TEST(WorktreePaths, FreeFoldersBesideTheRepository) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "app");
  EXPECT_EQ(DefaultWorktreePath(repo, "feat/login"), t / "app-feat-login");
  // The path is cleaned before its last element is used, so "app/sub/.." still gives names that
  // start with "app-".
  EXPECT_EQ(DefaultWorktreePath(repo + "/sub/..", "///"), t / "app-worktree");
  fs::create_directory(t.path / "app-x");
  // The folder app-x exists, so the first "x" gets -2. The second gets -3 although app-x-2 is not
  // on disk, because the call remembers what it gave out.
  EXPECT_EQ(WorktreePaths(repo, {"x", "x", "y"}), (std::vector<std::string>{t / "app-x-2", t / "app-x-3", t / "app-y"}));
  // A registered worktree whose folder is gone still takes its name.
  git(repo, "worktree add -q -b y ../app-y");
  fs::remove_all(t.path / "app-y");
  EXPECT_EQ(DefaultWorktreePath(repo, "y"), t / "app-y-2");
  // Every numbered name taken: a time stamp.
  for (int i = 2; i <= 99; ++i) fs::create_directory(t.path / ("app-x-" + std::to_string(i)));
  std::string stamped = DefaultWorktreePath(repo, "x");
  ASSERT_TRUE(stamped.starts_with(t / "app-x-")) << stamped;
  std::string suffix = stamped.substr((t / "app-x-").size());
  // A numbered name ends in at most two digits, so more than 15 of them can only be the time
  // stamp.
  EXPECT_GT(suffix.size(), 15u);
  EXPECT_EQ(suffix.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_TRUE(samePath(t / "app/../app-x", t / "app-x"));
}

// Each refusal is checked by its full text, since these sentences are meant for the user and not
// git's own output.
TEST(WorktreeAdd, Refusals) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  struct Case {
    std::string branch, want;
  } cases[] = {
      {"", "a new worktree needs a branch name"},
      {"main", "a branch called main already exists, so it was not taken for a new worktree"},
      {"a..b", "\"a..b\" cannot be a branch name"},
      {"-x", "\"-x\" cannot be a branch name"},
  };
  for (const auto& c : cases) {
    auto res = AddNewBranch(repo, t / "new", c.branch);
    ASSERT_FALSE(res) << c.branch;
    EXPECT_EQ(res.error().Text(), c.want);
  }
  // The rows share one folder, so a single check after the loop shows that no refusal made it.
  EXPECT_FALSE(fs::exists(t.path / "new"));

  // Nothing committed: refused without a start point, made with one.
  git(repo, "checkout -q --orphan empty");
  // HEAD now names a branch without commits, so the default start point has nothing to offer. The
  // branch main still exists, which is why the same add works below when main is given as the
  // start.
  auto none = AddNewBranch(repo, t / "new", "n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "nothing is committed yet, so a new worktree would have none of the files; commit them first");
  ASSERT_TRUE(AddNewBranchFrom(repo, t / "new", "n", "main"));
  EXPECT_EQ(CurrentBranch(t / "new"), "n");
  EXPECT_EQ(headOf(t / "new"), headOf(repo, "main"));
}

// Two ways to fail: a folder that is already in use, and a start point that does not exist.
TEST(WorktreeAdd, FailureLeavesNothingBehind) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  writeFile(t.path / "taken/file", "x");
  auto res = AddNewBranch(repo, t / "taken", "fresh");
  ASSERT_FALSE(res);
  // The caller gets the error of the failed git command itself; the undo that follows must not
  // replace it.
  EXPECT_TRUE(base::As<commandError>(res.error()));
  EXPECT_FALSE(branchExists(repo, "fresh"));
  // The folder was there before the add, so the undo must leave it and its contents alone.
  EXPECT_EQ(readFile(t.path / "taken/file"), "x");
  auto list = List(repo);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);

  auto bad = AddNewBranchFrom(repo, t / "new", "fresh", "no-such-commit");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(branchExists(repo, "fresh"));
  EXPECT_FALSE(fs::exists(t.path / "new"));
}

// Twelve adds change the records of one repository at once, each with its own branch and folder,
// so every one of them has to succeed.
TEST(WorktreeAdd, ParallelAddsAllLand) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  constexpr int N = 12;
  // Sized before the threads start: each thread writes only its own element and the strings are
  // read after the joins, so no lock is needed.
  std::vector<std::string> errors(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] {
      auto r = AddNewBranch(repo, t / ("w" + std::to_string(i)), "b" + std::to_string(i));
      if (!r) errors[size_t(i)] = r.error().Text();
    });
  for (auto& th : threads) th.join();
  for (int i = 0; i < N; ++i) EXPECT_EQ(errors[size_t(i)], "") << i;
  auto list = List(repo);
  ASSERT_TRUE(list);
  // One more than N, for the main worktree.
  EXPECT_EQ(list->size(), size_t(N + 1));
  for (int i = 0; i < N; ++i) EXPECT_EQ(CurrentBranch(t / ("w" + std::to_string(i))), "b" + std::to_string(i));
}

// The faked failures come after a real add, so the next attempt can succeed only if the worktree
// and branch of the one before were removed first.
TEST(WorktreeAdd, ConcurrentRecordChangeIsUndoneAndRetried) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  // The first two adds are made whole and then reported as broken by a
  // concurrent change of the records; the third goes through.
  TempDir bin;
  std::string count = bin / "count";
  // The script matches "worktree add" as adjacent words and keeps its count in a file, because
  // each call is a new process. It calls git by its full path; a plain "git" would find the script
  // again.
  writeFile(bin.path / "git",
            "#!/bin/sh\ncase \"$*\" in *'worktree add'*)\n  n=$(cat '" + count + "' 2>/dev/null || echo 0)\n"
            "  n=$((n+1)); echo $n > '" + count + "'\n  if [ $n -le 2 ]; then /usr/bin/git \"$@\" >/dev/null 2>&1\n"
            "    echo \"fatal: failed to read $PWD/.git/worktrees/x/commondir: No such file\" >&2; exit 128; fi;;\n"
            "esac\nexec /usr/bin/git \"$@\"\n",
            true);
  PathFirst first(bin.str());
  ASSERT_TRUE(AddNewBranch(repo, t / "x", "x"));
  // Two faked failures and the add that went through.
  EXPECT_EQ(trimmed(readFile(count)), "3");
  EXPECT_EQ(CurrentBranch(t / "x"), "x");
  auto list = List(repo);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);

  // Five broken attempts: the last error, and nothing left behind.
  writeFile(count, "-10");
  // Counting from -10 keeps every attempt at or below 2, so all of them fail. Five attempts bring
  // the count to -5, which the check below uses to prove that there was neither a sixth nor an
  // early stop.
  auto res = AddNewBranch(repo, t / "y", "y");
  ASSERT_FALSE(res);
  EXPECT_TRUE(Contains(res.error().Text(), "failed to read")) << res.error().Text();
  EXPECT_EQ(trimmed(readFile(count)), "-5");
  EXPECT_FALSE(branchExists(repo, "y"));
  EXPECT_FALSE(fs::exists(t.path / "y"));
}

// Four threads want the same branch in different folders. One must win, and the undo of the losers
// must not take away the winner's branch or worktree. Each round uses a new branch name, so
// earlier rounds cannot decide it.
TEST(WorktreeAdd, SameBranchRaceKeepsTheWinner) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  for (int round = 0; round < 3; ++round) {
    std::string branch = "race" + std::to_string(round);
    std::atomic<int> won{0};
    std::vector<std::string> lost;
    // Guards lost, which several threads may append to; won is atomic and needs no lock.
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        auto r = AddNewBranch(repo, t / (branch + "-" + std::to_string(i)), branch);
        if (r) {
          ++won;
          return;
        }
        std::lock_guard l(mu);
        lost.push_back(r.error().Text());
      });
    // All threads are joined before the first ASSERT, which leaves the test on failure; destroying
    // a thread that is still joinable would end the process.
    for (auto& th : threads) th.join();
    ASSERT_EQ(won.load(), 1) << round;
    ASSERT_EQ(lost.size(), 3u);
    EXPECT_TRUE(branchExists(repo, branch)) << lost[0] << "\n" << lost[1] << "\n" << lost[2];
    auto list = List(repo);
    ASSERT_TRUE(list);
    auto names = branchesOf(*list);
    // Exactly one worktree may hold the branch: none would mean a loser's undo removed it, two
    // that the race was not settled.
    EXPECT_EQ(std::count(names.begin(), names.end(), branch), 1);
    for (const auto& wt : *list) {
      if (wt.Branch == branch) {
        EXPECT_EQ(CurrentBranch(wt.Path), branch);
      }
    }
  }
}

// The other add makes the branch just after this one's check, and git tells
// this one it lost the lock: the branch is the winner's and is kept.
TEST(WorktreeAdd, LoserKeepsTheBranchItDidNotMake) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  // A commit with the same files as HEAD but another id, so the id of the branch tells later who
  // made it.
  std::string winner = trimmed(git(repo, "commit-tree -m theirs 'HEAD^{tree}'"));
  TempDir bin;
  std::string once = bin / "once";
  // The script acts once, on the first call that adds a worktree or updates a ref, whichever comes
  // first. It makes the branch with the real git, then fails as if another process held the lock;
  // the marker file lets later calls through.
  writeFile(bin.path / "git",
            "#!/bin/sh\ncase \"$*\" in *'worktree add'*|*update-ref*)\n  if [ ! -e '" + once + "' ]; then : > '" + once +
                "'\n    /usr/bin/git update-ref refs/heads/race " + winner +
                "\n    echo \"fatal: cannot lock ref 'refs/heads/race': Unable to create '$PWD/.git/refs/heads/"
                "race.lock': File exists.\" >&2; exit 128; fi;;\nesac\nexec /usr/bin/git \"$@\"\n",
            true);
  PathFirst first(bin.str());
  auto res = AddNewBranch(repo, t / "late", "race");
  ASSERT_FALSE(res);
  // The caller is told that the branch exists, not the lock message git printed.
  EXPECT_EQ(res.error().Text(), "a branch called race already exists, so it was not taken for a new worktree");
  // Still at the other commit: the branch was neither deleted by the undo nor moved.
  EXPECT_EQ(headOf(repo, "race"), winner);
  EXPECT_FALSE(fs::exists(t.path / "late"));
}

// Each of the four worktrees serves one outcome: a is deleted by hand, b has uncommitted work, c
// is locked and d is clean.
TEST(WorktreeRemove, Outcomes) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  git(repo, "worktree add -q -b a ../a");
  git(repo, "worktree add -q -b b ../b");
  git(repo, "worktree add -q -b c ../c");
  git(repo, "worktree add -q -b d ../d");

  auto empty = Remove(repo, "  ", false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "which worktree? no path was given");
  auto stranger = Remove(repo, t / "nowhere", false);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().Text(), t / "nowhere" + " is not a worktree of this repository");

  // Deleted by hand: the records are pruned.
  fs::remove_all(t.path / "a");
  ASSERT_TRUE(Remove(repo, t / "a", false));
  // The space after the path ends the match there, so a longer path that begins the same way would
  // not count.
  EXPECT_FALSE(Contains(git(repo, "worktree list"), t / "a "));

  // Uncommitted work is kept unless forced.
  writeFile(t.path / "b/a.txt", "changed\n");
  // Commits a second file so that it can be modified as a tracked one. With a.txt that makes 2
  // changed, and new.txt, never added, is the 1 new in the message.
  commitFile(t / "b", "two.txt", "2");
  writeFile(t.path / "b/two.txt", "changed\n");
  writeFile(t.path / "b/new.txt", "new\n");
  auto dirty = Remove(repo, t / "b", false);
  ASSERT_FALSE(dirty);
  EXPECT_EQ(dirty.error().Text(),
            "b has uncommitted work now (2 changed, 1 new); refresh the list and remove it again to discard it, or "
            "commit it first");
  EXPECT_TRUE(fs::exists(t.path / "b/new.txt"));
  ASSERT_TRUE(Remove(repo, t / "b", true));
  EXPECT_FALSE(fs::exists(t.path / "b"));

  // Locked worktrees are kept.
  git(repo, "worktree lock ../c");
  // Force is given here on purpose: it discards uncommitted work but does not override a lock.
  auto locked = Remove(repo, t / "c", true);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Text(),
            "c is locked, so it is kept; unlock it first with: git worktree unlock \"" + t / "c" + "\"");

  // A clean one goes, through a linked spelling too.
  fs::create_directory_symlink(t.path, t.path / "link");
  // The record holds the real path, so this matches only if links are resolved before paths are
  // compared.
  ASSERT_TRUE(Remove(repo, t / "link/d", false));
  EXPECT_FALSE(fs::exists(t.path / "d"));
}

// Deletes branches by name, then prunes with no stale record and with two.
TEST(WorktreeBranches, DeleteAndPrune) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  GitLog log;
  for (std::string bad : {"-D", "   ", ""}) {
    auto res = DeleteBranch(repo, bad);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), base::Quote(bad) + " is not a branch that can be deleted");
  }
  // The refused names must not reach git at all, where "-D" would be read as an option.
  EXPECT_TRUE(log.lines().empty());
  git(repo, "branch gone-soon");
  ASSERT_TRUE(DeleteBranch(repo, "gone-soon"));
  EXPECT_FALSE(branchExists(repo, "gone-soon"));
  // A well-formed name that no branch has gets as far as git and comes back as a failure.
  EXPECT_FALSE(DeleteBranch(repo, "never-was"));

  auto none = Prune(repo);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  git(repo, "worktree add -q -b x ../x");
  git(repo, "worktree add -q -b y ../y");
  fs::remove_all(t.path / "x");
  fs::remove_all(t.path / "y");
  // The count covers only the records whose folders were deleted, not the worktrees that still
  // exist.
  auto two = Prune(repo);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, 2);
}
