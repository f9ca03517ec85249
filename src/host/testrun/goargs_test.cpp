/*
 * Checks the go test argument builder and the go.mod lookup against tables of inputs and expected
 * values. The pattern, module path and argument tests work on strings and structs alone. The last
 * test writes go.mod files into a temporary tree, keeps the maps that modules returns, and passes
 * them to folderOf once the tree is gone.
 */
#include "host/testrun/goargs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "lib/base/error.hpp"

namespace qm::testrun {
namespace {

// A sole name keeps its levels, while several shrink to distinct top-level names. An empty list
// gives an empty group, not an error.
TEST(GoTestArgs, RunPattern) {
  struct Row {
    std::vector<std::string> names;
    std::string want;
  } rows[] = {
      {{"TestParse/empty_input"}, "^TestParse$/^empty_input$"},
      {{"TestA"}, "^TestA$"},
      {{"TestA(1)"}, "^TestA\\(1\\)$"},
      {{"TestA/x.y/[z]"}, "^TestA$/^x\\.y$/^\\[z\\]$"},
      {{"TestA/"}, "^TestA$/^$"},
      {{"TestA/x", "TestB", "TestA/y"}, "^(TestA|TestB)$"},
      {{"TestA", "Test$B+"}, "^(TestA|Test\\$B\\+)$"},
      {{}, "^()$"},
      {{"TestÜber/größe"}, "^TestÜber$/^größe$"},
  };
  for (const auto& r : rows) EXPECT_EQ(runPattern(r.names), r.want) << testing::PrintToString(r.names);
}

// The second row mixes CRLF ends, a tab, quotes and a later module line, so it also pins that the
// first declaration wins.
TEST(GoTestArgs, ModulePath) {
  struct Row {
    std::string gomod, want;
  } rows[] = {
      {"module example/mod\n\ngo 1.22\n", "example/mod"},
      {"// comment\r\n  module\t\"example.com/q\"  \r\nmodule later\n", "example.com/q"},
      {"go 1.22\nmodules x\nmodule\n", ""},
      {"require (\n)\n", ""},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(modulePath(r.gomod), r.want) << r.gomod;
}

using Words = std::vector<std::string>;

TEST(GoTestArgs, TestArgs) {
  // The filters come in both spellings, -test.run=X as one word and -test.skip Slow as two, with
  // another after -args. With picks the first two must go and the last must stay, since filtering
  // stops at -args.
  gocmd::Command c{"test", {"-tags", "x", "-race"}, {"./..."}, {"-test.run=X", "-test.v", "-test.skip", "Slow", "-args", "-test.run=Y"}};
  struct Row {
    std::string name;
    std::vector<TestPick> picks;
    Words want;
  } rows[] = {
      {"no picks", {}, {"test", "-json", "-tags", "x", "-race", "./...", "-test.run=X", "-test.v", "-test.skip", "Slow", "-args", "-test.run=Y"}},
      {"two tests of one package",
       {{"ex/p", "TestA", {}}, {"ex/p", "TestB/sub", {}}},
       {"test", "-json", "-tags", "x", "-race", "ex/p", "-test.v", "-run", "^(TestA|TestB)$", "-args", "-test.run=Y"}},
      {"one subtest with regex characters",
       {{"ex/ünï", "TestA(1)/x.y", {}}},
       {"test", "-json", "-tags", "x", "-race", "ex/ünï", "-test.v", "-run", "^TestA\\(1\\)$/^x\\.y$", "-args", "-test.run=Y"}},
      {"a whole package beside a test",
       {{"ex/p", "TestA", {}}, {"ex/q", "", {}}, {"ex/p", "TestC", {}}},
       {"test", "-json", "-tags", "x", "-race", "ex/p", "ex/q", "-test.v", "-args", "-test.run=Y"}},
  };
  for (const auto& r : rows) {
    auto got = testArgs(r.picks, c);
    ASSERT_TRUE(got.has_value()) << r.name;
    EXPECT_EQ(*got, r.want) << r.name;
  }
  // The limit counts picks before duplicates merge: 200 equal picks pass and one more is refused.
  std::vector<TestPick> many(MaxPicks, TestPick{"ex/p", "TestA", {}});
  EXPECT_TRUE(testArgs(many, c).has_value());
  many.push_back(many.back());
  EXPECT_EQ(testArgs(many, c).error().Text(), "too_large: rerun at most 200 tests at once");
  // The long name is one past MaxGoTestName, and the row with "a" fails because a Go pick must
  // leave Name empty.
  struct Bad {
    TestPick pick;
  } bad[] = {{{"-ex/p", "T", {}}}, {{"ex p", "T", {}}}, {{"", "T", {}}}, {{"ex/p", std::string(1001, 'T'), {}}},
             {{"ex/p", "T", {"a"}}}, {{"ex/p;rm", "T", {}}}};
  for (const auto& b : bad)
    EXPECT_EQ(testArgs({b.pick}, c).error().Text(), "invalid: pick a package and a test of this run") << b.pick.Package;
}

TEST(GoTestArgs, ModulesAndFolders) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "goargs-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and tmpl
  // holds the real path afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path co = tmpl;
  fs::create_directories(co / "a/b");
  fs::create_directories(co / "sub/c");
  // Each temporary stream closes at the end of its statement, so the text is on disk before
  // modules reads it.
  std::ofstream(co / "go.mod") << "module \"example/mod\"\n";
  std::ofstream(co / "sub/go.mod") << "go 1.19\n";
  Modules top = modules(co.string(), (co / "a/b").string());
  EXPECT_EQ(top, (Modules{{"example/mod", "."}}));
  // The nearest go.mod decides, even one without a module line.
  EXPECT_EQ(modules(co.string(), (co / "sub/c").string()), Modules{});
  // Here the run folder lies above the checkout. Its relative path is "..", so the go.mod there
  // must not be used.
  EXPECT_EQ(modules((co / "a").string(), co.string()), Modules{});
  std::ofstream(co / "sub/go.mod") << "module example/sub\n";
  Modules sub = modules(co.string(), (co / "sub/c").string());
  EXPECT_EQ(sub, (Modules{{"example/sub", "sub"}}));
  // folderOf works on path text alone, so the tree can go before the table runs.
  fs::remove_all(co);

  struct Row {
    Modules mods;
    std::string pkg, folder;
    bool in;
  } rows[] = {
      {top, "example/mod/pkg/x", "pkg/x", true},
      {top, "example/mod", ".", true},
      {top, "example/model", "", false},
      {sub, "example/sub", "sub", true},
      {sub, "example/sub/c/d", "sub/c/d", true},
      {{}, "example/mod", "", false},
  };
  for (const auto& r : rows) EXPECT_EQ(folderOf(r.mods, r.pkg), std::make_pair(r.folder, r.in)) << r.pkg;
}

}  // namespace
}  // namespace qm::testrun
