// Hover, the places of definitions and references with their previews, folds
// and selection ranges, against the scripted server's canned answers.
#include <gtest/gtest.h>

#include "host/lsp/canned_test.hpp"
#include "host/lsp/navigate.hpp"

namespace qm::lsp {
namespace {

using fake::Canned;
using fake::failure;
using fake::location;
using fake::njson;
using fake::range;

// Checks both sides of the 8000-byte cap; the "..." is added after the cut, so cut text is longer
// than the cap.
TEST(Hover, TextCutAtItsCapAndRangeOnlyWhenSent) {
  Canned f;
  auto p = f.at("main.go");
  struct Case {
    const char* name;
    njson answer;
    std::string want;
    // Whether the result should have a range at all; its numbers are not compared.
    bool ranged;
  } cases[] = {
      {"null", nullptr, "", false},
      {"at the cap", {{"contents", std::string(8000, 'a')}}, std::string(8000, 'a'), false},
      {"one over", {{"contents", std::string(8001, 'a')}}, std::string(8000, 'a') + "...", false},
      {"10000 bytes", {{"contents", {{"kind", "markdown"}, {"value", std::string(10000, 'b')}}}},
       std::string(8000, 'b') + "...", false},
      // A two-byte letter across the cap is left out whole.
      {"a character at the cut", {{"contents", std::string(7999, 'c') + "\u00e9"}}, std::string(7999, 'c') + "...", false},
      {"with a range", {{"contents", "x"}, {"range", range(2, 5, 9)}}, "x", true},
  };
  for (const auto& c : cases) {
    // The first argument is what the server offers, the second its canned answer for each method.
    // Hover is asked with no offer made.
    f.script({}, {{"textDocument/hover", c.answer}});
    auto h = f.m->Hover(Ctx::Background(), p);
    ASSERT_TRUE(h) << c.name << ": " << h.error().Text();
    EXPECT_EQ(h->Text, c.want) << c.name;
    EXPECT_EQ(h->Range.has_value(), c.ranged) << c.name;
  }
  // The first request is enough, as each case asks about the same file.
  auto sent = njson::parse(f.heard("p1", "textDocument/hover").at(0));
  EXPECT_EQ(sent["textDocument"]["uri"], f.uri("main.go"));
}

TEST(Hover, AFileOfNoLanguageStartsNothing) {
  Canned f;
  auto p = f.at("notes.txt");
  auto h = f.m->Hover(Ctx::Background(), p);
  ASSERT_TRUE(h) << h.error().Text();
  // A missing range is left out of the JSON altogether rather than sent as null.
  EXPECT_EQ(json::Encode(*h), R"({"text":""})");
  auto st = f.m->StatusAt({"p1", "", ""});
  ASSERT_TRUE(st);
  // The hover must not have started a server just to find that none handles the file.
  EXPECT_TRUE(st->Servers.empty());
}

// All n places are the same one. Locations does not merge duplicates, so the count that comes back
// shows the cap alone.
std::vector<njson> references(Canned& f, size_t n) {
  std::vector<njson> out;
  for (size_t i = 0; i < n; ++i) out.push_back(location(f.uri("main.go"), 0));
  return out;
}

TEST(Locations, CountCapAndReferencesWithoutTheDeclaration) {
  Canned f;
  // The blanks around the line are there to show that the preview is trimmed.
  auto p = f.at("main.go", 0, 0, "  package main  \n");
  // Exactly 200 places must not be marked as cut; 201 is the first count that is.
  for (auto [n, want, cut] : {std::tuple{199, 199, false}, {200, 200, false}, {201, 200, true}, {250, 200, true}}) {
    f.script({}, {{"textDocument/references", references(f, size_t(n))}});
    auto r = f.m->Locations(Ctx::Background(), "textDocument/references", p);
    ASSERT_TRUE(r) << n << ": " << r.error().Text();
    EXPECT_EQ(r->Locations.size(), size_t(want)) << n;
    EXPECT_EQ(r->Truncated, cut) << n;
    EXPECT_EQ(r->Locations.at(0).Preview, "package main") << n;
    EXPECT_EQ(r->Locations.at(0).Path, "main.go");
    EXPECT_FALSE(r->Locations.at(0).External);
  }
  auto sent = njson::parse(f.heard("p1", "textDocument/references").at(0));
  // The server leaves the declaration out itself; Locations does not filter the places it gets
  // back.
  EXPECT_EQ(sent["context"], njson({{"includeDeclaration", false}}));
  EXPECT_EQ(sent["position"], fake::position(0, 0));
}

TEST(Locations, ByteBudgetCountsPathPreviewAndEachPlace) {
  Canned f;
  auto p = f.at("main.go");
  // Places outside any file (no preview) whose path is the URI: 200 of them,
  // each costing its path and 150, come to the budget exactly, then one over.
  for (auto [extra, want, cut] : {std::tuple{0, 200, false}, {1, 199, true}}) {
    std::vector<njson> list;
    // 819200 / 200 is 4096 bytes for each place, less the fixed 150, which leaves 3946 for the
    // path.
    size_t each = AnswerBudget / MaxLocations - LocationCost;
    for (size_t i = 0; i < MaxLocations; ++i) {
      // "untitled:" is 9 bytes, so 3937 letters fill the path up to 3946. With one extra letter in
      // the first, the sum reaches 819201 at the 200th place, which is then dropped and leaves
      // 199.
      std::string uri = "untitled:" + std::string(each - 9 + (i == 0 ? size_t(extra) : 0), 'u');
      list.push_back(location(uri));
    }
    f.script({}, {{"textDocument/definition", list}});
    auto r = f.m->Locations(Ctx::Background(), "textDocument/definition", p);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Locations.size(), size_t(want)) << extra;
    EXPECT_EQ(r->Truncated, cut) << extra;
    EXPECT_TRUE(r->Locations.at(0).External);
    EXPECT_FALSE(f.m->Pointed(r->Locations.at(0).Path)) << "not a file: nothing to show later";
  }
}

// Runs each form the protocol allows for an answer through one method, along with lines that are
// missing, at the preview cap or over it.
TEST(Locations, TheAnswersFormsAndPreviews) {
  Canned f;
  auto p = f.at("main.go", 0, 0, "package main\n\nfunc main() {}\n");
  // Called only to make the file. After trimming, the first line is exactly 200 bytes and stays
  // whole; the second is 201 and is cut, its blank and '\r' not counted.
  f.at("long.go", 0, 0, "\t" + std::string(200, 'x') + "\n" + std::string(201, 'y') + " \r\n");
  // A second directory, so the path is absolute and lies outside the checkout's folder.
  std::string outside = f.dir("elsewhere") + "/lib.go";
  testkit::WriteFile(outside, "package lib\n");
  // The two target ranges start at columns 0 and 5, so the expected 5 shows that the selection
  // range is the one used.
  njson link = {{"targetUri", f.uri("main.go")},
                {"targetRange", range(2, 0, 14)},
                {"targetSelectionRange", range(2, 5, 9)},
                {"originSelectionRange", range(0)}};
  struct Case {
    const char* name;
    njson answer;
    std::vector<std::tuple<std::string, bool, int64_t, std::string>> want;  // path, external, start column, preview
  } cases[] = {
      {"null", nullptr, {}},
      {"location links", njson::array({link}), {{"main.go", false, 5, "func main() {}"}}},
      {"one location, not a list", location(f.uri("main.go"), 2), {{"main.go", false, 0, "func main() {}"}}},
      {"one link, not a list: no uri", link, {}},
      {"a line past the end; lines at the cap, and over it",
       njson::array({location(f.uri("main.go"), 9), location(f.uri("long.go"), 0), location(f.uri("long.go"), 1)}),
       {{"main.go", false, 0, ""}, {"long.go", false, 0, std::string(200, 'x')},
        {"long.go", false, 0, std::string(200, 'y') + "..."}}},
      {"outside the folder", njson::array({location(ToURI(outside))}), {{outside, true, 0, ""}}},
  };
  for (const auto& c : cases) {
    f.script({}, {{"textDocument/definition", c.answer}});
    auto r = f.m->Locations(Ctx::Background(), "textDocument/definition", p);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    ASSERT_EQ(r->Locations.size(), c.want.size()) << c.name << ": " << json::Encode(*r);
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto& [path, external, column, preview] = c.want[i];
      EXPECT_EQ(r->Locations[i].Path, path) << c.name;
      EXPECT_EQ(r->Locations[i].External, external) << c.name;
      EXPECT_EQ(r->Locations[i].Range.Start.Character, column) << c.name;
      EXPECT_EQ(r->Locations[i].Preview, preview) << c.name;
    }
  }
  // The "outside the folder" case above recorded this path through Previews::Location, so these
  // checks must follow the loop.
  EXPECT_TRUE(f.m->Pointed(outside));
  auto shown = f.m->External(outside);
  ASSERT_TRUE(shown) << shown.error().Text();
  EXPECT_EQ(shown->Text, "package lib\n");
}

