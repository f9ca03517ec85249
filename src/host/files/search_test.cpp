/*
 * Checks the text search from its pure functions up to the served method. The SearchQuery tests
 * call compile, prefilter, match, utf16Col and excerpt on strings, with no files involved. The
 * Searching tests lay out a temporary folder, run Search over it through one helper that parses
 * the written records back, and compare paths, lines and columns in the order written. The
 * SearchMethod tests call "files.search" over a connection harness, where roles, stream resets and
 * reserved memory come into play. Most expectations are exact lists, so a change in order or in
 * the limits shows up as a failure.
 */
#include "host/files/search.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/api/conn.hpp"
#include "host/api/pipe.hpp"
#include "host/files/served_test.hpp"
#include "host/files/testutil_test.hpp"

namespace qm::files {
namespace {

using namespace testing;
using Json = nlohmann::json;

// CaseSensitive stays false here and in Regex below, so a test that wants case to count sets it
// itself.
Query Plain(std::string text) { return Query{.Text = std::move(text)}; }
Query Regex(std::string text) { return Query{.Text = std::move(text), .Regex = true}; }

TEST(SearchQuery, RefusalsAreWorded) {
  struct Case {
    Query q;
    std::string want;
  };
  // MsgBadPattern up to its %s, behind the "invalid: " that Said puts before the text.
  const std::string bad = "invalid: the pattern is not valid: ";
  // The 1001 letters are one past MaxQueryBytes. "a*" stands here twice: as a pattern it is
  // refused for matching empty text, as plain text it is two ordinary characters. "[(?<]x" holds
  // the same three characters that open a named group, but inside a character class, where the
  // respelling to "(?P<" must not spoil the pattern.
  const std::vector<Case> cases = {
      {Plain(""), "invalid: search for 1 to 1000 bytes on one line"},
      {Plain(std::string(1001, 'a')), "invalid: search for 1 to 1000 bytes on one line"},
      {Plain("a\nb"), "invalid: search for 1 to 1000 bytes on one line"},
      {Plain("a\rb"), "invalid: search for 1 to 1000 bytes on one line"},
      {Plain("caf\xff"), "invalid: that text cannot be searched for"},
      {Regex("(a"), bad + "a ( has no ) to close it"},
      {Regex("a)"), bad + "a ) has no ( before it"},
      {Regex("[a"), bad + "a [ has no ] to close it"},
      {Regex("x{1001}"), bad + "the count in {1001} is not one the search can use (at most 1000)"},
      {Regex("(?P<1a>x)(?P<1a>y)"), "ok"},  // RE2 takes such names; so does the search
      {Regex("(?P<a b>x)"), bad + "(?P<a b> is not a group name the search can use"},
      {Regex("\\q"), bad + "\\q is not an escape the search knows"},
      {Regex("[9-0]"), bad + "the range 9-0 runs backwards"},
      {Regex("a**"), bad + "** repeats a repeat"},
      {Regex("(?=x)"), bad + "(?= is not supported: the search has no lookahead, lookbehind or backreferences"},
      {Regex("(?<=x)y"), bad + "(?< is not supported: the search has no lookahead, lookbehind or backreferences"},
      {Regex("(a)\\1"), bad + "\\1 is not supported: the search has no lookahead, lookbehind or backreferences"},
      {Regex("*a"), bad + "* has nothing before it to repeat; write \\* to find the character itself"},
      {Regex("\\p{Nope}"), bad + "invalid character class range: \\p{Nope}"},
      {Regex("a*"), "invalid: the pattern matches empty text, so it would match every line"},
      {Regex("x|"), "invalid: the pattern matches empty text, so it would match every line"},
      {Regex("(?<word>ab)c"), "ok"},  // a named group in the newer spelling
      {Regex("[(?<]x"), "ok"},
      {Plain("a*"), "ok"},
  };
  for (const auto& c : cases) {
    auto got = compile(c.q);
    // A query that compiles counts as "ok", so one column of the table holds both outcomes.
    EXPECT_EQ(got ? "ok" : Said(got.error()), c.want) << c.q.Text;
  }
}

TEST(SearchQuery, PlainTextWholeWordsAndCase) {
  struct Case {
    Query q;
    std::string line;
    bool want;
  };
  // Plain text is matched character for character: the dot of "foo.bar" does not stand for the x
  // of "fooxbar", and "(?i)" is four characters, not a flag. In "xa" the a follows a word
  // character, so the whole-word "a|b" finds nothing there, while the b of "xa b" stands alone.
  const std::vector<Case> cases = {
      {Plain("foo.bar"), "x foo.bar y", true},
      {Plain("foo.bar"), "fooxbar", false},
      {{.Text = "foo", .WholeWord = true}, "foo-bar", true},
      {{.Text = "foo", .WholeWord = true}, "food", false},
      {{.Text = "-x-", .WholeWord = true}, "a-x-b", true},  // no boundary on either side
      {{.Text = "Foo", .CaseSensitive = true}, "foo", false},
      {Plain("Foo"), "FOO", true},
      {{.Text = "a|b", .Regex = true, .WholeWord = true}, "xa b", true},
      {{.Text = "a|b", .Regex = true, .WholeWord = true}, "xa", false},
      {Plain("(?i)"), "(?i)", true},
  };
  for (const auto& c : cases) {
    auto s = compile(c.q);
    // Ends the test on a failed compile, as s is dereferenced on the next line.
    ASSERT_TRUE(s) << Said(s.error());
    EXPECT_EQ(match(*s->re, c.line).has_value(), c.want) << c.q.Text << " in " << c.line;
  }
}

TEST(SearchQuery, LiteralsForGit) {
  struct Case {
    Query q;
    std::vector<std::string> want;
    bool ignoreCase;
  };
  // A literal counts when no match can do without it. "abcd?" gives "abc" since the d may be
  // missing, "(foo|bar)baz" gives "baz" since neither alternative is certain, and "(abc){0,3}defg"
  // drops "abc" since zero repeats are allowed. Pieces as short as the x in "(abc)+x(?:defg){2}"
  // are left out, and a repeated group is listed once. In "x(?i)Hello" the flag covers part of the
  // pattern, yet ignoreCase holds for the whole set.
  const std::vector<Case> cases = {
      {{.Text = "needle", .CaseSensitive = true}, {"needle"}, false},
      {Plain("needle"), {"needle"}, true},
      {Plain("ab"), {}, true},  // too short
      {{.Text = "abc\\d+defg", .CaseSensitive = true, .Regex = true}, {"abc", "defg"}, false},
      {{.Text = "foo|bar", .CaseSensitive = true, .Regex = true}, {}, false},
      {{.Text = "(foo|bar)baz", .CaseSensitive = true, .Regex = true}, {"baz"}, false},
      {{.Text = "abcd?", .CaseSensitive = true, .Regex = true}, {"abc"}, false},
      {{.Text = "abcd*", .CaseSensitive = true, .Regex = true}, {"abc"}, false},
      {{.Text = "(abc)+x(?:defg){2}", .CaseSensitive = true, .Regex = true}, {"abc", "defg"}, false},
      {{.Text = "(abc)?defg", .CaseSensitive = true, .Regex = true}, {"defg"}, false},
      {{.Text = "(abc){0,3}defg", .CaseSensitive = true, .Regex = true}, {"defg"}, false},
      {{.Text = "x(?i)Hello", .CaseSensitive = true, .Regex = true}, {"Hello"}, true},
      {{.Text = "caf\xc3\xa9s", .CaseSensitive = true, .Regex = true}, {"caf\xc3\xa9s"}, false},
      {Plain("caf\xc3\xa9s"), {}, true},  // no case folding of other letters for git
      {{.Text = "foo\\.bar[0-9]", .CaseSensitive = true, .Regex = true}, {"foo.bar"}, false},
      {{.Text = "\\bword\\b", .CaseSensitive = true, .Regex = true}, {"word"}, false},
      {{.Text = "a\\nb", .CaseSensitive = true, .Regex = true}, {}, false},
      {{.Text = "TODO\\Q.*\\E", .CaseSensitive = true, .Regex = true}, {"TODO"}, false},
      {{.Text = "[abc]{3}", .CaseSensitive = true, .Regex = true}, {}, false},
  };
  for (const auto& c : cases) {
    auto l = prefilter(c.q);
    EXPECT_EQ(l.texts, c.want) << c.q.Text;
    // With no literals there is nothing for ignoreCase to apply to, so the flag in those rows is
    // not compared.
    if (!c.want.empty()) {
      EXPECT_EQ(l.ignoreCase, c.ignoreCase) << c.q.Text;
    }
  }
}

TEST(SearchQuery, ColumnsAndExcerpts) {
  // Columns count from 1: nothing before the hit is column 1.
  EXPECT_EQ(utf16Col(""), 1);
  EXPECT_EQ(utf16Col("\xc3\xa9"), 2);          // é before "="
  EXPECT_EQ(utf16Col("\xf0\x9f\x98\x80"), 3);  // an emoji is two units
  EXPECT_EQ(utf16Col("\xff\xfe"), 3);          // each invalid byte one

  std::string line(1000, 'x');
  // The excerpt starts ExcerptLead bytes before the hit, 700 - 100 = 600, and runs for
  // ExcerptBytes, 400.
  EXPECT_EQ(excerpt(line, 700), line.substr(600, 400));
  // Offset 3 is less than the lead, so the start stays at 0 and the whole line comes back.
  EXPECT_EQ(excerpt("short", 3), "short");
  // A start and an end inside characters move to whole ones.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xc3\xa9";  // 600 bytes
  // 301 - 100 = 201 is odd and every character here is two bytes, so the start moves on to 202.
  // The line ends at 600, which leaves 600 - 202 = 398 bytes.
  std::string got = excerpt(wide, 301);              // 201 falls inside a character
  EXPECT_EQ(got.size(), 398u);
  EXPECT_EQ(got, wide.substr(202, 398));
  // Two invalid bytes in a row become one U+FFFD here, whereas utf16Col above counts each of them.
  // The literals are split before the b because b is a hex digit and would otherwise be read as
  // part of the escape.
  EXPECT_EQ(excerpt("a\xff\xfe" "b", 0), "a\xef\xbf\xbd" "b");
}

TEST(SearchQuery, FirstNonEmptyMatch) {
  // Empty matches at the word boundaries before the one that holds text.
  auto t = compile({.Text = "\\bx*", .CaseSensitive = true, .Regex = true});
  // compile accepts this pattern although it can match an empty span: "\b" needs a word character
  // beside it, so the pattern does not match empty text and is not refused as "a*" is.
  ASSERT_TRUE(t);
  // The pattern matches emptily at 0 and at 2, the two edges of "ab"; the first match with text in
  // it is "xx", from 3 to 5.
  auto m = match(*t->re, "ab xx");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start, 3u);
  EXPECT_EQ(m->end, 5u);
  // All the matches in this line are empty, which counts as no match.
  EXPECT_FALSE(match(*t->re, "ab cd"));
}

// A checkout folder with a search over it.
class Searching : public ::testing::Test {
 protected:
  void SetUp() override { top = TempDir(); }
  void TearDown() override {
    Protect("");
    fs::remove_all(top);
  }
  // Runs Search with no skip tests and returns its records parsed. The output is joined before
  // parsing, so it does not matter how Search divides it among its writes. Both out-parameters may
  // be null; err is set on failure alone, and records written before a failure are still returned.
  std::vector<Json> run(const std::string& folder, Query q, bool* failed = nullptr, std::string* err = nullptr) {
    std::string out;
    auto st = Search(Ctx::Background(), TestWork(), folder,
                     [&](std::string_view b) -> Status {
                       out.append(b);
                       return {};
                     },
                     {}, q);
    if (failed) *failed = !st;
    if (err && !st) *err = Said(st.error());
    std::vector<Json> hits;
    // Relies on each record ending in a newline, since the next one is taken to start right after
    // it.
    for (size_t at = 0; at < out.size();) {
      size_t nl = out.find('\n', at);
      hits.push_back(Json::parse(out.substr(at, nl - at)));
      at = nl + 1;
    }
    return hits;
  }
  // Gives "path:line" for each hit in the order written, so one vector comparison checks places,
  // count and order together.
  static std::vector<std::string> where(const std::vector<Json>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h["path"].get<std::string>() + ":" + std::to_string(h["line"].get<int>()));
    return out;
  }
  std::string top;
};

