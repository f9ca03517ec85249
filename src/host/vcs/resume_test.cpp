// Continue, skip and abort of real stopped operations, and the gate that keeps
// git from resuming with a command or merge strategy the host did not write.
#include "host/vcs/resume.hpp"

#include "host/vcs/conflicts.hpp"
#include "host/vcs/operation.hpp"
#include "host/vcs/rebase.hpp"
#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

const Ctx bg = Ctx::Background();

TEST(Resume, ContinueNamesTheFirstConflictThenFinishes) {
  TempDir t;
  // The names are given as b.txt, a.txt, yet Continue has to name a.txt, so the order of the
  // answer does not come from the order here.
  std::string repo = diverged(t, {"b.txt", "a.txt"});
  sh("git merge -q other >/dev/null 2>&1 || true", repo);
  // Taken before the two refusals and compared after them, to show that a refused continue or skip
  // changes nothing.
  std::string before = unchanged(repo);
  EXPECT_EQ(said(Continue(bg, repo)), "conflict: a.txt has an unresolved conflict");
  EXPECT_EQ(said(Skip(bg, repo)), "conflict: a merge has no commit to skip; continue it or abort it");
  EXPECT_EQ(unchanged(repo), before);
  for (std::string f : {"a.txt", "b.txt"}) ASSERT_EQ(said(Resolve(bg, repo, f, "theirs")), "");
  auto r = Continue(bg, repo);
  ASSERT_TRUE(r) << said(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(operation(bg, repo), "");
  // The line lists the commit followed by its parents, so three words mean one commit with two
  // parents: a real merge commit was made.
  EXPECT_EQ(gitSays("git rev-list --parents -n1 HEAD | wc -w", repo), "3");
  // With the merge finished, each verb must be refused with its own name in the message.
  for (auto verb : {"continue", "skip", "abort"}) {
    std::string got = verb == std::string("abort") ? said(Abort(bg, repo))
                      : verb == std::string("skip") ? said(Skip(bg, repo))
                                                     : said(Continue(bg, repo));
    EXPECT_EQ(got, "conflict: nothing is under way to " + std::string(verb));
  }
}

TEST(Resume, AbortPutsTheCheckoutBack) {
  TempDir t;
  std::string repo = diverged(t, {"a.txt"});
  std::string head = headOf(repo);
  // A conflicting merge exits with an error, which "|| true" hides, since that stop is what the
  // test wants.
  sh("git merge -q other >/dev/null 2>&1 || true", repo);
  ASSERT_EQ(said(Abort(bg, repo)), "");
  EXPECT_EQ(headOf(repo), head);
  EXPECT_EQ(sh("git status --porcelain", repo), "");
}

TEST(Resume, ARebaseStoppingAgainAnswersTheNewConflicts) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // Both topic commits write f, and so does main. Replaying "one" onto main conflicts at once, and
  // after that is settled by hand "two" conflicts again, because it expects to change 1 into 2.
  sh("git checkout -qb topic && echo 1 > f && git add f && git commit -qm one && echo 2 > f && git commit -qam two && "
     "git checkout -q main && echo m > f && git add f && git commit -qm main && git checkout -q topic && "
     "git rebase main >/dev/null 2>&1 || true",
     repo);
  ASSERT_EQ(operation(bg, repo), "rebase");
  writeFile(repo + "/f", "settled\n");
  ASSERT_EQ(said(Resolve(bg, repo, "f", "")), "");
  auto r = Continue(bg, repo);
  ASSERT_TRUE(r) << said(r);
  // The stop at the second commit comes back as a successful answer with the new conflict.
  EXPECT_EQ(*r, (std::vector<ConflictFile>{{"f", true, true, false}}));
  // Skipping "two", the last commit, ends the rebase, so f keeps the text settled for "one".
  auto s = Skip(bg, repo);
  ASSERT_TRUE(s) << said(s);
  EXPECT_TRUE(s->empty());
  EXPECT_EQ(operation(bg, repo), "");
  EXPECT_EQ(readFile(repo + "/f"), "settled\n");
}

// A rebase stopped at a break, the rest of its todo list written by hand.
std::string stoppedRebase(const TempDir& t, const std::string& rest) {
  std::string repo = repoWithCommit(t);
  commitFile(repo, "b.txt", "b\n", "b");
  writeFile(t / "todo", "pick " + headOf(repo) + "\nbreak\n");
  sh("GIT_SEQUENCE_EDITOR=\"cp '" + (t / "todo") + "'\" git rebase -q -i HEAD~1 >/dev/null 2>&1", repo);
  // Written after git has stopped, so rest is exactly what a continue would find and run next.
  writeFile(repo + "/.git/rebase-merge/git-rebase-todo", rest);
  return repo;
}

