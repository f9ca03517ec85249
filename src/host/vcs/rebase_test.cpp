// Rebase by steps on real branches: the todo list and message files written,
// the history that comes out, and the refusals made before anything is written.
#include "host/vcs/rebase.hpp"

#include <optional>
#include <thread>

#include "host/vcs/operation.hpp"
#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

const Ctx bg = Ctx::Background();

// Commits A, B, C (files a, b, c, messages "A", "B", "C") after the first
// commit; the ids, oldest first.
std::vector<std::string> abc(const std::string& repo, int n = 3, char from = 'A') {
  // The names run on from the given letter, so a second call with 'C' adds to A and B without
  // touching their files.
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    std::string name(1, char(from + i));
    commitFile(repo, name, name + "\n", name);
    ids.push_back(headOf(repo));
  }
  return ids;
}

// The expected head is read when this is called, so call it after the commits are made and before
// anything moves the branch.
RebaseParams params(const std::string& repo, const std::string& onto, std::vector<RebaseStep> steps) {
  RebaseParams p;
  p.Onto = onto;
  p.Steps = std::move(steps);
  p.ExpectedHead = headOf(repo);
  return p;
}

std::string rebaseFolder(const std::string& repo) { return repo + "/.git/quillmere-rebase"; }

TEST(Rebase, SquashesJoinTheirMessagesOnTheOldTree) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  std::string first = headOf(repo);
  auto ids = abc(repo);
  // Squashing changes the history but not the content, so the tree after the rebase must equal
  // this one.
  std::string tree = headOf(repo, "HEAD^{tree}");
  auto r = Rebase(bg, repo, params(repo, first, {{ids[0], "pick", ""}, {ids[1], "squash", ""}, {ids[2], "squash", ""}}));
  ASSERT_TRUE(r) << said(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(gitSays("git rev-list --count " + first + "..HEAD", repo), "1");
  EXPECT_EQ(gitSays("git log -1 --format=%B", repo), "A\n\nB\n\nC");
  EXPECT_EQ(headOf(repo, "HEAD^{tree}"), tree);
  std::string folder = rebaseFolder(repo);
  // Both squashes appear as fixups, with one exec line after the whole group; the joined message
  // is in the file it names.
  EXPECT_EQ(readFile(folder + "/todo"), "pick " + ids[0] + "\nfixup " + ids[1] + "\nfixup " + ids[2] + "\n" +
                                            amendLine(folder + "/message-1") + "\n");
  EXPECT_EQ(readFile(folder + "/message-1"), "A\n\nB\n\nC");
  // The folder is for its owner alone, mode 700.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Two rebases of one checkout at once, from the same log: the second waits for
// the first to finish (it would empty the first's rebase folder otherwise) and
// then finds the branch moved on.
TEST(Rebase, ASecondRebaseWaitsForTheFirst) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  std::string first = headOf(repo);
  auto ids = abc(repo);
  // Both requests are built before either runs, so they expect the same head. The differing
  // messages tell which one took effect.
  RebaseParams one = params(repo, first, {{ids[0], "pick", ""}, {ids[1], "reword", "first"}, {ids[2], "pick", ""}});
  RebaseParams two = params(repo, first, {{ids[0], "pick", ""}, {ids[1], "reword", "second"}, {ids[2], "pick", ""}});
  GitWrapper git;
  // Rebase lists the commits after it has compared the head, so stopping git here holds the first
  // rebase at a point where the branch has not moved and an unlocked second one would pass the
  // same comparison.
  git.Hold("rev-list --reverse");
  std::optional<Result<std::vector<ConflictFile>>> a, b;
  std::thread ta([&] { a = Rebase(bg, repo, one); });
  ASSERT_TRUE(git.WaitHeld());
  std::thread tb([&] { b = Rebase(bg, repo, two); });
  // Without the lock the second would now pass its checks and list the commits
  // too; a short look (the lock holds it back, so this never passes with it).
  for (int i = 0; i < 50 && git.Count("--reverse") < 2; ++i) std::this_thread::sleep_for(10ms);
  // Only the first rebase has listed its commits; the second is still waiting for the lock.
  EXPECT_EQ(git.Count("--reverse"), 1);
  git.Release();
  ta.join();
  tb.join();
  ASSERT_TRUE(*a) << said(*a);
  // The reword gave the branch new commit ids, so the head the second request expects is out of
  // date.
  EXPECT_EQ(said(*b), "conflict: the branch has a new commit since the log was listed");
  EXPECT_EQ(gitSays("git log --format=%s " + first + "..HEAD", repo), "C\nfirst\nA");
  // The second request is refused before it would empty the folder, so the first one's message
  // file is still there.
  EXPECT_EQ(readFile(rebaseFolder(repo) + "/message-1"), "first");
}

