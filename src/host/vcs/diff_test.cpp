// One file's diff on real checkouts made by real git: the three kinds, new,
// renamed and binary files, a repository without commits, a subfolder
// checkout, git's output over its cap, and the host's own state files; the cut
// of a long text and its version, on texts and on real diffs at the boundary.
#include "host/vcs/diff.hpp"

#include <unistd.h>

#include "host/files/state.hpp"
#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

std::string versionOf(const std::string& text) { return diffVersion(text); }

// The texts sit on both sides of the 262,144-byte cap. Each case checks how many bytes are kept,
// that they are a plain prefix of the input, and that the version still names the input as a
// whole.
TEST(DiffText, CutOnALineEndOrACharacterBoundaryAndVersionedWhole) {
  const size_t cap = DiffTextCap;
  // Each line is 20 bytes, so the loop stops at 262,160. The resize leaves 13,107 whole lines and
  // a 4-byte stub, whose last byte is then made a line feed so that a line ends exactly on the
  // cap.
  std::string lines;
  while (lines.size() < cap) lines += "+a line of the diff\n";
  lines.resize(cap);
  lines.back() = '\n';
  // Three bytes in UTF-8. After cap - 2 bytes of filler its last byte falls past the cap, so the
  // cut must step back to cap - 2; after cap - 3 bytes it just fits and is kept.
  std::string euro = "\xe2\x82\xac";
  struct {
    std::string name, text;
    // For "one byte more in a line" the expected size is 262,140: the stub's line feed is replaced
    // by "x", so the last line end within the cap is that of the 13,107th line (13,107 * 20).
    size_t kept;
    bool cut;
  } cases[] = {
      {"exactly the cap", lines, cap, false},
      {"one byte more, ending in a line feed", lines + "\n", cap, true},
      {"one byte more in a line", lines.substr(0, cap - 1) + "xy", lines.rfind('\n', cap - 2) + 1, true},
      {"no line feed at all", std::string(cap + 1, 'x'), cap, true},
      {"a character across the cap", std::string(cap - 2, 'x') + euro + "tail", cap - 2, true},
      {"a character ending at the cap", std::string(cap - 3, 'x') + euro + "tail", cap, true},
      {"short", "+x\n", 3, false},
  };
  for (const auto& c : cases) {
    DiffResult r = diffResult(c.text);
    EXPECT_EQ(r.Diff.size(), c.kept) << c.name;
    EXPECT_EQ(r.Diff, c.text.substr(0, c.kept)) << c.name;
    EXPECT_EQ(r.Truncated, c.cut) << c.name;
    EXPECT_EQ(r.Version, versionOf(c.text)) << c.name << ": the version names the uncut text";
    EXPECT_EQ(r.Version.size(), 32u) << c.name;
  }
  // Both texts have the same length and differ in their last byte alone, so a version made from
  // the length or from a leading part would fail here.
  EXPECT_NE(versionOf(lines), versionOf(lines.substr(0, cap - 1) + "x")) << "any change changes the version";
  // The comparison covers all four fields, so this also proves that the binary and truncated flags
  // stay false.
  EXPECT_EQ(diffResult(""), DiffResult{}) << "an empty diff has no version";
}

// The second text has the same words after an "@@" line, where they are file content and must not
// set the flag. The third says "Binary file (", the form used for an untracked file, which lacks
// the "s" of the header git writes.
TEST(DiffText, BinaryOnlyFromAHeaderLine) {
  EXPECT_TRUE(diffResult("diff --git a/p b/p\nindex 1..2 100644\nBinary files a/p and b/p differ\n").Binary);
  EXPECT_FALSE(diffResult("--- a/p\n+++ b/p\n@@ -1 +1 @@\n-x\nBinary files in a hunk line\n").Binary);
  EXPECT_FALSE(diffResult("--- /dev/null\n+++ b/p\nBinary file (12 bytes)\n").Binary);
}