TEST_F(Searching, FilesThatAreNotTextAreNeverReported) {
  Write(top + "/a.txt", "needle\n");
  // 6 MiB, over the 5 MiB limit, so the needle on its second line is not found.
  Write(top + "/big.txt", std::string(6 << 20, 'x') + "\nneedle\n");
  std::string nul(300, 'y');
  // Offset 100 lies within the NULProbe bytes, so the file counts as binary.
  nul[100] = '\0';
  Write(top + "/nul.txt", nul + "needle\n");
  Write(top + "/late-nul.txt", std::string(9000, 'z') + std::string(1, '\0') + "\nneedle\n");
  // The link leads to a file that has a hit, but is not itself a regular file: a.txt is reported
  // once, under its own name.
  fs::create_symlink("a.txt", top + "/link.txt");
  Write(top + "/crlf.txt", "one\r\nneedle\r\n");
  auto hits = run(top, Plain("needle"));
  EXPECT_EQ(where(hits), (std::vector<std::string>{"a.txt:1", "crlf.txt:2", "late-nul.txt:2"}));
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[1]["text"], "needle");  // the carriage return is not part of the line
  EXPECT_EQ(hits[1]["col"], 1);
}

TEST_F(Searching, OneHitALineAndAtMostFiveHundred) {
  std::string many;
  // Several matches on each line and 600 lines: this checks both one hit a line, at the first
  // match, and the stop at MaxHits. z.txt comes later in the list, so its hit is cut off.
  for (int i = 0; i < 600; ++i) many += "a line with an a, and another a\n";
  Write(top + "/many.txt", many);
  Write(top + "/z.txt", "a\n");
  auto hits = run(top, Plain("a"));
  ASSERT_EQ(hits.size(), 500u);
  EXPECT_EQ(hits.back()["line"], 500);
  EXPECT_EQ(hits[0]["col"], 1);

  Write(top + "/col.txt", "\xc3\xa9=1\n\xf0\x9f\x98\x80 = 2\n");
  auto eq = run(top + "", {.Text = "=", .Mask = "col.txt"});
  EXPECT_EQ(where(eq), (std::vector<std::string>{"col.txt:1", "col.txt:2"}));
  ASSERT_EQ(eq.size(), 2u);
  EXPECT_EQ(eq[0]["col"], 2);
  // The emoji is two UTF-16 units and the space one, so "=" stands at 1 + 2 + 1 = 4.
  EXPECT_EQ(eq[1]["col"], 4);
}

