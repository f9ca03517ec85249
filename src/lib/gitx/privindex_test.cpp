/*
 * Checks how git's status output, file sizes and error messages are read, then how a private index
 * is filled beside a repository's real one. The first tests work on strings, lists and plain
 * files. The fixture's tests run git in a temporary repository: they seed the index or load HEAD
 * into it with read-tree, stage the work, and look at the result through a separate shell command.
 * Staging with the fixture's env must land in the private index and leave the real one as it was.
 */
#include "lib/gitx/privindex.hpp"

#include <gtest/gtest.h>

#include "lib/gitx/errors.hpp"
#include "lib/gitx/scratch.hpp"
#include "lib/gitx/snapfix_test.hpp"
#include "lib/gitx/snapshot.hpp"

namespace qm::gitx {
namespace {

using namespace testing;
using namespace snapfix;

// Ends every record with a zero byte, the last one too, as git does with -z. The '\0' is added as
// a char, because a string literal "\0" would add nothing.
std::string nul(std::initializer_list<std::string> recs) {
  std::string s;
  for (const auto& r : recs) s += r + '\0';
  return s;
}

TEST(WorkPaths, StatusRecords) {
  const std::string h(40, 'a');
  // The second status letter decides: "M." is staged only and left out, while "MD" counts for its
  // D. The record "1 .M short" lacks fields and is skipped. A "2" record is followed by the old
  // path as a record of its own, so "? looks-like-a-record" must be swallowed, not listed as
  // untracked.
  std::string out = nul({
      "? new file.txt",
      "? nested/",
      "1 .M N... 100644 100644 100644 " + h + " " + h + " changed name.txt",
      "1 M. N... 100644 100644 100644 " + h + " " + h + " staged-only.txt",
      "1 MD N... 100644 100644 000000 " + h + " " + h + " deleted.txt",
      "u UU N... 100644 100644 100644 100644 " + h + " " + h + " " + h + " both.txt",
      "1 .M short",
      "2 R. N... 100644 100644 100644 " + h + " " + h + " R100 renamed",
      "? looks-like-a-record",
      "! ignored.txt",
      "# branch.oid x",
  });
  EXPECT_EQ(workPaths(out),
            (std::vector<std::string>{"new file.txt", "nested/", "changed name.txt", "deleted.txt", "both.txt"}));
  EXPECT_TRUE(workPaths("").empty());
}

TEST(ReposIn, SlashedFoldersThatAreNotRealGitlinks) {
  std::vector<std::string> list = {"a.txt", "nested/", "sub/", "deep/er/"};
  // Without a set of real gitlinks every path ending in a slash counts as a repository; with one,
  // those it holds drop out.
  EXPECT_EQ(reposIn(list, std::nullopt), (std::vector<std::string>{"nested", "sub", "deep/er"}));
  EXPECT_EQ(reposIn(list, gitlinkSet{"sub"}), (std::vector<std::string>{"nested", "deep/er"}));
}

TEST(CheckSize, CapsOnOneFileAndAll) {
  TempDir d;
  // Sparse files give exact sizes without filling the disk: 26214400 is 25 * 1024 * 1024, and
  // "over" is one byte more. Each f file is 21 MB, so four make 84 and pass, while five make 105
  // and break the 100 MB total.
  sh("truncate -s 26214400 exact && truncate -s 26214401 over && truncate -s 27262976 big26 && "
     "for i in 1 2 3 4 5; do truncate -s 22020096 f$i; done && ln -s big26 link && mkdir folder",
     d.str());
  // The link passes although its target big26 is over the cap, so links are not followed. Folders
  // and missing paths do not fail the check either.
  struct Case {
    std::vector<std::string> paths;
    std::string err;
  } cases[] = {
      {{"exact"}, ""},
      {{"over"}, "the changed files are too large to compare: over is 25 MB"},
      {{"big26"}, "the changed files are too large to compare: big26 is 26 MB"},
      {{"link", "folder", "gone", "nested/"}, ""},
      {{"f1", "f2", "f3", "f4"}, ""},
      {{"f1", "f2", "f3", "f4", "f5"}, "the changed files are too large to compare: more than 100 MB in all"},
  };
  for (const auto& c : cases) {
    auto s = checkSize(d.str(), c.paths, OneFileCap, AllFilesCap);
    if (c.err.empty()) {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(base::Is(s.error(), ErrTooLarge()));
      EXPECT_EQ(s.error().Text(), c.err);
    }
  }
}

TEST(WithoutWarnings, KeepsOnlyGitsRealWords) {
  Error exit = base::New("exit status 128");
  Error onlyWarnings = newCommandError("git add: warning: x", exit, "warning: adding embedded git repository: n\n\n");
  // With nothing left once the warnings are gone, the same error comes back, so the user never
  // sees an empty message.
  EXPECT_EQ(withoutWarnings(onlyWarnings), onlyWarnings);
  Error noFull = newCommandError("git add: exit status 1", exit, "");
  EXPECT_EQ(withoutWarnings(noFull), noFull);
  Error plain = base::New("plain");
  EXPECT_EQ(withoutWarnings(plain), plain);

  // The warning and hint lines go, and the last line loses its "fatal: " and outer blanks; "git
  // add: " is put in front again.
  Error mixed = newCommandError("git add: ...", exit,
                                "warning: in the working copy of 'a', LF will be replaced\n"
                                "hint: something\n  fatal: pathspec 'x' did not match any files  \n");
  Error w = withoutWarnings(mixed);
  auto* c = base::As<commandError>(w);
  ASSERT_TRUE(c);
  EXPECT_EQ(w.Text(), "git add: pathspec 'x' did not match any files");
  // Only the sentence changes: the cause and the full output must survive for callers that look
  // into them.
  EXPECT_EQ(c->err, exit);
  EXPECT_EQ(c->full, base::As<commandError>(mixed)->full);
}

// Gives each test a repository, a scratch store made for its .git folder, and the environment that
// points git at that store. A failed assertion in SetUp keeps the test body from running, so tests
// may use store unchecked.
class PrivateIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    w = newRepo(tmp.path / "w");
    auto s = NewScratch(w + "/.git");
    ASSERT_TRUE(s);
    store = *s;
    env = store->envFor(w);
  }
  // Names the private index and object folder by hand instead of using env, so what it prints
  // shows where the staged entries really went.
  std::string privateGit(const std::string& args) {
    return sh("GIT_INDEX_FILE='" + store->index(w) + "' GIT_OBJECT_DIRECTORY='" + store->root() + "/obj' git " + args,
              w);
  }

