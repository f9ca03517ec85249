/*
 * Pins down how command lines are read and which arguments come back out. Parse is run on tables
 * of whole lines, and its results then serve as input to the argument builders, so those tests
 * rest on the parser too. The value and launcher tests walk the tables the code itself uses, which
 * covers a new entry without a new row. The VitestScript test works on real folders, and its steps
 * build on one another.
 */
#include "lib/jscmd/jscmd.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/testkit/testkit.hpp"

namespace qm::jscmd {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

// Commands are compared whole: kind, names, values, Apart and the order of files. In "vitest
// --config= x" the "=" settles the value as empty, so x is left as a file although --config stands
// in the value table. In "vitest math --reporter=dot -- -" the word math is no subcommand and
// stays a file filter.
TEST(JSCommand, Parse) {
  struct Row {
    std::string line;
    Command want;
  } rows[] = {
      {"vitest", {"vitest", {}, {}}},
      {"npx vitest run", {"vitest", {}, {}}},
      {"pnpm exec vitest src/a.test.ts", {"vitest", {}, {"src/a.test.ts"}}},
      {"npm exec -- vitest --watch", {"vitest", {{"--watch", "", false}}, {}}},
      {"vitest --run", {"vitest", {{"--run", "", false}}, {}}},
      {"vitest dev -t adds", {"vitest", {{"-t", "adds", true}}, {}}},
      {"yarn vitest watch a.ts", {"vitest", {}, {"a.ts"}}},
      {"vitest math --reporter=dot -- -", {"vitest", {{"--reporter", "dot", false}, {"--", "", false}}, {"math", "-"}}},
      {"vitest --testNamePattern", {"vitest", {{"--testNamePattern", "", false}}, {}}},
      {"vitest --config= x", {"vitest", {{"--config", "", false}}, {"x"}}},
      {"node --test --import tsx test/", {"node", {{"--test", "", false}, {"--import", "tsx", true}}, {"test/"}}},
      {"node --test -r dotenv/config '' a.js",
       {"node", {{"--test", "", false}, {"-r", "dotenv/config", true}}, {"", "a.js"}}},
      {"node --test --test-reporter=spec --test-name-pattern x a.test.js",
       {"node", {{"--test", "", false}, {"--test-reporter", "spec", false}, {"--test-name-pattern", "x", true}},
        {"a.test.js"}}},
  };
  for (const auto& r : rows) {
    auto got = Parse(r.line);
    ASSERT_TRUE(got) << r.line << ": " << got.error().Text();
    EXPECT_EQ(*got, r.want) << r.line;
  }
  // A --test-only does not stand in for --test, because option names must be equal as a whole. The
  // message about the quote is the word splitter's own, which Parse passes on unchanged.
  struct Bad {
    std::string line, want;
  } bad[] = {
      {"npx --yes vitest", "only a node --test or vitest command runs in the test runner"},
      {"npm test", "only a node --test or vitest command runs in the test runner"},
      {"npm exec", "only a node --test or vitest command runs in the test runner"},
      {"", "only a node --test or vitest command runs in the test runner"},
      {"vitest related src/a.ts", "vitest related does not run in the test runner"},
      {"bunx vitest typecheck", "vitest typecheck does not run in the test runner"},
      {"node a.test.js", "only node --test runs in the test runner"},
      {"node --test-only a.test.js", "only node --test runs in the test runner"},
      {"vitest 'a", "a quote is not closed"},
  };
  for (const auto& b : bad) {
    auto got = Parse(b.line);
    ASSERT_FALSE(got) << b.line;
    EXPECT_EQ(got.error().Text(), b.want) << b.line;
  }
}

// Each launcher is taken as a whole, and the longest that fits wins.
TEST(JSCommand, Launchers) {
  for (const auto& l : Launchers) {
    std::string line;
    for (auto w : l) line += std::string(w) + " ";
    // The empty launcher gives the bare command. The run must vanish behind every launcher, while
    // -t keeps its value.
    auto got = Parse(line + "vitest run -t x a.ts");
    ASSERT_TRUE(got) << line;
    EXPECT_EQ(*got, (Command{"vitest", {{"-t", "x", true}}, {"a.ts"}})) << line;
  }
  // The word after npm exec is "--" here, not vitest, so only the three-word entry fits.
  EXPECT_EQ(Parse("npm exec -- vitest")->Kind, "vitest");
}

// Every option of the value tables takes the next word, and only when one follows.
TEST(JSCommand, ValueTables) {
  for (auto name : NodeValueOptions) {
    auto got = Parse("node --test " + std::string(name) + " v f.js");
    ASSERT_TRUE(got) << name;
    // The --test that Parse demands comes first, so the option under test is the last one. The
    // vitest loop needs no such word and compares the whole list.
    EXPECT_EQ(got->Options.back(), (Option{std::string(name), "v", true})) << name;
    EXPECT_EQ(got->Files, V{"f.js"}) << name;
  }
  for (auto name : VitestValueOptions) {
    auto got = Parse("vitest " + std::string(name) + " v f.ts");
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->Options, std::vector<Option>{(Option{std::string(name), "v", true})}) << name;
    EXPECT_EQ(got->Files, V{"f.ts"}) << name;
    // With no word left to take, the option is kept with an empty value and Apart stays false.
    auto last = Parse("vitest " + std::string(name));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Options, std::vector<Option>{(Option{std::string(name), "", false})}) << name;
  }
  EXPECT_EQ(Parse("node --test --watch x")->Files, V{"x"}) << "not in the node table";
}