// Covers both spellings, leading and repeated blanks, and a line of 260 characters that the
// message must cut after 200.
TEST(Resume, AForeignCommandInTheTodoListNeverRuns) {
  std::string longCommand = "exec echo " + std::string(250, 'y');
  for (std::string rest : std::vector<std::string>{"exec touch marker\n", "x touch marker\n", "  exec   touch marker\n", longCommand + "\n"}) {
    TempDir t;
    std::string repo = stoppedRebase(t, rest);
    ASSERT_EQ(operation(bg, repo), "rebase") << rest;
    std::string line(base::TrimSpace(rest));
    std::string shown = line.size() > 200 ? line.substr(0, 200) + "..." : line;
    std::string want = "conflict: the rebase's todo list runs a command Quillmere did not write: \"" + shown +
                       "\". Abort it, or continue it from a terminal if you trust it";
    EXPECT_EQ(said(Continue(bg, repo)), want);
    EXPECT_EQ(said(Skip(bg, repo)), want);
    // The marker file would exist if git had run the command. The abort that follows has to work
    // in spite of the foreign line.
    EXPECT_FALSE(fs::exists(repo + "/marker"));
    EXPECT_EQ(said(Abort(bg, repo)), "");
  }
}

TEST(Resume, OnlyTheHostsOwnAmendLinesPass) {
  TempDir t;
  std::string repo = stoppedRebase(t, "");
  // Asks for the rebase folder the way checkTodo does, so the lines built from it are compared
  // with the same path.
  auto own = gitPath(bg, repo, std::string(RebaseFolder));
  ASSERT_TRUE(own);
  struct line {
    std::string text;
    bool passes;
  } cases[] = {
      {amendLine(*own + "/message-1"), true},
      {"x " + std::string(AmendCommand) + " '" + *own + "/message-12'", true},
      {amendLine(t.str() + "/message-1"), false},
      {amendLine(*own + "/other"), false},
      {amendLine(*own + "/../message-1"), false},
      {amendLine(*own + "/message-1") + "; touch marker", false},
  };
  // The refused lines each break one rule: a message file outside the folder, a name without the
  // message number, a path that climbs out with "..", and a second command after the closing
  // quote.
  for (const auto& c : cases) EXPECT_EQ(hostAmend(c.text, *own), c.passes) << c.text;
  // The double quotes keep the single quotes around the path, which hostAmend requires. The line
  // then passes the full gate as read from git's file.
  sh("echo \"" + cases[0].text + "\" >> .git/rebase-merge/git-rebase-todo", repo);
  EXPECT_EQ(said(checkResume(bg, repo, "rebase")), "");
}

TEST(Resume, ASavedStrategyMustBeGitsOwn) {
  TempDir t;
  std::string repo = diverged(t, {"a.txt"});
  // Two commits are picked because git keeps its sequencer folder for a series, and the options
  // file is written there. The first pick conflicts in a.txt and leaves the series open.
  sh("git checkout -q other && echo more > more.txt && git add more.txt && git commit -qm more && git checkout -q main "
     "&& git cherry-pick other~1 other >/dev/null 2>&1 || true",
     repo);
  ASSERT_EQ(operation(bg, repo), "cherry-pick");
  sh("printf '[options]\\n\\tstrategy = ours\\n' >> .git/sequencer/opts", repo);
  EXPECT_EQ(said(checkResume(bg, repo, "cherry-pick")), "");
  // Adds a second strategy below the accepted one, so the check must look at each entry and not
  // stop at the first.
  sh("printf '\\tstrategy = evil\\n' >> .git/sequencer/opts", repo);
  std::string before = unchanged(repo);
  EXPECT_EQ(said(Skip(bg, repo)),
            "conflict: the cherry-pick was saved with the merge strategy \"evil\", which is not one of git's own, and "
            "git would run it as a program. Abort it, or continue it from a terminal if you trust it");
  EXPECT_EQ(unchanged(repo), before);
  // The refused cherry-pick can still be aborted, as Abort does not read the saved strategy.
  EXPECT_EQ(said(Abort(bg, repo)), "");
  EXPECT_EQ(operation(bg, repo), "");
}

}  // namespace
}  // namespace qm::vcs