TEST(Locations, AnOpenDocumentsUnsavedLineIsPreviewed) {
  Canned f;
  auto p = f.at("main.go", 0, 0, "package main\nfunc old() {}\n");
  f.script({}, {{"textDocument/definition", njson::array({location(f.uri("main.go"), 1)})}});
  proto::LSPSyncParams sync;
  // Copies only the PathParams part of p, so the sync names the same file as the request.
  static_cast<proto::PathParams&>(sync) = p;
  sync.Text = "package main\n  func edited() {}\n";
  // Must come before the request: Previews takes the open documents' texts when it is built.
  ASSERT_TRUE(f.m->Sync(Owner{&f, Ctx::Background()}, sync));
  auto r = f.m->Locations(Ctx::Background(), "textDocument/definition", p);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Locations.size(), 1u);
  EXPECT_EQ(r->Locations[0].Preview, "func edited() {}");
}

TEST(Locations, ImplementationsAndTypeDefinitionsOnlyWhenOffered) {
  Canned f;
  auto p = f.at("main.go");
  // Offers nothing, so both methods must be refused by name of the server's command.
  f.script({}, {});
  EXPECT_EQ(failure(f.m->Locations(Ctx::Background(), "textDocument/implementation", p)),
            "unavailable: gopls does not find implementations");
  EXPECT_EQ(failure(f.m->Locations(Ctx::Background(), "textDocument/typeDefinition", p)),
            "unavailable: gopls does not find type definitions");
  // The refusal comes before the call, so the server never hears of the request.
  EXPECT_TRUE(f.heard("p1", "textDocument/implementation").empty());

  // A server states what it offers when it starts, so new offers need a fresh start.
  f.m->Restart(f.slot("p1"));
  f.script({{"implementationProvider", true}, {"typeDefinitionProvider", true}},
           {{"textDocument/implementation", njson::array({location(f.uri("main.go"))})},
            {"textDocument/typeDefinition", njson::array({location(f.uri("main.go"))})}});
  for (auto method : {"textDocument/implementation", "textDocument/typeDefinition"}) {
    auto r = f.m->Locations(Ctx::Background(), method, p);
    ASSERT_TRUE(r) << method << ": " << r.error().Text();
    EXPECT_EQ(r->Locations.size(), 1u) << method;
  }
}