TEST(JSCommand, Words) {
  // The value with a space stays one word without quotes, since the result is an argument list and
  // not a shell line.
  EXPECT_EQ(words(Option{"-t", "a b", true}), (V{"-t", "a b"}));
  EXPECT_EQ(words(Option{"--reporter", "dot", false}), V{"--reporter=dot"});
  EXPECT_EQ(words(Option{"--config", "", false}), V{"--config"}) << "an empty value drops its \"=\"";
  std::vector<Option> opts{{"--a", "", false}, {"--b", "1", true}, {"--c", "2", false}};
  // Dropping --b takes its separate value 1 along, which would otherwise be left behind looking
  // like a file.
  EXPECT_EQ(words(opts, {"--b"}), (V{"--a", "--c=2"}));
}

TEST(JSCommand, DebugAndRunArgs) {
  auto node = *Parse("node --test --test-reporter=spec --test-name-pattern x --test-skip-pattern=y a.test.js");
  // A pattern removes the skip filter as well as the old name filter, while the empty reporter
  // list leaves the user's spec in place.
  EXPECT_EQ(NodeDebugArgs(node, V{"b.test.js"}, "^p$", {}),
            (V{"--test", "--test-reporter=spec", "--test-name-pattern=^p$", "b.test.js"}));
  // With nothing to narrow or replace, the words come back as they were written, joined or apart.
  EXPECT_EQ(NodeDebugArgs(node, std::nullopt, "", {}), (V{"--test", "--test-reporter=spec", "--test-name-pattern",
                                                          "x", "--test-skip-pattern=y", "a.test.js"}));
  EXPECT_EQ(NodeArgs(node, V{}, ""),
            (V{"--test", "--test-name-pattern", "x", "--test-skip-pattern=y", "--test-reporter=junit",
               "--test-reporter-destination=stdout"}))
      << "an empty list of files is no files";
  auto destination = *Parse("node --test --test-reporter-destination out.xml a.js");
  // The user's destination goes together with out.xml, then the host's pair takes its place ahead
  // of the files.
  EXPECT_EQ(NodeArgs(destination, std::nullopt, "p"),
            (V{"--test", "--test-name-pattern=p", "--test-reporter=junit", "--test-reporter-destination=stdout", "a.js"}));

  auto vitest = *Parse("vitest watch -w --reporter=dot src");
  // Two steps remove watch mode here: Parse drops the subcommand, VitestDebugArgs the -w.
  EXPECT_EQ(VitestDebugArgs(vitest, std::nullopt, "", {"--reporter=json"}), (V{"run", "--reporter=json", "src"}));
  auto all = *Parse("npx vitest --ui --open --outputFile out.json -t old --testNamePattern=older --pool forks a.ts");
  // Both spellings of the name filter go, and --outputFile goes with its file name; --pool forks
  // is all that is left of the user's options.
  EXPECT_EQ(VitestArgs(all, V{"b.ts"}, "^new$"),
            (V{"run", "--reporter=json", "--pool", "forks", "--testNamePattern=^new$", "b.ts"}));
  // Without a reporter or pattern of the host's, --outputFile and the name filters stay, but --ui
  // and --open still go.
  EXPECT_EQ(VitestDebugArgs(all, std::nullopt, "", {}),
            (V{"run", "--outputFile", "out.json", "-t", "old", "--testNamePattern=older", "--pool", "forks", "a.ts"}));
}