TEST(Diff, TheThreeKindsOnARealCheckout) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // Leaves m.txt as "one" in HEAD, "two" in the index and "three" in the working tree, so each
  // kind of diff has its own pair of lines and a mix-up of two kinds cannot pass. The rename is
  // staged, while new.txt stays unknown to git.
  sh("printf 'one\\n' > m.txt && printf 'old\\n' > old.txt && git add . && git commit -qm more && "
     "printf 'two\\n' > m.txt && git add m.txt && printf 'three\\n' > m.txt && "
     "git mv old.txt renamed.txt && printf 'new\\n' > new.txt",
     repo);
  struct {
    std::string name, path;
    diffKind kind;
    std::vector<std::string> holds;  // empty: no diff
  } cases[] = {
      {"against HEAD", "m.txt", diffKind::head, {"-one", "+three"}},
      {"staged", "m.txt", diffKind::staged, {"-one", "+two"}},
      {"unstaged", "m.txt", diffKind::unstaged, {"-two", "+three"}},
      {"an untracked file", "new.txt", diffKind::head, {"--- /dev/null", "+++ b/new.txt", "+new"}},
      {"an untracked file, unstaged", "new.txt", diffKind::unstaged, {"+++ b/new.txt", "+new"}},
      {"an untracked file, staged", "new.txt", diffKind::staged, {}},
      {"a staged rename", "renamed.txt", diffKind::head, {"rename from old.txt", "rename to renamed.txt"}},
      {"a staged rename, staged", "renamed.txt", diffKind::staged, {"rename from old.txt"}},
      {"an unchanged file", "a.txt", diffKind::head, {}},
      {"no such file", "nope.txt", diffKind::head, {}},
  };
  for (const auto& c : cases) {
    auto r = Diff(Ctx::Background(), repo, c.path, c.kind);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    // An unchanged file, a missing file and an untracked file asked for as staged are answers with
    // an empty record, not errors.
    if (c.holds.empty()) {
      EXPECT_EQ(*r, DiffResult{}) << c.name;
      continue;
    }
    for (const auto& h : c.holds) EXPECT_NE(r->Diff.find(h), std::string::npos) << c.name << ": " << h << "\n" << r->Diff;
    EXPECT_FALSE(r->Binary || r->Truncated) << c.name;
    EXPECT_EQ(r->Version, versionOf(r->Diff)) << c.name;
  }
  // Two runs over unchanged files must give the same version, or a client comparing versions would
  // see a change where there is none.
  auto again = Diff(Ctx::Background(), repo, "m.txt", diffKind::head);
  EXPECT_EQ(again->Version, Diff(Ctx::Background(), repo, "m.txt", diffKind::head)->Version);
  // One path for each kind of refusal: a step to the parent, git's own folder, and an empty
  // element between two slashes.
  for (std::string bad : {"../x", ".git/config", "a//b"})
    EXPECT_EQ(said(Diff(Ctx::Background(), repo, bad, diffKind::head).error()),
              "invalid: not a path inside the checkout: " + bad);
}

TEST(Diff, BinaryFilesNewAndChanged) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // The NUL byte in each file is what makes git treat it as binary.
  sh("printf 'a\\0b' > bin.dat && git add bin.dat && git commit -qm bin && printf 'c\\0d' > bin.dat && "
     "printf 'x\\0y' > fresh.dat",
     repo);
  auto changed = Diff(Ctx::Background(), repo, "bin.dat", diffKind::head);
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_TRUE(changed->Binary) << changed->Diff;
  auto fresh = Diff(Ctx::Background(), repo, "fresh.dat", diffKind::head);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  // The untracked file's three bytes are x, NUL and y. Its text is a size note instead of content,
  // and as that note does not start with "Binary files " the flag stays false.
  EXPECT_EQ(fresh->Diff, "--- /dev/null\n+++ b/fresh.dat\nBinary file (3 bytes)\n");
  EXPECT_FALSE(fresh->Binary);
}

TEST(Diff, NothingCommittedYetComparesWithTheEmptyTreeOfTheObjectFormat) {
  TempDir t;
  for (std::string format : {"sha1", "sha256"}) {
    std::string repo = t / format;
    fs::create_directories(repo);
    // The file is staged but never committed, so HEAD names no commit and the diff needs the empty
    // tree as its other side. That tree's id depends on the hash, hence one repository for each
    // object format.
    sh("git init -q -b main --object-format=" + format + " . && echo first > f.txt && git add f.txt", repo);
    EXPECT_EQ(emptyTree(Ctx::Background(), repo), format == "sha1" ? EmptyTreeSHA1 : EmptyTreeSHA256);
    auto r = Diff(Ctx::Background(), repo, "f.txt", diffKind::head);
    ASSERT_TRUE(r) << format << ": " << r.error().Text();
    EXPECT_NE(r->Diff.find("new file mode 100644"), std::string::npos) << format << ": " << r->Diff;
    EXPECT_NE(r->Diff.find("+first"), std::string::npos) << format;
  }
}

