// Hunks and picked lines on real repositories made by real git: the patch of
// one hunk, picked lines of a replacement, markers of a last line without a
// line feed, the three actions, a subfolder checkout, writes without effect,
// and committed hunks of a branch taken back out, also of a renamed file.
#include "host/vcs/hunk.hpp"

#include "host/vcs/diff.hpp"
#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

// Twelve numbered lines, so that changes far apart make separate hunks.
std::string numbered(int n = 12) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Only the first match is replaced. A text without a match comes back unchanged and without an
  // error, so the caller must pass a text that is really there, line feed included.
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

DiffLine line(std::string side, int64_t n) { return {std::move(side), n}; }

// The version is read from the diff at the moment of this call, so the files must be in their
// final state before it, and the parameters go stale with the next change to that diff. The kind
// must fit the action: staged for "unstage", unstaged for "stage" and "revert".
HunkParams hunkOf(const std::string& folder, const std::string& path, const std::string& action, int64_t n,
                  diffKind kind, std::vector<DiffLine> lines = {}) {
  HunkParams p;
  p.Path = path;
  p.Action = action;
  p.Hunk = n;
  p.Version = Diff(Ctx::Background(), folder, path, kind)->Version;
  p.Lines = std::move(lines);
  return p;
}

TEST(HunkPatch, OneHunkOfTheFirstFile) {
  const std::string head = "diff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n";
  // The second hunk has a heading without line counts and ends in a marker, which must come along
  // as part of the hunk.
  const std::string one = "@@ -1,2 +1,2 @@\n-a\n+b\n c\n", two = "@@ -9 +9 @@\n-x\n+y\n\\ No newline at end of file\n";
  const std::string diff = head + one + two + "diff --git a/g b/g\n--- a/g\n+++ b/g\n@@ -1 +1 @@\n-g\n+h\n";
  EXPECT_EQ(hunkPatch(diff, 0), head + one);
  EXPECT_EQ(hunkPatch(diff, 1), head + two);
  EXPECT_EQ(hunkPatch(diff, 2), std::nullopt) << "only the first file is searched";
  EXPECT_EQ(hunkPatch(head + "@@ -1 +1 @@\n-a\n+b", 0), head + "@@ -1 +1 @@\n-a\n+b\n") << "a line end is added";
  EXPECT_EQ(hunkPatch("diff --git a/f b/f\nBinary files a/f and b/f differ\n", 0), std::nullopt);
  EXPECT_EQ(hunkPatch("--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n", 0), std::nullopt) << "not git's header";
  // A second file begins before any hunk, so the hunk that follows belongs to g and must not be
  // handed out under f's header.
  EXPECT_EQ(hunkPatch(head + "diff --git a/g b/g\n@@ -1 +1 @@\n-a\n+b\n", 0), std::nullopt);

  EXPECT_EQ(hunkStarts("@@ -3,2 +4,5 @@ context"), (std::pair<int64_t, int64_t>{3, 4}));
  EXPECT_EQ(hunkStarts("@@ -3 +4 @@"), (std::pair<int64_t, int64_t>{3, 4}));
  // In turn: the sides swapped, a number that is none, a missing plus sign, and a single at sign
  // in front.
  for (std::string bad : {"@@ +3 -4 @@", "@@ -x +4 @@", "@@ -3 4 @@", "@ -3 +4 @@"})
    EXPECT_EQ(hunkStarts(bad), std::nullopt) << bad;

  // The carriage return at the end of "-a" is dropped as well as the marker, while the first
  // column stays, so context lines keep their blank.
  EXPECT_EQ(hunkBody(head + "@@ -1,2 +1,2 @@ ctx\n-a\r\n+b\n\\ No newline at end of file\n c\n"), "-a\n+b\n c");
  EXPECT_EQ(atNewName(head + one), head + one) << "no rename: unchanged";
  // The old name has to vanish from every header line, and the similarity and rename lines with
  // it. Otherwise git would take the patch as a rename again and look for the file under the wrong
  // name.
  EXPECT_EQ(atNewName("diff --git a/old b/new\nsimilarity index 90%\nrename from old\nrename to new\n--- a/old\n"
                      "+++ b/new\n@@ -1 +1 @@\n-a\n+b\n"),
            "diff --git a/new b/new\n--- a/new\n+++ b/new\n@@ -1 +1 @@\n-a\n+b\n");
}