TEST_F(Searching, MasksAndNormalisedPaths) {
  Write(top + "/src/a.ts", "hit\n");
  Write(top + "/src/a.test.ts", "hit\n");
  Write(top + "/dist/b.ts", "hit\n");
  // The name on disk is an e followed by a combining accent; the hit below reports it with the
  // single composed character.
  Write(top + "/cafe\xcc\x81.md", "hit\n");
  // Each exclusion takes out one file that "*.ts" lets in: the test file by its name, the other by
  // its folder.
  EXPECT_EQ(where(run(top, {.Text = "hit", .Mask = "*.ts, !*.test.ts, !dist/"})),
            (std::vector<std::string>{"src/a.ts:1"}));
  EXPECT_EQ(where(run(top, {.Text = "hit", .Mask = "*.md"})), (std::vector<std::string>{"caf\xc3\xa9.md:1"}));
  std::string err;
  bool failed = false;
  run(top, {.Text = "hit", .Mask = "[9-0]"}, &failed, &err);
  EXPECT_TRUE(failed);
  // The first 24 characters are the part of the sentence that says the mask, not the query, was
  // refused.
  EXPECT_EQ(err.substr(0, 24), "invalid: the file mask's");
}

TEST_F(Searching, WorkTreeFilesInEveryState) {
  const std::string co = top + "/co";
  InitRepo(co);
  Write(co + "/.gitignore", "*.log\n");
  Write(co + "/tracked.txt", "old\n");
  Write(co + "/edited.txt", "old\n");
  Write(co + "/staged.txt", "old\n");
  Write(co + "/kept.log", "needle\n");  // ignored, but tracked
  Write(co + "/gone.txt", "needle\n");  // tracked, then deleted from disk
  ASSERT_TRUE(Git(co, "add -A"));
  // "add -A" passes over kept.log because of the *.log rule; -f is what makes it a tracked file.
  ASSERT_TRUE(Git(co, "add -f kept.log"));
  ASSERT_TRUE(Git(co, "commit -q -m two"));
  fs::remove(co + "/gone.txt");
  Write(co + "/tracked.txt", "old needle\n");   // not staged: read from disk
  ASSERT_TRUE(Git(co, "add tracked.txt"));      // staged, then edited again
  Write(co + "/tracked.txt", "new needle\n");
  Write(co + "/edited.txt", "needle, edited\n");
  Write(co + "/staged.txt", "needle, staged\n");
  ASSERT_TRUE(Git(co, "add staged.txt"));
  Write(co + "/untracked.txt", "needle\n");
  Write(co + "/ignored.log", "needle\n");
  // The alternation has no literal that every match needs, so the third query takes the route that
  // reads the files in list order. untracked.txt also sorts after the other names, so the same
  // expectation fits both routes.
  for (Query q : {Plain("needle"), Regex("nee+dle"), Regex("needle|nothing")}) {
    auto hits = run(co, q);
    std::vector<std::string> paths;
    for (const auto& h : hits) paths.push_back(h["path"]);
    // The tracked files as they are on disk, in the index's order, then the
    // untracked ones.
    ASSERT_EQ(paths.size(), 5u) << q.Text;
    EXPECT_EQ(paths.back(), "untracked.txt") << q.Text;
    // Sorts all but the last path, which keeps the check that the untracked file came last apart
    // from the order of the tracked ones.
    std::sort(paths.begin(), paths.end() - 1);
    EXPECT_EQ(paths, (std::vector<std::string>{"edited.txt", "kept.log", "staged.txt", "tracked.txt", "untracked.txt"}))
        << q.Text;
    // "old needle" is what the index holds for tracked.txt and would match as well, so the text
    // shows which version was read.
    for (const auto& h : hits) {
      if (h["path"] == "tracked.txt") {
        EXPECT_EQ(h["text"], "new needle");
      }
    }
  }
}