TEST(Rebase, StepsWriteExactlyTheirTodo) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  std::string first = headOf(repo);
  auto ids = abc(repo);
  auto r = Rebase(bg, repo, params(repo, first, {{ids[0], "pick", ""}, {ids[1], "drop", ""}, {ids[2], "pick", ""}}));
  ASSERT_TRUE(r) << said(r);
  std::string folder = rebaseFolder(repo);
  EXPECT_EQ(readFile(folder + "/todo"), "pick " + ids[0] + "\ndrop " + ids[1] + "\npick " + ids[2] + "\n");
  std::vector<std::string> held;
  for (const auto& e : fs::directory_iterator(folder)) held.push_back(e.path().filename());
  EXPECT_EQ(held, std::vector<std::string>{"todo"});
  EXPECT_EQ(sh("git log --format=%s", repo), "C\nA\nfirst\n");

  // In a new order, with a reword and a picked commit's new message.
  std::string head = headOf(repo);
  // The ids are read again because the rebase without B gave C a new one. The branch now holds A
  // and then C.
  std::string c = head, a = headOf(repo, "HEAD~1");
  // A pick that carries a message is amended just like a reword.
  r = Rebase(bg, repo, params(repo, first, {{c, "reword", "C, first"}, {a, "pick", "A again"}}));
  ASSERT_TRUE(r) << said(r);
  EXPECT_EQ(sh("git log --format=%s", repo), "A again\nC, first\nfirst\n");
  EXPECT_EQ(operation(bg, repo), "");
}

TEST(Rebase, ANextCommitThatConflictsIsAnAnswer) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  std::string first = headOf(repo);
  commitFile(repo, "f", "1\n", "one");
  std::string one = headOf(repo);
  commitFile(repo, "f", "2\n", "two");
  std::string two = headOf(repo);
  // With the order reversed, "two" edits f on top of the first commit, where f does not exist yet,
  // so git stops at the first step.
  auto r = Rebase(bg, repo, params(repo, first, {{two, "pick", ""}, {one, "pick", ""}}));
  // A conflict counts as success with a list of files, and the rebase is left under way.
  ASSERT_TRUE(r) << said(r);
  EXPECT_EQ(*r, (std::vector<ConflictFile>{{"f", false, true, false}}));
  EXPECT_EQ(operation(bg, repo), "rebase");
}

