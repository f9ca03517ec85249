// The shared rules: client paths, git failures as the user sees them, and
// where a folder stands in its repository.
#include "host/vcs/common.hpp"

#include <cerrno>

#include "host/api/errors.hpp"
#include "host/vcs/testutil_test.hpp"
#include "lib/gitx/errors.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

// The parts of a coded error as plain strings, so that a table row states a whole expected error
// in one brace list: code, message, detail, reason.
struct coded {
  std::string code, message, detail, reason;
};

// An error that AsCoded finds no code in comes back as "(not coded)" with its own text as the
// message, so a failed comparison shows what the error said.
coded codedOf(const Error& e) {
  auto c = api::AsCoded(e);
  if (!c) return {"(not coded)", e.Text(), "", ""};
  return {c->code, c->message, c->detail, c->reason};
}

// A row with an empty message must be accepted; the others must be refused as "invalid" with
// exactly that message. The ".git" rows cover other letter case and trailing dots or blanks, while
// ".gitignore" and ".github" only begin alike and pass. The UTF-8 rule comes before the backslash
// rule, so "caf\xe9\\x" gets the UTF-8 message. The last row is the replacement character U+FFFD,
// itself valid UTF-8 and still refused.
TEST(CheckPath, AcceptsAndRefuses) {
  const std::string inside = "not a path inside the checkout: ";
  struct {
    // A std::string, not a C string, because one row holds a NUL byte: its length 3 is given
    // outright, or the path would end after "a".
    std::string path;
    std::string message;  // empty: accepted
  } cases[] = {
      {"a.txt", ""},
      {"src/a b.txt", ""},
      {" leading space", ""},
      {"a/b/", ""},
      {".gitignore", ""},
      {"x/.github/ci.yml", ""},
      {"a//b", inside + "a//b"},
      {"./a", inside + "./a"},
      {".", inside + "."},
      {"", inside},
      {"/a", inside + "/a"},
      {"..", inside + ".."},
      {"../a", inside + "../a"},
      {"a/../b", inside + "a/../b"},
      {"a/b//", inside + "a/b//"},
      {".git", inside + ".git"},
      {"a/.GIT/x", inside + "a/.GIT/x"},
      {".git./config", inside + ".git./config"},
      {"sub/.git /config", inside + "sub/.git /config"},
      {".git. . ", inside + ".git. . "},
      {std::string("a\0b", 3), inside + std::string("a\0b", 3)},
      {"a\\b", "Quillmere cannot work on a file whose name has a backslash in it: a\\b"},
      {"caf\xe9", std::string(MsgNotUTF8)},
      {"caf\xe9\\x", std::string(MsgNotUTF8)},
      {"bad\xef\xbf\xbd", std::string(MsgNotUTF8)},
  };
  for (const auto& c : cases) {
    auto r = checkPath(c.path);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << (r ? "" : r.error().Text());
      continue;
    }
    // The error is read next, so a path wrongly accepted must end the test here.
    ASSERT_FALSE(r) << c.path;
    auto got = codedOf(r.error());
    EXPECT_EQ(got.code, "invalid") << c.path;
    EXPECT_EQ(got.message, c.message) << c.path;
  }
}

