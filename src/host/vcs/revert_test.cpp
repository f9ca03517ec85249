// Reverting files on real repositories made by real git: each kind of change
// back as the head has it (or out of the index), untracked files and their
// emptied folders deleted, a branch without commits, names git could read as
// patterns, and the refusals that change nothing.
#include "host/vcs/revert.hpp"

#include <grp.h>
#include <unistd.h>

#include "host/vcs/testutil_test.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

TEST(Revert, EveryKindOfChangeGoesBackInAtMostFourGitWrites) {
  TempDir t;
  GitWrapper git;
  std::string repo = repoWithCommit(t);
  sh("mkdir -p dir && for f in both.txt gone.txt old.txt kept-old.txt '-x' 'a b' '*'; do echo head > \"./$f\"; done && "
     "git add -A && git commit -qm files && "
     "echo staged > both.txt && git add both.txt && echo unstaged > both.txt && rm gone.txt && "
     "echo added > added.txt && git add added.txt && echo brief > brief.txt && git add brief.txt && rm brief.txt && "
     "git mv old.txt new.txt && git mv kept-old.txt kept-new.txt && echo again > kept-old.txt && "
     "for f in '-x' 'a b' '*'; do echo changed > \"./$f\"; done && "
     "mkdir -p fresh/deep && echo u > fresh/deep/u.txt && echo u > loose.txt",
     repo);
  git.Forget();
  ASSERT_TRUE(Revert(Ctx::Background(), repo,
                     {"both.txt", "gone.txt", "added.txt", "brief.txt", "new.txt", "kept-new.txt", "-x", "a b", "*",
                      "fresh/deep/u.txt", "loose.txt"}));
  struct {
    std::string path, content;  // empty content: not on disk
    std::string status;         // the file's porcelain status afterwards; empty: unchanged
  } cases[] = {
      {"both.txt", "head\n", ""},
      {"gone.txt", "head\n", ""},
      {"added.txt", "added\n", "?? added.txt"},
      {"brief.txt", "brief\n", "?? brief.txt"},
      {"old.txt", "head\n", ""},
      {"new.txt", "head\n", "?? new.txt"},
      {"kept-old.txt", "again\n", " M kept-old.txt"},
      {"kept-new.txt", "head\n", "?? kept-new.txt"},
      {"-x", "head\n", ""},
      {"a b", "head\n", ""},
      {"*", "head\n", ""},
      {"loose.txt", "", ""},
  };
  std::string status = sh("git status --porcelain --untracked-files=all", repo);
  for (const auto& c : cases) {
    if (c.content.empty())
      EXPECT_FALSE(fs::exists(repo + "/" + c.path)) << c.path;
    else
      EXPECT_EQ(readFile(repo + "/" + c.path), c.content) << c.path;
    if (!c.status.empty()) {
      EXPECT_NE(status.find(c.status + "\n"), std::string::npos) << c.path << "\n" << status;
    }
  }
  EXPECT_EQ(sh("git diff HEAD --name-only", repo), "kept-old.txt\n")
      << "only the old name of a rename whose file is there again differs from the head, on disk";
  EXPECT_FALSE(fs::exists(repo + "/fresh")) << "the folders git listed as untracked went with their file";
  EXPECT_EQ(git.Count("restore") + git.Count("rm"), 4) << "the four groups, one git write each";
  EXPECT_EQ(git.Count("cat-file"), 1) << "one question for every tracked file";
}

// What HEAD holds of ordinary changes is taken from the status read: git is
// asked nothing more before the writes.
TEST(Revert, OrdinaryChangesAskHeadNothingMore) {
  TempDir t;
  GitWrapper git;
  std::string repo = repoWithCommit(t);
  sh("for f in changed.txt staged.txt gone.txt unstaged-gone.txt; do echo head > $f; done && "
     "git add -A && git commit -qm files && echo new > changed.txt && echo staged > staged.txt && git add staged.txt && "
     "git rm -q gone.txt && rm unstaged-gone.txt && echo added > added.txt && git add added.txt",
     repo);
  git.Forget();
  ASSERT_TRUE(Revert(Ctx::Background(), repo, {"changed.txt", "staged.txt", "gone.txt", "unstaged-gone.txt", "added.txt"}));
  for (auto f : {"changed.txt", "staged.txt", "gone.txt", "unstaged-gone.txt"}) EXPECT_EQ(readFile(repo + "/" + f), "head\n") << f;
  EXPECT_EQ(readFile(repo + "/added.txt"), "added\n") << "a file HEAD does not hold leaves the index only";
  EXPECT_EQ(sh("git status --porcelain --untracked-files=all", repo), "?? added.txt\n");
  EXPECT_EQ(git.Count("cat-file"), 0);
}

TEST(Revert, UntrackedFoldersGoOnlyWhenGitListedThemWholeAndTheyAreEmpty) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  sh("mkdir -p tracked/new/deep kept && echo t > tracked/t.txt && git add . && git commit -qm t && "
     "echo u > tracked/new/deep/u.txt && echo v > tracked/new/v.txt && echo k > kept/k.txt && echo l > kept/l.txt",
     repo);
  ASSERT_TRUE(Revert(Ctx::Background(), repo, {"tracked/new/deep/u.txt", "kept/k.txt"}));
  EXPECT_FALSE(fs::exists(repo + "/tracked/new/deep"));
  EXPECT_TRUE(fs::exists(repo + "/tracked/new/v.txt")) << "the walk stops at a folder that is not empty";
  EXPECT_TRUE(fs::exists(repo + "/kept/l.txt"));
  EXPECT_TRUE(fs::exists(repo + "/tracked/t.txt"));
}