// Uses Previews directly, without a server's answer, so that the bytes read can be counted
// exactly.
TEST(Previews, DiskReadsStopOnceTheBudgetIsSpent) {
  namespace fs = std::filesystem;
  // Three files of 5 MiB and one that brings the reads to one byte short of
  // 16 MiB, or to 16 MiB: the next file is read only in the first case.
  for (auto [last, readsNext] : {std::pair{(1 << 20) - 1, true}, {1 << 20, false}}) {
    Canned f;
    std::string dir = f.dir();
    // Sparse files: what counts is the bytes read, not what the disk holds.
    auto sparse = [&](const std::string& name, uintmax_t size) {
      testkit::WriteFile(dir + "/" + name, "x\n");
      // Growing the file keeps "x" as its first line and fills the rest with zero bytes, so each
      // big file still has a preview to check.
      fs::resize_file(dir + "/" + name, size);
    };
    for (int i = 0; i < 3; ++i) sparse("big" + std::to_string(i) + ".go", 5 << 20);
    sparse("last.go", uintmax_t(last));
    testkit::WriteFile(dir + "/next.go", "package next\n");
    Previews pv(*f.m, f.slot("p1"));
    for (auto name : {"big0.go", "big1.go", "big2.go", "last.go"}) {
      auto loc = pv.Location(ToURI(dir + "/" + name), proto::LSPRange{});
      EXPECT_FALSE(loc.Preview.empty()) << name;
    }
    // A file already read is not read again.
    pv.Location(ToURI(dir + "/big0.go"), proto::LSPRange{});
    // big0.go was asked for twice but is counted once, since its text is kept from the first time.
    EXPECT_EQ(pv.read(), 3 * (5 << 20) + last);
    auto next = pv.Location(ToURI(dir + "/next.go"), proto::LSPRange{});
    // The skipped file still comes back as a place inside the folder, only with an empty preview.
    EXPECT_EQ(next.Preview, readsNext ? "package next" : "") << last;
  }
}

