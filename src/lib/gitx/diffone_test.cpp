/*
 * Checks how one path's change becomes diff text, from the pure helpers up to Diff run on real git
 * repositories. The first tests feed insideTree, truncateDiff and renderAsAddition literal input.
 * The DiffOne fixture gives each test its own repository w below tmp, which shell scripts put into
 * the wanted state before Diff is asked. The size tests work out the expected cut or remainder
 * from the input itself, so the closing note must agree with the bytes really shown.
 */
#include "lib/gitx/diffone.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include "lib/base/gofmt.hpp"
#include "lib/gitx/errors.hpp"
#include "lib/gitx/snapfix_test.hpp"

namespace qm::gitx {
namespace {

using namespace testing;
using namespace snapfix;

// Walks the text one code point at a time; utf8proc_iterate returns the bytes it consumed, or a
// negative code for a bad or cut sequence. Empty text passes because the loop never runs.
bool validUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = utf8proc_ssize_t(s.size());
  while (left > 0) {
    utf8proc_int32_t c;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

// Climbing is judged on the whole path: a/../b comes back to the top and stays inside, a/../..
// goes one above it. A name that merely begins with two dots, ..a, is an ordinary name.
TEST(InsideTree, Paths) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {{"", false},      {"../x", false}, {"/etc/passwd", false}, {"\\x", false}, {"a/../..", false},
               {"a/../b", true}, {"a", true},     {"a/b/", true},         {"./a", true},  {"..a", true}};
  for (const auto& c : cases) EXPECT_EQ(insideTree(c.path), c.ok) << c.path;
}

TEST(TruncateDiff, CutsAtTheLastWholeLine) {
  std::string whole(409600, 'x');
  whole.back() = '\n';
  EXPECT_EQ(truncateDiff(whole, int64_t(whole.size())), whole);

  std::string big;
  while (big.size() < 500000) big += "+a line of some length\n";
  // Lines are 23 bytes and 21739 of them make 499997, so the text ends 3 bytes into a started
  // line.
  big.resize(500000);
  std::string kept = big.substr(0, size_t(DiffKept));
  std::string out = truncateDiff(kept, 500000);
  // One past the last newline within the cap, so that newline is kept and the count of missing
  // bytes starts at the next line.
  size_t cut = kept.substr(0, size_t(DiffCap)).rfind('\n') + 1;
  EXPECT_EQ(out, big.substr(0, cut) + base::Sprintf("\u2026 truncated, %d more bytes\n", 500000 - int(cut)));

  // One line longer than the cap is cut at a character boundary, never inside one.
  std::string wide;
  while (wide.size() < 409600 + 10) wide += "\u00e9\u20ac";  // 2 and 3 bytes
  kept = wide.substr(0, size_t(DiffKept));
  out = truncateDiff(kept, int64_t(wide.size()));
  EXPECT_TRUE(validUTF8(out));
  size_t lf = out.find('\n');
  ASSERT_NE(lf, std::string::npos);
  EXPECT_LE(lf, size_t(DiffCap));
  // Characters here are at most 3 bytes, so backing up to a boundary gives away at most 2.
  EXPECT_GE(lf, size_t(DiffCap) - 2);
  EXPECT_EQ(out.substr(lf + 1),
            base::Sprintf("\u2026 truncated, %d more bytes\n", int64_t(wide.size()) - int64_t(lf + 1)));
}

TEST(RenderAsAddition, Forms) {
  EXPECT_EQ(renderAsAddition("e", "", 0), "--- /dev/null\n+++ b/e\n@@ -0,0 +1,0 @@\n");
  EXPECT_EQ(renderAsAddition("t", "a\nb\nc", 0),
            "--- /dev/null\n+++ b/t\n@@ -0,0 +1,3 @@\n+a\n+b\n+c\n\\ No newline at end of file\n");
  // The second newline ends an empty line, which shows as a lone plus; no third line follows.
  EXPECT_EQ(renderAsAddition("t", "a\n\n", 0), "--- /dev/null\n+++ b/t\n@@ -0,0 +1,2 @@\n+a\n+\n");
  EXPECT_EQ(renderAsAddition("t", "a\n", 7),
            "--- /dev/null\n+++ b/t\n@@ -0,0 +1,1 @@\n+a\n\u2026 truncated, 7 more bytes\n");

  // Many lines with nothing unread stop with the count of lines left.
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "0123456789\n";
  std::string out = renderAsAddition("m", many, 0);
  const size_t shown = size_t(std::count(out.begin(), out.end(), '+')) - 4;  // "+++" and "+1," of the header
  EXPECT_GT(out.size(), size_t(DiffCap));
  EXPECT_TRUE(out.ends_with(base::Sprintf("\u2026 truncated, %d more lines\n", 100000 - shown)));
}

class DiffOne : public ::testing::Test {
 protected:
  void SetUp() override { w = newRepo(tmp.path / "w"); }
  Result<std::string> diff(const std::string& p) { return Diff(w, p); }
  TempDir tmp;
  std::string w;
};

TEST_F(DiffOne, RefusesPathsOutsideTheTree) {
  for (const char* p : {"../x", "/etc/passwd", "\\x", ""}) {
    auto d = diff(p);
    ASSERT_FALSE(d);
    EXPECT_TRUE(base::As<gitError>(d.error()));
    EXPECT_EQ(d.error().Text(), std::string("not a path inside the working tree: ") + p);
  }
  // x does not exist in the fixture, yet the path is accepted, since x/.. cancels out.
  auto ok = diff("x/../a.txt");
  EXPECT_TRUE(ok) << ok.error().Text();
}

TEST_F(DiffOne, UntrackedFilesAsAdditionsAndNotes) {
  // The doubled backslashes reach printf and tr as escapes, so bin.dat is the 5 bytes a, b, NUL,
  // c, d and late-nul.txt is 9000 letters followed by one NUL. The link's target does not exist,
  // so its expected text can come only from the link itself.
  sh("printf 'one\\ntwo\\nthree' > three.txt && : > empty.txt && printf 'ab\\0cd' > bin.dat && "
     "ln -s some/target link && head -c 9000 /dev/zero | tr '\\0' 'x' > late-nul.txt && printf '\\0' >> late-nul.txt",
     w);
  struct Case {
    const char* path;
    std::string want;
  } cases[] = {
      {"three.txt",
       "--- /dev/null\n+++ b/three.txt\n@@ -0,0 +1,3 @@\n+one\n+two\n+three\n\\ No newline at end of file\n"},
      {"empty.txt", "--- /dev/null\n+++ b/empty.txt\n@@ -0,0 +1,0 @@\n"},
      {"bin.dat", "--- /dev/null\n+++ b/bin.dat\nBinary file (5 bytes)\n"},
      {"link", "--- /dev/null\n+++ b/link\n@@ -0,0 +1,1 @@\n+some/target\n\\ No newline at end of file\n"},
  };
  for (const auto& c : cases) {
    auto d = diff(c.path);
    ASSERT_TRUE(d) << c.path << ": " << d.error().Text();
    EXPECT_EQ(*d, c.want) << c.path;
  }
  // A NUL after the first 8000 bytes is text.
  auto late = diff("late-nul.txt");
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->starts_with("--- /dev/null\n+++ b/late-nul.txt\n@@ -0,0 +1,1 @@\n+xxx"));
}

TEST_F(DiffOne, LargeUntrackedFileStopsJustPastTheCap) {
  std::string text;
  // Each line is 12 bytes and 174763 of them pass 2 MiB, so the modulo never wraps and the lines
  // stay the same length.
  for (int i = 0; text.size() < (2 << 20); ++i) text += base::Sprintf("line %06d\n", i % 1000000);
  writeFile(w + "/big.txt", text);
  auto d = diff("big.txt");
  ASSERT_TRUE(d) << d.error().Text();
  const size_t lines = size_t(std::count(d->begin(), d->end(), '\n')) - 4;  // header 3, closing line 1
  EXPECT_GT(d->size(), size_t(DiffCap));
  EXPECT_LT(d->size(), size_t(DiffCap) + 100);
  // Shown lines carry an added plus that is not part of the file, so each accounts for 12 bytes of
  // it and not 13.
  EXPECT_TRUE(d->ends_with(base::Sprintf("\u2026 truncated, %d more bytes\n", text.size() - lines * 12)))
      << d->substr(d->size() - 80);

  // A single line longer than what is read ends at a character boundary.
  std::string wide;
  while (wide.size() < 500000) wide += "\u00e9\u20ac";
  writeFile(w + "/wide.txt", wide);
  d = diff("wide.txt");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_TRUE(validUTF8(*d));
  EXPECT_NE(d->find("\u2026 truncated, "), std::string::npos);

  // The same file committed and rewritten: git's own diff, cut at a whole line.
  sh("git add big.txt && git commit -q -m big && sed -i 's/line/LINE/' big.txt", w);
  d = diff("big.txt");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_TRUE(d->starts_with("diff --git a/big.txt b/big.txt\n"));
  size_t closing = d->rfind("\u2026 truncated, ");
  ASSERT_NE(closing, std::string::npos);
  EXPECT_LE(closing, size_t(DiffCap));
  EXPECT_EQ((*d)[closing - 1], '\n');
}

TEST_F(DiffOne, TrackedChangesRenamesAndFirstCommit) {
  sh("printf 'changed\\n' > a.txt", w);
  auto d = diff("a.txt");
  ASSERT_TRUE(d);
  EXPECT_NE(d->find("-hello\n+changed\n"), std::string::npos) << *d;

  sh("git checkout -q a.txt && printf 'keep\\nthese\\nlines\\n' > old.txt && git add old.txt && git commit -q -m old "
     "&& "
     "git mv old.txt new.txt",
     w);
  // Only the new name is asked for; git limited to that path alone would show a plain new file, so
  // Diff has to bring the old name in.
  d = diff("new.txt");
  ASSERT_TRUE(d);
  EXPECT_NE(d->find("rename from old.txt\nrename to new.txt\n"), std::string::npos) << *d;

  // Nothing committed yet: what is staged answers.
  const std::string fresh = (tmp.path / "fresh").string();
  sh("mkdir -p " + fresh + " && cd " + fresh + " && git init -q && printf 'x\\n' > f && git add f", tmp.str());
  d = Diff(fresh, "f");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_NE(d->find("new file mode 100644"), std::string::npos);
  EXPECT_NE(d->find("+x\n"), std::string::npos);
}

TEST_F(DiffOne, NestedRepositoriesAndSubmodules) {
  newRepo(tmp.path / "w" / "nested");
  // The trailing slash matters: with it the note is given, without it, further down, the note must
  // be absent.
  auto d = diff("nested/");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(*d,
            "--- /dev/null\n+++ b/nested/\nA separate git repository, not tracked by this one. Committing records only "
            "which commit it is on, none of its files.\n");
  d = diff("nested");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->find("A separate git repository"), std::string::npos);