TEST(PickLines, ThePickedLinesChangeTheOthersAreContextOrLeftOut) {
  const std::string head = "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,4 +1,5 @@\n";
  // Numbered by side, keep is 1 on both; one and two are old 2 and 3; uno, dos and tres are new 2,
  // 3 and 4; last is old 4 and new 5. So {new, 3} picks dos.
  const std::string hunk = head + " keep\n-one\n-two\n+uno\n+dos\n+tres\n last\n";
  // The reversed pair shows the row order: one stands beside uno and two beside dos. The unpicked
  // one is left out, uno and two change, dos and tres are context. Applied in reverse, uno goes
  // and two returns in front of dos. The thirteen equal picks are refused for their number and not
  // as duplicates, so the count has to be checked first.
  struct {
    std::string name;
    std::vector<DiffLine> picked;
    bool reverse;
    std::string want;  // the lines after the heading, or the refusal
  } cases[] = {
      {"one added line of a 2 to 3 replacement", {line("new", 3)}, false, " keep\n one\n two\n+dos\n last\n"},
      {"one removed line, staging", {line("old", 2)}, false, " keep\n-one\n two\n last\n"},
      {"one removed line, reverting", {line("old", 2)}, true, " keep\n-one\n uno\n dos\n tres\n last\n"},
      {"a pair, reverting: rows in pairs, the removed one first", {line("old", 3), line("new", 2)}, true,
       " keep\n+uno\n-two\n dos\n tres\n last\n"},
      {"a context line", {line("old", 1)}, false, "invalid: a line picked is not an added or removed line of the hunk"},
      {"a line sent twice", {line("new", 2), line("new", 2)}, false,
       "invalid: a line picked is not an added or removed line of the hunk"},
      {"a line of the other side", {line("new", 6)}, false,
       "invalid: a line picked is not an added or removed line of the hunk"},
      {"more than the hunk has", std::vector<DiffLine>(13, line("new", 2)), false,
       "invalid: more lines are picked than the hunk has"},
  };
  for (const auto& c : cases) {
    auto r = pickLines(hunk, c.picked, c.reverse);
    // An accepted pick is compared with head in front, which ends in the original heading: the
    // counts 4 and 5 are expected even where fewer lines are left.
    EXPECT_EQ(r ? *r : said(r.error()), c.want.starts_with("invalid:") ? c.want : head + c.want) << c.name;
  }
  EXPECT_EQ(said(pickLines("diff --git a/f b/f\n@@ nonsense\n+x\n", {line("new", 1)}, false).error()),
            "invalid: the hunk heading cannot be read");
  // The marker of a last line without a line feed goes with its line, also as context.
  const std::string end = "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n"
                          "+c\n\\ No newline at end of file\n";
  // A kept last line without a line feed that gets a line after it gains one.
  EXPECT_EQ(pickLines(end, {line("new", 2)}, false),
            "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n+c\n"
            "\\ No newline at end of file\n");
  // In reverse the unpicked c is context and follows b in the result. So b loses its marker, and
  // only c, still the last line, keeps one.
  EXPECT_EQ(pickLines(end, {line("old", 2)}, true),
            "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n c\n\\ No newline at end of file\n");
}