// Pairs of quotes with nothing between them are passed over, and an unclosed quote names nothing.
// In the third row the empty single quotes lose to the "x" in double quotes; in the fourth both
// pairs are empty, so the answer is empty too.
TEST(Quoted, FindsThePathOfARefusal) {
  struct {
    std::string line, path;
  } cases[] = {
      {"error: open('.git/index.lock'): Permission denied", ".git/index.lock"},
      {"fatal: cannot open \"a b/c\": Permission denied", "a b/c"},
      {"error: '' and \"x\": Permission denied", "x"},
      {"error: '' \"\": Permission denied", ""},
      {"error: 'unclosed: Permission denied", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vcs::quoted(c.line), c.path) << c.line;
}

// Each row compares all four parts. Failures that carry a system errno (ENOSPC, EDQUOT, EROFS)
// give a sentence and no detail; failures told in git's words keep those words as the detail.
TEST(GitFailed, TheSentencesOfFailures) {
  // Builds a failed command with a fixed sentence and exit status, so only git's words differ
  // between rows. A message of "git status failed" therefore means that no rule recognised the
  // words.
  auto gitErr = [](std::string full) {
    return gitx::newCommandError("git status failed", base::New("exit status 128"), std::move(full));
  };
  std::string many;
  for (int i = 1; i <= 25; ++i) many += "line " + std::to_string(i) + "\n";
  std::string first20;
  for (int i = 1; i <= 20; ++i) first20 += (i > 1 ? "\n" : "") + std::string("line ") + std::to_string(i);

  // Expected when the "Permission denied" line quotes no usable path: the row's empty quotes in
  // "fatal: '': Permission denied" leave nothing to name.
  const std::string repoPerms =
      "git was not allowed to use a file of the repository. Check the permissions of its files and .git folder, then "
      "try again.";
  struct {
    std::string name;
    Error err;
    coded want;
  } cases[] = {
      {"a coded error passes", api::CodedErr(api::CodeConflict, "as it was", "d", "r"),
       {"conflict", "as it was", "d", "r"}},
      {"full disk from the system", base::PathErr("write", "/x/index", ENOSPC), {"unavailable", std::string(MsgDiskFull), "", ""}},
      {"quota from the system", base::PathErr("write", "/x/index", EDQUOT), {"unavailable", std::string(MsgDiskFull), "", ""}},
      {"read-only from the system", base::PathErr("open", "/x/index", EROFS),
       {"unavailable", std::string(MsgReadOnlyDisk), "", ""}},
      {"full disk in git's words", gitErr("  fatal: write error: No space left on device\n"),
       {"unavailable", std::string(MsgDiskFull), "fatal: write error: No space left on device", ""}},
      {"a full disk in another spelling", gitErr("error: not enough space on the disk"),
       {"unavailable", std::string(MsgDiskFull), "error: not enough space on the disk", ""}},
      {"read-only in git's words", gitErr("fatal: Unable to create '/r/.git/index.lock': Read-only file system"),
       {"unavailable", std::string(MsgReadOnlyDisk), "fatal: Unable to create '/r/.git/index.lock': Read-only file system",
        ""}},
      {"a refused path in single quotes",
       gitErr("warning: x\nerror: open(\"ignored\") and 'src/a.txt': Permission denied\nfatal: stop"),
       {"git", "git was not allowed to use src/a.txt. Check its permissions, then try again.",
        "warning: x\nerror: open(\"ignored\") and 'src/a.txt': Permission denied\nfatal: stop", ""}},
      {"a refused path in double quotes", gitErr("error: unable to unlink \"b.txt\": Permission denied"),
       {"git", "git was not allowed to use b.txt. Check its permissions, then try again.",
        "error: unable to unlink \"b.txt\": Permission denied", ""}},
      {"a refusal that names no path", gitErr("fatal: '': Permission denied"),
       {"git", repoPerms, "fatal: '': Permission denied", ""}},
      {"any other failure: the runner's sentence, 20 lines", gitErr(many), {"git", "git status failed", first20, ""}},
      {"not a git error", base::New("its config runs programs: filter.x.clean"),
       {"git", "its config runs programs: filter.x.clean", "its config runs programs: filter.x.clean", ""}},
  };
  for (const auto& c : cases) {
    auto got = codedOf(gitFailed(c.err));
    EXPECT_EQ(got.code, c.want.code) << c.name;
    EXPECT_EQ(got.message, c.want.message) << c.name;
    // The detail is git's output with the blanks around it trimmed: the first full-disk row in
    // git's words goes in with two leading blanks and a final line break and comes out without
    // them.
    EXPECT_EQ(got.detail, c.want.detail) << c.name;
    EXPECT_EQ(got.reason, c.want.reason) << c.name;
  }
  // No error in must give no error out, so a caller may pass on an outcome without testing it
  // first.
  EXPECT_FALSE(gitFailed(Error()));
}

// "bad revision" is an answer from git, so it is dropped and the caller carries on; a held lock
// and a time-out say nothing about the question asked, so they come back as errors.
TEST(Unanswered, KeepsOnlyFailuresWorthTryingAgain) {
  EXPECT_FALSE(unanswered(Error()));
  EXPECT_FALSE(unanswered(gitx::newCommandError("git x failed", base::New("exit status 1"), "fatal: bad revision")));
  // The exit status alone would not tell this from other fatal errors; the words about an existing
  // index.lock mark it as a held lock.
  auto lock = unanswered(gitx::newCommandError("git x failed", base::New("exit status 128"),
                                               "fatal: Unable to create '/r/.git/index.lock': File exists."));
  ASSERT_TRUE(lock);
  EXPECT_EQ(codedOf(lock).code, "git");
  EXPECT_TRUE(unanswered(gitx::newTimeoutError("git x: gave up after 20s")));
}

// Covers the prefix at the top and in a subfolder, the raw answers to a further question, and the
// two refusals for folders without a working tree.
TEST(RepoAsking, WhereAFolderStands) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  sh("mkdir -p web/src", repo);

  auto top = repoAsking(Ctx::Background(), repo, {"--git-common-dir"});
  ASSERT_TRUE(top) << top.error().Text();
  EXPECT_EQ(top->prefix, "");
  // One question gives two pieces: ".git" and the empty one after the final line break. A caller
  // that reads answers by position must count on that extra piece.
  ASSERT_EQ(top->answers.size(), 2u);
  EXPECT_EQ(top->answers[0], ".git");
  EXPECT_EQ(top->answers[1], "");

  auto sub = repoAsking(Ctx::Background(), repo + "/web/src", {});
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->prefix, "web/src/");

  // Inside ".git" there is a repository but no working tree, hence another message than for the
  // plain folder. The plain folder is the parent of a main checkout, which is not a linked
  // worktree, so no worktree is named. Both share the reason "not_repo".
  struct {
    std::string name, folder;
    coded want;
  } refusals[] = {
      {"inside the git folder", repo + "/.git", {"not_found", std::string(MsgNotWorkTree), "", "not_repo"}},
      {"a plain folder", t.str(), {"not_found", std::string(MsgNotRepo), "", "not_repo"}},
  };
  for (const auto& r : refusals) {
    auto got = repoAsking(Ctx::Background(), r.folder, {});
    ASSERT_FALSE(got) << r.name;
    auto c = codedOf(got.error());
    EXPECT_EQ(c.code, r.want.code) << r.name;
    EXPECT_EQ(c.message, r.want.message) << r.name;
    EXPECT_EQ(c.reason, r.want.reason) << r.name;
  }
}