  newRepo(tmp.path / "subsrc");
  // Git refuses file-protocol submodule clones by default, hence the setting. The edit comes after
  // the commit, so the recorded commit still matches and only the submodule's own files differ.
  sh("git -c protocol.file.allow=always submodule -q add " + (tmp.path / "subsrc").string() +
         " sub && "
         "git commit -q -m sub && printf 'dirty\\n' > sub/a.txt",
     w);
  d = diff("sub");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(*d,
            "sub is a submodule with work inside it that is not committed there yet. That work belongs to the "
            "submodule's own repository: commit it there, and this one can then record the submodule's new commit.\n");
}

TEST_F(DiffOne, ReadsStayInsideTheCheckout) {
  TempDir outside;
  writeFile(outside.path / "secret", "secret\n");
  sh("mkdir in && printf 'ok\\n' > in/ok && ln -s " + outside.str() + " out && ln -s in inlink && ln -s in/ok oklink",
     w);
  auto r = readCapped(w, "in/ok", 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, "ok\n");
  EXPECT_EQ(r->size, 3);
  // The cap shortens bytes but not size, which stays the file's full 3.
  r = readCapped(w, "inlink/ok", 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, "ok");
  EXPECT_EQ(r->size, 3);
  EXPECT_FALSE(readCapped(w, "out/secret", 100));  // a link out of the checkout
  EXPECT_FALSE(readCapped(w, "oklink", 100));      // the last component is never followed
  EXPECT_FALSE(readCapped(w, "in", 100));          // not a file
  auto st = lookBeneath(w, "oklink");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  EXPECT_FALSE(lookBeneath(w, "out/secret"));
  // Asked through the link, no made-up addition of the file outside comes back.
  auto d = diff("out/secret");
  ASSERT_TRUE(d) << d.error().Text();
  // The path asked for holds the same word, so this also fails if the answer merely names it.
  EXPECT_EQ(d->find("secret"), std::string::npos);
}

}  // namespace
}  // namespace qm::gitx