  TempDir tmp;
  // Must stay below tmp, since members are built in order of declaration and this one reads its
  // path.
  EnvVar tmpdir{"TMPDIR", tmp.str().c_str()};
  std::string w;
  ScratchRef store;
  std::vector<std::string> env;
  Ctx ctx = Ctx::Background();
};

TEST_F(PrivateIndex, SeedCopiesTheRealIndexAndSeesUnmergedEntries) {
  sh("printf 'staged\\n' > a.txt && git add a.txt", w);
  auto s = seedIndex(ctx, w, env, store->index(w));
  EXPECT_TRUE(s.seeded);
  EXPECT_FALSE(s.unmerged);
  EXPECT_EQ(readFile(store->index(w)), readFile(w + "/.git/index"));

  // Both branches change a.txt from the same parent, so the merge stops in a conflict. Its failing
  // exit status is swallowed by "|| true".
  sh("git commit -qam two && git checkout -q -b x HEAD~1 && printf 'x\\n' > a.txt && git commit -qam x && "
     "git checkout -q main && (git merge -q x >/dev/null 2>&1 || true)",
     w);
  s = seedIndex(ctx, w, env, store->index(w));
  EXPECT_TRUE(s.seeded);
  EXPECT_TRUE(s.unmerged);

  // A real index cut short is not copied.
  std::string bytes = readFile(w + "/.git/index");
  // An index file ends in a checksum, so losing even one byte makes it invalid.
  writeFile(w + "/.git/index", bytes.substr(0, bytes.size() - 1));
  s = seedIndex(ctx, w, env, store->index(w));
  EXPECT_FALSE(s.seeded);
}

