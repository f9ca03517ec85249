// Conflicts listed and settled one file at a time on real merges: sides that
// deleted the file, submodules, diff3 markers, names that look like patterns,
// a conflicted file gone from disk.
#include "host/vcs/conflicts.hpp"

#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

const Ctx bg = Ctx::Background();

// main and other diverged on the files, merged with its conflicts.
std::string conflicted(const TempDir& t, const std::vector<std::string>& names) {
  std::string repo = diverged(t, names);
  // A merge that stops on conflicts exits with a failure, which "|| true" hides from sh; diff3
  // puts the base version into the files as well.
  sh("git -c merge.conflictStyle=diff3 merge -q other >/dev/null 2>&1 || true", repo);
  return repo;
}

TEST(Conflicts, ListedWithTheirSidesSorted) {
  TempDir t;
  std::string clean = repoWithCommit(t, "clean");
  auto none = Conflicts(bg, clean);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The names go in unsorted and come back in byte order. Our side deleted gone.txt, so its entry
  // has only theirs.
  std::string repo = conflicted(t, {"b.txt", "a*b", "gone.txt"});
  auto files = Conflicts(bg, repo);
  ASSERT_TRUE(files) << said(files);
  EXPECT_EQ(*files, (std::vector<ConflictFile>{
                        {"a*b", true, true, false}, {"b.txt", true, true, false}, {"gone.txt", false, true, false}}));
}

// Settles five of the six files in turn and leaves "ab" alone, so the later checks also show that
// no step reached a file it was not asked about.
TEST(Conflicts, ResolvedByEachTake) {
  TempDir t;
  std::string repo = conflicted(t, {"a*b", "ab", "x.txt", "y.txt", "gone.txt", "edited.txt"});
  // "a*b" taken theirs touches only that file, not "ab" that the pattern would match.
  ASSERT_EQ(said(Resolve(bg, repo, "a*b", "theirs")), "");
  EXPECT_EQ(readFile(repo + "/a*b"), "theirs\n");
  EXPECT_EQ(readFile(repo + "/ab").find("<<<<<<<"), 0u);
  ASSERT_EQ(said(Resolve(bg, repo, "x.txt", "ours")), "");
  EXPECT_EQ(readFile(repo + "/x.txt"), "ours\n");
  ASSERT_EQ(said(Resolve(bg, repo, "y.txt", "delete")), "");
  EXPECT_FALSE(fs::exists(repo + "/y.txt"));
  // The refusal leaves gone.txt unmerged, so the "delete" that follows still finds a conflict to
  // settle.
  EXPECT_EQ(said(Resolve(bg, repo, "gone.txt", "ours")), "conflict: that side deleted gone.txt");
  ASSERT_EQ(said(Resolve(bg, repo, "gone.txt", "delete")), "");

  EXPECT_EQ(said(Resolve(bg, repo, "edited.txt", "")), "conflict: edited.txt still has conflict markers");
  writeFile(repo + "/edited.txt", "settled\n");
  ASSERT_EQ(said(Resolve(bg, repo, "edited.txt", "")), "");
  // Lists the paths still unmerged: only "ab", which no call named.
  EXPECT_EQ(sh("git diff --cached --name-only --diff-filter=U", repo), "ab\n");
  // ":edited.txt" reads the settled entry, which an unmerged path does not have, so this proves
  // both that the conflict is gone and that the text on disk was staged.
  EXPECT_EQ(gitSays("git show :edited.txt", repo), "settled");
}