TEST_F(Searching, PatternsFindTheLinesEachLineAloneWouldGive) {
  // Files are searched whole for the lines that can hold a hit; every line
  // found so must be the one matching it alone would give, for patterns tied
  // to the ends of lines or of the text, and for carriage returns.
  Write(top + "/lf.txt", "ab\nb\nxb\na\nb\n\nab b\nzz\n");
  Write(top + "/crlf.txt", "ab\r\nb\r\nxb\r\na\r\nb\r\n");
  Write(top + "/end.txt", "b\nab");
  const std::vector<std::string> patterns = {
      "b$", "^b", "\\Ab", "b\\z", "(?-m)^b", "(?-m:b$)", "(?m)^b$", "a\\s*b", "a\\s+b", "[^x]b", "\\bb\\b",
      "\\bx*b", "b\\B", "\\r", "a$|^x", "(?i)B$",
  };
  for (const auto& pat : patterns) {
    Query q = Regex(pat);
    // Leaves "(?i)B$" as the one pattern that ignores case.
    q.CaseSensitive = true;
    auto re = compilePattern(q);
    ASSERT_TRUE(re) << pat;
    std::vector<std::string> want;
    // The names stand in list order, because want is compared with the hits in sequence.
    for (const std::string name : {"crlf.txt", "end.txt", "lf.txt"}) {
      std::string text = Read(top + "/" + name);
      int line = 0;
      // at may equal the size: the empty line after a final newline is tried too, though it cannot
      // hold a non-empty match.
      for (size_t at = 0; at <= text.size();) {
        size_t nl = text.find('\n', at);
        std::string_view l = std::string_view(text).substr(at, (nl == std::string::npos ? text.size() : nl) - at);
        ++line;
        // The carriage return goes before matching, so "b$" finds the lines of crlf.txt and "\r"
        // finds nothing in any file.
        if (l.ends_with('\r')) l.remove_suffix(1);
        // The byte offset plus 1 equals the UTF-16 column only because these files are pure ASCII.
        if (auto m = match(**re, l)) want.push_back(name + ":" + std::to_string(line) + ":" + std::to_string(m->start + 1));
        if (nl == std::string::npos) break;
        at = nl + 1;
      }
    }
    std::vector<std::string> got;
    for (const auto& h : run(top, q))
      got.push_back(h["path"].get<std::string>() + ":" + std::to_string(h["line"].get<int>()) + ":" +
                    std::to_string(h["col"].get<int>()));
    EXPECT_EQ(got, want) << pat;
  }
}

