/*
 * Checks the readers in two ways: with the real output of go, node, vitest and pytest, run through
 * Exec on sample projects, and with short made-up reports for damage, limits and odd names. Text
 * goes in through feedAll, which plays the part of a run by feeding lines and then calling end.
 * Nodes are then looked up by package and joined test name, with the separator the tree was made
 * with. The tests on real programs need those programs installed.
 */
#include "host/testrun/readers.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "host/testrun/proc.hpp"

namespace qm::testrun {
namespace {

namespace fs = std::filesystem;

const std::string Data = std::string(QM_SOURCE_DIR) + "/src/host/testrun/testdata";

// Runs a program through Exec and gives all it printed.
std::string run(const std::string& dir, const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {}) {
  // Reads to the end before it waits, and ends on a read error as it does on the end of output.
  // The exit code is dropped, since the sample projects contain failing tests.
  Exec ex;
  auto p = ex.Start(dir, program, args, env);
  EXPECT_TRUE(p.has_value()) << program;
  if (!p) return "";
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = (*p)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  (*p)->Wait();
  return out;
}

// Lines go in without their line ends, and a last line without one is fed as well: "a\nb" feeds a,
// then b. Empty text feeds nothing and just calls end.
void feedAll(Reader& r, Tree& t, std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    r.feed(t, text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  r.end(t);
}

// A missing node fails the test but does not crash it. The stand-by node is static because a
// reference to it is returned.
const Node& at(Tree& t, std::string_view pkg, std::string_view test) {
  Node* n = t.lookup(pkg, test);
  if (!n) {
    ADD_FAILURE() << "no node " << pkg << " " << test;
    static Node none;
    return none;
  }
  return *n;
}

std::string tmpDir() {
  // mkdtemp writes the chosen name over the six X's, so it needs the string's own buffer.
  std::string tmpl = (fs::temp_directory_path() / "testrun-XXXXXX").string();
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

TEST(GoReader, RealGoTest) {
  // -count=1 makes go run the tests again instead of replaying cached results.
  std::string out = run(Data + "/gomod", "go", {"test", "-json", "-count=1", "./..."}, {"GOFLAGS=-mod=mod"});
  Tree t("/");
  GoReader r;
  feedAll(r, t, out);
  const std::string calc = "example.com/gomod/calc";
  EXPECT_EQ(at(t, calc, "").rec.State, "fail");
  EXPECT_EQ(at(t, calc, "TestAdd").rec.State, "pass");
  EXPECT_EQ(at(t, calc, "TestFails").rec.State, "fail");
  EXPECT_NE(at(t, calc, "TestFails").out.text().find("wrong sum"), std::string::npos);
  EXPECT_EQ(at(t, calc, "TestSkipped").rec.State, "skip");
  const Node& deeper = at(t, calc, "TestParse/empty_input/deeper");
  EXPECT_EQ(deeper.rec.Name, "deeper");
  // Each part of a subtest's name is a node of its own, tied to the one above by ID.
  EXPECT_EQ(deeper.rec.Parent, at(t, calc, "TestParse/empty_input").rec.ID);
  EXPECT_EQ(at(t, calc, "TestParse/bad").rec.State, "fail");
  // Over 64 KiB of one test's output: its end is kept.
  const Node& chatty = at(t, calc, "TestChatty");
  EXPECT_TRUE(chatty.out.cut);
  EXPECT_NE(chatty.out.text().find("LAST LINE"), std::string::npos);
  const Node& panics = at(t, "example.com/gomod/boom", "TestPanics");
  EXPECT_EQ(panics.rec.State, "fail");
  EXPECT_NE(panics.out.text().find("panic: assignment to entry in nil map"), std::string::npos);
  // go 1.19 prints a build failure without JSON.
  EXPECT_NE(t.loose.text().find("undefined: undefined"), std::string::npos) << t.loose.text();
  // The package does not compile, so its tests produce no events and get no nodes.
  EXPECT_EQ(t.lookup("example.com/gomod/broken", "TestNever"), nullptr);
}

TEST(GoReader, EventsOfNewerGoAndPlainLines) {
  const char* lines[] = {
      R"({"ImportPath":"example.com/x [example.com/x.test]","Action":"build-output","Output":"x.go:3: undefined: y\n"})",
      R"({"ImportPath":"example.com/x [example.com/x.test]","Action":"build-fail"})",
      R"({"Action":"start","Package":"example.com/y"})",
      R"({"Action":"output","Package":"example.com/y","Output":"ok  \texample.com/y\n"})",
      R"({"Action":"output","Output":"no package\n"})",
      R"({"Action":"pass","Package":"example.com/y","Test":"TestA","Elapsed":1.2349})",
      R"({"Action":"pause","Package":"example.com/y","Test":"TestA"})",
      R"({"Action":"","Package":"example.com/y"})",
      R"({"Action":"pass","Package":"example.com/y",)",
      "# plain build text",
  };
  Tree t("/");
  GoReader r;
  for (const char* l : lines) r.feed(t, l);
  const Node& x = at(t, "example.com/x [example.com/x.test]", "");
  EXPECT_EQ(x.rec.State, "fail");
  EXPECT_EQ(x.out.text(), "x.go:3: undefined: y\n");
  EXPECT_EQ(at(t, "example.com/y", "").out.text(), "ok  \texample.com/y\n");
  // 1.2349 seconds are 1234.9 ms, and the fraction is dropped.
  EXPECT_EQ(at(t, "example.com/y", "TestA").rec.Elapsed, 1234);
  // The pause event came after the pass and must not change the state.
  EXPECT_EQ(at(t, "example.com/y", "TestA").rec.State, "pass");
  // Entry 7 has an empty action and entry 8 is cut off, so both are kept as plain lines. The event
  // without a package adds just its Output.
  EXPECT_EQ(t.loose.text(), std::string("no package\n") + lines[7] + "\n" + lines[8] + "\n# plain build text\n");
}

TEST(GoReader, TheNodeCapCutsTheRest) {
  Tree t("/");
  GoReader r;
  for (int i = 0; i < 5001; ++i)
    r.feed(t, R"({"Action":"pass","Package":"p","Test":"T)" + std::to_string(i) + R"("})");
  EXPECT_TRUE(t.full());
  EXPECT_EQ(t.size(), MaxNodes);
  // The package takes one node, so 4999 of the 5001 tests find room and the rest are dropped.
  EXPECT_EQ(t.counts().Passed, 4999);
}

TEST(JunitReader, RealNodeTest) {
  std::string out = run(Data + "/node", "node", {"--test", "--test-reporter=junit"});
  Tree t(" > ");
  JunitReader r(Data + "/node");
  feedAll(r, t, out);
  // Node 20 names no file: every case sits in the placeholder package.
  EXPECT_EQ(at(t, "tests", "math > add > adds small numbers").rec.State, "pass");
  const Node& carries = at(t, "tests", "math > add > carries");
  // The state comes from the case's failure element; the suites above get theirs from rollUp.
  EXPECT_EQ(carries.rec.State, "fail");
  EXPECT_NE(carries.out.text().find("10 !== 11"), std::string::npos);
  EXPECT_EQ(at(t, "tests", "math > divides").rec.State, "skip");
  EXPECT_EQ(at(t, "tests", "math > add").rec.State, "fail");
  EXPECT_EQ(at(t, "tests", "top level").rec.State, "pass");
  EXPECT_EQ(t.counts().Failed, 3);  // carries, add, math
  EXPECT_EQ(t.loose.text(), "");
}

// Counts nodes to see which candidate was read. The good report gives 8: test/a.js with s and a,
// and tests with s, b, c and top.
TEST(JunitReader, Candidates) {
  const std::string good =
      "<?xml version=\"1.0\"?>\n<testsuites>\n<testsuite name=\"s\" file=\"x\">\n"
      "<testcase name=\"a\" time=\"0.25\" file=\"/co/test/a.js\"/>\n"
      "<testcase name=\"b\"><failure message=\"m\">  boom &amp; bust\n </failure></testcase>\n"
      "<testcase name=\"c\"><skipped/></testcase>\n</testsuite>\n"
      "<testcase name=\"top\"/>\n</testsuites>";
  struct Row {
    std::string name, text, loose;
    size_t nodes;
  } rows[] = {
      {"console line first", "hello from a test\n" + good, "hello from a test\n", 8},
      {"no xml declaration", good.substr(22), good.substr(22) + "\n", 0},
      // Two damaged reports after it: the good one is the third try.
      {"damaged last reports", good + "\n<?xml version=\"1.0\"?>\n<testsu\n<?xml?>\n<", "", 8},
  };
  for (const auto& r : rows) {
    Tree t(" > ");
    JunitReader rd("/co");
    feedAll(rd, t, r.text);
    EXPECT_EQ(t.size(), r.nodes) << r.name;
    if (r.nodes) {
      EXPECT_EQ(at(t, "test/a.js", "s > a").rec.Elapsed, 250);
      // The failure text is trimmed, its entity decoded and one line end added.
      EXPECT_EQ(at(t, "tests", "s > b").out.text(), "boom & bust\n");
      EXPECT_EQ(at(t, "tests", "s > c").rec.State, "skip");
      EXPECT_EQ(at(t, "tests", "top").rec.State, "pass");
    }
    EXPECT_EQ(t.loose.text(), r.loose) << r.name;
  }
}

TEST(JunitReader, OnlyThreeTriesFromTheEnd) {
  Tree t(" > ");
  JunitReader rd("/co");
  // Three broken starts follow the whole report and use up the three tries, so the report is not
  // reached and everything becomes loose output.
  feedAll(rd, t, "<?xml?>\n<testsuites><testcase name=\"a\"/></testsuites>\n<?xml\n<?xml\n<?xml");
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.loose.text(), "<?xml?>\n<testsuites><testcase name=\"a\"/></testsuites>\n<?xml\n<?xml\n<?xml\n");
}

TEST(JunitReader, ABrokenReportKeepsTheWholeCasesBeforeTheBreak) {
  Tree t(" > ");
  JunitReader rd("/co");
  // The break falls inside the failure of b, so b is still open and is left out, while a is whole.
  // The result is true because testsuites was seen.
  EXPECT_TRUE(rd.cases(t, "<testsuites><testcase name=\"a\"/><testcase name=\"b\"><failure>x</fail"));
  EXPECT_NE(t.lookup("tests", "a"), nullptr);
  EXPECT_EQ(t.lookup("tests", "b"), nullptr);
  EXPECT_FALSE(rd.cases(t, "<other/>"));
}

TEST(JunitReader, AFailureOver64KiBKeepsItsEnd) {
  Tree t(" > ");
  JunitReader rd("/co");
  std::string text = std::string(70000, 'x') + "END";
  // The 70003 characters and the added line end exceed MaxTail, so the front is dropped and END
  // with its line end stays.
  EXPECT_TRUE(rd.cases(t, "<testsuites><testcase name=\"big\"><failure>" + text + "</failure></testcase></testsuites>"));
  const Node& n = at(t, "tests", "big");
  EXPECT_TRUE(n.out.cut);
  EXPECT_EQ(n.out.text().size(), MaxTail);
  EXPECT_TRUE(n.out.text().ends_with("xEND\n"));
}

TEST(VitestReader, RealVitest) {
  std::string dir = tmpDir();
  fs::copy(Data + "/vitest", dir, fs::copy_options::recursive);
  // The sample project is copied, but its node_modules are linked in.
  fs::create_directory_symlink(std::string(QM_SOURCE_DIR) + "/tests/vitest/node_modules", dir + "/node_modules");
  std::string out = run(dir, "node", {"node_modules/vitest/vitest.mjs", "run", "--reporter=json"}, {"CI=1"});
  Tree t(" > ");
  // The reader gets the temporary folder as checkout, so file names come out relative to it.
  VitestReader r(dir);
  feedAll(r, t, out);
  const std::string file = "test/parse.test.js";
  EXPECT_EQ(at(t, file, "parse > numbers > reads one").rec.State, "pass");
  const Node& wrong = at(t, file, "parse > numbers > reads two wrong");
  EXPECT_EQ(wrong.rec.State, "fail");
  EXPECT_NE(wrong.out.text().find("expected 2 to be 3"), std::string::npos);
  EXPECT_EQ(at(t, file, "parse > skipped").rec.State, "skip");
  EXPECT_EQ(at(t, file, "parse > later").rec.State, "skip");  // todo
  EXPECT_EQ(at(t, file, "parse").rec.State, "fail");
  EXPECT_EQ(at(t, file, "top").rec.State, "pass");
  fs::remove_all(dir);
}

TEST(VitestReader, Reports) {
  // inner starts with the message's value and may add more fields of the file entry after it.
  auto report = [](std::string inner) {
    return R"({"numTotalTests":1,"testResults":[{"name":"/co/a.test.js","message":)" + inner + "}]}";
  };
  // Flat, since nesting that deep is refused on its own: 99995 brackets.
  std::string deep = "[";
  for (int i = 0; i < 99994; ++i) deep += i ? ",[]" : "[]";
  deep += "]";
  struct Row {
    std::string name, text;
    bool read;
  } rows[] = {
      {"plain", report(R"("","assertionResults":[{"title":"t","status":"pending","duration":3.9}])"), true},
      {"brackets in strings do not count", report(R"("[[{{","assertionResults":[{"title":"t","status":"pending"}])"),
       true},
      {"100000 values", report(R"("","x":)" + deep + R"(,"assertionResults":[{"title":"t","status":"pending"}])"),
       true},
      {"100001 values", report(R"("","x":[)" + deep + R"(],"assertionResults":[{"title":"t","status":"pending"}])"),
       false},
      {"no numTotalTests", R"({"testResults":[{"name":"/co/a.test.js"}]})", false},
  };
  for (const auto& r : rows) {
    Tree t(" > ");
    VitestReader rd("/co");
    // The line after the report does not stop it from being read, as parsing takes the first JSON
    // value.
    feedAll(rd, t, "RUN v4\n" + r.text + "\ntrailing");
    EXPECT_EQ(t.size() > 0, r.read) << r.name;
    if (!r.read) continue;
    EXPECT_EQ(at(t, "a.test.js", "t").rec.State, "skip") << r.name;
    EXPECT_TRUE(t.loose.text() == "RUN v4\n") << r.name;
  }
  // The report is one line: damaged, it is not read.
  {
    Tree t(" > ");
    VitestReader rd("/co");
    // Sixty characters cut the JSON off in the middle, and unlike XML nothing of it is used.
    feedAll(rd, t, report(R"("","assertionResults":[{"title":"t","status":"passed"}])").substr(0, 60));
    EXPECT_EQ(t.size(), 0u);
  }
  // A failed file with its message; the last report of the output wins.
  Tree t(" > ");
  VitestReader rd("/co");
  // The second report begins with a brace on its own line, the indented form. Its numTotalTests is
  // 0, which still marks a report, because presence is tested and not the value. The file lies
  // outside the checkout and appears under its bare name.
  feedAll(rd, t, report(R"("","assertionResults":[])") + "\n{\n" +
                     R"("numTotalTests":0,"testResults":[{"name":"/elsewhere/b.test.js","message":"syntax"}]})");
  EXPECT_EQ(at(t, "b.test.js", "").rec.State, "fail");
  EXPECT_EQ(at(t, "b.test.js", "").out.text(), "syntax\n");
  EXPECT_EQ(t.lookup("a.test.js", ""), nullptr);
}

TEST(PytestReader, RealPytest) {
  std::string folder = tmpDir();
  std::string at_ = Data + "/pytest";
  PytestReader r(at_, at_, folder);
  // The xunit1 family writes the file attribute, without which add drops a case. The cache and
  // bytecode settings keep the run from writing into the sample project.
  std::string out = run(at_, "/usr/bin/python3",
                        {"-m", "pytest", "-p", "no:cacheprovider", "-o", "junit_family=xunit1", "--junitxml=" + r.path(),
                         "tests"},
                        {"PYTHONDONTWRITEBYTECODE=1"});
  Tree t("::");
  feedAll(r, t, out);
  const std::string file = "tests/test_api.py";
  EXPECT_EQ(at(t, file, "test_plain").rec.State, "pass");
  EXPECT_EQ(at(t, file, "TestLogin::test_ok").rec.State, "pass");
  EXPECT_EQ(at(t, file, "TestLogin::test_wrong_password").rec.State, "fail");
  EXPECT_NE(at(t, file, "TestLogin::test_wrong_password").out.text().find("AssertionError: refused"),
            std::string::npos);
  EXPECT_EQ(at(t, file, "TestLogin::TestNested::test_deep").rec.State, "pass");
  EXPECT_EQ(at(t, file, "TestLogin::TestNested").rec.State, "pass");
  // One failing method is enough to fail its class, though the nested class passed.
  EXPECT_EQ(at(t, file, "TestLogin").rec.State, "fail");
  EXPECT_EQ(at(t, file, "test_later").rec.State, "skip");
  EXPECT_EQ(at(t, file, "test_uses_broken").rec.State, "fail");
  EXPECT_NE(at(t, file, "test_uses_broken").out.text().find("no database"), std::string::npos);
  EXPECT_NE(t.loose.text().find("1 failed"), std::string::npos);
  // end removes the folder while the reader still exists.
  EXPECT_FALSE(fs::exists(folder));
}

TEST(PytestReader, MissingAndOversizedReports) {
  {
    std::string folder = tmpDir();
    // Nothing writes a report here, so end finds no file; the output must stay and the folder must
    // go.
    PytestReader r("/co", "/co", folder);
    Tree t("::");
    feedAll(r, t, "INTERNALERROR\n");
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.loose.text(), "INTERNALERROR\n");
    EXPECT_FALSE(fs::exists(folder));
  }
  // Past 8 MiB the file is not read: the cases before it are.
  std::string folder = tmpDir();
  PytestReader r("/co", "/co", folder);
  {
    std::ofstream f(r.path());
    f << "<testsuites><testsuite>";
    std::string pad(4096, ' ');
    size_t n = 0;
    // Each case is a little over 4096 bytes, so 8 MiB hold fewer than 2048 of them. Writing goes
    // on past the limit, which puts the closing tags out of the reader's reach.
    for (size_t size = 0; size < MaxPytestReport + 4096; ++n) {
      std::string c = "<testcase classname=\"t.test_a\" file=\"t/test_a.py\" name=\"c" + std::to_string(n) + "\"/>" + pad;
      size += c.size();
      f << c;
    }
    f << "</testsuite></testsuites>";
  }
  Tree t("::");
  feedAll(r, t, "");
  // The bounds are loose: they show that many cases before the cut were kept, without fixing how
  // many.
  EXPECT_GT(t.size(), 100u);
  EXPECT_LT(t.size(), 2100u);
  EXPECT_EQ(at(t, "t/test_a.py", "c0").rec.State, "pass");
  EXPECT_FALSE(fs::exists(folder));
}

// Covers a class, a bare module, nested classes, and a class name that does not begin with the
// module, which is ignored.
TEST(PytestReader, ClassParts) {
  struct Row {
    std::string file, cls, test;
  } rows[] = {
      {"tests/test_api.py", "tests.test_api.TestLogin", "TestLogin::n"},
      {"tests/test_api.py", "tests.test_api", "n"},
      {"tests/test_api.py", "tests.test_api.A.B", "A::B::n"},
      {"tests/test_api.py", "other.Thing", "n"},
  };
  for (const auto& r : rows) {
    // An empty folder name means the destructor has nothing to remove.
    PytestReader rd("/co", "/co", "");
    Tree t("::");
    rd.add(t, r.file, r.cls, "n", "0.5", nullptr, nullptr, false);
    EXPECT_EQ(at(t, r.file, r.test).rec.Elapsed, 500) << r.cls;
  }
  PytestReader rd("/co", "/co", "");
  Tree t("::");
  rd.add(t, "", "x", "n", "", nullptr, nullptr, false);
  rd.add(t, "/abs/test_b.py", "abs.test_b", "n", "", nullptr, nullptr, true);
  // The case without a file is dropped. The other makes two nodes, the package and the test; its
  // absolute path lies outside the checkout, so the package is the bare file name.
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(at(t, "test_b.py", "n").rec.State, "skip");
}

}  // namespace
}  // namespace qm::testrun
