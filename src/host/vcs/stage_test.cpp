// Staging and unstaging whole files on real repositories made by real git:
// the choice of files against the status, renames, deletions, new files,
// names git could read as patterns or options, a branch without commits, and
// every refusal leaving the index as it was.
#include "host/vcs/stage.hpp"

#include "host/vcs/status.hpp"
#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;
using namespace std::string_literals;

// Takes the two letters in status order, index then worktree; fields not named here, such as
// Conflict, keep their defaults.
Change change(std::string path, std::string index, std::string worktree, std::string from = {}) {
  Change c;
  c.Path = std::move(path);
  c.From = std::move(from);
  c.Index = std::move(index);
  c.Worktree = std::move(worktree);
  return c;
}

// What is staged, as sorted "letter TAB name" lines (renames as a deletion and an addition).
std::vector<std::string> stagedNames(const std::string& repo) {
  std::vector<std::string> out;
  const std::string text = sh("git diff --cached --name-status --no-renames", repo);
  for (auto l : gitx::Split(text, '\n'))
    if (!l.empty()) out.emplace_back(l);
  // Groups the lines by letter, then by the byte order of the names: "*" (0x2a), "-a" (0x2d), "?"
  // (0x3f), "a b" (0x61).
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Pick, ChosenPathsAgainstTheChanges) {
  // The two entries for a.txt differ in their letters, so the result shows which of them was
  // taken.
  std::vector<Change> changes{change("new.txt", "R", ".", "old.txt"), change("a.txt", "M", "."),
                              change("a.txt", ".", "M")};
  // Four paths give three changes: old.txt adds none although it comes before new.txt, new.txt
  // gives the rename, and each a.txt gives the "M" "." entry.
  auto both = pick(changes, {"old.txt", "new.txt", "a.txt", "a.txt"});
  ASSERT_TRUE(both) << both.error().Text();
  EXPECT_EQ(*both, (std::vector<Change>{changes[0], changes[1], changes[1]}))
      << "the old name of a chosen rename passes; a path twice counts twice; the first change of a path counts";
  // Old names are gathered from chosen renames only, so without new.txt beside it this one is
  // unknown.
  EXPECT_EQ(said(pick(changes, {"old.txt"}).error()), "conflict: old.txt has no changes any more");
  EXPECT_EQ(said(pick(changes, {"gone.txt"}).error()), "conflict: gone.txt has no changes any more");

  // The s suffix keeps the NUL bytes; a plain literal would be compared only up to the first.
  EXPECT_EQ(specs({changes[0], change("a b", "?", "?")}, everyName),
            ":(literal)new.txt\0:(literal)old.txt\0:(literal)a b\0"s);
  EXPECT_EQ(specs({changes[0]}, addable), ":(literal)new.txt\0"s) << "the old name of a staged rename is staged already";
  // The rename is not in the index yet, so the old name goes along to have its removal staged.
  EXPECT_EQ(specs({change("new.txt", ".", "R", "old.txt")}, addable), ":(literal)new.txt\0:(literal)old.txt\0"s);
  EXPECT_EQ(specs({change("d.txt", "D", ".")}, addable), ""s) << "a staged deletion";
  EXPECT_EQ(specs({change("d.txt", ".", "D")}, addable), ":(literal)d.txt\0"s);
  for (auto [index, is] : {std::pair{"M", true}, {"A", true}, {"R", true}, {".", false}, {"?", false}, {" ", false}})
    EXPECT_EQ(staged(change("x", index, ".")), is) << index;
}

TEST(Stage, NamesAreTakenLiterallyAndEveryKindOfChangeIsStaged) {
  TempDir t;
  GitWrapper git;
  std::string repo = repoWithCommit(t);
  // Leaves one file of each kind: five modified ones with awkward names, gone.txt deleted on disk
  // only, old.txt renamed in the index by git mv, fresh.txt untracked, and a.txt modified but
  // never chosen.
  sh("for f in -a 'a b' '*' '?' x:y gone.txt old.txt; do echo 1 > \"./$f\"; done && git add -A && git commit -qm names && "
     "for f in -a 'a b' '*' '?' x:y; do echo 2 >> \"./$f\"; done && rm gone.txt && git mv old.txt new.txt && "
     "echo fresh > fresh.txt && echo 2 >> a.txt",
     repo);
  // new.txt goes to git without old.txt, which "add" would refuse as matching nothing; the "D"
  // line for old.txt below comes from git mv.
  ASSERT_TRUE(Stage(Ctx::Background(), repo, {"-a", "a b", "*", "?", "x:y", "gone.txt", "fresh.txt", "new.txt"}));
  EXPECT_EQ(stagedNames(repo), (std::vector<std::string>{"A\tfresh.txt", "A\tnew.txt", "D\tgone.txt", "D\told.txt",
                                                         "M\t*", "M\t-a", "M\t?", "M\ta b", "M\tx:y"}));
  EXPECT_EQ(sh("git diff --name-only", repo), "a.txt\n") << "a.txt, which a pattern would match, stays unstaged";

  // "-a" gets a text of its own, so that git pairs the rename with it alone.
  sh("git commit -qm staged && echo 3 >> ./-a && git commit -qam more && git rm -q ':(literal)?' && git mv -- -a renamed", repo);
  // Stage has run an "add" already, so the count has to start again for the zero below to hold.
  git.Forget();
  // The change has index "D" and worktree ".", so addable drops its only name and stage returns on
  // the empty list.
  EXPECT_TRUE(Stage(Ctx::Background(), repo, {"?"})) << "a staged deletion alone";
  EXPECT_EQ(git.Count("add"), 0) << "nothing to stage runs no git";
  // The list holds "renamed" and "-a": the first leaves the index and the second returns to it,
  // while the staged deletion of "?" is not named and stays.
  ASSERT_TRUE(Unstage(Ctx::Background(), repo, {"renamed"}));
  EXPECT_EQ(stagedNames(repo), std::vector<std::string>{"D\t?"}) << "both names of the rename are reset";
  // Only the index was reset; the file keeps its new name on disk.
  EXPECT_TRUE(fs::exists(repo + "/renamed"));
}