TEST_F(PrivateIndex, WithoutASeedRealGitlinksAreAddedAndNestedReposLeftOut) {
  newRepo(tmp.path / "subsrc");
  // Git refuses to clone a submodule from a local path unless the file protocol is allowed. The
  // command stages "sub" in the real index without committing it, so HEAD does not know it.
  sh("git -c protocol.file.allow=always submodule -q add " + (tmp.path / "subsrc").string() + " sub", w);
  newRepo(tmp.path / "w" / "nested");
  sh("printf 'u\\n' > u.txt", w);

  // As when the real index could not be copied: start from HEAD.
  ASSERT_TRUE(runEnvOut(ctx, w, env, {"read-tree", "HEAD"}));
  // Must read the real index although env names the private one, which at this point holds HEAD's
  // entries without "sub".
  auto links = realGitlinks(ctx, w, env);
  ASSERT_TRUE(links);
  EXPECT_EQ(*links, gitlinkSet{"sub"});
  auto work = listWork(ctx, w, env);
  ASSERT_TRUE(work);
  EXPECT_NE(std::find(work->begin(), work->end(), "sub/"), work->end());
  EXPECT_NE(std::find(work->begin(), work->end(), "nested/"), work->end());

  auto added = addAll(ctx, w, env, links);
  ASSERT_TRUE(added) << added.error().Text();
  const std::string listed = privateGit("ls-files -s");
  // Mode 160000 marks a gitlink; its id is the submodule's HEAD commit, and 0 is the stage of a
  // merged entry.
  EXPECT_NE(listed.find("160000 " + git(tmp.str() + "/subsrc", "rev-parse HEAD") + " 0\tsub"), std::string::npos)
      << listed;
  EXPECT_EQ(listed.find("nested"), std::string::npos) << listed;
  EXPECT_NE(listed.find("u.txt"), std::string::npos);
  EXPECT_EQ(realGitlinks(ctx, w, env), links);  // the real index is untouched
}

TEST_F(PrivateIndex, LateRepositoryIsDroppedAgain) {
  newRepo(tmp.path / "subsrc");
  sh("git -c protocol.file.allow=always submodule -q add " + (tmp.path / "subsrc").string() + " sub", w);
  ASSERT_TRUE(runEnvOut(ctx, w, env, {"read-tree", "HEAD"}));
  auto links = realGitlinks(ctx, w, env);
  // A repository that turns up after the listing: a plain add records it.
  newRepo(tmp.path / "w" / "late");
  ASSERT_TRUE(runEnvOut(ctx, w, env, {"add", "-A"}));
  // Makes sure there is something to drop, or the checks below would pass without proving
  // anything.
  ASSERT_NE(privateGit("ls-files -s").find("\tlate"), std::string::npos);

  ASSERT_TRUE(dropLateRepos(ctx, w, env, links));
  const std::string listed = privateGit("ls-files -s");
  EXPECT_EQ(listed.find("late"), std::string::npos) << listed;
  EXPECT_NE(listed.find("\tsub"), std::string::npos) << listed;  // a real gitlink stays

  // Even without the set of real gitlinks, one the real index holds stays.
  ASSERT_TRUE(runEnvOut(ctx, w, env, {"add", "-A"}));
  ASSERT_TRUE(dropLateRepos(ctx, w, env, std::nullopt));
  EXPECT_NE(privateGit("ls-files -s").find("\tsub"), std::string::npos);
  EXPECT_EQ(privateGit("ls-files -s").find("late"), std::string::npos);
}

}  // namespace
}  // namespace qm::gitx
