// The operation under way, the write guard and git's own files, on
// repositories stopped in the middle of each operation by real git.
#include "host/vcs/operation.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "host/api/errors.hpp"
#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

// main and side both change a.txt, so merging, picking or rebasing one onto
// the other stops on a conflict.
std::string conflicting(const TempDir& t, const std::string& name = "repo") {
  // The last checkout leaves HEAD on main, so side is the commit that later commands bring in, and
  // HEAD~1 is the parent that both branches share.
  std::string repo = repoWithCommit(t, name);
  sh("git checkout -q -b side && echo side > a.txt && git commit -qam side && "
     "git checkout -q main && echo main > a.txt && git commit -qam main",
     repo);
  return repo;
}

// An uncoded error gives a marker instead of an empty optional being read, so a failed comparison
// shows what kind of error came back.
std::string codeOf(const Error& e) {
  auto c = api::AsCoded(e);
  return c ? c->code : "(not coded)";
}
std::string messageOf(const Error& e) {
  auto c = api::AsCoded(e);
  return c ? c->message : e.Text();
}

// The revert case commits once more on a.txt and then reverts the commit before it, whose line has
// changed since, so it conflicts. The case with MERGE_HEAD added has the marks of two operations
// at once and must still be told as a rebase, which fixes the order of the rows: a rebase is tried
// before a merge. The "|| true" is there because git exits non-zero when it stops on a conflict.
TEST(Operation, EachStoppedOperationIsNamed) {
  TempDir t;
  struct {
    std::string name, setup, want;
  } cases[] = {
      {"nothing", "true", ""},
      {"merge", "git merge -q side || true", "merge"},
      {"cherry-pick", "git cherry-pick side || true", "cherry-pick"},
      {"revert", "echo again > a.txt && git commit -qam again && git revert --no-edit HEAD~1 || true", "revert"},
      {"rebase", "git rebase side || true", "rebase"},
      {"rebase with MERGE_HEAD too", "git rebase side || true; git rev-parse HEAD > .git/MERGE_HEAD", "rebase"},
      {"rebase by the apply backend", "git rebase --apply side || true", "rebase"},
      {"bisect", "git bisect start HEAD HEAD~1 >/dev/null", "bisect"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own repository, r0 to r7, because a stopped operation stays in the
    // checkout and would be found by the next case.
    std::string repo = conflicting(t, "r" + std::to_string(n++));
    sh("(" + c.setup + ") >/dev/null 2>&1", repo);
    EXPECT_EQ(operation(Ctx::Background(), repo), c.want) << c.name;
    // The guard itself does not refuse a checkout in mid-operation; it reports the name and leaves
    // the decision to startsOperation or underWay.
    auto w = writing(Ctx::Background(), repo);
    ASSERT_TRUE(w) << c.name << ": " << w.error().Text();
    EXPECT_EQ(w->operation, c.want) << c.name;
  }
}

TEST(Operation, AReftableRepositoryAsksGitForRefs) {
  TempDir t;
  std::string repo = conflicting(t);
  sh("git merge -q side >/dev/null 2>&1 || true", repo);
  // git 2.39 makes no reftable repositories: answers as one would give them,
  // with the ref files elsewhere, so only git's own answer can find the merge.
  std::string common = t / "common";
  fs::create_directories(common);
  // The common git folder comes first, then one path for each row in table order, the layout
  // operationFrom reads by position.
  std::vector<std::string> answers{common};
  for (const auto& r : operations()) answers.push_back(t / ("nowhere/" + std::string(r.gitPath)));
  EXPECT_EQ(operationFrom(Ctx::Background(), repo, answers), "") << "with files for refs the file alone decides";
  // The reftable folder under the common git folder is the only thing that changes between the two
  // calls, so it alone switches from looking for files to asking git.
  fs::create_directories(common + "/reftable");
  EXPECT_EQ(operationFrom(Ctx::Background(), repo, answers), "merge");
  answers.pop_back();
  EXPECT_EQ(operationFrom(Ctx::Background(), repo, answers), "") << "too few answers";
}

TEST(Operation, AFolderGitCannotAnswerFor) {
  // The folder is not a repository. operation answers empty here just as it does for a quiet
  // checkout, while writing returns an error that tells the two apart.
  TempDir t;
  EXPECT_EQ(operation(Ctx::Background(), t.str()), "");
  auto w = writing(Ctx::Background(), t.str());
  ASSERT_FALSE(w);
  EXPECT_EQ(codeOf(w.error()), "not_found");
}

TEST(WriteGuard, Refusals) {
  TempDir t;
  std::string merging = conflicting(t, "merging");
  sh("git merge -q side >/dev/null 2>&1 || true", merging);
  std::string quiet = repoWithCommit(t, "quiet");
  std::string filtered = repoWithCommit(t, "filtered");
  // The filter is never run in this test: its presence in the config is enough for a refusal.
  sh("git config filter.x.smudge 'cat'", filtered);

  auto s = startsOperation(Ctx::Background(), merging);
  ASSERT_FALSE(s);
  EXPECT_EQ(codeOf(s.error()), "conflict");
  EXPECT_EQ(messageOf(s.error()), "a merge is under way; continue it or abort it first");

  auto u = underWay(Ctx::Background(), quiet, "abort");
  ASSERT_FALSE(u);
  EXPECT_EQ(codeOf(u.error()), "conflict");
  EXPECT_EQ(messageOf(u.error()), "nothing is under way to abort");
  auto m = underWay(Ctx::Background(), merging, "continue");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "merge");

  // The prefix ends in a slash, so a name relative to the folder can be appended to it directly.
  sh("mkdir -p deep/er", quiet);
  auto p = startsOperation(Ctx::Background(), quiet + "/deep/er");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "deep/er/");

  for (auto r : {startsOperation(Ctx::Background(), filtered).error(), writesFiles(Ctx::Background(), filtered).error()}) {
    EXPECT_EQ(codeOf(r), "git");
    EXPECT_EQ(messageOf(r), "its config runs programs: filter.x.smudge");
  }
  EXPECT_TRUE(writesFiles(Ctx::Background(), quiet));
  EXPECT_EQ(codeOf(writesFiles(Ctx::Background(), t.str()).error()), "not_found");
}