TEST(NotARepo, NamesTheWorktreesBelow) {
  TempDir t;
  std::string repo = repoWithCommit(t, "elsewhere/repo");
  // The repository lies under "elsewhere", so "plain" is in no repository and holds only its
  // linked worktrees. "zeta" is added before "alpha", so the expected "alpha and zeta" shows that
  // the names are sorted.
  sh("mkdir -p " + t.str() + "/plain && git worktree add -q " + t.str() + "/plain/zeta -b zeta && "
     "git worktree add -q " + t.str() + "/plain/alpha -b alpha",
     repo);
  auto two = codedOf(notARepo(t / "plain"));
  EXPECT_EQ(two.code, "not_found");
  EXPECT_EQ(two.message, "this folder holds a worktree of each of alpha and zeta: open one of them");
  // Unlike the plain refusal, this one carries no "not_repo" reason, so a client can tell the two
  // apart.
  EXPECT_EQ(two.reason, "");

  sh("git worktree remove zeta", repo);
  auto one = codedOf(notARepo(t / "plain"));
  EXPECT_EQ(one.message, "this folder holds a worktree of alpha: open it");

  // repoAsking must refuse the same folder with the same sentence, so every operation that starts
  // with it also points to the worktree.
  auto asked = repoAsking(Ctx::Background(), t / "plain", {});
  ASSERT_FALSE(asked);
  EXPECT_EQ(codedOf(asked.error()).message, one.message);
}

TEST(At, BranchHeadPrefixAndCommonFolder) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // The worktree takes the new branch "side", and only then is the main checkout detached, so one
  // repository offers both a checkout without a branch and one with a branch.
  sh("mkdir sub && git worktree add -q ../wt -b side && git checkout -q --detach", repo);
  std::string head = std::string(base::TrimSpace(sh("git rev-parse HEAD", repo)));

  auto detached = at(Ctx::Background(), repo + "/sub");
  ASSERT_TRUE(detached) << detached.error().Text();
  EXPECT_EQ(detached->branch, "");
  EXPECT_EQ(detached->head, head);
  EXPECT_EQ(detached->prefix, "sub/");
  // The common folder is expected as an absolute path, even when asked from a subfolder.
  EXPECT_EQ(detached->common, repo + "/.git");

  auto linked = at(Ctx::Background(), t / "wt");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->branch, "side");
  // A linked worktree has its own git folder, yet the common one is that of the main checkout, so
  // both checkouts give the same value.
  EXPECT_EQ(linked->common, repo + "/.git");

  // A branch without a commit leaves HEAD with nothing to resolve to, so the whole position fails
  // rather than coming back with an empty head.
  std::string unborn = t / "unborn";
  sh("git init -q -b trunk " + unborn);
  auto none = at(Ctx::Background(), unborn);
  ASSERT_FALSE(none);
  EXPECT_EQ(codedOf(none.error()).code, "git");
}

// The carriage return goes before the test for emptiness: the line holding only "\r" counts as
// empty and is dropped, and the last line "c" is kept without a line break.
TEST(OutputLines, DropsEmptyLinesAndCarriageReturns) {
  EXPECT_EQ(outputLines("a\r\n\nb\n\r\nc"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(outputLines("").empty());
}

}  // namespace
}  // namespace qm::vcs
