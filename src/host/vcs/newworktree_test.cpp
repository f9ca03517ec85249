// Worktrees made on new branches, alone and as sets, with real git: where they
// go, what is refused before anything is written, the undo of a set whose
// later member fails, and the pending records of a host stopped midway.
#include "host/vcs/newworktree.hpp"

#include <gtest/gtest.h>

#include "host/vcs/testutil_test.hpp"
#include "lib/gitx/dirs.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

// Empty when the folder has no readable git folder, which makes marked answer false.
std::string gitDirOf(const std::string& wt) { return gitx::GitDirFile(wt).value_or(""); }
bool marked(const std::string& wt) { return fs::exists(gitDirOf(wt) + "/quillmere-made"); }
// The folder is created with the first record, so a missing one counts as 0.
int records(const std::string& repo) {
  std::string dir = repo + "/.git/quillmere-pending";
  if (!fs::exists(dir)) return 0;
  return int(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}
std::string branches(const std::string& repo) { return gitSays("git branch --format='%(refname:short)'", repo); }
// The main checkout is listed too, so 1 means that no linked worktree exists.
int worktrees(const std::string& repo) { return gitx::testing::lineCount(sh("git worktree list", repo)); }

TEST(NewWorktree, GoesBesideTheRepositoryMarkedAndOnItsBranch) {
  TempDir t;
  std::string repo = repoWithCommit(t, "app");
  auto path = NewWorktree(Ctx::Background(), repo, "feature/login");
  ASSERT_TRUE(path) << path.error().Text();
  // The slash in the branch becomes a dash, so the worktree is one folder beside app and not a
  // nested one.
  EXPECT_EQ(*path, t / "app-feature-login");
  EXPECT_EQ(gitSays("git branch --show-current", *path), "feature/login");
  EXPECT_TRUE(marked(*path));
  EXPECT_TRUE(madeByQuillmere(*path));
  EXPECT_EQ(records(repo), 0);
  EXPECT_FALSE(madeByQuillmere(repo)) << "the main checkout is never made";

  // A folder already there, and a branch with nothing to keep in a folder name.
  fs::create_directories(t / "app-x");
  // app-x is taken, so the next free name gets a number.
  EXPECT_EQ(NewWorktree(Ctx::Background(), repo, "x").value_or(""), t / "app-x-2");
  EXPECT_EQ(NewWorktree(Ctx::Background(), repo, "+").value_or(""), t / "app-worktree");
  // A worktree the user made with git is not the host's.
  sh("git worktree add -q -b mine ../mine", repo);
  // The worktree has neither a marker nor a pending record, which is what sets it apart.
  EXPECT_FALSE(madeByQuillmere(t / "mine"));
}

TEST(NewWorktree, BadNamesAndUnsafeConfigAreRefusedBeforeAnythingIsWritten) {
  TempDir t;
  std::string repo = repoWithCommit(t, "app");
  // Sets up a name clash in each direction: git cannot hold both feat and feat/x, nor both top and
  // top/y.
  sh("git branch feat/x && git branch top", repo);
  struct {
    std::string branch, said;
  } cases[] = {
      {"", "invalid: that is not a branch name"},
      {"@", "invalid: that is not a branch name"},
      {"HEAD", "invalid: that is not a branch name"},
      {"-x", "invalid: that is not a branch name"},
      {"a..b", "invalid: that is not a branch name"},
      {"main", "invalid: a branch with this name already exists"},
      {"feat", "invalid: the branch feat/x is in the way of feat"},
      {"top/y", "invalid: the branch top is in the way of top/y"},
  };
  for (const auto& c : cases) {
    auto made = NewWorktree(Ctx::Background(), repo, c.branch);
    // If a creation wrongly succeeds, an empty error is compared instead, so the row fails with
    // its branch name and the loop goes on.
    EXPECT_EQ(said(made ? Error{} : made.error()), c.said) << c.branch;
  }
  // Git runs a smudge filter when it checks files out, which adding a worktree does.
  sh("git config filter.x.smudge 'touch /tmp/never'", repo);
  auto smudged = NewWorktree(Ctx::Background(), repo, "fine");
  ASSERT_FALSE(smudged);
  EXPECT_NE(said(smudged.error()).find("its config runs programs"), std::string::npos) << said(smudged.error());
  EXPECT_EQ(worktrees(repo), 1);
  EXPECT_EQ(records(repo), 0);
  // Not even the folder for records exists, so all the refusals came before markPending.
  EXPECT_FALSE(fs::exists(repo + "/.git/quillmere-pending"));
  EXPECT_EQ(branches(repo), "feat/x\nmain\ntop");
  EXPECT_EQ(said(NewWorktree(Ctx::Background(), t / "none", "b").error()).substr(0, 10), "not_found:");
}

// A project of repositories a, a/b (inside a) and c.
struct project {
  TempDir t;
  // Members are initialised in the order they are declared, so t must stay above root.
  std::string root = t / "proj";
  project() {
    newRepo(root + "/a");
    // A repository inside another one, needed for the refusals of nested members.
    newRepo(root + "/a/b");
    newRepo(root + "/c");
  }
};

TEST(NewWorktreeSet, NamesAreCheckedBeforeAnythingIsWritten) {
  project p;
  // Both orders of a and a/b are listed and must give the same message, with the inner one named
  // first.
  struct {
    std::vector<std::string> names;
    std::string said;
  } cases[] = {
      {{"a"}, "invalid: a worktree set is made in 2 to 8 repositories"},
      {{"a", "c", "a", "c", "a", "c", "a", "c", "a"}, "invalid: a worktree set is made in 2 to 8 repositories"},
      {{"a", "a/b"}, "invalid: a/b is inside a"},
      {{"a/b", "a"}, "invalid: a/b is inside a"},
      {{"c", "c"}, "invalid: c is named twice"},
      {{"c", "nothing"}, ""},  // filled below: the projects' own refusal, named
  };
  for (const auto& c : cases) {
    auto made = NewWorktreeSet(Ctx::Background(), p.root, c.names, "topic");
    ASSERT_FALSE(made);
    // An empty text checks only the place of the name: in "code: nothing: ..." the first colon is
    // at 4 and the name begins at 6, two further on.
    if (c.said.empty())
      EXPECT_EQ(said(made.error()).find("nothing: "), said(made.error()).find(':') + 2) << said(made.error());
    else
      EXPECT_EQ(said(made.error()), c.said);
  }
  // The clash is in c, the second name. a passes its own checks first, so a clean a afterwards
  // shows that no repository is written to until all have passed.
  sh("git branch topic", p.root + "/c");
  EXPECT_EQ(said(NewWorktreeSet(Ctx::Background(), p.root, {"a", "c"}, "topic").error()),
            "invalid: c: a branch with this name already exists");
  EXPECT_FALSE(fs::exists(p.t / "proj-topic"));
  EXPECT_EQ(records(p.root + "/a") + records(p.root + "/c"), 0);
  EXPECT_EQ(branches(p.root + "/a"), "main");
}

TEST(NewWorktreeSet, MembersGatherInOneFolderBesideTheProject) {
  project p;
  // a/b is allowed here because a itself is not part of the set.
  auto set = NewWorktreeSet(Ctx::Background(), p.root, {"c", "a/b"}, "topic");
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(*set, p.t / "proj-topic");
  for (const std::string m : {"c", "a/b"}) {
    std::string member = *set + "/" + m;
    EXPECT_EQ(gitSays("git branch --show-current", member), "topic") << m;
    EXPECT_TRUE(marked(member)) << m;
    EXPECT_EQ(SetHolding(p.root, member), *set) << m;
  }
  // The set folder is a plain folder; only its members are checkouts.
  EXPECT_FALSE(fs::exists(*set + "/.git"));
  EXPECT_EQ(records(p.root + "/c") + records(p.root + "/a/b"), 0);
  // The climb from proj/c ends at proj itself, which is no set of its own project.
  EXPECT_EQ(SetHolding(p.root, p.root + "/c"), "");
  // This folder is beside the project but has no members in it.
  EXPECT_EQ(SetHolding(p.root, p.t / "elsewhere/x"), "");
}

TEST(NewWorktreeSet, ASecondMemberThatFailsLeavesNothingBehind) {
  project p;
  // The hook makes git's add fail in c. As a comes first in the list, it has already been made by
  // then and must be undone.
  writeFile(p.root + "/c/.git/hooks/post-checkout", "#!/bin/sh\necho refused >&2\nexit 1\n", true);
  auto set = NewWorktreeSet(Ctx::Background(), p.root, {"a", "c"}, "topic");
  ASSERT_FALSE(set);
  // The code comes first, then the repository that failed, then git's own text.
  EXPECT_EQ(said(set.error()).substr(0, 10), "git: c: gi") << said(set.error());
  EXPECT_FALSE(fs::exists(p.t / "proj-topic"));
  // Both repositories are back to one checkout, one branch and no records, the failed one as well.
  for (const std::string r : {"a", "c"}) {
    EXPECT_EQ(worktrees(p.root + "/" + r), 1) << r;
    EXPECT_EQ(branches(p.root + "/" + r), "main") << r;
    EXPECT_EQ(records(p.root + "/" + r), 0) << r;
  }
}

TEST(Pending, ARecordLeftByAStoppedHostIsSettled) {
  TempDir t;
  std::string repo = repoWithCommit(t, "app");
  // Stopped after the record and git's add, before the marker.
  ASSERT_TRUE(markPending(repo, t / "app-late/"));
  // Plain git stands in for the host's add, so the worktree exists with a record but no marker.
  sh("git worktree add -q -b late ../app-late", repo);
  ASSERT_EQ(records(repo), 1);
  // The question itself settles the record: it finds no marker, matches the record, writes the
  // marker and removes the record. The next two checks depend on this call.
  EXPECT_TRUE(madeByQuillmere(t / "app-late"));
  EXPECT_TRUE(marked(t / "app-late"));
  EXPECT_EQ(records(repo), 0);

  // The same through the start-up's settling, with a record git never acted on.
  ASSERT_TRUE(markPending(repo, t / "app-next"));
  ASSERT_TRUE(markPending(repo, t / "app-never"));
  // Only app-next is added, so the record for app-never matches nothing and must still go.
  sh("git worktree add -q -b next ../app-next", repo);
  GitWrapper git;
  EXPECT_TRUE(SettlePending(repo));
  EXPECT_TRUE(marked(t / "app-next"));
  EXPECT_EQ(records(repo), 0);
  // One listing serves both records.
  EXPECT_EQ(git.Count("list"), 1);
  // Clears the count so that the next check covers only the second call.
  git.Forget();
  EXPECT_TRUE(SettlePending(repo));
  EXPECT_EQ(git.Count("list"), 0) << "no records, no listing";
}

TEST(Pending, PathsAndFolders) {
  // Different spellings of a path must lead to one record, or dropPending would miss what
  // markPending wrote.
  EXPECT_EQ(pendingRecord("/g", "/src/app-x/"), pendingRecord("/g", "/src/app-x"));
  EXPECT_EQ(pendingRecord("/g", "/src//app-x/./"), pendingRecord("/g", "/src/app-x"));
  EXPECT_NE(pendingRecord("/g", "/src/app-y"), pendingRecord("/g", "/src/app-x"));
  EXPECT_EQ(fs::path(pendingRecord("/g", "/x")).filename().string().size(), 16u);

  // /a/settle shares the letters of /a/set but not the folder, and /a/set/../x leaves it once
  // cleaned. A relative path is never inside an absolute folder.
  struct {
    std::string folder, path;
    bool inside;
  } holdsCases[] = {
      {"/a/set", "/a/set/x", true},   {"/a/set", "/a/set", false},     {"/a/set", "/a/set/../x", false},
      {"/a/set", "/a/settle", false}, {"/a/set/", "/a/set/x/y", true}, {"/a/set", "x", false},
  };
  for (const auto& c : holdsCases) EXPECT_EQ(holds(c.folder, c.path), c.inside) << c.folder << " " << c.path;

  TempDir t;
  fs::create_directories(t / "set/libs/one");
  fs::create_directories(t / "set/other");
  fs::create_directories(t / "outside");
  // Removes one and then libs, and stops at set because other is still in it.
  removeEmpty(t / "set", t / "set/libs/one");
  EXPECT_FALSE(fs::exists(t / "set/libs"));
  EXPECT_TRUE(fs::exists(t / "set/other")) << "a folder with something in it stays";
  // Now nothing else is left, so the climb takes the set folder as well.
  removeEmpty(t / "set", t / "set/other");
  EXPECT_FALSE(fs::exists(t / "set"));
  // A path outside the set is left alone, although it is empty.
  removeEmpty(t / "set", t / "outside");
  EXPECT_TRUE(fs::exists(t / "outside"));
  fs::create_directories(t / "set2");
  fs::create_directory_symlink(t / "outside", t / "set2/link");
  // rmdir fails on a link, so the climb ends at once and both the link and its target stay.
  removeEmpty(t / "set2", t / "set2/link");
  EXPECT_TRUE(fs::exists(t / "outside")) << "a link is not followed";

  Error coded = api::CodedErr(api::CodeInvalid, "bad", "the detail", "why");
  Error inLib = inRepo("lib", coded);
  auto named = api::AsCoded(inLib);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->message, "lib: bad");
  EXPECT_EQ(named->detail, "the detail");
  EXPECT_EQ(named->reason, "why");
  // An error without a code comes back without the repository's name.
  EXPECT_EQ(inRepo("lib", base::New("plain")).Text(), "plain");
}

}  // namespace
}  // namespace qm::vcs
