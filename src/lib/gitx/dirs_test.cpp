/*
 * Checks the folder and ref lookups against real repositories, hand-written git files and a fake
 * git. Each test works below its own TempDir, whose path is already free of links, so expected
 * paths can be compared as plain text. CommonDirAt, which reads files, and CommonDir, which asks
 * git, are held to the same answer for one worktree.
 */
#include <gtest/gtest.h>

#include "lib/gitx/dirs.hpp"
#include "lib/gitx/errors.hpp"
#include "lib/gitx/fixtures_test.hpp"
#include "lib/gitx/text.hpp"

using namespace qm;
using namespace qm::gitx;
using namespace qm::gitx::testing;

TEST(Dirs, GitDirFileForms) {
  TempDir d;
  auto x = d.path / "w/x";
  // The relative target is joined to w/x and cleaned, so ../main becomes w/main. Only the first
  // line counts, outer spaces are dropped, and the space after the colon is required.
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"gitdir: ../main/.git/worktrees/x\n", (d.path / "w/main/.git/worktrees/x").string()},
      {"  gitdir: /abs/git/dir  \nsecond line\n", "/abs/git/dir"},
      {"gitdir:\n", std::nullopt},
      {"gitdir:../x\n", std::nullopt},
      {"something else\n", std::nullopt},
  };
  for (const auto& c : cases) {
    writeFile(x / ".git", c.text);
    EXPECT_EQ(GitDirFile(x.string()), c.want) << c.text;
  }
  fs::remove(x / ".git");
  fs::create_directories(x / ".git");
  EXPECT_EQ(GitDirFile(x.string()), std::nullopt);  // a folder, not a file
}

TEST(Dirs, CommonFoldersOfWorktrees) {
  TempDir d;
  std::string main = newRepo(d.path / "main");
  sh("git worktree add -q -b side ../side", main);
  std::string side = d / "side";
  EXPECT_EQ(CommonDirAt(main), main + "/.git");
  EXPECT_EQ(CommonDirAt(side), main + "/.git");
  auto viaGit = CommonDir(side);
  ASSERT_TRUE(viaGit) << viaGit.error().Text();
  EXPECT_EQ(*viaGit, main + "/.git");
  EXPECT_EQ(*CommonDirFrom(main, ".git\n"), main + "/.git");
  auto none = CommonDirFrom(main, " \n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "git did not report a git directory");

  // A git folder without "commondir" is its own common folder.
  auto lone = d.path / "lone";
  writeFile(lone / ".git", "gitdir: " + (d.path / "gd").string() + "\n");
  fs::create_directories(d.path / "gd");
  EXPECT_EQ(CommonDirAt(lone.string()), (d.path / "gd").string());
  EXPECT_EQ(CommonDirAt(d.str()), std::nullopt);
}

TEST(Dirs, HasRefFromTheFiles) {
  TempDir d;
  std::string repo = newRepo(d.path / "r");
  // The branch loose is created after the packing, so it stays a file of its own while main, x/y
  // and v1 move into packed-refs.
  sh("git branch x/y && git tag v1 && git pack-refs --all && git branch loose", repo);
  // refs/heads/x is a folder (x/y exists); a packed line names it.
  std::string printed = sh("git rev-parse HEAD", repo);
  std::string head(base::TrimSpace(printed));
  fs::create_directories(d.path / "r/.git/refs/heads/x");
  // The added lines break the sorted order, which the line-by-line scan does not rely on. The
  // peeled line carries a matching name but starts with ^, so it must not count.
  writeFile(d.path / "r/.git/packed-refs", readFile(d.path / "r/.git/packed-refs") + head + " refs/heads/x\n^" +
                                               head + " refs/heads/peeled\n");
  struct Case {
    std::string ref;
    refAnswer want;
  } cases[] = {
      {"refs/heads/main", {true, true}},     {"refs/heads/loose", {true, true}},   {"refs/tags/v1", {true, true}},
      {"refs/heads/x", {true, true}},        {"refs/heads/peeled", {false, true}}, {"refs/heads/none", {false, true}},
      {"refs/heads/a..b", {false, false}},   {"heads/main", {false, false}},       {"refs/heads/a\\b", {false, false}},
      {"# pack-refs with: peeled fully-peeled sorted ", {false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(HasRef(repo, c.ref), c.want) << c.ref;

  // Without packed-refs and without a loose file the tag is known to be absent, not undecided.
  fs::remove(d.path / "r/.git/packed-refs");
  EXPECT_EQ(HasRef(repo, "refs/tags/v1"), (refAnswer{false, true}));
  // The loose file is still there, but a reftable entry alone makes the answer unknown.
  fs::create_directories(d.path / "r/.git/reftable");
  EXPECT_EQ(HasRef(repo, "refs/heads/loose"), (refAnswer{false, false}));
  EXPECT_EQ(HasRef(d.str(), "refs/heads/main"), (refAnswer{false, false}));
}

TEST(Dirs, RootBranchAndLinks) {
  TempDir d;
  std::string repo = newRepo(d.path / "real/p");
  fs::create_directories(d.path / "real/p/sub");
  fs::create_directories(d.path / "links");
  fs::create_directory_symlink(d.path / "real/p", d.path / "links/p");
  auto root = Root(d / "links/p/sub");
  ASSERT_TRUE(root) << root.error().Text();
  // Git reports real/p; the result must come back under the link the caller used.
  EXPECT_EQ(*root, d / "links/p");
  EXPECT_EQ(*Root(repo + "/sub"), repo);
  EXPECT_TRUE(IsRepo(repo));
  EXPECT_FALSE(IsRepo(d.str()));
  EXPECT_FALSE(Root(d.str()));

  EXPECT_EQ(CurrentBranch(repo), "main");
  EXPECT_TRUE(branchExists(repo, "main"));
  EXPECT_FALSE(branchExists(repo, "nope"));
  sh("git checkout -q --detach", repo);
  EXPECT_EQ(CurrentBranch(repo), "");
  EXPECT_EQ(CurrentBranch(d.str()), "");

  auto same = respeller(repo);
  EXPECT_EQ(same("/elsewhere/x"), "/elsewhere/x");
  // Built for sub, yet it also respells the parent real/p, because the folders above are recorded
  // too. real/pq shares only the leading letters and stays as it is.
  auto r = respeller(d / "links/p/sub");
  EXPECT_EQ(r(d / "real/p"), d / "links/p");
  EXPECT_EQ(r(d / "real/p/sub/f"), d / "links/p/sub/f");
  EXPECT_EQ(r(d / "real/pq"), d / "real/pq");
}

TEST(Dirs, EmptyAnswersFromGit) {
  TempDir bin;
  // This git succeeds and prints one blank line, which reaches the checks for empty output and not
  // the error path.
  writeFile(bin.path / "git", "#!/bin/sh\necho\n", true);
  PathFirst first(bin.str());
  auto root = Root("/");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().Text(), "git did not report a working tree root");
  EXPECT_NE(base::As<gitError>(root.error()), nullptr);
  auto common = CommonDir("/");
  ASSERT_FALSE(common);
  EXPECT_EQ(common.error().Text(), "git did not report a git directory");
}