TEST_F(Searching, ManyFilesReportedInListOrder) {
  // More files than the first batches hold, each a hit: the first 500 in the
  // list's order, whichever reader read them.
  for (int i = 0; i < 1200; ++i) {
    // Consecutive numbers go to different folders: file 8 is d01/f0008.txt. List order therefore
    // differs from the order of creation, and the first 500 end inside d02, as d00 to d02 hold 172
    // files each.
    char name[32];
    std::snprintf(name, sizeof name, "/d%02d/f%04d.txt", i % 7, i);
    Write(top + name, "x\nneedle " + std::to_string(i) + "\n");
  }
  std::vector<std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(top))
    if (e.is_regular_file()) all.push_back(fs::relative(e.path(), top).string() + ":2");
  std::sort(all.begin(), all.end());
  all.resize(500);
  // The last pattern has no fixed piece long enough to serve as a literal, so the order is checked
  // with and without files being passed over for lacking one.
  for (Query q : {Plain("needle"), Regex("ne+dle \\d"), Regex("n[a-z]+ \\d")}) EXPECT_EQ(where(run(top, q)), all) << q.Text;
}

TEST_F(Searching, WorkTreeSearchesWithoutLiteralsKeepListOrder) {
  // Without a literal every file is read in the list's order, tracked and
  // untracked files as one sorted list, while git still lists the untracked
  // ones: their hits come between the tracked files' hits, and the 500 are
  // the first 500 of that list.
  const std::string co = top + "/co";
  InitRepo(co);
  std::string many;
  // One tracked file with more hits than MaxHits, so the limit falls in the middle of it.
  for (int i = 0; i < 600; ++i) many += "x1\n";
  Write(co + "/b.txt", "x1\n");
  Write(co + "/d.txt", "x1\n");
  Write(co + "/m.txt", many);
  for (int i = 0; i < 300; ++i) Write(co + "/t/" + std::to_string(1000 + i), "x1\n");
  ASSERT_TRUE(Git(co, "add -A"));
  ASSERT_TRUE(Git(co, "commit -q -m one"));
  for (const char* u : {"a.txt", "c.txt", "e.txt", "z.txt"}) Write(co + "/" + u, "x2\n");
  Query few = Regex("x\\d");
  few.Mask = "*.txt, !m.txt";
  EXPECT_EQ(where(run(co, few)),
            (std::vector<std::string>{"a.txt:1", "b.txt:1", "c.txt:1", "d.txt:1", "e.txt:1", "z.txt:1"}));
  // Held back past 500: the untracked file before them, then 499.
  auto capped = run(co, Regex("x\\d"));
  ASSERT_EQ(capped.size(), 500u);
  EXPECT_EQ(where(capped)[4], "e.txt:1");
  EXPECT_EQ(where(capped)[5], "m.txt:1");
  // a, b, c, d and e.txt give one hit each, which leaves 495 of the 500 for m.txt; z.txt is not
  // reached.
  EXPECT_EQ(where(capped)[499], "m.txt:495");
  // More untracked files than are read one by one between the tracked ones.
  for (int i = 0; i < 300; ++i) Write(co + "/t/" + std::to_string(1000 + i) + "u", "x3\n");
  // 300 untracked files exceed MaxLateFiles, 256, and each must still land beside its tracked
  // neighbour.
  Query tree = Regex("x\\d");
  tree.Mask = "t/";
  std::vector<std::string> want;
  // "1000" sorts before "1000u" and that before "1001", so tracked and untracked files alternate;
  // 500 hits are 250 such pairs, up to 1249u.
  for (int i = 0; i < 300; ++i)
    for (const char* end : {"", "u"})
      if (want.size() < 500) want.push_back("t/" + std::to_string(1000 + i) + end + ":1");
  EXPECT_EQ(where(run(co, tree)), want);
}