// A tracked file whose diff against HEAD is exactly `size` bytes as git writes it.
void diffOfSize(const std::string& repo, const std::string& name, size_t size) {
  // Measures the diff of a body that is too short, then pads the body by the difference. This
  // works because the committed file is empty: every body byte appears once in the diff, and the
  // number of lines, which the hunk header states, does not change.
  std::string body;
  for (int i = 0; i < 4000; ++i) body += "line " + std::to_string(i) + " of a long change\n";
  writeFile(repo + "/" + name, body);
  size_t now = sh("git diff-index -p HEAD -- " + name, repo).size();
  // Guards the subtraction below: both sizes are unsigned, so a diff already over the target would
  // wrap to a huge padding.
  ASSERT_LT(now, size);
  // The padding goes in before the final line feed, so it lengthens the last line instead of
  // adding a new one, which would cost a "+" and a line feed more.
  body.insert(body.size() - 1, std::string(size - now, 'x'));
  writeFile(repo + "/" + name, body);
  ASSERT_EQ(sh("git diff-index -p HEAD -- " + name, repo).size(), size);
}

TEST(Diff, RealDiffsAtTheCutAndOverGitsCap) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // Committing the files empty makes each later change a single hunk of added lines, with sizes
  // that are easy to steer.
  sh("touch exact.txt over.txt huge.txt && git add . && git commit -qm empty", repo);
  diffOfSize(repo, "exact.txt", DiffTextCap);
  diffOfSize(repo, "over.txt", DiffTextCap + 1);

  auto exact = Diff(Ctx::Background(), repo, "exact.txt", diffKind::head);
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->Diff.size(), DiffTextCap);
  EXPECT_FALSE(exact->Truncated);

  auto over = Diff(Ctx::Background(), repo, "over.txt", diffKind::head);
  ASSERT_TRUE(over) << over.error().Text();
  std::string whole = sh("git diff-index -p HEAD -- over.txt", repo);
  EXPECT_TRUE(over->Truncated);
  // The whole text is 262,145 bytes and ends in a line feed. Searching from size - 2 starts at
  // index 262,143, the last byte within the cap, so the final line feed is passed over and the
  // long padded line is dropped entirely.
  EXPECT_EQ(over->Diff, whole.substr(0, whole.rfind('\n', whole.size() - 2) + 1)) << "cut back to its last line break";
  EXPECT_EQ(over->Version, versionOf(whole));

  std::string big;
  // The file alone is larger than git's output cap, and its diff repeats every line with a "+" in
  // front, so the diff is sure to exceed the cap too.
  for (int i = 0; big.size() <= size_t(DiffOutputCap); ++i) big += std::string(100, 'y') + std::to_string(i) + "\n";
  writeFile(repo + "/huge.txt", big);
  auto huge = Diff(Ctx::Background(), repo, "huge.txt", diffKind::head);
  ASSERT_TRUE(huge) << huge.error().Text();
  // Over git's cap nothing is kept, not even a beginning, so there is no whole text to name and
  // the version stays empty.
  EXPECT_TRUE(huge->Truncated);
  EXPECT_EQ(huge->Diff, "");
  EXPECT_EQ(huge->Version, "");
}

TEST(Diff, ASubfolderCheckoutSeesItsOwnPaths) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  sh("mkdir -p web docs && echo w > web/x.txt && echo d > docs/y.txt && git add . && git commit -qm two && "
     "echo w2 >> web/x.txt && echo d2 >> docs/y.txt",
     repo);
  auto r = Diff(Ctx::Background(), repo + "/web", "x.txt", diffKind::head);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_NE(r->Diff.find("--- a/x.txt\n+++ b/x.txt\n"), std::string::npos) << r->Diff;
  // The path is taken relative to web, where no docs/y.txt exists. The changed file of that name
  // at the top of the repository must not show up in its place.
  EXPECT_EQ(*Diff(Ctx::Background(), repo + "/web", "docs/y.txt", diffKind::head), DiffResult{});
}

TEST(Diff, AHardLinkToAStateFileIsNotShown) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  writeFile(t / "data/config.json", "{\"secret\":1}\n");
  // A hard link gives the state file a second, harmless-looking name inside the checkout, so the
  // refusal has to go by the file itself and not by its path.
  ASSERT_EQ(::link((t / "data/config.json").c_str(), (repo + "/cfg.json").c_str()), 0);
  files::Protect(t / "data");
  const std::string refused = "forbidden: cfg.json is one of Quillmere's own files, so it cannot be shown here";
  EXPECT_EQ(said(Diff(Ctx::Background(), repo, "cfg.json", diffKind::head).error()), refused);
  EXPECT_EQ(said(Diff(Ctx::Background(), repo, "cfg.json", diffKind::unstaged).error()), refused);
  // The staged diff compares the index with HEAD and so does not need the working file, which is
  // why this kind is answered and not refused.
  auto staged = Diff(Ctx::Background(), repo, "cfg.json", diffKind::staged);
  // Called before the assertion below, since a failed ASSERT leaves the test at once and would
  // skip it.
  files::Protect("");
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_EQ(*staged, DiffResult{}) << "nothing of it is staged";
}

}  // namespace
}  // namespace qm::vcs