TEST(Unstage, ABranchWithoutCommitsTakesFilesOutOfTheIndex) {
  TempDir t;
  GitWrapper git;
  fs::create_directories(t / "fresh");
  // No commit is made, so the status has an empty head and Unstage takes the removeFromIndex way.
  sh("git init -q -b main . && echo one > one.txt && echo two > two.txt", t / "fresh");
  ASSERT_TRUE(Stage(Ctx::Background(), t / "fresh", {"one.txt", "two.txt"}));
  EXPECT_EQ(sh("git ls-files", t / "fresh"), "one.txt\ntwo.txt\n");
  ASSERT_TRUE(Unstage(Ctx::Background(), t / "fresh", {"two.txt"}));
  EXPECT_EQ(sh("git ls-files", t / "fresh"), "one.txt\n");
  EXPECT_EQ(readFile(t / "fresh/two.txt"), "two\n") << "kept on disk";
  // One Unstage, one "rm"; "restore" would have needed a HEAD to read from.
  EXPECT_EQ(git.Count("rm"), 1);
}

TEST(Stage, RefusalsChangeNothing) {
  TempDir t;
  GitWrapper git;
  std::string repo = repoWithCommit(t);
  // Both branches rewrite a.txt, so the merge stops with a conflict and a failing exit code, which
  // "|| true" swallows to let the chain go on. c.txt ends up with a staged rename and an unstaged
  // edit, and u.txt is untracked.
  sh("echo b > b.txt && git add b.txt && git commit -qm b && git checkout -q -b side && echo side > a.txt && "
     "git commit -qam side && git checkout -q main && echo main > a.txt && git commit -qam main && "
     "(git merge side >/dev/null 2>&1 || true) && echo more >> b.txt && git mv b.txt c.txt && echo u > u.txt",
     repo);
  // Several lists start with a path that would pass alone, such as u.txt before ../x. They show
  // that one bad path refuses the whole request before the good one is written.
  struct {
    std::string name;
    bool unstage;
    std::vector<std::string> paths;
    std::string refusal;
  } cases[] = {
      {"no files", false, {}, "invalid: no files were chosen"},
      {"no files to unstage", true, {}, "invalid: no files were chosen"},
      {"a path out of the checkout", false, {"u.txt", "../x"}, "invalid: not a path inside the checkout: ../x"},
      {"inside .git", true, {".git/index"}, "invalid: not a path inside the checkout: .git/index"},
      {"a file without changes", false, {"u.txt", "nothing.txt"}, "conflict: nothing.txt has no changes any more"},
      {"the old name of a rename alone", false, {"b.txt"}, "conflict: b.txt has no changes any more"},
      {"a conflicted file", false, {"u.txt", "a.txt"},
       "conflict: a.txt has an unresolved merge conflict; resolve it first"},
      {"unstaging a conflicted file", true, {"a.txt"},
       "conflict: a.txt has an unresolved merge conflict; resolve it first"},
      {"unstaging what is not staged", true, {"c.txt", "u.txt"}, "conflict: u.txt has nothing staged"},
  };
  // Taken once the set-up is done, as the state that each refused call has to leave behind.
  const std::string before = unchanged(repo);
  git.Forget();
  for (const auto& c : cases) {
    auto r = c.unstage ? Unstage(Ctx::Background(), repo, c.paths) : Stage(Ctx::Background(), repo, c.paths);
    EXPECT_EQ(said(r ? Error() : r.error()), c.refusal) << c.name;
    EXPECT_EQ(unchanged(repo), before) << c.name;
  }
  // These are the three subcommands that stage.cpp writes the index with.
  EXPECT_EQ(git.Count("add") + git.Count("restore") + git.Count("rm"), 0) << "no index write ran";
  // b.txt was refused alone above and passes here because c.txt, the rename it belongs to, is
  // chosen too. This comes after the count since it does run an "add".
  EXPECT_TRUE(Stage(Ctx::Background(), repo, {"c.txt", "b.txt"})) << "the old name beside the new one is accepted";
}

}  // namespace
}  // namespace qm::vcs