TEST_F(Searching, CancellationAndWriteErrors) {
  for (int i = 0; i < 20; ++i) Write(top + "/f" + std::to_string(i), "needle\n");
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  // Cancelled before the search starts, so the result does not depend on timing.
  cancel();
  auto st = Search(ctx, TestWork(), top, [](std::string_view) -> Status { return {}; }, {}, Plain("needle"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));

  int writes = 0;
  auto broken = Search(Ctx::Background(), TestWork(), top,
                       [&](std::string_view) -> Status {
                         ++writes;
                         return Fail(base::New("gone"));
                       },
                       {}, Plain("needle"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "gone");
  // Every file has a hit, yet the first failed write ends the search: no further write is tried,
  // and the writer's own error comes back unchanged.
  EXPECT_EQ(writes, 1);
}

TEST_F(Searching, TodoMarkersInComments) {
  Write(top + "/a.c",
        "// TODO: fix\n"
        "int TODO = 1;\n"
        "# FIXME later\n"
        "<!-- HACK -->\n"
        "   * XXX in a block\n"
        "// todo in lower case\n"
        "// TODOS are not one\n");
  Query q{.Text = todoPattern({"TODO", "FIXME", "HACK", "XXX"}), .CaseSensitive = true, .Regex = true, .Group = 1};
  auto hits = run(top, q);
  EXPECT_EQ(where(hits), (std::vector<std::string>{"a.c:1", "a.c:3", "a.c:4", "a.c:5"}));
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0]["col"], 4);
  EXPECT_EQ(hits[1]["col"], 3);
  // "<!-- " is five characters, which puts HACK at column 6; the indent, star and space before XXX
  // add up to the same.
  EXPECT_EQ(hits[2]["col"], 6);
  EXPECT_EQ(hits[3]["col"], 6);
}