TEST(Conflicts, RefusalsLeaveTheCheckoutAlone) {
  TempDir t;
  std::string repo = conflicted(t, {"c.txt", "d.txt"});
  // Gone from disk but still unmerged in the index, so Resolve gets past its index check and the
  // missing file is noticed only when it is searched for markers.
  sh("rm d.txt", repo);
  std::string before = unchanged(repo);
  struct refusal {
    std::string path, take, want;
  } cases[] = {
      {"../c.txt", "", "invalid: "},
      {"a.txt", "ours", "conflict: a.txt has no merge conflict any more"},
      {"c.txt", "mine", "invalid: unknown conflict resolution"},
      {"d.txt", "", "conflict: d.txt no longer exists; choose Delete"},
  };
  for (const auto& c : cases) {
    std::string got = said(Resolve(bg, repo, c.path, c.take));
    // Only the start is compared, since the first row gives just the code and leaves the wording
    // to the path check's own test.
    EXPECT_TRUE(got.starts_with(c.want)) << c.path << " " << c.take << ": " << got;
  }
  EXPECT_EQ(unchanged(repo), before);
}

// The two rows with 5000 bytes of "x" outgrow the 4096-byte read buffer, so their markers arrive
// with the second read. The first has no line break before the marker and must not count, which
// shows that a new buffer is not taken for a new line; the second has one and must count.
TEST(Conflicts, MarkersAreFoundOnlyAtLineStarts) {
  TempDir t;
  struct file {
    std::string text;
    bool marked;
  } cases[] = {
      {"a\n||||||| base\nb\n", true},
      {"a\n=======\nb\n", false},
      {"a\n>>>>>>>", true},
      {"a\n<<<<<<<\r\n", true},
      {"a\n<<<<<<<x\n", false},
      {"a <<<<<<< b\n", false},
      {std::string(5000, 'x') + "<<<<<<< mid-line\n", false},
      {std::string(5000, 'x') + "\n>>>>>>> theirs\n", true},
  };
  for (const auto& c : cases) {
    writeFile(t / "f", c.text);
    auto m = marked(t.str(), "f");
    ASSERT_TRUE(m) << said(m);
    EXPECT_EQ(*m, c.marked) << c.text.substr(0, 20);
  }
  // "f" still holds the last row's text, which has a marker, so false here proves that the link
  // was not followed.
  fs::create_symlink("f", t / "link");
  auto m = marked(t.str(), "link");
  ASSERT_TRUE(m);
  EXPECT_FALSE(*m);
}

// The index is settled on a submodule commit without a checkout, and a second attempt finds
// nothing left to settle.
TEST(Conflicts, ASubmoduleIsSettledInTheIndex) {
  TempDir t;
  std::string sub = newRepo(t / "sub");
  std::string first = headOf(sub);
  // Two commits that neither holds, so git cannot merge the submodule itself.
  commitFile(sub, "s.txt", "two\n");
  std::string second = headOf(sub);
  // Starts again from the first commit, so the second and third are siblings. Both exist before
  // the submodule is cloned below, so the clone holds them.
  sh("git checkout -q -b side " + first, sub);
  commitFile(sub, "s.txt", "three\n");
  std::string third = headOf(sub);
  std::string repo = repoWithCommit(t);
  // The branch "other" records the second commit and main the third, so "theirs" is the second.
  // Recent git refuses to clone a submodule from a local path unless protocol.file.allow permits
  // it.
  sh("git -c protocol.file.allow=always submodule add -q '" + sub + "' sub && git -C sub checkout -q " + first +
         " && git add sub && git commit -qm sub && git checkout -qb other && git -C sub checkout -q " + second +
         " && git commit -qam two && git checkout -q main && git -C sub checkout -q " + third +
         " && git commit -qam three && git merge -q other >/dev/null 2>&1 || true",
     repo);
  auto files = Conflicts(bg, repo);
  ASSERT_TRUE(files);
  ASSERT_EQ(*files, (std::vector<ConflictFile>{{"sub", true, true, true}}));
  // Put in place after the setup, whose own checkouts must not be counted.
  GitWrapper git;
  ASSERT_EQ(said(Resolve(bg, repo, "sub", "theirs")), "");
  EXPECT_EQ(git.Count("checkout"), 0);
  EXPECT_EQ(gitSays("git rev-parse :sub", repo), second);
  EXPECT_EQ(said(takeSubmodule(bg, repo, "sub", "2")), "conflict: sub has no merge conflict any more");
}

}  // namespace
}  // namespace qm::vcs
