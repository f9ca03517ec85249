/*
 * Runs KeepWork against real git repositories made in a temporary folder and reads the resulting
 * commits back with git. The cases cover a worktree with every kind of change, a linked worktree,
 * a repository without commits, an unsafe config and a cancelled context. Most calls go through
 * one helper that reports an error as a test failure.
 */
#include <gtest/gtest.h>

#include "lib/gitx/config.hpp"
#include "lib/gitx/keep.hpp"
#include "lib/gitx/repos_test.hpp"

using namespace qm;
using namespace qm::gitx;
using namespace qm::gitx::testing;

namespace {

// An error also comes back as an empty string, but the expectation has then already failed the
// test, so a passing comparison with "" means that nothing was kept.
std::string kept(const std::string& repo) {
  auto id = KeepWork(Ctx::Background(), repo, "kept by the host");
  EXPECT_TRUE(id) << (id ? "" : id.error().Text());
  return id ? *id : std::string();
}

}  // namespace

TEST(KeepWork, SavesEverythingUncommittedAndTouchesNothing) {
  ShortWaits w;
  TempDir t;
  // Temporary folders land inside the test's own folder, where the count at the end can find
  // leftovers.
  EnvVar tmp("TMPDIR", t.str().c_str());
  std::string repo = newRepo(t.path / "r");
  EXPECT_EQ(kept(repo), "");  // clean: nothing to keep

  commitFile(repo, "gone.txt", "g\n");
  writeFile(t.path / "r/.gitignore", "*.log\n");
  git(repo, "add .gitignore && git commit -q -m ignore");
  writeFile(t.path / "r/new dir/untracked.txt", "u\n");
  writeFile(t.path / "r/noise.log", "ignored\n");
  // The staged and the worktree text differ on purpose: the commit must hold the second, while the
  // real index keeps the first.
  writeFile(t.path / "r/a.txt", "staged\n");
  git(repo, "add a.txt");
  writeFile(t.path / "r/a.txt", "worktree\n");
  fs::remove(t.path / "r/gone.txt");
  std::string statusBefore = git(repo, "status --porcelain=v2");
  // Read after the status call, since git status may itself refresh and rewrite the index file.
  std::string indexBefore = readFile(repo + "/.git/index");
  std::string head = headOf(repo);

  std::string id = kept(repo);
  ASSERT_EQ(id.size(), 40u);
  EXPECT_EQ(git(repo, "status --porcelain=v2"), statusBefore);
  EXPECT_EQ(readFile(repo + "/.git/index"), indexBefore);
  EXPECT_EQ(headOf(repo), head);
  EXPECT_EQ(trimmed(git(repo, "rev-parse " + id + "^")), head);
  EXPECT_EQ(git(repo, "show " + id + ":a.txt"), "worktree\n");
  EXPECT_EQ(git(repo, "show '" + id + ":new dir/untracked.txt'"), "u\n");
  // The list shows two absences as well: gone.txt was deleted and noise.log is ignored.
  EXPECT_EQ(trimmed(git(repo, "ls-tree --name-only " + id)), ".gitignore\na.txt\nnew dir");
  EXPECT_EQ(trimmed(git(repo, "log -1 --format='%an <%ae>|%cn <%ce>|%s' " + id)),
            "Quillmere <quillmere@quillmere.invalid>|Quillmere <quillmere@quillmere.invalid>|kept by the host");
  EXPECT_EQ(trimmed(git(repo, "for-each-ref --contains " + id)), "");  // no ref points at it
  EXPECT_EQ(foldersWith(t.str(), "quillmere-index-"), 0);
}

TEST(KeepWork, FromALinkedWorktreeAndUnborn) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  git(repo, "worktree add -q -b side ../side");
  writeFile(t.path / "side/only-here.txt", "x\n");
  std::string id = kept(t / "side");
  ASSERT_FALSE(id.empty());
  // The side branch starts at the main worktree's HEAD and gets no commit of its own, so both
  // heads are the same id.
  EXPECT_EQ(trimmed(git(repo, "rev-parse " + id + "^")), headOf(repo));
  EXPECT_EQ(git(repo, "show " + id + ":only-here.txt"), "x\n");

  fs::create_directories(t.path / "unborn");
  git(t / "unborn", "init -q -b main");
  // Without a HEAD there is no tree to compare with, so even an empty worktree gives a commit,
  // here with an empty tree.
  std::string empty = kept(t / "unborn");
  ASSERT_FALSE(empty.empty());
  // rev-list --parents prints the commit followed by its parents; the id alone proves a root
  // commit.
  EXPECT_EQ(trimmed(git(t / "unborn", "rev-list --parents -1 " + empty)), empty);
  EXPECT_EQ(trimmed(git(t / "unborn", "ls-tree " + empty)), "");
  writeFile(t.path / "unborn/first.txt", "1\n");
  std::string first = kept(t / "unborn");
  EXPECT_EQ(trimmed(git(t / "unborn", "rev-list --parents -1 " + first)), first);
  EXPECT_EQ(git(t / "unborn", "show " + first + ":first.txt"), "1\n");
  EXPECT_TRUE(Contains(git(t / "unborn", "status --porcelain"), "?? first.txt"));
}

TEST(KeepWork, RefusesUnsafeConfigBeforeCopying) {
  ShortWaits w;
  TempDir t;
  EnvVar tmp("TMPDIR", t.str().c_str());
  std::string repo = newRepo(t.path / "r");
  git(repo, "config filter.lfs.clean 'touch pwned'");
  writeFile(t.path / "r/b.txt", "b\n");
  GitLog log;
  auto res = KeepWork(Ctx::Background(), repo, "m");
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::As<UnsafeConfigError>(res.error()));
  // Neither a lookup of the index path nor a scratch folder may come before the config check.
  EXPECT_EQ(log.with("--git-path").size(), 0u);
  EXPECT_FALSE(fs::exists(t / ("quillmere-" + std::to_string(::geteuid()))));

  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  cancel();
  // With the setting gone, the config no longer explains a refusal, which leaves the cancelled
  // context as the cause.
  git(repo, "config --unset filter.lfs.clean");
  EXPECT_FALSE(KeepWork(ctx, repo, "m"));
}
