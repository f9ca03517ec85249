// Commits and amends on real repositories made by real git, with real hooks:
// the three ways of committing, a failing pre-commit hook, operations under
// way, a rename of only a name's case, a branch without commits, a branch that
// moves while an amend runs, and the refusals that change nothing. No message
// file or private index is left behind.
#include "host/vcs/commit.hpp"

#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;
using gitx::testing::EnvVar;

// The system's temporary folder for one test, to see what a commit leaves there.
struct scratch {
  TempDir dir;
  // Members are initialized in the order they are declared, so dir must stay above tmp, whose
  // initializer reads dir's path.
  EnvVar tmp{"TMPDIR", dir.str().c_str()};
  // What a commit left: message files and private index folders.
  std::string left() const {
    // The walk is recursive, so a leftover nested in another folder is found too. Only the last
    // part of each path is kept, which is enough for the failure text of the tests that print it.
    std::string out;
    for (auto& e : fs::recursive_directory_iterator(dir.str())) {
      std::string name = e.path().filename().string();
      if (name.starts_with("quillmere-commit-") || name.starts_with("quillmere-index-")) out += name + " ";
    }
    return out;
  }
  bool empty() const { return left().empty(); }
};

std::string at(const std::string& repo, const std::string& rev) { return gitSays("git rev-parse " + rev, repo); }
std::string show(const std::string& repo, const std::string& what) { return sh("git show " + what, repo); }
std::string stagedNow(const std::string& repo) { return sh("git diff --cached --name-only", repo); }

// Names no expected head, so the check for a moved branch does not apply. With amend and staged
// both false, the call runs in paths mode, or in whole mode when an operation under way or a case
// rename asks for it.
Result<std::string> plain(const std::string& repo, std::vector<std::string> paths, const std::string& message) {
  return commit(Ctx::Background(), repo, paths, message, "", false, false);
}

TEST(Commit, PathsModeCommitsTheTickedFilesWholeAndAlone) {
  scratch tmp;
  TempDir t;
  std::string repo = repoWithCommit(t);
  // a.txt ends up with three contents: the head's, "staged" in the index and "worktree" on disk.
  // Only the last may reach the commit, so a mix-up of index and working tree shows in the
  // assertions below.
  sh("echo b > b.txt && echo c > c.txt && git add b.txt c.txt && echo staged > a.txt && git add a.txt && "
     "echo worktree > a.txt",
     repo);
  auto id = plain(repo, {"b.txt", "a.txt"}, "b and a\n\nwith a body");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, at(repo, "HEAD"));
  EXPECT_EQ(gitSays("git log -1 --format=%B", repo), "b and a\n\nwith a body");
  // git lists the paths of a commit in name order, so a.txt comes first although b.txt was ticked
  // first.
  EXPECT_EQ(sh("git show --name-only --format= HEAD", repo), "a.txt\nb.txt\n");
  EXPECT_EQ(show(repo, "HEAD:a.txt"), "worktree\n") << "the working-tree content";
  EXPECT_EQ(stagedNow(repo), "c.txt\n") << "the other staged file stays staged";
  EXPECT_TRUE(tmp.empty()) << tmp.left();
}

TEST(Commit, IndexModeCommitsWhatIsStagedOfTheTickedFiles) {
  scratch tmp;
  TempDir t;
  std::string repo = repoWithCommit(t);
  // Sets up the three cases index mode must keep apart: a.txt is staged and then edited again,
  // o.txt is staged but not ticked, and fresh.txt is ticked but unknown to git.
  sh("echo staged > a.txt && git add a.txt && echo worktree > a.txt && echo o > o.txt && git add o.txt && "
     "echo fresh > fresh.txt",
     repo);
  std::string head = at(repo, "HEAD");
  auto id = CommitStaged(Ctx::Background(), repo, {"a.txt", "fresh.txt"}, "staged parts", head, false);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(show(repo, "HEAD:a.txt"), "staged\n");
  EXPECT_EQ(show(repo, "HEAD:fresh.txt"), "fresh\n") << "a ticked file with nothing staged goes in whole";
  EXPECT_EQ(readFile(repo + "/a.txt"), "worktree\n") << "unstaged edits stay";
  EXPECT_EQ(stagedNow(repo), "o.txt\n");
  // This compares the index with the working tree. a.txt still differs because the index holds
  // "staged", the content just committed, while the file holds "worktree".
  EXPECT_EQ(sh("git diff --name-only", repo), "a.txt\n");
  EXPECT_TRUE(tmp.empty()) << tmp.left() << "no message file or private index is left";
}