// Picked lines at the end of a file, with and without its last line feed, on
// each side: git is given a patch whose result is the lines the user sees,
// for staging, unstaging and reverting.
TEST(ApplyHunk, PickedLinesAtTheEndOfAFile) {
  // Traced for the first case: from "a\nb" to "a\nc" the diff removes b and adds c, and only c is
  // picked. Staging leaves b in place and puts c behind it, so b must gain a line feed: "a\nb\nc".
  // Reverting takes c out but does not bring b back, as its removal was not picked: "a\n".
  struct {
    std::string name, old, now;
    std::vector<DiffLine> picked;
    std::string staged;    // the index after staging the picked lines
    std::string reverted;  // the file after reverting them (and the index after unstaging them)
  } cases[] = {
      {"an added last line after a last line without a line feed", "a\nb", "a\nc", {line("new", 2)}, "a\nb\nc", "a\n"},
      {"a removed last line without a line feed, the addition after it not picked", "a\nb", "a\nc", {line("old", 2)},
       "a\n", "a\nb\nc"},
      {"a picked line before an unpicked last line without a line feed", "a\n", "a\nb\nc", {line("new", 2)},
       "a\nb\n", "a\nc"},
      {"the same after an old last line without a line feed", "a", "a\nb\nc", {line("new", 2)}, "a\nb\n", "a\nc"},
      {"the line feed added in the worktree, the addition alone picked", "a\nb", "a\nb\n", {line("new", 2)},
       "a\nb\nb\n", "a\n"},
      {"a line added after it gained a line feed", "a\nb", "a\nb\nc\n", {line("new", 3)}, "a\nb\nc\n", "a\nb\n"},
      {"the line feed taken away in the worktree, the removal alone picked", "a\nb\n", "a\nb", {line("old", 2)},
       "a\n", "a\nb\nb"},
      {"the last of two removed lines, without a line feed", "a\nb\nc", "a\n", {line("old", 3)}, "a\nb\n", "a\nc"},
      {"the first of two removed lines before one without a line feed", "a\nb\nc", "a\n", {line("old", 2)}, "a\nc",
       "a\nb\n"},
  };
  for (const auto& c : cases) {
    // Each action gets a repository of its own, since one write would change the diff that the
    // next action needs.
    for (std::string action : {"stage", "revert", "unstage"}) {
      SCOPED_TRACE(c.name + ", " + action);
      TempDir t;
      std::string repo = repoWithCommit(t);
      writeFile(repo + "/f.txt", c.old);
      sh("git add f.txt && git commit -qm old", repo);
      writeFile(repo + "/f.txt", c.now);
      // Staging everything moves the same change from the unstaged diff to the staged one, so the
      // hunk and line numbers of the case hold for this action too.
      if (action == "unstage") sh("git add f.txt", repo);
      auto p = hunkOf(repo, "f.txt", action, 0, action == "unstage" ? diffKind::staged : diffKind::unstaged, c.picked);
      auto r = ApplyHunk(Ctx::Background(), repo, p);
      ASSERT_TRUE(r) << said(r.error());
      // "revert" writes the working tree, the other two the index, which ":f.txt" reads. The
      // output must keep its final line feed or lack of one, as that is what these cases are
      // about.
      std::string got = action == "revert" ? readFile(repo + "/f.txt") : sh("git show :f.txt", repo);
      // Unstaging and reverting share one expected text, because both take the picked lines back
      // out of c.now, one in the index and the other in the file.
      EXPECT_EQ(got, action == "stage" ? c.staged : c.reverted);
    }
  }
}

TEST(ApplyHunk, TheThreeActionsOnOneHunkOrPickedLines) {
  TempDir t;
  GitWrapper git;
  std::string repo = repoWithCommit(t);
  writeFile(repo + "/f.txt", numbered(30));
  sh("git add f.txt && git commit -qm f", repo);
  // Three hunks: line 1 changed, line 15 replaced by three, line 30 changed.
  const std::string six = "six\nsix b\nsix c\n";
  std::string changed =
      replaced(replaced(replaced(numbered(30), "line 1\n", "LINE 1\n"), "line 15\n", six), "line 30\n", "LINE 30\n");
  writeFile(repo + "/f.txt", changed);

  auto before = hunkOf(repo, "f.txt", "stage", 1, diffKind::unstaged);
  ASSERT_TRUE(ApplyHunk(Ctx::Background(), repo, before));
  EXPECT_EQ(sh("git show :f.txt", repo), replaced(numbered(30), "line 15\n", six)) << "exactly the middle hunk is staged";
  EXPECT_EQ(said(ApplyHunk(Ctx::Background(), repo, before).error()),
            "conflict: f.txt changed since its diff was shown. Look at the diff again.")
      << "the unstaged diff moved on";

  auto staged = hunkOf(repo, "f.txt", "unstage", 0, diffKind::staged, {line("new", 16)});
  ASSERT_TRUE(ApplyHunk(Ctx::Background(), repo, staged));
  EXPECT_EQ(sh("git show :f.txt", repo), replaced(numbered(30), "line 15\n", "six\nsix c\n"))
      << "one picked added line unstaged";

  auto revert = hunkOf(repo, "f.txt", "revert", 0, diffKind::unstaged);
  // Forgetting the calls made so far, among them those of hunkOf, lets the count below cover this
  // action alone.
  git.Forget();
  ASSERT_TRUE(ApplyHunk(Ctx::Background(), repo, revert));
  EXPECT_EQ(readFile(repo + "/f.txt"), replaced(changed, "LINE 1\n", "line 1\n"));
  EXPECT_EQ(git.Count("--recount"), 0) << "a whole hunk needs no recount";

  auto one = hunkOf(repo, "f.txt", "revert", 0, diffKind::unstaged, {line("new", 16)});
  git.Forget();
  ASSERT_TRUE(ApplyHunk(Ctx::Background(), repo, one));
  EXPECT_EQ(readFile(repo + "/f.txt"), replaced(replaced(numbered(30), "line 15\n", "six\nsix c\n"), "line 30\n",
                                                "LINE 30\n"))
      << "the picked added line alone left the working tree";
  // The pick names the only changed line of its hunk, and git is still told to recount: picking
  // decides that, not whether the counts really differ.
  EXPECT_EQ(git.Count("--recount"), 1);
}