// "files.search" on a real RPC server, over a project of a git work tree.
using SearchMethod = ServedRepo;

TEST_F(SearchMethod, WatchOnlyConnectionsSearchNoGitOrScratchFiles) {
  // The repository's own folder under another name, which git lists as
  // untracked files.
  ASSERT_TRUE(Git(co, "init -q --separate-git-dir=" + co + "/store"));
  // The init moved the repository to store and left a .git file pointing there; a symlink takes
  // that file's place.
  fs::remove(co + "/.git");
  fs::create_symlink("store", co + "/.git");
  // git writes this word into a repository's config file, so one query hits both an ordinary file
  // and store/config.
  Write(co + "/ok.txt", "repositoryformatversion\n");
  auto scratch = projects().Folder(id, "", "scratch");
  ASSERT_TRUE(scratch);
  Write(*scratch + "/s.txt", "repositoryformatversion\n");
  struct Case {
    wire::Role role;
    bool store;  // the hit in store/config is there
    // Holds the whole expected output for the owner, and the reason of the refusal for the
    // watching role.
    std::string scratch;
  };
  const std::vector<Case> cases = {
      {"owner", true, "{\"path\":\"s.txt\",\"line\":1,\"col\":1,\"text\":\"repositoryformatversion\"}\n"},
      {"watch", false, "watch_only"},
  };
  for (const auto& c : cases) {
    api::Harness h(*srv, c.role);
    h.Hello();
    auto r = call(h, "files.search", params({{"query", "repositoryformatversion"}}));
    ASSERT_TRUE(r["result"].contains("stream")) << r;
    std::string got = drain(h, r["result"]["stream"]);
    // The hit in ok.txt is expected for both roles, so a missing store/config cannot be explained
    // by a search that found nothing.
    EXPECT_NE(got.find("\"ok.txt\""), std::string::npos) << c.role << got;
    EXPECT_EQ(got.find("\"store/config\"") != std::string::npos, c.store) << c.role << got;
    auto own = call(h, "files.search", params({{"query", "repositoryformatversion"}}, "scratch"));
    if (c.role == "owner") EXPECT_EQ(drain(h, own["result"]["stream"]), c.scratch);
    else EXPECT_EQ(own["error"]["reason"], c.scratch) << own;
  }
}