TEST(Commit, AFailingHookLeavesTheIndexAsItWas) {
  scratch tmp;
  TempDir t;
  std::string repo = repoWithCommit(t);
  // A pre-commit hook that exits with 1 makes git give up the commit. Its words go to standard
  // error, where the paths-mode check below expects to find them again in the refusal.
  writeFile(repo + "/.git/hooks/pre-commit", "#!/bin/sh\necho 'no, not today' >&2\nexit 1\n", true);
  sh("echo fresh > fresh.txt && echo more >> a.txt", repo);
  std::string head = at(repo, "HEAD");
  auto r = CommitStaged(Ctx::Background(), repo, {"fresh.txt"}, "refused", head, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(api::AsCoded(r.error())->code, "git") << said(r.error());
  EXPECT_EQ(sh("git status --porcelain --untracked-files=all", repo), " M a.txt\n?? fresh.txt\n")
      << "the ticked untracked file is untracked again";
  // The same hook now meets paths mode, so both ways of committing are shown to leave the head
  // where it was.
  auto p = plain(repo, {"a.txt"}, "refused too");
  ASSERT_FALSE(p);
  EXPECT_NE(said(p.error()).find("no, not today"), std::string::npos) << said(p.error());
  EXPECT_EQ(at(repo, "HEAD"), head);
  EXPECT_TRUE(tmp.empty()) << tmp.left();
}

TEST(Commit, ABranchWithoutCommitsTakesOtherFilesOutOfThePrivateIndex) {
  scratch tmp;
  TempDir t;
  GitWrapper git;
  fs::create_directories(t / "fresh");
  std::string repo = t / "fresh";
  sh("git init -q -b main . && git config user.email t@example.invalid && git config user.name T && "
     "echo a > a.txt && echo b > b.txt && git add .",
     repo);
  // Clears what was recorded so far, so that the count of "rm" below covers the commit alone.
  git.Forget();
  // The branch has no commit yet, so there is no head to name and the expected head stays empty.
  auto id = CommitStaged(Ctx::Background(), repo, {"a.txt"}, "first", "", false);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(sh("git ls-tree --name-only HEAD", repo), "a.txt\n");
  EXPECT_EQ(stagedNow(repo), "b.txt\n");
  // Without a head there is no committed version to set b.txt back to, so its entry has to be
  // removed from the private index. One git rm does that, and the repository's own index still
  // lists b.txt afterwards.
  EXPECT_EQ(git.Count("rm"), 1);
  EXPECT_TRUE(tmp.empty()) << tmp.left();
}

TEST(Amend, TheMessageAloneOrTheTickedFiles) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // Two commits are needed so that HEAD~1 exists. s.txt is left staged to show that rewording the
  // message does not sweep it in.
  sh("echo 2 > two.txt && git add two.txt && git commit -qm second && echo s > s.txt && git add s.txt", repo);
  std::string head = at(repo, "HEAD"), parent = at(repo, "HEAD~1");
  auto id = Amend(Ctx::Background(), repo, {}, "second, reworded", head);
  ASSERT_TRUE(id) << id.error().Text();
  // An amend replaces the head and keeps its parent. Had a commit been added on top instead,
  // HEAD~1 would now be the old head.
  EXPECT_EQ(at(repo, "HEAD~1"), parent);
  EXPECT_EQ(gitSays("git log -1 --format=%s", repo), "second, reworded");
  EXPECT_EQ(sh("git show --name-only --format= HEAD", repo), "two.txt\n") << "the staged file stays out";
  EXPECT_EQ(stagedNow(repo), "s.txt\n");

  // The first amend made a new head, so this one has to name *id. The id in head is stale by now
  // and would be refused.
  auto with = CommitStaged(Ctx::Background(), repo, {"s.txt"}, "second, with s", *id, true);
  ASSERT_TRUE(with) << with.error().Text();
  EXPECT_EQ(at(repo, "HEAD~1"), parent);
  EXPECT_EQ(sh("git show --name-only --format= HEAD", repo), "s.txt\ntwo.txt\n");
}

