/*
 * Checks Parse through whole command lines: a table of mixed ones, then every name of the flag
 * tables under both verbs or the one it applies to, then the refused lines with their exact texts.
 * Nothing is run and no package has to exist, since only the words are read.
 */
#include "lib/gocmd/gocmd.hpp"

#include <gtest/gtest.h>

namespace qm::gocmd {
namespace {

using V = std::vector<std::string>;

// Several rows differ only in where a flag stands. "-v" is rewritten under test but stays a build
// flag before the package of a run, and an argument after it. "-tags x" before the package goes to
// Flags, after it to Args. A word that already starts with "-test." is passed on unchanged, and
// before the packages it lands in Flags without taking the next word.
TEST(GoCommand, Parts) {
  struct Row {
    std::string line;
    Command want;
  } rows[] = {
      {"go test -v -run TestA ./store -count=1 -args -fast",
       {"test", {}, {"./store"}, {"-test.v", "-test.run", "TestA", "-test.count=1", "-args", "-fast"}}},
      {"go test -race -tags 'unit db' ./...", {"test", {"-race", "-tags", "unit db"}, {"./..."}, {}}},
      {"go run -tags dev main.go util.go", {"run", {"-tags", "dev"}, {"main.go"}, {"util.go"}}},
      {"go run ./cmd/tool -port 8080 -v", {"run", {}, {"./cmd/tool"}, {"-port", "8080", "-v"}}},
      {"go test ./a ./b -timeout 30s", {"test", {}, {"./a", "./b"}, {"-test.timeout", "30s"}}},
      {"go run", {"run", {}, {}, {}}},
      {"go test", {"test", {}, {}, {}}},
      {"go test -run", {"test", {}, {}, {"-test.run"}}},
      {"go test -args -v", {"test", {"-args"}, {}, {"-test.v"}}},
      {"go run -v -run X main.go", {"run", {"-v", "-run"}, {"X"}, {"main.go"}}},
      {"go test -test.run X ./p", {"test", {"-test.run"}, {"X", "./p"}, {}}},
      {"go test ./p -test.run X", {"test", {}, {"./p"}, {"-test.run", "X"}}},
      {"go test ./p -race", {"test", {}, {"./p"}, {"-race"}}},
      {"go test -run 'TestA|TestB' ./p", {"test", {}, {"./p"}, {"-test.run", "TestA|TestB"}}},
      {"go test --v --count 2 -o=x.test ./p", {"test", {"-o=x.test"}, {"./p"}, {"-test.v", "-test.count", "2"}}},
      {"go test ./p -args -run X -v", {"test", {}, {"./p"}, {"-args", "-run", "X", "-v"}}},
      {"go test -cover -coverprofile c.out ./p", {"test", {"-cover", "-coverprofile"}, {"c.out", "./p"}, {}}},
      {"go run main.go -tags x", {"run", {}, {"main.go"}, {"-tags", "x"}}},
  };
  for (const auto& r : rows) {
    auto got = Parse(r.line);
    ASSERT_TRUE(got) << r.line << ": " << got.error().Text();
    // The parts are compared one at a time, so a failure names the part that differs.
    EXPECT_EQ(got->Verb, r.want.Verb) << r.line;
    EXPECT_EQ(got->Flags, r.want.Flags) << r.line;
    EXPECT_EQ(got->Packages, r.want.Packages) << r.line;
    EXPECT_EQ(got->Args, r.want.Args) << r.line;
  }
}

// Every name of the three tables: a value flag takes the next word, a test
// flag turns into its "-test." form before the packages (under test only), and
// only the bare ones leave the next word alone.
TEST(GoCommand, FlagTables) {
  // Spelled out again rather than taken from the parser's table, so a name lost there fails here.
  // A new name has to be added in both places.
  for (std::string f : {"asmflags", "buildmode", "compiler", "coverpkg", "covermode", "exec", "gccgoflags", "gcflags",
                        "installsuffix", "ldflags", "mod", "modfile", "o", "overlay", "p", "pgo", "pkgdir", "tags",
                        "toolexec"}) {
    for (std::string verb : {"run", "test"}) {
      auto got = Parse("go " + verb + " -" + f + " v ./p");
      ASSERT_TRUE(got) << f;
      // The parentheses keep the macro from splitting its arguments at the comma inside the
      // braces.
      EXPECT_EQ(got->Flags, (V{"-" + f, "v"})) << verb << " " << f;
      EXPECT_EQ(got->Packages, V{"./p"}) << verb << " " << f;
      // The same flag as the last word has no value to take, which is an error under both verbs.
      auto last = Parse("go " + verb + " -" + f);
      ASSERT_FALSE(last) << f;
      EXPECT_EQ(last.error().Text(), "-" + f + " needs a value");
    }
  }
  // The test flags that take a value; the six that never do follow in the next loop.
  for (std::string f : {"bench", "benchtime", "count", "cpu", "list", "parallel", "run", "shuffle", "skip", "timeout"}) {
    auto got = Parse("go test -" + f + " v ./p");
    ASSERT_TRUE(got) << f;
    EXPECT_EQ(got->Args, (V{"-test." + f, "v"})) << f;
    EXPECT_EQ(got->Packages, V{"./p"}) << f;
    auto run = Parse("go run -" + f + " v ./p");
    ASSERT_TRUE(run) << f;
    // Under run the flag is not known to take a value, so "v" ends the flags and becomes the
    // package; only the flag itself is left in Flags.
    EXPECT_EQ(run->Flags, V{"-" + f}) << "no test flags under run: " << f;
  }
  for (std::string f : {"v", "short", "failfast", "benchmem", "fullpath", "json"}) {
    auto got = Parse("go test -" + f + " ./p");
    ASSERT_TRUE(got) << f;
    // The next word is "./p", so a bare flag that wrongly took a value would leave Packages empty.
    EXPECT_EQ(got->Args, V{"-test." + f}) << f;
    EXPECT_EQ(got->Packages, V{"./p"}) << f;
  }
  // Another build flag never takes a word, and "=" never does either.
  auto got = Parse("go test -race -count=3 -tags=a ./p");
  ASSERT_TRUE(got);
  // The "=" forms stay one word, and "-count=3" is missing here because it went to Args as a test
  // flag.
  EXPECT_EQ(got->Flags, (V{"-race", "-tags=a"}));
  EXPECT_EQ(got->Args, V{"-test.count=3"});
}

// The first word must be exactly "go", so a full path to the program is refused as well. The last
// three rows fail while the line is still being split into words, and Parse passes that error on
// unchanged.
TEST(GoCommand, Refusals) {
  struct Row {
    std::string line, want;
  } rows[] = {
      {"go build ./...", "only a go run or go test command can be run this way"},
      {"go", "only a go run or go test command can be run this way"},
      {"", "only a go run or go test command can be run this way"},
      {"gotest ./p", "only a go run or go test command can be run this way"},
      {"/usr/bin/go test", "only a go run or go test command can be run this way"},
      {"go test -o", "-o needs a value"},
      {"go run -tags", "-tags needs a value"},
      {"go test './p", "a quote is not closed"},
      {"go test ./p | tee x", "a command with '|' cannot be run this way: give the command alone"},
      {"go test \"$P\"", "a command with '$' inside quotes cannot be run this way"},
  };
  for (const auto& r : rows) {
    auto got = Parse(r.line);
    ASSERT_FALSE(got) << r.line;
    EXPECT_EQ(got.error().Text(), r.want) << r.line;
  }
}

}  // namespace
}  // namespace qm::gocmd
