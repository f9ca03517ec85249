/*
 * Tests launches from two sides. Tables compare words, refusals and translated picks without
 * starting a runner, and the last test runs go, node, vitest and pytest on sample projects.
 * runLaunch serves that last test: it starts a Launch, gathers its output, feeds it to the reader
 * line by line and returns the filled Tree. Those runs need the four tools on the machine.
 */
#include "host/testrun/launch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "host/testrun/goargs.hpp"
#include "host/testrun/proc.hpp"

namespace qm::testrun {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;
using Paths = std::vector<std::vector<std::string>>;

// The path is built from a compile-time macro, so the sample projects are found whatever the
// working directory is.
const std::string Data = std::string(QM_SOURCE_DIR) + "/src/host/testrun/testdata";

std::string code(const Error& e) { return e.Text(); }

// Starts the launch and feeds its whole output to its reader.
Tree runLaunch(Launch& l, const std::string& dir, Words env = {}) {
  // The tree gets the launch's own separator, because the lookups below use joined names such as
  // "math > add > carries".
  Tree t(l.sep);
  Exec ex;
  auto p = ex.Start(dir, l.program, l.args, env);
  EXPECT_TRUE(p.has_value()) << l.program;
  // EXPECT_TRUE does not stop the function, and ASSERT_TRUE cannot be used where a value is
  // returned, so this return keeps p from being dereferenced.
  if (!p) return t;
  std::string out;
  char buf[65536];
  // Output is drained before Wait: a child that fills the pipe would block, and waiting for it
  // first would never end. A read error stops the loop just as the end of output does.
  for (;;) {
    auto n = (*p)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  (*p)->Wait();
  std::string_view rest = out;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    l.reader->feed(t, rest.substr(0, nl));
    // A last line without a newline has been fed by now. When the output does end in a newline,
    // rest becomes empty and no extra blank line is fed.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // end comes after Wait, so a report written to a file, as pytest's is, is complete by then.
  l.reader->end(t);
  return t;
}

// /co need not exist, since these commands are only parsed. The second row keeps its own
// -coverprofile because no coverage is asked. The pytest row leaves its words empty, as they hold
// a fresh folder name and are compared separately below.
TEST(TestLaunch, Words) {
  std::string co = "/co";
  struct Row {
    std::string command;
    std::string cover;
    std::string kind, program;
    Words args;
  } rows[] = {
      {"go test -race ./...", "", "go", "go", {"test", "-json", "-race", "./..."}},
      {"go test -coverprofile=c.out ./...", "", "go", "go", {"test", "-json", "-coverprofile=c.out", "./..."}},
      {"go test -cover ./...", "/cov", "go", "go", {"test", "-json", "-coverprofile=/cov/cover.out", "-cover", "./..."}},
      {"node --test --test-reporter=spec test/",
       "",
       "node",
       "node",
       {"--test", "--test-reporter=junit", "--test-reporter-destination=stdout", "test/"}},
      {"python3 -m pytest tests -x --junitxml=out.xml -o junit_family=xunit2", "", "pytest", "python3", {}},
  };
  for (const auto& r : rows) {
    auto l = launchOf(r.command, co, co, {}, {}, r.cover);
    ASSERT_TRUE(l.has_value()) << r.command << ": " << l.error().Text();
    EXPECT_EQ(l->kind, r.kind);
    EXPECT_EQ(l->program, r.program);
    if (r.kind == "pytest") {
      // The report path differs on each launch, so it is read from the concrete reader to build
      // the expected words.
      auto* pr = dynamic_cast<PytestReader*>(l->reader.get());
      ASSERT_NE(pr, nullptr);
      EXPECT_EQ(l->args, (Words{"-m", "pytest", "-x", "--junitxml=" + pr->path(), "-o", "junit_family=xunit1", "tests"}));
      EXPECT_TRUE(fs::path(pr->path()).parent_path().filename().string().starts_with("quillmere-coverage-"));
      EXPECT_TRUE(fs::is_directory(fs::path(pr->path()).parent_path()));
      // The folder's name is copied out first, because pr dangles once the reader is reset. The
      // reset itself must delete the folder.
      std::string folder = fs::path(pr->path()).parent_path().string();
      l->reader.reset();
      EXPECT_FALSE(fs::exists(folder));
      continue;
    }
    EXPECT_EQ(l->args, r.args) << r.command;
    EXPECT_EQ(l->cover.has_value(), !r.cover.empty());
    if (l->cover) {
      EXPECT_EQ(l->cover->read, &readGoProfile);
    }
  }
}

TEST(TestLaunch, Refusals) {
  // This test does not create the folder. The vitest row depends on that, as it expects the
  // refusal for a missing install.
  std::string none = (fs::temp_directory_path() / "no-vitest-here").string();
  // The -args row shows that a coverage flag is looked for among the test binary's arguments as
  // well as go's own flags.
  struct Row {
    std::string command, cover, want;
  } rows[] = {
      {"go run .", "", "invalid: only a go test, node --test, vitest or pytest command runs in the test runner"},
      {"make test", "", "invalid: only a go test, node --test, vitest or pytest command runs in the test runner"},
      {"go test -coverprofile=c.out ./...", "/cov",
       "invalid: the command writes its own coverage profile; remove -coverprofile from it to run it with coverage"},
      {"go test -args -test.gocoverdir=x", "/cov",
       "invalid: the command writes its own coverage profile; remove -coverprofile from it to run it with coverage"},
      {"node --test", "/cov", "invalid: coverage runs for go test and vitest configurations"},
      {"pytest tests", "/cov", "invalid: coverage runs for go test and vitest configurations"},
      {"npx vitest", "", "unavailable: vitest is not installed in the project's node_modules: install the project's packages first"},
  };
  for (const auto& r : rows) {
    auto l = launchOf(r.command, none, none, {}, {}, r.cover);
    ASSERT_FALSE(l.has_value()) << r.command;
    EXPECT_EQ(code(l.error()), r.want) << r.command;
  }
  EXPECT_TRUE(ownsCoverage("--test.coverprofile=x"));
  EXPECT_FALSE(ownsCoverage("-cover"));
  // -coverpkg only chooses what is measured, so it must not block a coverage run.
  EXPECT_FALSE(ownsCoverage("-coverpkg=./..."));
}

TEST(TestLaunch, JsPicks) {
  // The run folder is one level below the checkout, so the expected files lose their web/ prefix.
  std::string co = "/co", run = "/co/web";
  // The first row expects an empty pattern beside two files: the whole-file pick wins, and
  // b.test.js runs whole too. The second expects one file with both names joined as alternatives,
  // their regex characters quoted.
  struct Row {
    std::string name;
    std::vector<TestPick> picks;
    Paths paths;
    bool node;
    std::optional<Words> files;
    std::string pattern;
  } rows[] = {
      {"whole file beside a test of another",
       {{"web/a.test.js", "", {}}, {"web/b.test.js", "s > t", {}}},
       {{}, {"s", "t"}},
       false,
       Words{"a.test.js", "b.test.js"},
       ""},
      {"one file twice, names quoted",
       {{"web/a.test.js", "x", {}}, {"web/a.test.js", "y", {}}},
       {{"s", "a(b)"}, {"ünï", "c|d"}},
       false,
       Words{"a.test.js"},
       "^(?:s a\\(b\\)|ünï c\\|d)$"},
      {"node matches a test's own name",
       {{"web/a.test.js", "x", {}}},
       {{"math", "add", "carries"}},
       true,
       Words{"a.test.js"},
       "^(?:carries)$"},
      {"node's placeholder package runs the command's files",
       {{"tests", "x", {}}},
       {{"math", "carries"}},
       true,
       std::nullopt,
       "^(?:carries)$"},
  };
  for (const auto& r : rows) {
    auto got = jsPicks(co, run, r.picks, r.paths, r.node);
    ASSERT_TRUE(got.has_value()) << r.name;
    EXPECT_EQ(got->files, r.files) << r.name;
    EXPECT_EQ(got->pattern, r.pattern) << r.name;
  }
  // The first four fail on the file: empty, dash first, absolute, and climbing out of the
  // checkout. The last has a good file but names a test without name parts.
  std::vector<TestPick> bad[] = {{{"", "", {}}},           {{"-x.js", "", {}}}, {{"/abs.js", "", {}}},
                                 {{"../other/t.js", "", {}}}, {{"web/a.js", "t", {}}}};
  for (const auto& b : bad)
    EXPECT_EQ(code(jsPicks(co, run, b, {{}}, false).error()), "invalid: pick a file and a test of this run")
        << b[0].Package;
  // These are whole-file picks, so an empty namePaths is enough. The limit counts picks before
  // merging: 200 equal ones pass, and 201 fail.
  std::vector<TestPick> many(MaxPicks, TestPick{"web/a.js", "", {}});
  EXPECT_TRUE(jsPicks(co, run, many, {}, false).has_value());
  EXPECT_TRUE(pytestIDs(co, co, many, {}).has_value());
  many.push_back(many.back());
  EXPECT_EQ(code(jsPicks(co, run, many, {}, false).error()), "too_large: rerun at most 200 tests at once");
  EXPECT_EQ(code(pytestIDs(co, co, many, {}).error()), "too_large: rerun at most 200 tests at once");
}

TEST(TestLaunch, PytestIDs) {
  std::string co = "/co";
  auto ids = pytestIDs(co, co,
                       {{"tests/test_api.py", "TestLogin::test_ok", {}},
                        {"tests/test_b.py", "t", {}},
                        {"tests/test_api.py", "", {}},
                        {"tests/test_b.py", "t", {}}},
                       {{"TestLogin", "test_ok"}, {"t"}, {}, {"t"}});
  ASSERT_TRUE(ids.has_value());
  // Three things show here: TestLogin::test_ok is dropped for the later whole-file pick of its
  // file, the repeated t appears once, and the rest keep the order of the picks.
  EXPECT_EQ(*ids, (Words{"tests/test_b.py::t", "tests/test_api.py"}));
  // Each part would spoil an id: "::" adds a level, a line break splits the word, and an empty
  // part leaves a bare separator.
  Paths badParts[] = {{{"a::b"}}, {{"a\nb"}}, {{""}}};
  for (const auto& p : badParts)
    EXPECT_FALSE(pytestIDs(co, co, {{"tests/t.py", "x", {}}}, p).has_value()) << p[0][0];
  EXPECT_FALSE(pytestIDs(co, co, {{"@args.txt", "", {}}}, {{}}).has_value());
  EXPECT_FALSE(pytestIDs(co, co, {{"a::b.py", "", {}}}, {{}}).has_value());
}

TEST(TestLaunch, RerunsRunTheirPicks) {
  // go: one subtest alone.
  {
    std::string dir = Data + "/gomod";
    auto l = launchOf("go test ./calc", dir, dir, {{"example.com/gomod/calc", "TestParse/empty_input", {}}}, {{}}, "");
    ASSERT_TRUE(l.has_value());
    Tree t = runLaunch(*l, dir);
    EXPECT_EQ(t.counts(), (TestCounts{3, 0, 0, 0}));  // the subtest, its parent and its own subtest
    // A null lookup proves that the sibling subtest did not run at all, which the counts alone
    // would not tell.
    EXPECT_EQ(t.lookup("example.com/gomod/calc", "TestParse/bad"), nullptr);
    EXPECT_EQ(t.lookup("example.com/gomod/calc", "TestParse/empty_input")->rec.State, "pass");
  }
  // node 20: a test inside describe blocks, picked from its placeholder package.
  {
    std::string dir = Data + "/node";
    auto l = launchOf("node --test", dir, dir, {{"tests", "math > add > carries", {}}}, {{"math", "add", "carries"}}, "");
    ASSERT_TRUE(l.has_value());
    Tree t = runLaunch(*l, dir);
    ASSERT_NE(t.lookup("tests", "math > add > carries"), nullptr);
    EXPECT_EQ(t.lookup("tests", "math > add > carries")->rec.State, "fail");
    // The placeholder pick runs the command's own files, so node still reports the tests its name
    // pattern passes over, as skipped.
    EXPECT_EQ(t.lookup("tests", "math > add > adds small numbers")->rec.State, "skip");
  }
  // vitest: watch words dropped, so it ends; one test by its full name.
  {
    std::string dir = (fs::temp_directory_path() / "launch-vitest-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    // The project is copied because vitest needs a node_modules inside it, and the link made next
    // would otherwise land in the source tree.
    fs::copy(Data + "/vitest", dir, fs::copy_options::recursive);
    fs::create_directory_symlink(std::string(QM_SOURCE_DIR) + "/tests/vitest/node_modules", dir + "/node_modules");
    auto l = launchOf("npx vitest --watch --reporter=verbose", dir, dir,
                      {{"test/parse.test.js", "parse > numbers > reads one", {}}}, {{"parse", "numbers", "reads one"}}, "");
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    Tree t = runLaunch(*l, dir, {"CI=1"});
    EXPECT_EQ(t.lookup("test/parse.test.js", "parse > numbers > reads one")->rec.State, "pass");
    EXPECT_EQ(t.counts().Passed, 3);  // with its two describe blocks
    EXPECT_EQ(t.counts().Failed, 0);
    // remove_all deletes the node_modules link itself and does not follow it, so the shared
    // packages stay.
    fs::remove_all(dir);
  }
  // pytest: a test of a nested class by id, with Debian's pytest first on PATH.
  {
    std::string dir = Data + "/pytest";
    auto l = launchOf("python3 -m pytest -p no:cacheprovider tests", dir, dir,
                      {{"tests/test_api.py", "TestLogin::TestNested::test_deep", {}}},
                      {{"TestLogin", "TestNested", "test_deep"}}, "");
    ASSERT_TRUE(l.has_value());
    std::string path = std::string("PATH=/usr/bin:") + ::getenv("PATH");
    // Only the program is replaced, after launchOf has parsed the command; the words and the
    // report path stay as built.
    l->program = "/usr/bin/python3";
    // Together with -p no:cacheprovider, the bytecode setting keeps the run from leaving cache
    // files in the source tree.
    Tree t = runLaunch(*l, dir, {path, "PYTHONDONTWRITEBYTECODE=1"});
    // Three passes for one picked test: the test itself and its classes TestLogin and TestNested,
    // which the tree counts as well.
    EXPECT_EQ(t.counts(), (TestCounts{3, 0, 0, 0}));
    EXPECT_EQ(t.lookup("tests/test_api.py", "TestLogin::TestNested::test_deep")->rec.State, "pass");
  }
}

}  // namespace
}  // namespace qm::testrun
