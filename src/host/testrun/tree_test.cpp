/*
 * Exercises the result tree, the report buffer, path shortening and the records' JSON without
 * starting a process. The tree tests play the part of a report reader: they make nodes with find,
 * write rec.State on the returned node, then call rollUp or end and look the nodes up again. The
 * report tests pass small start and parse callbacks to Report::read, and check both the text the
 * parse saw and what went to the loose output.
 */
#include "host/testrun/tree.hpp"

#include <gtest/gtest.h>

#include "lib/json/record.hpp"

namespace qm::testrun {
namespace {

using Parts = std::vector<std::string>;

TEST(TestTree, FindMakesAncestorsInIdOrder) {
  Tree t("/");
  // Takes id 1, so that "p/q" gets 2, TestParse 3 and the subtest 4. The slash in the package name
  // makes no extra level.
  ASSERT_NE(t.find("a", {}), nullptr);
  Node* sub = t.find("p/q", {"TestParse", "empty_input"});
  ASSERT_NE(sub, nullptr);
  auto l = t.listed();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[1].Package, "p/q");
  EXPECT_EQ(l[1].Name, "p/q");
  EXPECT_EQ(l[1].Parent, 0);
  EXPECT_EQ(l[2].Parent, 2);
  EXPECT_EQ(l[2].Test, "TestParse");
  EXPECT_EQ(l[3].Parent, 3);
  EXPECT_EQ(l[3].Test, "TestParse/empty_input");
  EXPECT_EQ(l[3].Name, "empty_input");
  // A repeated find returns the same node and adds none.
  EXPECT_EQ(t.find("p/q", {"TestParse", "empty_input"}), sub);
  EXPECT_EQ(t.lookup("p/q", "TestParse")->rec.ID, 3);
  EXPECT_EQ(t.lookup("p/q", "nope"), nullptr);

