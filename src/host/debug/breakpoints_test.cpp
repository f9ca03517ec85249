/*
 * Checks the breakpoint store against a real JSON file in a temporary folder, and the free
 * functions beside it on plain values. Each store test gets a fresh fixture whose Breakpoints
 * object saves through FlakyFile, so a test can compare what a call returned, what Of reads back
 * and which bytes are on disk. With the fail flag set, a save fails before it reaches the disk.
 */
#include "host/debug/breakpoints.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "host/api/errors.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::debug {
namespace {

using BP = proto::DebugBreakpoint;

// The real file, with a switch that makes saves fail.
struct FlakyFile : BreakpointStore {
  BreakpointFile file;
  bool fail = false;
  explicit FlakyFile(std::string path) : file(std::move(path)) {}
  Result<AllBreakpoints> Load() override { return file.Load(); }
  Status Save(const AllBreakpoints& all) override {
    if (fail) return Fail(base::New("disk full"));
    return file.Save(all);
  }
};

// The order of the members matters, as each is built from the one above. The store shares file
// with the fixture, so a test can flip fail while the store is in use.
struct Store : ::testing::Test {
  testkit::TempDir dir;
  std::string path = dir.path + "/breakpoints.json";
  std::shared_ptr<FlakyFile> file = std::make_shared<FlakyFile>(path);
  std::unique_ptr<Breakpoints> b = *Breakpoints::Open(file);
};

TEST_F(Store, SetKeepsOneALineInOrderAndClearsToNothing) {
  auto kept = b->Set("p1", "./src/main.go", {{9, "", "", ""}, {7, "x > 1", "", ""}, {7, " y ", "", ""}});
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->path, "src/main.go");
  EXPECT_EQ(kept->list, (std::vector<BP>{{7, "y", "", ""}, {9, "", "", ""}}));
  ASSERT_TRUE(b->Set("p1", "b.go", {{1, "", "", ""}}));
  EXPECT_EQ(testkit::ReadFile(path), R"({
  "p1": {
    "b.go": [
      {
        "line": 1
      }
    ],
    "src/main.go": [
      {
        "line": 7,
        "condition": "y"
      },
      {
        "line": 9
      }
    ]
  }
})");
  // Opened again, the file gives the same.
  auto again = *Breakpoints::Open(std::make_shared<BreakpointFile>(path));
  EXPECT_EQ(again->Of("p1"), b->Of("p1"));
  auto cleared = b->Set("p1", "src/main.go", {});
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->list.empty());
  // With its last file cleared the project's own key goes too, so the file holds {} and not an
  // empty "p1".
  ASSERT_TRUE(b->Set("p1", "b.go", {}));
  EXPECT_TRUE(b->Of("p1").empty());
  EXPECT_EQ(testkit::ReadFile(path), "{}");
}

// Moves the adapter made are saved only over the list that was placed: a list
// the user set meanwhile stays.
TEST_F(Store, ReplaceOnlyOverTheListItExpects) {
  const std::vector<BP> placed{{4, "", "", ""}, {9, "", "", ""}};
  ASSERT_TRUE(b->Set("p1", "a.go", placed));
  auto moved = b->Replace("p1", "a.go", placed, {{5, "", "", ""}, {9, "", "", ""}});
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_FALSE(moved->stale);
  EXPECT_EQ(b->Of("p1")["a.go"], (std::vector<BP>{{5, "", "", ""}, {9, "", "", ""}}));

  ASSERT_TRUE(b->Set("p1", "a.go", {{20, "", "", ""}}));  // the user's edit
  auto late = b->Replace("p1", "a.go", placed, {{5, "", "", ""}, {9, "", "", ""}});
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->stale);
  EXPECT_EQ(late->list, (std::vector<BP>{{20, "", "", ""}}));
  EXPECT_EQ(b->Of("p1")["a.go"], late->list);
  // A file the user cleared meanwhile stays cleared.
  ASSERT_TRUE(b->Set("p1", "a.go", {}));
  auto gone = b->Replace("p1", "a.go", {{20, "", "", ""}}, {{21, "", "", ""}});
  ASSERT_TRUE(gone && gone->stale);
  EXPECT_TRUE(b->Of("p1").empty());
}

TEST_F(Store, FiveHundredAProjectCountingTheNewList) {
  std::vector<BP> many;
  for (int i = 1; i <= 400; ++i) many.push_back({i, "", "", ""});
  ASSERT_TRUE(b->Set("p", "a.go", many));
  std::vector<BP> hundred(many.begin(), many.begin() + 100);
  ASSERT_TRUE(b->Set("p", "b.go", hundred));
  // Replacing a.go's 400 with 401 makes 501; with 400 others it is fine.
  many.push_back({401, "", "", ""});
  auto over = b->Set("p", "a.go", many);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "too_large: a project keeps at most 500 breakpoints");
  EXPECT_EQ(b->Of("p")["a.go"].size(), 400u);
  many.erase(many.begin());
  EXPECT_TRUE(b->Set("p", "a.go", many));
  EXPECT_TRUE(b->Set("other", "a.go", hundred));  // another project counts apart
}