TEST(Folds, KeptInOrderUpToTheCapAndOnlyWhenOffered) {
  Canned f;
  auto p = f.at("main.go");
  // There is an answer ready but no offer, so an empty result can only come from the check on
  // offers.
  f.script({}, {{"textDocument/foldingRange", njson::array({{{"startLine", 0}, {"endLine", 3}}})}});
  auto none = f.m->Folds(Ctx::Background(), p);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(json::Encode(*none), R"({"folds":[]})");
  EXPECT_TRUE(f.heard("p1", "textDocument/foldingRange").empty());

  f.m->Restart(f.slot("p1"));
  // The first three are dropped: no length, a negative start, and an end before the start. The
  // other two stay in the server's order, though 0 to 9 begins earlier.
  njson list = njson::array({{{"startLine", 4}, {"endLine", 4}},
                             {{"startLine", -1}, {"endLine", 2}},
                             {{"startLine", 5}, {"endLine", 2}},
                             {{"startLine", 1}, {"endLine", 2}, {"kind", "imports"}},
                             {{"startLine", 0}, {"endLine", 9}}});
  f.script({{"foldingRangeProvider", true}}, {{"textDocument/foldingRange", list}});
  auto r = f.m->Folds(Ctx::Background(), p);
  ASSERT_TRUE(r) << r.error().Text();
  // The kind "imports" is not passed on to the client.
  EXPECT_EQ(json::Encode(*r), R"({"folds":[{"startLine":1,"endLine":2},{"startLine":0,"endLine":9}]})");

  // There is no mark for a cut list of folds, so the test looks at the count and the last fold.
  for (auto [n, want] : {std::pair{5000, 5000}, {5001, 5000}}) {
    njson many = njson::array();
    for (int i = 0; i < n; ++i) many.push_back({{"startLine", i}, {"endLine", i + 1}});
    f.script({{"foldingRangeProvider", true}}, {{"textDocument/foldingRange", many}});
    auto all = f.m->Folds(Ctx::Background(), p);
    ASSERT_TRUE(all) << all.error().Text();
    EXPECT_EQ(all->Folds.size(), size_t(want)) << n;
    // Folds start at 0, 1, 2 and so on, so a last start of 4999 shows that the first 5000 were
    // kept.
    EXPECT_EQ(all->Folds.back().StartLine, want - 1) << n;
  }
}

// Nests the ranges as the protocol does, the first innermost. It works from the back, so each
// range gets what is already built as its parent: A, B becomes A with parent B. An empty list
// gives null.
njson chain(const std::vector<njson>& ranges) {
  njson out = nullptr;
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    njson one = {{"range", *it}};
    if (!out.is_null()) one["parent"] = out;
    out = one;
  }
  return out;
}

njson span(int64_t from, int64_t to) {
  return {{"start", fake::position(0, from)}, {"end", fake::position(0, to)}};
}

// Each case gives the chain from the inside out and the end columns expected to remain.
TEST(SelectionRanges, AParentThatRepeatsOrDoesNotHoldIsLeftOut) {
  Canned f;
  auto p = f.at("main.go", 0, 5);
  // Without the offer the result is empty and not an error; the restart below lets the server
  // start again with the offer made.
  f.script({}, {});
  auto none = f.m->SelectionRanges(Ctx::Background(), p);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->Ranges.empty());
  f.m->Restart(f.slot("p1"));

  struct Case {
    const char* name;
    std::vector<njson> chain;
    // End columns are enough to tell the ranges apart: a repeated parent would show as 6, 6, 10.
    std::vector<int64_t> wantEnds;
  } cases[] = {
      {"growing", {span(4, 6), span(2, 8), span(0, 10)}, {6, 8, 10}},
      {"a parent equal to its child", {span(4, 6), span(4, 6), span(0, 10)}, {6, 10}},
      {"a parent that does not hold it, then one that does", {span(4, 6), span(5, 9), span(0, 10)}, {6, 10}},
  };
  for (const auto& c : cases) {
    f.script({{"selectionRangeProvider", true}}, {{"textDocument/selectionRange", njson::array({chain(c.chain)})}});
    auto r = f.m->SelectionRanges(Ctx::Background(), p);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    std::vector<int64_t> ends;
    for (const auto& x : r->Ranges) ends.push_back(x.End.Character);
    EXPECT_EQ(ends, c.wantEnds) << c.name;
  }
  auto sent = njson::parse(f.heard("p1", "textDocument/selectionRange").at(0));
  // The one position is sent inside a list, as the method requires.
  EXPECT_EQ(sent["positions"], njson::array({fake::position(0, 5)}));

  for (auto [n, want] : {std::pair{64, 64}, {65, 64}}) {
    std::vector<njson> ranges;
    // Grows by one column on each side, from 100-100 to 37-163 at the 64th, so no range is left
    // out as a repeat and only the cap can drop the 65th.
    for (int i = 0; i < n; ++i) ranges.push_back(span(100 - i, 100 + i));
    f.script({{"selectionRangeProvider", true}}, {{"textDocument/selectionRange", njson::array({chain(ranges)})}});
    auto r = f.m->SelectionRanges(Ctx::Background(), p);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Ranges.size(), size_t(want)) << n;
  }
}

}  // namespace
}  // namespace qm::lsp
