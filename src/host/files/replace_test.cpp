/*
 * Checks replacement at two levels: single lines, through newReplacer, spans and replacing, and
 * whole files in a temporary folder, through PreviewReplace and Replace. A file test writes its
 * files, takes their versions from Read and passes Replace picks made of a path, a version and
 * match indexes counted from 0 within the file. It then compares the replaced and refused entries
 * with the content left on disk.
 */
#include "host/files/replace.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <string>
#include <vector>

#include "host/files/access.hpp"
#include "host/files/testutil_test.hpp"

namespace qm::files {
namespace {

using namespace testing;

Query Pattern_(std::string text) { return Query{.Text = std::move(text), .CaseSensitive = true, .Regex = true}; }
Query Plain(std::string text) { return Query{.Text = std::move(text), .CaseSensitive = true}; }

// The line with every match replaced.
std::string ReplacedLine(const Query& q, const std::string& with, const std::string& line) {
  auto r = newReplacer(q, with);
  // A refusal comes back as its text, so a row of the table can expect an error just as it expects
  // a line.
  if (!r) return Said(r.error());
  std::string out;
  size_t at = 0;
  for (const auto& m : r->spans(line, 100)) {
    auto w = r->replacing(line, m);
    if (!w) return Said(w.error());
    // Offsets count in the original line, so the text between matches is copied from there. In "ab
    // axb" the matches of a(x)?b are 0 to 2 and 3 to 6: "[]" goes out first, then the space at 2
    // and "[x]".
    out += line.substr(at, m.start() - at) + *w;
    at = m.end();
  }
  return out + line.substr(at);
}

TEST(Replacement, TemplatesAndPlainText) {
  struct Case {
    Query q;
    std::string with, line, want;
  };
  const std::vector<Case> cases = {
      {Pattern_("(\\w+)=(\\w+)"), "$2=$1", "key=value", "value=key"},
      {Pattern_("(\\w+)=(\\w+)"), "$1x", "key=value", "keyx"},  // group 1, then x
      {Pattern_("(\\w+)=(\\w+)"), "$$", "key=value", "$"},
      {Pattern_("(\\w+)=(\\w+)"), "${2}!", "k=v", "v!"},
      {Pattern_("(?P<k>\\w+)=(\\w+)"), "$k:${k}", "k=v", "k:k"},
      {Pattern_("(\\w+)=(\\w+)"), "$9|$nope|$", "k=v", "||$"},  // no such groups; a last "$" stays
      {Pattern_("(\\w+)=(\\w+)"), "${1", "k=v", "${1"},
      {Pattern_("a(x)?b"), "[$1]", "ab axb", "[] [x]"},
      {Plain("a.b"), "$1$$", "a.b a.b", "$1$$ $1$$"},
      {Pattern_("x*"), "-", "", "invalid: the pattern matches empty text, so it would match every line"},
      {Plain("a"), "b\nc", "a", "invalid: replace with at most 1000 bytes on one line"},
      {Plain("a"), std::string(1001, 'b'), "a", "invalid: replace with at most 1000 bytes on one line"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplacedLine(c.q, c.with, c.line), c.want) << c.q.Text << " / " << c.with;
  // The pair "$$" is consumed as one, so the 2 after it stays plain text and does not become group
  // 2; only "$1" gains braces.
  EXPECT_EQ(groupsTemplate("$1a$$2$b$"), "${1}a$$2$b$");
}

TEST(Replacement, LinesKeepTheirEnds) {
  std::vector<std::string> got;
  // The "\r" between c and d does not end a line, while the one at the very end does.
  eachLine("a\r\nb\nc\rd\r", [&](std::string_view l, std::string_view e) { got.push_back(std::string(l) + "|" + std::string(e)); });
  EXPECT_EQ(got, (std::vector<std::string>{"a|\r\n", "b|\n", "c\rd|\r"}));
  got.clear();
  eachLine("x", [&](std::string_view l, std::string_view e) { got.push_back(std::string(l) + "|" + std::string(e)); });
  EXPECT_EQ(got, (std::vector<std::string>{"x|"}));
}

TEST(Replacement, HeadsAndTailsAreWholeCharacters) {
  EXPECT_EQ(head("h\xc3\xa9llo", 2), "h");
  // The accented letter takes two of the six bytes. The last four begin with its second byte,
  // which is dropped; the last five hold it whole.
  EXPECT_EQ(tail("h\xc3\xa9llo", 4), "llo");
  EXPECT_EQ(tail("h\xc3\xa9llo", 5), "\xc3\xa9llo");
  EXPECT_EQ(head("a\xff\xfe" "b", 10), "a\xef\xbf\xbd" "b");
}

class Replacing : public ::testing::Test {
 protected:
  void SetUp() override { top = TempDir(); }
  void TearDown() override {
    Protect("");
    fs::remove_all(top);
  }
  // The version as of now, so a test that needs a stale one must take it before writing the file
  // again.
  std::string version(const std::string& path) {
    auto r = Read(top, path);
    return r ? r->version : "";
  }
  std::string top;
};

TEST_F(Replacing, PreviewStopsAtAThousandMatches) {
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "x = x\n";  // 100 matches a file
  // Two-digit names, f10 to f24, make name order the same as number order. With 100 matches each,
  // f10 to f19 fill the 1,000 exactly, and the next match lies in f20, which is not listed.
  for (int f = 0; f < 15; ++f) Write(top + "/f" + std::to_string(10 + f) + ".txt", fifty);
  auto got = PreviewReplace(Ctx::Background(), TestPool(), top, Plain("x"), "y");
  ASSERT_TRUE(got) << Said(got.error());
  EXPECT_TRUE(got->Truncated);
  size_t n = 0;
  for (const auto& f : got->Files) n += f.Matches.size();
  EXPECT_EQ(n, 1000u);
  // Reading stops at the file where the 1,001st match was found.
  ASSERT_EQ(got->Files.size(), 10u);
  EXPECT_EQ(got->Files.back().Path, "f19.txt");
  // The second x of "x = x": lines and columns count from 1, and the line end is not part of what
  // follows the match.
  const auto& m = got->Files[0].Matches[1];
  EXPECT_EQ(m.Line, 1);
  EXPECT_EQ(m.Col, 5);
  EXPECT_EQ(m.Before, "x = ");
  EXPECT_EQ(m.Text, "x");
  EXPECT_EQ(m.After, "");
  EXPECT_EQ(m.With, "y");
  EXPECT_EQ(got->Files[0].Version, version("f10.txt"));

  auto small = PreviewReplace(Ctx::Background(), TestPool(), top, {.Text = "x", .Mask = "f10.txt"}, "y");
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->Truncated);
  EXPECT_EQ(small->Files.size(), 1u);

  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  cancel();
  auto cut = PreviewReplace(ctx, TestPool(), top, Plain("x"), "y");
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->Truncated);  // a partial answer says it is one
}

TEST_F(Replacing, PicksVersionsAndRefusals) {
  Write(top + "/a.txt", "k1=v1\r\nk2=v2\r\nk3=v3");
  Write(top + "/b.txt", "k=v\n");
  Write(top + "/c.txt", "k=v\n");
  Query q = Pattern_("(\\w+)=(\\w+)");
  // Match 0 of a.txt is picked twice but replaced and counted once, so Count is 2. Pick 7 is past
  // the only match of b.txt, c.txt has no picks, d.txt does not exist, and the last path is in
  // git's folder.
  std::vector<proto::ReplacePick> picks = {
      {"a.txt", version("a.txt"), {0, 0, 2}},
      {"b.txt", version("b.txt"), {7}},
      {"c.txt", version("c.txt"), {}},
      {"d.txt", "nope", {0}},
      {".git/config", "nope", {0}},
  };
  std::vector<std::string> kept;
  // Numbers the versions in the order they are kept: the content before the replacement is v1, the
  // content after it v2.
  Keeper keeper = [&](const std::string& path, std::string_view content, const proto::HistoryAuthor& by) {
    kept.push_back(path + " [" + by.Kind + "] " + std::string(content));
    return "v" + std::to_string(kept.size());
  };
  auto got = Replace(Ctx::Background(), top, picks, keeper, q, "$2=$1");
  ASSERT_TRUE(got) << Said(got.error());
  ASSERT_EQ(got->Replaced.size(), 1u);
  EXPECT_EQ(got->Replaced[0].Count, 2);
  EXPECT_EQ(got->Replaced[0].Before, "v1");
  EXPECT_EQ(got->Replaced[0].After, "v2");
  EXPECT_EQ(Read(top + "/a.txt"), "v1=k1\r\nk2=v2\r\nv3=k3");  // line ends kept, the last without one
  EXPECT_EQ(kept, (std::vector<std::string>{"a.txt [] k1=v1\r\nk2=v2\r\nk3=v3", "a.txt [you] v1=k1\r\nk2=v2\r\nv3=k3"}));
  std::map<std::string, std::string> refused;
  for (const auto& r : got->Refused) refused[r.Path] = r.Reason;
  EXPECT_EQ(refused["b.txt"], "a picked match is not in the file");
  EXPECT_EQ(refused["c.txt"], "no match was picked");
  EXPECT_EQ(refused["d.txt"], "there is nothing at that path");
  EXPECT_EQ(refused.size(), 4u);
  EXPECT_EQ(Read(top + "/b.txt"), "k=v\n");

  // A file edited since the preview is left as it is; the others are replaced.
  std::string old = version("b.txt");
  // The new content is as long as the old, so the size alone could not show the edit.
  Write(top + "/b.txt", "k=w\n");
  auto again = Replace(Ctx::Background(), top, {{"b.txt", old, {0}}, {"c.txt", version("c.txt"), {0}}}, {}, q, "$2");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->Refused.size(), 1u);
  EXPECT_EQ(again->Refused[0].Reason, "it changed since the preview");
  EXPECT_EQ(Read(top + "/b.txt"), "k=w\n");
  EXPECT_EQ(Read(top + "/c.txt"), "v\n");
  ASSERT_EQ(again->Replaced.size(), 1u);
  EXPECT_EQ(again->Replaced[0].Before, "");  // no keeper, no versions
}

TEST_F(Replacing, ATemplateThatWouldGrowPastTheCapIsRefused) {
  std::string big = std::string(100000, 'a') + "\n";
  Write(top + "/big.txt", big);
  std::string with;
  // The template is only 120 bytes, within the limit for a replacement, but group 1 is 100,000
  // bytes long: 60 copies make 6,000,000, more than 5 MiB (5,242,880).
  for (int i = 0; i < 60; ++i) with += "$1";
  Query q = Pattern_("(a+)");
  auto preview = PreviewReplace(Ctx::Background(), TestPool(), top, q, with);
  ASSERT_FALSE(preview);
  EXPECT_EQ(Said(preview.error()), "too_large: the replacement would make the file too large");
  // Where the preview fails as a whole, the replace succeeds and lists the file as refused.
  auto got = Replace(Ctx::Background(), top, {{"big.txt", version("big.txt"), {0}}}, {}, q, with);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Refused.size(), 1u);
  EXPECT_EQ(got->Refused[0].Reason, "the replacement would make the file too large");
  EXPECT_EQ(Read(top + "/big.txt"), big);
}

}  // namespace
}  // namespace qm::files