TEST(JSCommand, NamePattern) {
  EXPECT_EQ(NamePattern({}), "");
  // Empty paths name no test and are skipped, so a list of nothing else gives no pattern rather
  // than one that matches the empty name.
  EXPECT_EQ(NamePattern({{}, {}}), "");
  EXPECT_EQ(NamePattern({{"math", "adds 1+1"}, {"math", "rounds"}}), "^(?:math adds 1\\+1|math rounds)$");
  // The same full name given twice appears once.
  EXPECT_EQ(NamePattern({{"a"}, {}, {"a"}}), "^(?:a)$");
  // Each character with a meaning in an expression gets a backslash; "/" and "-" have none here
  // and stay bare.
  EXPECT_EQ(NamePattern({{R"(\.+*?()|[]{}^$)", "x/y-z"}}), R"(^(?:\\\.\+\*\?\(\)\|\[\]\{\}\^\$ x/y-z)$)");
}

TEST(JSCommand, VitestScript) {
  testkit::TempDir t{"qm-vitest"};
  // The project sits one folder below the temporary one, which leaves room for an install above
  // root that must not be found.
  const std::string root = t / "repo", run = root + "/a/b";
  fs::create_directories(run);
  auto place = [](const std::string& dir) {
    fs::create_directories(dir + "/node_modules/vitest");
    testkit::WriteFile(dir + "/node_modules/vitest/vitest.mjs", "");
    return dir + "/node_modules/vitest/vitest.mjs";
  };
  // Gives the found path instead of an error text, so a failed check shows which script was
  // picked.
  auto missing = [&](const std::string& start) {
    auto got = VitestScript(root, start);
    if (got) return "found " + *got;
    return got.error().Text();
  };
  const std::string none = "unavailable: vitest is not installed in the project's node_modules: install the project's "
                           "packages first";
  // This copy stays in place for the rest of the test. The later ones are added from the top down,
  // so each has to win over those farther up.
  place(t.path);
  EXPECT_EQ(missing(run), none) << "above the checkout";
  auto top = place(root);
  EXPECT_EQ(*VitestScript(root, run), top) << "two levels up";
  // The trailing slashes must not show in the path that comes back.
  EXPECT_EQ(*VitestScript(root + "/", run + "/"), top);
  auto mid = place(root + "/a");
  EXPECT_EQ(*VitestScript(root, run), mid) << "one level up";
  // A link counts, wherever it leads.
  fs::create_directories(run + "/node_modules/vitest");
  fs::create_symlink(mid, run + "/node_modules/vitest/vitest.mjs");
  // The path is the link's own, not that of the script it leads to.
  EXPECT_EQ(*VitestScript(root, run), run + "/node_modules/vitest/vitest.mjs") << "in the run folder";
  EXPECT_EQ(missing(t.path), none) << "a start outside the checkout";
  // Here "repository" starts with the text "repo", which a plain prefix test would take for a
  // folder inside root.
  EXPECT_EQ(missing(t / "repository"), none) << "a sibling whose name begins the same";
}

}  // namespace
}  // namespace qm::jscmd