TEST(Amend, ABranchThatMovesWhileTheAmendRunsIsMovedBack) {
  TempDir t, bin;
  std::string repo = repoWithCommit(t);
  sh("echo 2 > two.txt && git add two.txt && git commit -qm shown", repo);
  // The head is read before the wrapper goes on the path. The wrapper calls /usr/bin/git by its
  // full path so that it does not call itself, and the file "moved" makes it add its extra commit
  // only once, before the first amend.
  std::string shown = at(repo, "HEAD");
  // Another program commits just before git amends.
  writeFile(bin / "git",
            "#!/bin/sh\n"
            "case \" $* \" in *\" commit \"*\" --amend \"*)\n"
            "  if [ ! -f '" + bin / "moved" + "' ]; then touch '" + bin / "moved" + "';\n"
            "    echo m > m.txt && /usr/bin/git add m.txt && /usr/bin/git commit -q -m 'made meanwhile'; fi;;\n"
            "esac\n"
            "exec /usr/bin/git \"$@\"\n",
            true);
  PathFirst path(bin.str());
  // The check before the call passes, since the branch still stands at shown. The amend then
  // replaces "made meanwhile", whose parent is shown, while shown's own parent is the first
  // commit. The differing parents give the mix-up away.
  auto r = Amend(Ctx::Background(), repo, {}, "reworded", shown);
  ASSERT_FALSE(r);
  EXPECT_EQ(said(r.error()),
            "conflict: the branch had a new commit when the amend ran, so it amended that one instead");
  EXPECT_EQ(gitSays("git log -1 --format=%s", repo), "made meanwhile") << "moved back to the commit made meanwhile";
  EXPECT_EQ(at(repo, "HEAD~1"), shown);
  EXPECT_EQ(gitSays("git reflog -1 --format=%gs", repo), std::string(UndoAmendReflog));
}

TEST(Commit, OperationsUnderWay) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // The --no-commit flag stops the merge before its commit and so leaves it under way. Both sides
  // are empty commits, so the merge itself stages no file and o.txt is the only staged change
  // below.
  sh("git checkout -q -b side && git commit -q --allow-empty -m side && git checkout -q main && "
     "git commit -q --allow-empty -m main && git merge -q --no-ff --no-commit side",
     repo);
  sh("echo o > o.txt && git add o.txt", repo);
  EXPECT_EQ(said(plain(repo, {}, "merge").error()),
            "conflict: a merge is committed whole: select o.txt too, or unstage it");
  EXPECT_EQ(said(Amend(Ctx::Background(), repo, {}, "m", at(repo, "HEAD")).error()),
            "conflict: a merge is in progress: finish or abort it before amending");
  // Takes o.txt out of the index but leaves it on disk. It is then an untracked file, which no
  // longer stands in the way of a whole commit.
  sh("git rm -q --cached o.txt", repo);
  auto merged = plain(repo, {}, "merge side");
  ASSERT_TRUE(merged) << merged.error().Text();
  // Two ids of 40 digits with a space between them make 40 + 1 + 40 = 81 characters. A commit with
  // one parent would give 40.
  EXPECT_EQ(gitSays("git log -1 --format=%P", repo).size(), 81u) << "two parents: the merge is concluded";

  // The sequence editor turns the first "pick" into "edit", so the rebase stops after replaying x
  // and stays under way. The added line then gives a.txt a change to tick.
  sh("echo x >> a.txt && git commit -qam x && GIT_SEQUENCE_EDITOR='sed -i s/^pick/edit/' git rebase -q -i HEAD~1 "
     ">/dev/null 2>&1 && echo y >> a.txt",
     repo);
  EXPECT_EQ(said(plain(repo, {"a.txt"}, "during").error()),
            "conflict: a rebase is under way: continue it, and it commits");
  // Aborting puts the branch and a.txt back as they were before the rebase, which drops the line
  // "y". The next step therefore makes a fresh change to commit.
  sh("git rebase --abort && git bisect start", repo);
  sh("echo z >> a.txt", repo);
  EXPECT_TRUE(plain(repo, {"a.txt"}, "while bisecting")) << "a bisect commits as usual";
}

