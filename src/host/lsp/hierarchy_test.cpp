// Call and type hierarchies, one level around the item at a position, against
// the scripted server's canned answers.
#include <gtest/gtest.h>

#include "host/lsp/canned_test.hpp"
#include "host/lsp/navigate.hpp"

namespace qm::lsp {
namespace {

using fake::Canned;
using fake::failure;
using fake::njson;
using fake::range;

// Kind 12 is LSP's number for a function. The full range (0 to 20) and the selection range (5 to
// 9) differ on purpose, so a test can tell which one the answer reports. The data member is the
// server's own and has to come back unchanged in the follow-up request.
njson item(const std::string& name, const std::string& uri, int64_t line = 0) {
  return {{"name", name}, {"kind", 12}, {"detail", "pkg"}, {"uri", uri}, {"range", range(line, 0, 20)},
          {"selectionRange", range(line, 5, 9)}, {"data", {{"id", 7}}}};
}

proto::LSPHierarchyParams ask(Canned& f, const std::string& kind) {
  proto::LSPHierarchyParams p;
  static_cast<proto::LSPPositionParams&>(p) = f.at("main.go", 1, 6, "package main\nfunc main() {}\n");
  p.Kind = kind;
  return p;
}

TEST(Hierarchy, KindsAndCapabilities) {
  Canned f;
  // No capabilities and no canned answers, so the errors below have to come from the host's own
  // checks.
  f.script({}, {});
  // The unknown kind is reported as invalid even though this server offers no hierarchy at all:
  // the check of the kind comes before the capability.
  EXPECT_EQ(failure(f.m->Hierarchy(Ctx::Background(), ask(f, "implementations"))),
            "invalid: a hierarchy is callers, callees, supertypes or subtypes");
  EXPECT_EQ(failure(f.m->Hierarchy(Ctx::Background(), ask(f, "callers"))),
            "unavailable: gopls does not show call hierarchies");
  EXPECT_EQ(failure(f.m->Hierarchy(Ctx::Background(), ask(f, "subtypes"))),
            "unavailable: gopls does not show type hierarchies");
  auto txt = ask(f, "callers");
  // A file that belongs to no language is not an error. It gives an empty answer, and the absent
  // item is left out of the JSON rather than written as null.
  txt.Path = "notes.txt";
  testkit::WriteFile(f.dir() + "/notes.txt", "");
  auto none = f.m->Hierarchy(Ctx::Background(), txt);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(json::Encode(*none), R"({"items":[],"truncated":false})");
}

TEST(Hierarchy, EachKindReadsItsSideAndAsksWithTheItemAsGiven) {
  Canned f;
  std::string main = f.uri("main.go");
  njson me = item("main", main, 1);
  njson caller = item("run", main, 1), callee = item("helper", main, 0);
  // Both prepare requests return the same item, while the four level requests return different
  // names, so a kind that asked the wrong method would show up as a wrong name. The null for
  // subtypes must read as an empty list, since LSP lets a server answer null there.
  f.script({{"callHierarchyProvider", true}, {"typeHierarchyProvider", true}},
           {{"textDocument/prepareCallHierarchy", njson::array({me})},
            {"textDocument/prepareTypeHierarchy", njson::array({me})},
            {"callHierarchy/incomingCalls", njson::array({{{"from", caller}, {"fromRanges", njson::array()}}})},
            {"callHierarchy/outgoingCalls", njson::array({{{"to", callee}, {"fromRanges", njson::array()}}})},
            {"typeHierarchy/supertypes", njson::array({item("Base", main, 0)})},
            {"typeHierarchy/subtypes", nullptr}});
  struct Case {
    const char* kind;
    std::vector<std::string> names;
  } cases[] = {{"callers", {"run"}}, {"callees", {"helper"}}, {"supertypes", {"Base"}}, {"subtypes", {}}};
  for (const auto& c : cases) {
    auto h = f.m->Hierarchy(Ctx::Background(), ask(f, c.kind));
    ASSERT_TRUE(h) << c.kind << ": " << h.error().Text();
    ASSERT_TRUE(h->Item) << c.kind;
    EXPECT_EQ(json::Encode(*h->Item),
              R"({"name":"main","kind":"function","detail":"pkg","location":{"path":"main.go","external":false,)"
              R"("range":{"start":{"line":1,"character":5},"end":{"line":1,"character":9}},"preview":"func main() {}"}})")
        << c.kind;
    std::vector<std::string> names;
    for (const auto& x : h->Items) names.push_back(x.Name);
    EXPECT_EQ(names, c.names) << c.kind;
  }
  // The item must go back whole, with its data, detail and both ranges, because a server may need
  // them to find the symbol again. Comparing the entire params object also catches extra members.
  auto sent = njson::parse(f.heard("p1", "callHierarchy/incomingCalls").at(0));
  EXPECT_EQ(sent, njson({{"item", me}}));
  auto prepared = njson::parse(f.heard("p1", "textDocument/prepareCallHierarchy").at(0));
  EXPECT_EQ(prepared["position"], fake::position(1, 6));

  // Nothing prepared: no item, and no level asked.
  f.script({{"callHierarchyProvider", true}}, {{"textDocument/prepareCallHierarchy", njson::array()}});
  // Taken as a baseline just before the call, because the loop above has already asked for
  // incoming calls; a comparison with zero could not be relied on.
  size_t asked = f.heard("p1", "callHierarchy/incomingCalls").size();
  auto none = f.m->Hierarchy(Ctx::Background(), ask(f, "callers"));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->Item);
  EXPECT_EQ(f.heard("p1", "callHierarchy/incomingCalls").size(), asked);
}

TEST(Hierarchy, CountCapAndNamelessCallersLeftOut) {
  Canned f;
  std::string main = f.uri("main.go");
  // The rows sit on both sides of the cap of 200. With n = 200 the server sends 202 entries, two
  // of them unusable, and the answer must still count as complete; n = 201 is the first that is
  // cut.
  for (auto [n, want, cut] : {std::tuple{199, 199, false}, {200, 200, false}, {201, 200, true}, {250, 200, true}}) {
    njson calls = njson::array();
    // A nameless caller first: it neither shows nor counts.
    calls.push_back({{"from", item("", main)}});
    // An entry whose "from" is not an object must be passed over without failing the whole answer.
    calls.push_back({{"from", "not an item"}});
    for (int i = 0; i < n; ++i) calls.push_back({{"from", item("c" + std::to_string(i), main)}});
    f.script({{"callHierarchyProvider", true}},
             {{"textDocument/prepareCallHierarchy", njson::array({item("main", main)})},
              {"callHierarchy/incomingCalls", calls}});
    auto h = f.m->Hierarchy(Ctx::Background(), ask(f, "callers"));
    ASSERT_TRUE(h) << n << ": " << h.error().Text();
    EXPECT_EQ(h->Items.size(), size_t(want)) << n;
    EXPECT_EQ(h->Truncated, cut) << n;
    // The first name shows that both unusable entries are gone and that the server's order is
    // kept.
    EXPECT_EQ(h->Items.at(0).Name, "c0") << n;
  }
}

TEST(Hierarchy, ByteBudget) {
  Canned f;
  std::string dir = f.dir();
  f.at("main.go");
  // Callers in files that are not there: each costs its name, detail, path
  // and 150; 200 of them come to the budget exactly, or one byte over.
  const size_t each = AnswerBudget / MaxHierarchyItems - LocationCost;
  // The first value is the number of extra bytes put into the first caller's path. With 0, the 200
  // equal shares fit; with 1, the first 199 still fit and the last one is dropped.
  for (auto [over, want, cut] : {std::tuple<size_t, size_t, bool>{0, 200, false}, {1, 199, true}}) {
    njson calls = njson::array();
    for (size_t i = 0; i < MaxHierarchyItems; ++i) {
      // name 1 ("n"), detail 3 ("pkg"), the rest the path
      std::string path = std::to_string(i % 10) + std::string(each - 4 - 1 + (i == 0 ? over : 0), 'p');
      // The path is one digit plus each - 5 letters, so each - 4 bytes; with 1 for the name and 3
      // for the detail that makes exactly each. Taking i % 10 keeps the number one digit wide,
      // where a plain i would grow to three digits and upset the sum.
      njson it = item("n", ToURI(dir + "/" + path));
      calls.push_back({{"from", it}});
    }
    f.script({{"callHierarchyProvider", true}},
             {{"textDocument/prepareCallHierarchy", njson::array({item("main", f.uri("main.go"))})},
              {"callHierarchy/incomingCalls", calls}});
    auto h = f.m->Hierarchy(Ctx::Background(), ask(f, "callers"));
    ASSERT_TRUE(h) << h.error().Text();
    // A single byte too many costs a whole item, and Truncated reports it.
    EXPECT_EQ(h->Items.size(), want) << over;
    EXPECT_EQ(h->Truncated, cut) << over;
  }
}

}  // namespace
}  // namespace qm::lsp
