// Each runner for real, started by the runner on a small project of its kind:
// go test with subtests, node --test, pytest with a class, vitest.
#include <gtest/gtest.h>

#include "host/testrun/runner_fixture_test.hpp"
#include "lib/proctree/proctree.hpp"

namespace qm::testrun {
namespace {

using namespace testing;

// Helpers for tests that run the real tools on a copied project. They do not create the runner, so
// a test calls makeRunner before run, which uses runner at once.
class Real : public RunnerTest {
 protected:
  // A copy of a fixture project as p1.
  void project(const std::string& fixture) {
    // The old copy goes first, or files left by one row's project would be picked up by the next
    // row's tool. Removing a folder that is not there is no error.
    fs::remove_all(tmp.path + "/p1");
    fs::copy(Data + "/" + fixture, tmp.path + "/p1", fs::copy_options::recursive);
  }
  // Puts the same command text in the configuration and in the request, because Start refuses a
  // request whose command differs from the stored one. A start that fails gives an empty tree, so
  // the caller's comparisons fail instead of reading a missing id.
  TestTree run(const std::string& command, const std::vector<std::string>& env) {
    configs->put(Config("k", "suite", command));
    configs->setEnv(env);
    auto id = runner->Start(Ctx::Background(), startOf("p1", "k", command));
    EXPECT_TRUE(id) << command << ": " << (id ? "" : id.error().Text());
    if (!id) return {};
    // Waits for the run to settle, since a tree read earlier could still say "running" and hold
    // only some of the tests.
    EXPECT_TRUE(events.final(*id, std::chrono::seconds(240))) << command;
    return runner->Status("p1");
  }
};

TEST_F(Real, EachRunnerFillsItsTreeAndHistory) {
  // A missing tool fails the test rather than skipping it.
  for (const char* p : {"go", "node", "pytest"}) ASSERT_TRUE(proctree::LookPath(p)) << p << " is installed by the set-up";
  makeRunner();
  struct Check {
    std::string pkg, test, state;
  };
  struct Row {
    std::string fixture, command, kind;
    std::vector<std::string> env;
    int exit;
    TestCounts counts;
    std::vector<Check> checks;
  } rows[] = {
      {"gomod",
       "go test -count=1 ./...",
       "go",
       {"GOFLAGS=-mod=mod"},
       2,  // a package does not build
       {.Passed = 4, .Failed = 4, .Skipped = 1, .Running = 0},
       {{"example.com/gomod/calc", "TestParse/empty_input/deeper", "pass"},
        {"example.com/gomod/calc", "TestParse", "fail"},
        {"example.com/gomod/boom", "TestPanics", "fail"}}},
      {"node",
       "node --test test/",
       "node",
       {},
       1,
       {.Passed = 3, .Failed = 3, .Skipped = 1, .Running = 0},
       {{"tests", "math > add > carries", "fail"}, {"tests", "top level", "pass"}, {"tests", "math > divides", "skip"}}},
      {"pytest",
       "pytest tests",
       "pytest",
       {"PYTHONDONTWRITEBYTECODE=1"},
       1,
       {.Passed = 4, .Failed = 3, .Skipped = 1, .Running = 0},
       {{"tests/test_api.py", "TestLogin::TestNested::test_deep", "pass"},
        {"tests/test_api.py", "TestLogin::test_wrong_password", "fail"}}},
      {"vitest",
       "npx vitest run",
       "vitest",
       {"CI=1"},
       1,
       {.Passed = 2, .Failed = 3, .Skipped = 2, .Running = 0},
       {{"test/parse.test.js", "parse > numbers > reads two wrong", "fail"}, {"test/parse.test.js", "top", "pass"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind);
    project(r.fixture);
    // The copy gets a link to the source tree's installed modules, so npx finds vitest there. It
    // must come after project, which deletes and rebuilds p1.
    if (r.kind == "vitest")
      fs::create_directory_symlink(std::string(QM_SOURCE_DIR) + "/tests/vitest/node_modules", tmp.path + "/p1/node_modules");
    auto t = run(r.command, r.env);
    EXPECT_EQ(t.Summary.State, "done");
    EXPECT_EQ(t.Summary.Kind, r.kind);
    EXPECT_EQ(t.Summary.ExitCode, r.exit);
    // The text after the comparison is evaluated only when it fails; it then shows the output that
    // belongs to no test, node 0.
    EXPECT_EQ(t.Summary.Counts, r.counts) << runner->Output("p1", t.Summary.Run, 0)->Text;
    for (const auto& c : r.checks) EXPECT_EQ(stateOf(t, c.pkg, c.test), c.state) << c.pkg << " " << c.test;
    auto hist = runner->History("p1");
    // Stops here on an empty history, because the next lines read its first entry.
    ASSERT_FALSE(hist.empty());
    // Entries are newest first, so the first is the run that just ended. The whole summary is
    // compared, exit code and counts included.
    EXPECT_EQ(hist[0].Summary, t.Summary);
    // The sizes can be compared directly because the rows fail 3 or 4 tests each, far below the
    // 100 an entry lists.
    EXPECT_EQ(int64_t(hist[0].Failed.size()), r.counts.Failed);
    if (r.kind == "go") {
      // go 1.19 reports a package that does not build without events: no node.
      EXPECT_EQ(t.Dirs, (std::map<std::string, std::string>{{"example.com/gomod/boom", "boom"},
                                                            {"example.com/gomod/calc", "calc"}}));
    }
  }
  // Each new run replaces the project's tree but adds to its history, so four rows leave four
  // entries.
  EXPECT_EQ(runner->History("p1").size(), std::size(rows));
}

TEST_F(Real, OneGoTestRunsAlone) {
  ASSERT_TRUE(proctree::LookPath("go"));
  makeRunner();
  project("gomod");
  // StartOne asks the configurations for nothing, their environment included, so the module flag
  // is set in this process's own environment.
  configs->setEnv({});
  ::setenv("GOFLAGS", "-mod=mod", 1);
  TestStartOneParams p;
  p.ProjectID = "p1";
  p.Dir = "calc";
  p.Test = "TestParse/empty_input";
  auto id = runner->StartOne(Ctx::Background(), p);
  ASSERT_TRUE(id) << id.error().Text();
  auto last = events.final(*id, std::chrono::seconds(240));
  ASSERT_TRUE(last);
  auto t = runner->Status("p1");
  EXPECT_EQ(t.Dir, "calc");
  EXPECT_EQ(t.Config, "");
  EXPECT_EQ(last->Title, "TestParse/empty_input");
  // The three are TestParse, its subtest empty_input and the subtest deeper below that. TestParse
  // fails in the full run but passes here, because its failing subtests are not selected.
  EXPECT_EQ(last->Counts, (TestCounts{.Passed = 3, .Failed = 0, .Skipped = 0, .Running = 0}));
  EXPECT_EQ(stateOf(t, "example.com/gomod/calc", "TestParse/bad"), "(none)");
  EXPECT_EQ(t.Dirs, (std::map<std::string, std::string>{{"example.com/gomod/calc", "calc"}}));
  EXPECT_EQ(runner->History("p1")[0].Config, "");
  EXPECT_EQ(audited(), std::vector<std::string>{"tests start|TestParse/empty_input in calc"});
  ::unsetenv("GOFLAGS");
}

// Picks that carry their name parts need no earlier run; pytest reruns exactly them.
TEST_F(Real, NamedPicksRerunWithoutAnEarlierRun) {
  ASSERT_TRUE(proctree::LookPath("pytest"));
  makeRunner();
  project("pytest");
  const std::string command = "pytest tests";
  configs->put(Config("k", "api", command));
  configs->setEnv({"PYTHONDONTWRITEBYTECODE=1"});
  auto id = runner->Start(Ctx::Background(),
                          startOf("p1", "k", command,
                                  {{"tests/test_api.py", "TestLogin::TestNested::test_deep",
                                    {"TestLogin", "TestNested", "test_deep"}},
                                   {"tests/test_api.py", "test_plain", {"test_plain"}}}));
  ASSERT_TRUE(id) << id.error().Text();
  auto last = events.final(*id, std::chrono::seconds(240));
  ASSERT_TRUE(last);
  // Two picks give the configuration's name, "api", with a suffix; a single pick with a test name
  // would be titled by that test.
  EXPECT_EQ(last->Title, "api: failed tests");
  // The full suite exits with 1, but none of its failing tests is among the picks.
  EXPECT_EQ(last->ExitCode, 0);
  auto t = runner->Status("p1");
  EXPECT_EQ(stateOf(t, "tests/test_api.py", "TestLogin::TestNested::test_deep"), "pass");
  EXPECT_EQ(stateOf(t, "tests/test_api.py", "test_plain"), "pass");
  EXPECT_EQ(stateOf(t, "tests/test_api.py", "TestLogin::test_ok"), "(none)") << "only the picks ran";
  EXPECT_EQ(last->Counts.Passed, 4) << "the two picks and the two classes above one of them";
}

TEST_F(Real, GoCoverageIsReadOnceTheRunEndsAndItsFolderGoes) {
  ASSERT_TRUE(proctree::LookPath("go"));
  makeRunner();
  project("gocover");
  // The run's coverage folder is made here, so its removal can be seen.
  const std::string tmpDir = tmp.path + "/tmp";
  fs::create_directory(tmpDir);
  ::setenv("TMPDIR", tmpDir.c_str(), 1);
  const std::string command = "go test -count=1 ./...";
  configs->put(Config("k", "cover", command));
  configs->setEnv({"GOFLAGS=-mod=mod"});
  // No picks, and coverage switched on. TMPDIR is set before this call because Start itself makes
  // the coverage folder.
  auto id = runner->Start(Ctx::Background(), startOf("p1", "k", command, {}, true));
  ASSERT_TRUE(id) << id.error().Text();
  ASSERT_TRUE(events.final(*id, std::chrono::seconds(240)));
  auto t = runner->Status("p1");
  EXPECT_TRUE(t.Coverage);
  // Needs no further waiting: the coverage is stored under the same lock that marks the run as
  // done, before the final event is sent.
  auto cov = runner->Coverage("p1", *id);
  ASSERT_TRUE(cov) << cov.error().Text();
  EXPECT_EQ(cov->Unread, "");
  const FileCoverage* shapes = nullptr;
  for (const auto& f : cov->Files)
    if (f.Path == "shapes/shapes.go") shapes = &f;
  ASSERT_NE(shapes, nullptr) << json::Encode(*cov);
  EXPECT_EQ(shapes->Package, "example.com/gocover/shapes");
  EXPECT_GT(shapes->Covered, 0);
  EXPECT_LT(shapes->Covered, shapes->Total) << "the negative sides are never tried";
  EXPECT_EQ(audited(), std::vector<std::string>{"tests start with coverage|cover: " + command});
  // The folder is removed before the run settles, so after the final event it must already be
  // gone.
  for (const auto& e : fs::directory_iterator(tmpDir))
    EXPECT_FALSE(e.path().filename().string().starts_with(CoverDirPrefix)) << e.path();
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace qm::testrun
