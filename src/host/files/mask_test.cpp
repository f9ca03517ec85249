/*
 * Checks masks from three sides: which paths a parsed mask keeps or leaves out, which masks are
 * refused and with what words, and the exact expression text a glob becomes. The tables run
 * through parseMask and leavesOut as a caller would, while the last test calls globExpression
 * directly.
 */
#include "host/files/mask.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/files/testutil_test.hpp"

namespace qm::files {
namespace {

using testing::Said;

// One mask with the paths that must pass it and those it must leave out.
struct MaskCase {
  std::string mask;
  std::vector<std::string> kept;
  std::vector<std::string> left;
};

TEST(Mask, KeepsAndLeavesOut) {
  const std::vector<MaskCase> cases = {
      {"", {"a", "x/y/z.c", ".git/config"}, {}},
      {" , ,! ,", {"a", "x/y/z.c"}, {}},
      {"*.md", {"notes.md", "docs/x/NOTES.MD", "a.b.md"}, {"README", "notes.mdx", "md", "x.md/y"}},
      {"src/**", {"src/a/b.c", "src/x", "SRC/a"}, {"lib/src/a.c", "src", "srcx/a"}},
      {"src/", {"src/a/b.c", "src/x"}, {"lib/src/a.c", "src"}},
      {"/src/", {"src/a/b.c"}, {"lib/src/a.c"}},
      {"./src/*.c", {"src/a.c"}, {"src/a/b.c", "lib/src/a.c"}},
      {"*.ts, !*.test.ts", {"a.ts", "x/b.ts"}, {"a.test.ts", "x/b.test.ts", "a.js"}},
      {"!dist/", {"a", "x/dist/y", "distx/y", "dist"}, {"dist/a", "dist/x/y"}},
      {"!vendor", {"vendor/x.c", "a"}, {"vendor", "x/vendor"}},
      {"!**/vendor/", {"a", "vendor"}, {"vendor/x.c", "a/vendor/b/c.c"}},
      {"**/test/*.py", {"test/a.py", "pkg/test/a.py", "a/b/test/c.PY"}, {"test/sub/a.py", "test.py", "xtest/a.py"}},
      {"a/**/b", {"a/b", "a/x/b", "a/x/y/b"}, {"ab", "a/xb", "c/a/b"}},
      {"?.c", {"a.c", "x/b.c"}, {"ab.c", ".c"}},
      {"[!a]*", {"b.txt", "x/c"}, {"a.txt", "A.txt", "x/a"}},
      {"[^a]*", {"b.txt"}, {"a.txt"}},
      {"[]]x", {"]x", "d/]x"}, {"x", "]]x", "a]x"}},
      {"[a", {"[a", "d/[a"}, {"a", "[ab"}},
      {"[a-c].txt", {"b.txt", "C.txt"}, {"d.txt", "-.txt"}},
      {"x[/]y", {"x/y"}, {"xay"}},
      {"a+b(c).{d}$|e", {"a+b(c).{d}$|e"}, {"aab(c).{d}$|e", "ab"}},
      {"*.md,!docs/", {"a.md", "x/docs/a.md"}, {"docs/a.md", "a.txt"}},
  };
  for (const auto& c : cases) {
    auto m = parseMask(c.mask);
    // Stops the test here, since the loops below dereference the parsed mask.
    ASSERT_TRUE(m) << c.mask << ": " << Said(m.error());
    for (const auto& p : c.kept) EXPECT_FALSE(leavesOut(*m, p)) << "mask " << c.mask << " should keep " << p;
    for (const auto& p : c.left) EXPECT_TRUE(leavesOut(*m, p)) << "mask " << c.mask << " should leave out " << p;
  }
}

// The last path starts with "src/" as written but cleans to "lib/a.c", so the inclusion no longer
// matches it.
TEST(Mask, PathsAreCleanedFirst) {
  auto m = parseMask("src/*.c");
  ASSERT_TRUE(m);
  EXPECT_FALSE(leavesOut(*m, "./src//a.c"));
  EXPECT_FALSE(leavesOut(*m, "x/../src/a.c"));
  EXPECT_TRUE(leavesOut(*m, "src/x/../../lib/a.c"));
}

TEST(Mask, Refusals) {
  const std::string size = "invalid: a file mask is up to 32 globs in 1000 bytes";
  // Joins n globs that alternate between plain and negated ("f0", "!g1", "f2"), so the limit is
  // shown to count both kinds together.
  auto globs = [](int n, std::string_view sep) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += sep;
      s += (i % 2 ? "!g" : "f") + std::to_string(i);
    }
    return s;
  };
  struct Case {
    std::string mask;
    std::string said;  // "ok" when accepted
  };
  // The 1001 commas hold no glob at all, yet are refused because the byte limit is checked before
  // splitting. In the last row the first glob compiles and the second fails; the message quotes
  // that glob without its "!" and with the quote and backslash escaped.
  const std::vector<Case> cases = {
      {globs(32, ","), "ok"},
      {globs(33, ","), size},
      {globs(32, ",,  , !,"), "ok"},  // empty pieces and lone "!" do not count
      {std::string(1000, 'a'), "ok"},
      {std::string(1001, 'a'), size},
      {std::string(1001, ','), size},
      {"[9-0]", "invalid: the file mask's \"[9-0]\" is not a glob: a [ ] class's ranges go from low to high, such as [0-9]"},
      {"*.c, ! x[z-a]\"\\", "invalid: the file mask's \"x[z-a]\\\"\\\\\" is not a glob: a [ ] class's ranges go "
                            "from low to high, such as [0-9]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Said(parseMask(c.mask)), c.said) << c.mask.substr(0, 60);
}

// Compares text rather than matches, so a change to the generated expression fails here even if it
// matches the same paths. In the sixth row the first "]" is a member and the class ends at the
// last one, leaving three members that each get a backslash.
TEST(Mask, Translation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"*.md", "(?i)^(?:.*/)?[^/]*\\.md$"},
      {"src/**", "(?i)^src/.*$"},
      {"/build/", "(?i)^build/.*$"},
      {"**/t/?", "(?i)^(?:.*/)?t/[^/]$"},
      {"[!a^]", "(?i)^(?:.*/)?[^/a\\^]$"},
      {"[]\\[]", "(?i)^(?:.*/)?[\\]\\\\\\[]$"},
      {"[!]", "(?i)^(?:.*/)?\\[!\\]$"},
  };
  for (const auto& [glob, re] : cases) EXPECT_EQ(globExpression(glob), re) << glob;
}

}  // namespace
}  // namespace qm::files