TEST(ReadGitFile, CapsAndPlainFilesOnly) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // 512 bytes is exactly the cap and is read whole; 513 is the smallest size refused.
  writeFile(repo + "/.git/EXACT", std::string(512, 'x'));
  writeFile(repo + "/.git/OVER", std::string(513, 'x'));
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // plain open and read would hang the test.
  ASSERT_EQ(::mkfifo((repo + "/.git/PIPE").c_str(), 0600), 0);
  fs::create_directories(repo + "/.git/FOLDER");

  auto exact = readGitFile(Ctx::Background(), repo, "EXACT", 512);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 512u);
  auto over = readGitFile(Ctx::Background(), repo, "OVER", 512);
  ASSERT_FALSE(over);
  EXPECT_EQ(codeOf(over.error()), "conflict");
  EXPECT_EQ(messageOf(over.error()), "git's OVER is larger than Quillmere reads; finish this in a terminal");
  for (std::string name : {"PIPE", "FOLDER"}) {
    auto r = readGitFile(Ctx::Background(), repo, name, 512);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(codeOf(r.error()), "conflict") << name;
  }
  auto missing = readGitFile(Ctx::Background(), repo, "MERGE_MSG", 512);
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);
}

TEST(MergeMessage, WithoutCommentsAndWithinItsCap) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  EXPECT_EQ(mergeMessage(Ctx::Background(), repo), "");
  // The carriage return goes, both "#" lines go, the blank line between the paragraphs stays, and
  // the line ends after "kept line" are trimmed.
  writeFile(repo + "/.git/MERGE_MSG", "Merge branch 'side'\r\n\n# Conflicts:\n#\ta.txt\nkept line\n\n");
  EXPECT_EQ(mergeMessage(Ctx::Background(), repo), "Merge branch 'side'\n\nkept line");
  // One byte over 64 KiB gives an empty message, not one cut short.
  writeFile(repo + "/.git/MERGE_MSG", std::string(64 * 1024 + 1, 'm'));
  EXPECT_EQ(mergeMessage(Ctx::Background(), repo), "");
}

TEST(LockFrom, TheAnswerAfterTheOperationPaths) {
  // Seven answers fill indexes 0 to 6, so LockAnswer, 7, is past the end until the push below.
  std::vector<std::string> answers(7, "x");
  EXPECT_EQ(lockFrom("/r", answers), "");
  answers.push_back("  .git/index.lock \n");
  EXPECT_EQ(lockFrom("/r/sub", answers), "/r/sub/.git/index.lock");
  answers[7] = "/abs/index.lock";
  EXPECT_EQ(lockFrom("/r", answers), "/abs/index.lock");
  answers[7] = " ";
  EXPECT_EQ(lockFrom("/r", answers), "");
}

}  // namespace
}  // namespace qm::vcs