TEST(ApplyHunk, ASubfolderCheckoutAndALastLineWithoutALineFeed) {
  TempDir t;
  GitWrapper git;
  std::string repo = repoWithCommit(t);
  sh("mkdir web && printf 'a\\nb' > web/w.txt && git add . && git commit -qm web && printf 'a\\nc' > web/w.txt", repo);
  // The path is relative to the folder given, here the subfolder, and not to the top of the
  // repository.
  auto p = hunkOf(repo + "/web", "w.txt", "stage", 0, diffKind::unstaged, {line("old", 2)});
  git.Forget();
  auto r = ApplyHunk(Ctx::Background(), repo + "/web", p);
  ASSERT_TRUE(r) << r.error().Text();
  // Run in a subfolder, git apply skips patch paths outside that folder without failing. A patch
  // that named w.txt without the web prefix would thus do nothing.
  EXPECT_EQ(git.Count("--directory=web"), 1);
  EXPECT_EQ(sh("git show :web/w.txt", repo), "a\n") << "the picked removal with its marker; the addition left out";
}

TEST(ApplyHunk, RefusalsChangeNothing) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // This leaves one file for each kind of refusal: b.txt with an unstaged change, bin.dat made
  // binary for git by its zero byte, moved.txt as a staged rename and u.txt untracked. c.txt never
  // exists.
  sh("echo b > b.txt && printf 'x\\0y' > bin.dat && git add . && git commit -qm b && echo b2 > b.txt && "
     "printf 'x\\0z' > bin.dat && git mv a.txt moved.txt && echo u > u.txt",
     repo);
  auto version = [&](const std::string& path, diffKind k) { return Diff(Ctx::Background(), repo, path, k)->Version; };
  // Unlike hunkOf, this takes the version from the caller, so a case can send one that belongs to
  // another diff, as the staged version sent to stage b.txt.
  auto with = [](std::string path, std::string action, int64_t n, std::string version) {
    HunkParams p;
    p.Path = std::move(path);
    p.Action = std::move(action);
    p.Hunk = n;
    p.Version = std::move(version);
    return p;
  };
  // Hunks count from 0, so number 1 is already past the end of b.txt's single hunk. A binary diff
  // has no hunk heading at all and so ends in the same refusal.
  struct {
    std::string name;
    HunkParams p;
    std::string refusal;
  } cases[] = {
      {"no such action", with("b.txt", "drop", 0, ""), "invalid: not a hunk action: drop"},
      {"a path out", with("../b.txt", "stage", 0, ""), "invalid: not a path inside the checkout: ../b.txt"},
      {"no change", with("c.txt", "stage", 0, ""), "conflict: c.txt has no changes any more"},
      {"an untracked file", with("u.txt", "stage", 0, ""),
       "invalid: u.txt is not in git yet: stage or delete the whole file"},
      {"a staged rename", with("moved.txt", "unstage", 0, ""),
       "invalid: moved.txt is a staged rename: unstage the whole file"},
      {"the staged diff's version sent to stage", with("b.txt", "stage", 0, version("b.txt", diffKind::staged)),
       "conflict: b.txt changed since its diff was shown. Look at the diff again."},
      {"a fourth hunk of one", with("b.txt", "stage", 1, version("b.txt", diffKind::unstaged)),
       "invalid: the diff of b.txt has no such hunk"},
      {"a binary file", with("bin.dat", "stage", 0, version("bin.dat", diffKind::unstaged)),
       "invalid: the diff of bin.dat has no such hunk"},
  };
  // The raw bytes of the index are compared besides the status, so a refused call that rewrote the
  // index with equal entries would fail here too.
  const std::string before = sh("git status --porcelain=v2 --untracked-files=all", repo) + readFile(repo + "/.git/index");
  for (const auto& c : cases) {
    auto r = ApplyHunk(Ctx::Background(), repo, c.p);
    // A call that wrongly succeeds is compared as an empty Error, so the case fails with its name
    // and the loop goes on, instead of asking a success for its error.
    EXPECT_EQ(said(r ? Error() : r.error()), c.refusal) << c.name;
    EXPECT_EQ(sh("git status --porcelain=v2 --untracked-files=all", repo) + readFile(repo + "/.git/index"), before)
        << c.name;
  }
}