TEST_F(Store, AFailedSaveChangesNothing) {
  ASSERT_TRUE(b->Set("p", "a.go", {{3, "", "", ""}}));
  const std::string before = testkit::ReadFile(path);
  file->fail = true;
  auto s = b->Set("p", "a.go", {{4, "", "", ""}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "disk full");
  EXPECT_EQ(b->Of("p")["a.go"], (std::vector<BP>{{3, "", "", ""}}));
  // The predicate says which projects to keep. False for every id would empty the store, but the
  // save fails, so p stays in memory and on disk.
  EXPECT_FALSE(b->Forget([](const std::string&) { return false; }));
  EXPECT_EQ(b->Of("p").size(), 1u);
  EXPECT_EQ(testkit::ReadFile(path), before);
  file->fail = false;
  ASSERT_TRUE(b->Forget([](const std::string& id) { return id != "p"; }));
  EXPECT_TRUE(b->Of("p").empty());
}

TEST_F(Store, ADamagedFileIsSetAsideAndTheStoreStartsEmpty) {
  testkit::WriteFile(path, "{not json");
  auto opened = Breakpoints::Open(std::make_shared<BreakpointFile>(path));
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_TRUE((*opened)->Of("p").empty());
  bool aside = false;
  for (const auto& n : testkit::Names(dir.path)) aside = aside || n.starts_with("breakpoints.json.damaged-");
  EXPECT_TRUE(aside);
}

TEST_F(Store, PathsOutsideTheFolderOrInGitAreRefused) {
  // The match on .git ignores letter case and works below the top folder too, and a backslash is
  // refused even within a name.
  for (std::string p : {"", ".", "..", "../x.go", "/etc/passwd", ".GIT/config", "a/.git/HEAD", "a\\b.go"}) {
    SCOPED_TRACE(p);
    auto s = b->Set("p", p, {{1, "", "", ""}});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "invalid: a breakpoint needs a file in the folder");
  }
  // Only a whole path part named .git is refused; .github merely starts the same way.
  EXPECT_TRUE(b->Set("p", "a/.github/x.go", {{1, "", "", ""}}));
}

TEST(Checked, EveryRefusal) {
  struct Case {
    BP bp;
    std::string error;  // empty: kept
  };
  const std::string hits = "invalid: a hit count is a number, or one after ==, !=, >, >=, <, <= or %, such as >= 5";
  const std::string calls = "invalid: an expression here reads values; it cannot call a function or run a debugger command";
  // The fields are line, condition, hit count and log message. A count has at most nine digits, so
  // 999999999 passes and 1234567890 does not, and a space cannot split its operator. The word call
  // is refused in capitals too, while callCount, a longer word, passes.
  const Case cases[] = {
      {{0, "", "", ""}, "invalid: a line is counted from 1"},
      {{-3, "", "", ""}, "invalid: a line is counted from 1"},
      {{1, "   ", "", ""}, ""},
      {{1, "", "5", ""}, ""},
      {{1, "", ">=   12", ""}, ""},
      {{1, "", "%3", ""}, ""},
      {{1, "", "999999999", ""}, ""},
      {{1, "", "> = 3", ""}, hits},
      {{1, "", "1e3", ""}, hits},
      {{1, "", "-4", ""}, hits},
      {{1, "", "1234567890", ""}, hits},
      {{1, "call f()", "", ""}, calls},
      {{1, "CALL(f)", "", ""}, calls},
      {{1, "dlv", "", ""}, calls},
      {{1, "caller == 2", "", ""}, ""},
      {{1, "callCount > 1", "", ""}, ""},
      {{1, "dlvx", "", ""}, ""},
      {{1, "callé", "", ""}, ""},  // é's first byte is a Latin-1 letter
      {{1, std::string(1001, 'x'), "", ""}, "too_large: an expression is at most 1000 bytes"},
      {{1, "", "", "x={a} y={ b }"}, ""},
      {{1, "", "", "{}"}, "invalid: type an expression"},
      {{1, "", "", "{ call f() }"}, calls},
      {{1, "", "", "} then {a}"}, "invalid: each { in the log message needs a } after it"},
      {{1, "", "", "{a"}, "invalid: each { in the log message needs a } after it"},
      {{1, "", "", "{a} }"}, "invalid: a } in the log message has no { before it"},
      {{1, "", "", "{{a}"}, ""},  // braces do not nest: the part is "{a"
      {{1, "", "", std::string(1001, 'x')}, "too_large: a log message is at most 1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bp.Condition + "|" + c.bp.Hits + "|" + c.bp.Log.substr(0, 20));
    auto got = Checked(c.bp);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  // Outer spaces go from the hit count and the log, while those inside { b } stay as typed.
  auto kept = Checked({2, "", "  >= 5 ", "  x={a} y={ b }  "});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (BP{2, "", ">= 5", "x={a} y={ b }"}));
}

TEST(GoTestName, TestFunctionsOnly) {
  // Test with nothing after it counts, and so do letters beyond ASCII; a subtest path with a slash
  // does not.
  for (std::string n : {"TestParse", "Test", "FuzzX", "Example_one", "TestÄnderung2"}) EXPECT_TRUE(GoTestName(n)) << n;
  for (std::string n : {"TestA/sub", "testX", "Bench", "TestA B", "TestA.b", ""}) EXPECT_FALSE(GoTestName(n)) << n;
}

TEST(Listed, ByPathWithTheUnplacedOfStoredFilesOnly) {
  Files f{{"b.go", {{2, "", "", ""}}}, {"a.go", {{1, "", "", ""}}}};
  // gone.go has an unplaced line but no stored breakpoints, so it gets no entry: two files come
  // out, not three.
  Unplaced u{{"b.go", {{2, "no code"}}}, {"gone.go", {{5, ""}}}};
  auto l = Listed(f, &u);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].Path, "a.go");
  EXPECT_TRUE(l[0].Unplaced.empty());
  EXPECT_EQ(l[1].Unplaced, (std::vector<proto::DebugUnplaced>{{2, "no code"}}));
}

}  // namespace
}  // namespace qm::debug