TEST_F(SearchMethod, SearchesResetByTheClientLetGoOfTheirMemory) {
  // More hits than one window of credit holds, so each search waits on the
  // client when it is reset.
  const std::string dir = co + "/" + std::string(150, 'd');
  // 600 matching lines give the full 500 hits, each with a 400-byte excerpt and a path of over 150
  // bytes: more than 275,000 bytes of output.
  for (int f = 0; f < 10; ++f) {
    std::string text;
    for (int i = 0; i < 60; ++i) text += "needle " + std::string(500, 'x') + "\n";
    Write(dir + "/" + std::to_string(f), text);
  }
  api::Harness h(*srv);
  h.Hello();
  // Each search holds 5 MiB until its task ends: a search that outlived its
  // reset would leave too little for the ones after it.
  const int searches = int(api::MaxReservedConn / SearchReserve) + 5;
  for (int i = 0; i < searches; ++i) {
    Json r;
    // A reset search returns its reserve when its task ends, which may be after the next call
    // arrives. An "unavailable" answer is therefore retried, for about 60 seconds at most; any
    // other answer ends the loop.
    for (int tries = 0; tries < 600; ++tries) {
      r = call(h, "files.search", params({{"query", "needle"}}));
      if (!r.contains("error") || r["error"]["code"] != "unavailable") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(r["result"].contains("stream")) << i << ": " << r;
    uint32_t stream = r["result"]["stream"];
    // Waits for the stream's first data frame, so the reset hits a search that is already sending.
    // The loop also ends when no further frame comes.
    for (auto f = h.Next(); f && !(f->stream == stream && f->type == proto::TypeData); f = h.Next()) {
    }
    h.SendFrame(proto::TypeReset, stream, "");
  }
  // The connection still serves whole searches.
  auto r = call(h, "files.search", params({{"query", "needle"}, {"mask", "0"}}));
  ASSERT_TRUE(r["result"].contains("stream")) << r;
  std::string all = drain(h, r["result"]["stream"]);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 60) << all.substr(0, 200);
}

}  // namespace
}  // namespace qm::files