TEST(ApplyChanging, AWriteWithoutEffectIsNotASuccess) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // git succeeds and changes nothing (a check only).
  const std::string patch = "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-hello\n+x\n";
  EXPECT_EQ(said(applyChanging(Ctx::Background(), repo, "a.txt", patch, {"apply", "--check", "-"}).error()),
            "conflict: git changed nothing in a.txt. Look at the diff again.");
  // The same patch without the check changes the file but not the index entry. One of the two is
  // enough to count as an effect.
  EXPECT_TRUE(applyChanging(Ctx::Background(), repo, "a.txt", patch, {"apply", "-"}));
  EXPECT_EQ(readFile(repo + "/a.txt"), "x\n");
  auto root = confine::Root::Open(repo);
  ASSERT_TRUE(root);
  sh("ln -s a.txt link && mkdir d", repo);
  // Following the link would give both the same digest, and replacing a.txt by a link to equal
  // content would pass as no change.
  EXPECT_NE(*fileHash(*root, "link"), *fileHash(*root, "a.txt")) << "a link is hashed as a link";
  EXPECT_EQ(fileHash(*root, "d")->size(), 64u);
  EXPECT_FALSE(fileHash(*root, "missing"));
}

TEST(UndoHunk, ACommittedHunkOfTheBranchComesOut) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  writeFile(repo + "/f.txt", numbered());
  sh("git add f.txt && git commit -qm f && git checkout -q -b topic", repo);
  std::string into = gitSays("git rev-parse main", repo);
  writeFile(repo + "/f.txt", replaced(replaced(numbered(), "line 2\n", "two\n"), "line 11\n", "eleven\n"));
  // git mv moves the index entry with its old content; the -a of the commit is what brings the
  // changed lines in.
  sh("git mv f.txt g.txt && git commit -qam 'rename and change'", repo);
  std::string head = gitSays("git rev-parse HEAD", repo);
  UndoHunkParams p;
  p.Path = "g.txt";
  p.Into = into;
  p.Commit = head;
  p.Hunk = 1;
  p.Lines = " line 8\n line 9\n line 10\n-line 11\n+eleven\n line 12";
  UndoHunkParams q = p;
  q.Hunk = 0;
  q.Lines = " line 1\n-line 2\n+two\n line 3\n line 4\n line 5";
  struct {
    std::string name;
    std::function<void(UndoHunkParams&)> change;
    std::string refusal;
  } cases[] = {
      {"abbreviated ids", [&](UndoHunkParams& u) { u.Commit = head.substr(0, 12); },
       "invalid: name the commits by their full ids"},
      {"outside the checkout", [](UndoHunkParams& u) { u.Path = "../g.txt"; },
       "invalid: not a path inside the checkout: ../g.txt"},
      {"the head moved", [&](UndoHunkParams& u) { u.Commit = into; },
       "conflict: g.txt changed since its diff was shown. Look at the diff again."},
      {"another text", [](UndoHunkParams& u) { u.Lines = " line 1"; },
       "conflict: g.txt changed since its diff was shown. Look at the diff again."},
  };
  // Each case spoils one field of q, which is otherwise valid at this point, so the refusal can
  // come only from that field. The moved head uses a full id that is not the head, to get past the
  // check for abbreviated ones.
  for (const auto& c : cases) {
    UndoHunkParams u = q;
    c.change(u);
    const std::string before = readFile(repo + "/g.txt");
    auto res = UndoHunk(Ctx::Background(), repo, u);
    EXPECT_EQ(said(res ? Error() : res.error()), c.refusal) << c.name;
    EXPECT_EQ(readFile(repo + "/g.txt"), before) << c.name;
  }
  auto r = UndoHunk(Ctx::Background(), repo, p);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(readFile(repo + "/g.txt"), replaced(numbered(), "line 2\n", "two\n")) << "under its new name";
  EXPECT_FALSE(fs::exists(repo + "/f.txt")) << "the old name does not come back";

  // q was valid until p was undone. Undoing writes only the working tree and commits nothing, so
  // g.txt now has an uncommitted change, and a second hunk has to wait until that is committed or
  // reverted.
  EXPECT_EQ(said(UndoHunk(Ctx::Background(), repo, q).error()),
            "conflict: g.txt has changes that are not committed; commit or revert them first");
}

}  // namespace
}  // namespace qm::vcs