TEST(Commit, ARenameOfOnlyTheCaseCommitsEverythingStaged) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // The bytes c3 a4 and c3 84 are ä and Ä in UTF-8. Folding only ASCII letters would see two
  // unrelated names here and miss that just the case changed.
  sh("echo u > \xc3\xa4.txt && git add . && git commit -qm umlaut && git mv a.txt A.txt && "
     "git mv \xc3\xa4.txt \xc3\x84.txt && echo o > o.txt && git add o.txt",
     repo);
  EXPECT_EQ(said(plain(repo, {"\xc3\x84.txt"}, "case").error()),
            "conflict: a rename of only the case of a name is committed with everything staged: select A.txt too, "
            "or unstage it")
      << "the case folding is Unicode's";
  // With both renames ticked, the refusal moves on to o.txt. The call before left out A.txt as
  // well as o.txt, yet named only A.txt.
  EXPECT_EQ(said(plain(repo, {"A.txt", "\xc3\x84.txt"}, "case").error()),
            "conflict: a rename of only the case of a name is committed with everything staged: select o.txt too, "
            "or unstage it");
  sh("git rm -q --cached o.txt", repo);
  ASSERT_TRUE(plain(repo, {"A.txt", "\xc3\x84.txt"}, "case"));
  // Without core.quotepath=false git would print the bytes of Ä as octal escapes, and the
  // comparison would fail.
  EXPECT_EQ(sh("git -c core.quotepath=false ls-tree --name-only HEAD", repo), "A.txt\n\xc3\x84.txt\n");
}

TEST(Commit, RefusalsChangeNothing) {
  scratch tmp;
  TempDir t;
  std::string repo = repoWithCommit(t);
  // a.txt has "s" in the index while its working-tree content is back to the head's. u.txt is
  // untracked and serves as a valid ticked file in the cases that must fail for another reason.
  sh("echo s > a.txt && git add a.txt && echo hello > a.txt && echo u > u.txt", repo);
  std::string head = at(repo, "HEAD"), stale = std::string(40, '0');
  // Each call is kept as a function, so it runs inside the loop, after the state to compare with
  // has been taken.
  struct {
    std::string name;
    std::function<Result<std::string>()> call;
    std::string refusal;
  } cases[] = {
      {"a blank message", [&] { return plain(repo, {"u.txt"}, " \n\t\n"); }, "invalid: the commit message is empty"},
      {"an amend naming no head", [&] { return Amend(Ctx::Background(), repo, {}, "m", ""); },
       "invalid: an amend names the commit it replaces"},
      {"a staged amend naming no head", [&] { return CommitStaged(Ctx::Background(), repo, {}, "m", "", true); },
       "invalid: an amend names the commit it replaces"},
      {"no files", [&] { return plain(repo, {}, "m"); }, "invalid: no files were chosen"},
      {"a file without changes", [&] { return plain(repo, {"u.txt", "b.txt"}, "m"); },
       "conflict: b.txt has no changes any more"},
      {"a stale head", [&] { return commit(Ctx::Background(), repo, {"u.txt"}, "m", stale, false, false); },
       "conflict: the branch has a new commit since the changes were listed"},
      {"an amend of a stale head", [&] { return Amend(Ctx::Background(), repo, {}, "m", stale); },
       "conflict: the branch has a new commit since the changes were listed"},
  };
  const std::string before = unchanged(repo);
  for (const auto& c : cases) {
    auto r = c.call();
    // A call that wrongly succeeds holds no error to read, so an empty one stands in and the case
    // fails on the comparison of texts.
    EXPECT_EQ(said(r ? Error() : r.error()), c.refusal) << c.name;
    EXPECT_EQ(unchanged(repo), before) << c.name;
  }
  // Staged back to the head's content: git has nothing to commit of it.
  EXPECT_EQ(said(plain(repo, {"a.txt"}, "m").error()), "git: Git found nothing to commit in the files you ticked.");
  EXPECT_EQ(at(repo, "HEAD"), head);
  EXPECT_TRUE(tmp.empty()) << tmp.left();
}

TEST(Commit, AConflictedFileIsRefused) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // git merge exits with a failure when it stops at a conflict, which is wanted here. The "||
  // true" keeps that from failing the whole setup command.
  sh("git checkout -q -b side && echo side > a.txt && git commit -qam side && git checkout -q main && "
     "echo main > a.txt && git commit -qam main && (git merge side >/dev/null 2>&1 || true)",
     repo);
  const std::string before = unchanged(repo);
  // The conflict is reported even when no file is ticked, ahead of the refusal for choosing no
  // files.
  EXPECT_EQ(said(plain(repo, {}, "m").error()), "git: a.txt has an unresolved merge conflict");
  EXPECT_EQ(said(plain(repo, {"a.txt"}, "m").error()), "git: a.txt has an unresolved merge conflict");
  EXPECT_EQ(unchanged(repo), before);
}

}  // namespace
}  // namespace qm::vcs