TEST(Rebase, StepsAreCheckedBeforeAnythingIsWritten) {
  std::vector<std::string> ids{"a1", "b2", "c3"};
  // checkSteps only compares strings and runs no git, so short made-up ids will do. The last case
  // is a valid one: a new order, a pick with a message, a fixup and a drop.
  struct steps {
    std::vector<RebaseStep> list;
    std::string want;
  } cases[] = {
      {{{"a1", "pick", ""}, {"b2", "pick", ""}}, "invalid: the rebase names 2 commits, and the branch has 3 after the one it starts from"},
      {{{"a1", "pick", ""}, {"a1", "pick", ""}, {"c3", "pick", ""}},
       "invalid: the rebase names a commit that is not on the branch after the one it starts from, or names one twice"},
      {{{"a1", "reword", "  \n"}, {"b2", "pick", ""}, {"c3", "pick", ""}}, "invalid: a reworded commit needs a message"},
      {{{"a1", "pick", ""}, {"b2", "drop", "x"}, {"c3", "pick", ""}}, "invalid: a dropped commit has no message"},
      {{{"a1", "drop", ""}, {"b2", "squash", ""}, {"c3", "pick", ""}},
       "invalid: the first commit kept cannot be squashed or fixed up: there is none before it"},
      {{{"a1", "pick", ""}, {"b2", "fixup", "m"}, {"c3", "pick", ""}},
       "invalid: the message of a squash goes on the commit it is squashed into"},
      {{{"a1", "pick", ""}, {"b2", "edit", ""}, {"c3", "pick", ""}}, "invalid: not a rebase action: edit"},
      {{{"c3", "pick", "new"}, {"a1", "fixup", ""}, {"b2", "drop", ""}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(said(checkSteps(ids, c.list)), c.want);
}

TEST(Rebase, RefusalsLeaveTheBranchAlone) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  std::string first = headOf(repo);
  auto ids = abc(repo);
  // The side branch starts at the first commit and holds one commit of its own. The merged branch
  // is main with side merged in, so its range contains a merge commit.
  sh("git checkout -q -b side " + first + " && echo s > s && git add s && git commit -qm s && git checkout -q main && "
     "git branch merged && git checkout -q merged && git merge -q --no-ff -m m side && git checkout -q main",
     repo);
  std::vector<RebaseStep> steps{{ids[0], "pick", ""}, {ids[1], "pick", ""}, {ids[2], "pick", ""}};
  // Starts each case from a valid request and changes one field, so the refusal can only come from
  // that field.
  auto with = [&](std::function<void(RebaseParams&)> f) {
    RebaseParams p = params(repo, first, steps);
    f(p);
    return said(Rebase(bg, repo, p));
  };
  std::string before = unchanged(repo);
  EXPECT_EQ(with([](RebaseParams& p) { p.ExpectedHead.clear(); }),
            "conflict: the branch has a new commit since the log was listed");
  EXPECT_EQ(with([&](RebaseParams& p) { p.ExpectedHead = first; }),
            "conflict: the branch has a new commit since the log was listed");
  // The commit on side exists but is not an ancestor of main.
  EXPECT_EQ(with([&](RebaseParams& p) { p.Onto = "side"; }), "invalid: the branch checked out does not hold that commit");
  EXPECT_EQ(with([&](RebaseParams& p) { p.Steps.pop_back(); }),
            "invalid: the rebase names 2 commits, and the branch has 3 after the one it starts from");
  EXPECT_EQ(unchanged(repo), before);
  // All of these refusals come before the rebase folder is made.
  EXPECT_FALSE(fs::exists(rebaseFolder(repo)));

  sh("git checkout -q merged", repo);
  // The steps do not match this longer range either, but merges are looked for before the steps
  // are compared.
  EXPECT_EQ(said(Rebase(bg, repo, params(repo, first, steps))),
            "invalid: a merge commit is among these commits; rebase them from a terminal");
  sh("git checkout -q --detach main", repo);
  EXPECT_EQ(said(Rebase(bg, repo, params(repo, first, steps))), "conflict: check out a branch first: HEAD is detached");
}

TEST(Rebase, CommitsAlreadyPushedNeedConsent) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  std::string first = headOf(repo);
  auto ids = abc(repo, 2);
  // A and B are on the upstream from here on; the three commits made next are only local.
  bareRemote(repo, t.str());
  auto more = abc(repo, 3, 'C');
  ids.insert(ids.end(), more.begin(), more.end());
  std::vector<RebaseStep> steps;
  for (const auto& id : ids) steps.push_back({id, "pick", ""});
  // Turns E into a fixup of D, so the five commits come out as four.
  steps[4].Action = "fixup";
  RebaseParams p = params(repo, first, steps);
  auto r = Rebase(bg, repo, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(said(r),
            "conflict: 2 of these commits are on origin/main already: the rewritten branch can only replace it there by a "
            "force push");
  // The detail sets this refusal apart from other conflicts: the same request with Rewrite set
  // goes through.
  EXPECT_EQ(detailOf(r.error()), "rewrite");
  p.Rewrite = true;
  r = Rebase(bg, repo, p);
  ASSERT_TRUE(r) << said(r);
  EXPECT_EQ(gitSays("git rev-list --count " + first + "..HEAD", repo), "4");
}

TEST(Rebase, AGitFolderNameWithAQuoteIsRefused) {
  TempDir t;
  std::string repo = newRepo(t / "it's");
  std::string first = headOf(repo);
  auto ids = abc(repo, 2);
  std::string before = unchanged(repo);
  // The squash needs a message file, and the quote in its path cannot stand inside the quoted exec
  // line.
  EXPECT_EQ(said(Rebase(bg, repo, params(repo, first, {{ids[0], "pick", ""}, {ids[1], "squash", ""}}))),
            "invalid: the repository's folder name cannot be given to git in a rebase");
  auto plain = Rebase(bg, repo, params(repo, first, {{ids[1], "pick", ""}, {ids[0], "pick", ""}}));
  ASSERT_FALSE(plain);
  EXPECT_NE(said(plain).find("the rebase's todo list is in a folder whose name git cannot be given"), std::string::npos)
      << said(plain);
  // Neither attempt may move the branch, even though both got as far as writing into the rebase
  // folder.
  EXPECT_EQ(unchanged(repo), before);
}

}  // namespace
}  // namespace qm::vcs