TEST(Revert, ABranchWithoutCommitsKeepsFilesOnDisk) {
  TempDir t;
  GitWrapper git;
  fs::create_directories(t / "fresh");
  sh("git init -q -b main . && echo one > one.txt && echo two > two.txt && git add . && rm two.txt", t / "fresh");
  git.Forget();
  ASSERT_TRUE(Revert(Ctx::Background(), t / "fresh", {"one.txt", "two.txt"}));
  EXPECT_EQ(sh("git ls-files", t / "fresh"), "");
  EXPECT_EQ(readFile(t / "fresh/one.txt"), "one\n");
  EXPECT_EQ(readFile(t / "fresh/two.txt"), "two\n") << "brought back from the index, then left untracked";
  EXPECT_EQ(git.Count("cat-file"), 0);
}

TEST(Revert, ASubfolderCheckoutAsksTheHeadFromItsOwnFolder) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  sh("mkdir web && echo w > web/w.txt && git add . && git commit -qm web && echo x > web/w.txt && "
     "echo n > web/n.txt && git add web/n.txt",
     repo);
  auto r = Revert(Ctx::Background(), repo + "/web", {"w.txt", "n.txt"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(readFile(repo + "/web/w.txt"), "w\n");
  EXPECT_EQ(sh("git status --porcelain --untracked-files=all", repo), "?? web/n.txt\n");
}

TEST(Revert, RefusalsChangeNothing) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // A committed folder replaced by a link: its file is reached through the link
  // now; so is one inside a plain folder, whose other files are fine.
  sh("mkdir -p real/in linked && echo r > real/r.txt && echo s > real/s.txt && echo i > real/in/i.txt && "
     "echo x > linked/x.txt && git add . && git commit -qm link && rm -r linked real/in && ln -s real linked && "
     "ln -s .. real/in && echo changed > a.txt && echo t > real/s.txt && echo u > u.txt",
     repo);
  struct {
    std::string name, folder;
    std::vector<std::string> paths;
    std::string refusal;
  } cases[] = {
      {"no files", repo, {}, "invalid: no files were chosen"},
      {"no changes", repo, {"a.txt", "real/r.txt"}, "conflict: real/r.txt has no changes any more"},
      {"through a linked folder", repo, {"a.txt", "linked/x.txt"},
       "invalid: linked/x.txt is reached through a link, or is not a plain file, so git does not change it"},
      {"through a link in a folder already looked at", repo, {"real/s.txt", "real/in/i.txt"},
       "invalid: real/in/i.txt is reached through a link, or is not a plain file, so git does not change it"},
      {"inside .git", repo, {".git/config"}, "invalid: not a path inside the checkout: .git/config"},
  };
  const std::string before = unchanged(repo);
  for (const auto& c : cases) {
    auto r = Revert(Ctx::Background(), c.folder, c.paths);
    EXPECT_EQ(said(r ? Error() : r.error()), c.refusal) << c.name;
    EXPECT_EQ(unchanged(repo), before) << c.name;
    EXPECT_EQ(readFile(repo + "/a.txt"), "changed\n") << c.name;
  }
  const std::string index = readFile(repo + "/.git/index");
  sh("git config filter.lint.clean 'lint %f'", repo);
  EXPECT_EQ(said(Revert(Ctx::Background(), repo, {"a.txt"}).error()), "git: its config runs programs: filter.lint.clean");
  EXPECT_EQ(readFile(repo + "/.git/index"), index);
  EXPECT_EQ(readFile(repo + "/a.txt"), "changed\n");
}

// An untracked file in a folder the user may not change stays, and the
// revert says which; run as an ordinary user, whom the folder's mode binds.
TEST(Revert, AFileThatCannotBeDeletedIsNamed) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  sh("mkdir kept && echo u > kept/u.txt && chmod 0555 kept && chown -R " + std::to_string(testkit::ThrowawayUid) +
         " " + t.str(),
     repo);
  // The revert waits on the host's own threads (its git runs are reaped by
  // one), which a forked child lacks: this process itself turns into the user
  // for the call, keeping root as its saved id to come back.
  std::string r;
  {
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setresgid(testkit::ThrowawayUid, testkit::ThrowawayUid, 0), 0);
    ASSERT_EQ(::setresuid(testkit::ThrowawayUid, testkit::ThrowawayUid, 0), 0);
    EnvVar home("HOME", "/nonexistent");
    r = said(Revert(Ctx::Background(), repo, {"kept/u.txt"}));
    ASSERT_EQ(::setresuid(0, 0, 0), 0);
    ASSERT_EQ(::setresgid(0, 0, 0), 0);
  }
  EXPECT_EQ(r, "invalid: could not delete kept/u.txt");
  EXPECT_EQ(readFile(repo + "/kept/u.txt"), "u\n");
}

TEST(HeadHolds, OneAnswerPerPathInOrder) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  sh("mkdir -p d && echo x > d/in.txt && echo y > 'd/sp ace' && git add . && git commit -qm d", repo);
  auto h = headHolds(Ctx::Background(), repo, {"a.txt", "nope.txt", "d/in.txt", "d/sp ace", "d", "odd\nname"});
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(*h, (std::vector<bool>{true, false, true, true, true, false}));
  auto sub = headHolds(Ctx::Background(), repo + "/d", {"in.txt", "a.txt"});
  ASSERT_TRUE(sub) << sub.error().Text();
  EXPECT_EQ(*sub, (std::vector<bool>{true, false})) << "paths from the checkout folder";
}

}  // namespace
}  // namespace qm::vcs