  Tree js(" > ");
  EXPECT_EQ(js.find("t.js", {"suite", "case"})->rec.Test, "suite > case");
}

TEST(TestTree, CapRefusesTheNextNodeButKeepsTheOld) {
  Tree t("/");
  // The first call makes the package as well as T1, so 4999 names fill all 5000 places and T7 has
  // id 8.
  for (size_t i = 1; i < MaxNodes; ++i) ASSERT_NE(t.find("p", {"T" + std::to_string(i)}), nullptr);
  // Reaching the cap does not set the flag; the first refused node does.
  EXPECT_FALSE(t.full());
  EXPECT_EQ(t.find("p", {"Tmore"}), nullptr);
  EXPECT_TRUE(t.full());
  // A missing parent is refused too, with no orphan made.
  EXPECT_EQ(t.find("q", {"T"}), nullptr);
  EXPECT_EQ(t.size(), MaxNodes);
  // Existing nodes are searched for before the cap is checked, so a full tree still takes output
  // for them.
  Node* old = t.find("p", {"T7"});
  ASSERT_NE(old, nullptr);
  t.output(old->out, "still\n");
  EXPECT_EQ(t.outputOf(8)->text(), "still\n");
  EXPECT_EQ(t.outputOf(MaxNodes + 1), nullptr);
  EXPECT_EQ(t.outputOf(-1), nullptr);
}

TEST(TestTree, OutputKeepsTheTailWithinTheRunBudget) {
  Tree t("/");
  Node* n = t.find("p", {"T"});
  std::string chunk(1000, 'x');
  // These 100,000 bytes are over MaxTail but under twice that, so the buffer is not trimmed yet
  // and text() alone does the shortening.
  for (int i = 0; i < 100; ++i) t.output(n->out, chunk);
  t.output(n->out, "END");
  EXPECT_EQ(n->out.text().size(), MaxTail);
  EXPECT_TRUE(n->out.text().ends_with("xEND"));
  EXPECT_TRUE(n->out.cut);

  Node* m = t.find("p", {"U"});
  t.output(m->out, "short");
  EXPECT_FALSE(m->out.cut);
  EXPECT_EQ(m->out.text(), "short");

  // Spend the rest of the 8 MiB, then any tail only learns it was cut.
  std::string big(MaxRunOutput - 100 * 1000 - 3 - 5, 'y');
  // Brings the accepted total to exactly MaxRunOutput, which is still allowed; the single byte
  // that follows is one too many.
  t.output(t.loose, big);
  EXPECT_FALSE(m->out.cut);
  t.output(m->out, "!");
  EXPECT_TRUE(m->out.cut);
  EXPECT_EQ(m->out.text(), "short");
}

TEST(TestTree, RollUpSettlesDeepestFirst) {
  // The kids hang below "s", which hangs below "T", so one result has to climb three levels. A
  // lone "stopped" kid is settled but neither failed nor passed, hence "skip".
  struct Row {
    std::vector<std::string> kids;
    std::string want;
  } rows[] = {
      {{"pass", "skip"}, "pass"},
      {{"pass", "fail", "skip"}, "fail"},
      {{"skip", "skip"}, "skip"},
      {{"pass", "running"}, "running"},
      {{"stopped"}, "skip"},
  };
  for (const auto& r : rows) {
    Tree t("/");
    for (size_t i = 0; i < r.kids.size(); ++i) t.find("p", {"T", "s", std::to_string(i)})->rec.State = r.kids[i];
    t.rollUp();
    EXPECT_EQ(t.lookup("p", "T/s")->rec.State, r.want) << r.want;
    EXPECT_EQ(t.lookup("p", "T")->rec.State, r.want);
    EXPECT_EQ(t.lookup("p", "")->rec.State, r.want);
  }
  // A leaf still running stays so, and end stops it without counting it.
  Tree t("/");
  t.find("p", {"A"})->rec.State = "pass";
  t.find("p", {"B"});
  t.find("p", {"C"})->rec.State = "skip";
  t.rollUp();
  EXPECT_EQ(t.lookup("p", "")->rec.State, "running");
  // In order passed, failed, skipped, running: A, none, C, B. The package is running too but is
  // left out.
  EXPECT_EQ(t.counts(), (TestCounts{1, 0, 1, 1}));
  t.end();
  EXPECT_EQ(t.lookup("p", "B")->rec.State, "stopped");
  EXPECT_EQ(t.lookup("p", "")->rec.State, "stopped");
  // A stopped test leaves the running count and enters no other.
  EXPECT_EQ(t.counts(), (TestCounts{1, 0, 1, 0}));
}

TEST(TestTree, RollUpOfAWideDeepTree) {
  // 5000 nodes in a chain and a fan: every one settles in one call.
  Tree t("/");
  Parts chain;
  for (int i = 0; i < 2000; ++i) chain.push_back("L" + std::to_string(i));
  // The chain takes 2001 nodes with its package, and the failure at its far end must climb through
  // all of them.
  t.find("deep", chain)->rec.State = "fail";
  // Stops at exactly MaxNodes, so find never returns null here.
  for (int i = 0; t.size() < MaxNodes; ++i) t.find("wide", {"T" + std::to_string(i)})->rec.State = "pass";
  t.rollUp();
  for (const auto& n : t.listed()) EXPECT_NE(n.State, "running") << n.ID;
  EXPECT_EQ(t.lookup("deep", "")->rec.State, "fail");
  EXPECT_EQ(t.lookup("wide", "")->rec.State, "pass");
}

TEST(TestReport, FindsTheReportWithinThreeTriesFromTheEnd) {
  auto start = [](std::string_view l) { return l.starts_with("<"); };
  auto parseOf = [](std::string_view want) {
    return [want](std::string_view text) { return text.starts_with(want); };
  };
  // In the first row "tail" costs no try, two "<bad" lines fail and the third try reaches "<good";
  // the "a" after it is part of the report. In the second, three "<bad" lines use up the tries
  // before "<good" is reached.
  struct Row {
    std::vector<std::string> lines;
    std::string report;  // the first line of the text that parses
    bool found;
    std::string loose;
  } rows[] = {
      {{"hello", "<good", "a", "<bad", "<bad", "tail"}, "<good", true, "hello\n"},
      {{"x", "<good", "<bad", "<bad", "<bad"}, "<good", false, "x\n<good\n<bad\n<bad\n<bad\n"},
      {{"<good"}, "<good", true, ""},
      {{"plain", "lines"}, "<good", false, "plain\nlines\n"},
  };
  for (const auto& r : rows) {
    Tree t(" > ");
    Report rep;
    for (const auto& l : r.lines) rep.feed(l);
    EXPECT_EQ(rep.read(t, start, parseOf(r.report)), r.found) << r.loose;
    EXPECT_EQ(t.loose.text(), r.loose);
    EXPECT_FALSE(t.loose.cut);
  }
  // The parse sees the text from its line to the end, trailing lines included.
  Tree t(" > ");
  Report rep;
  for (const char* l : {"pre", "<r", "mid", "post"}) rep.feed(l);
  std::string seen;
  EXPECT_TRUE(rep.read(t, start, [&](std::string_view text) {
    // Copied, because the view points into a string that lives only as long as read.
    seen = text;
    return true;
  }));
  EXPECT_EQ(seen, "<r\nmid\npost");
  // No start test: everything is loose.
  Tree u(" > ");
  // The same report is read again: read leaves the held lines as they were. With a null start the
  // null parse is never called.
  EXPECT_FALSE(rep.read(u, nullptr, nullptr));
  EXPECT_EQ(u.loose.text(), "pre\n<r\nmid\npost\n");
}

TEST(TestReport, ALineThatWouldFillTheBufferIsDroppedAndMarked) {
  Report rep;
  rep.feed("<ok");
  rep.feed(std::string(MaxReport - 4, 'z'));  // 4 + this reaches the cap
  EXPECT_TRUE(rep.cut());
  // A refused line does not close the buffer. This one fits and follows "<ok" directly, so a parse
  // may see text with a gap in it.
  rep.feed("end");
  Tree t("/");
  std::string seen;
  EXPECT_TRUE(rep.read(t, [](std::string_view l) { return l.starts_with("<"); },
                       [&](std::string_view text) {
                         seen = text;
                         return true;
                       }));
  EXPECT_EQ(seen, "<ok\nend");
  // No line is loose here, yet the loose tail carries the mark for the whole report.
  EXPECT_TRUE(t.loose.cut);
}

TEST(TestFileNames, Relative) {
  FileNames f{"/work/co"};
  // "/work/co/../co2/d.js" begins with the checkout's text but normalizes to a place outside it,
  // so only the last element is left. The checkout itself gives "." and is treated the same way.
  struct Row {
    std::string path, want;
  } rows[] = {
      {"/work/co/test/a.test.js", "test/a.test.js"},
      {"/work/co/./test/../b.js", "b.js"},
      {"/work/other/c.js", "c.js"},
      {"/work/co/../co2/d.js", "d.js"},
      {"/work/co", "co"},
      {"rel/e.js", "e.js"},
  };
  for (const auto& r : rows) EXPECT_EQ(f.relative(r.path), r.want) << r.path;
}

TEST(TestRecords, WireForms) {
  TestTree empty;
  EXPECT_EQ(json::Encode(empty),
            R"({"summary":{"projectId":"","run":"","state":"","counts":{"passed":0,"failed":0,"skipped":0,"running":0}},"folder":"","nodes":[]})");
  TestSummary s;
  // Zero must be written out, since the unset code in the empty tree above leaves the key out
  // altogether.
  s.ExitCode = 0;
  EXPECT_NE(json::Encode(s).find(R"("exitCode":0)"), std::string::npos);
  // The zero parent, the empty test and the final zero are all left out of the JSON.
  TestNode n{3, 0, "p", "", "p", "pass", 0};
  EXPECT_EQ(json::Encode(n), R"({"id":3,"package":"p","name":"p","state":"pass"})");
  auto pick = json::Decode<TestPick>(R"({"package":"t.js","name":["a","b"]})");
  ASSERT_TRUE(pick.has_value());
  EXPECT_EQ(pick->Name, (Parts{"a", "b"}));
}

}  // namespace
}  // namespace qm::testrun
