// Document outlines and symbol searches across a folder's servers, against
// the scripted server's canned answers.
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

// The protocol numbers symbol kinds from 1 to 26. The cases take both ends, some between and the
// neighbours outside, which have no name.
TEST(KindName, TheProtocolsNumbers) {
  for (auto [n, want] : {std::pair<int64_t, std::string_view>{1, "file"}, {5, "class"}, {12, "function"},
                         {22, "enum member"}, {23, "struct"}, {26, "type parameter"}, {0, ""}, {27, ""}, {-1, ""}})
    EXPECT_EQ(KindName(n), want) << n;
}

// The selection differs from the range, so a test can tell which of the two was read. The children
// key is written only when children are given.
njson symbol(const std::string& name, int64_t line, njson children = nullptr) {
  njson s = {{"name", name}, {"kind", 12}, {"range", range(line, 0, 9)}, {"selectionRange", range(line, 5, 6)}};
  if (!children.is_null()) s["children"] = std::move(children);
  return s;
}

size_t count(const std::vector<proto::LSPDocumentSymbol>& list) {
  size_t n = list.size();
  // Counts the symbols at every depth, as the outline's own limit does.
  for (const auto& s : list) n += count(s.Children);
  return n;
}

TEST(Outline, TheTreeItsCutsAndWhatIsLeftOut) {
  const std::string dir = "/work/p", key = "main.go";
  // Of Outer's three children only inner can be used: one has no range and one no name. "lost" has
  // no range either, so its child goes with it although the child is complete. The last symbol has
  // a name one byte too long, a detail of just the allowed length and a kind past the protocol's
  // numbers.
  njson tree = njson::array(
      {symbol("Outer", 0, njson::array({symbol("inner", 1), {{"name", "noRange"}, {"kind", 6}}, symbol("", 2)})),
       {{"name", "lost"}, {"kind", 5}, {"children", njson::array({symbol("child", 4)})}},
       {{"name", std::string(201, 'n')}, {"kind", 27}, {"detail", std::string(200, 'd')}, {"range", range(7)}}});
  auto o = Outline(tree.dump(), dir, key);
  EXPECT_FALSE(o.Truncated);
  ASSERT_EQ(o.Symbols.size(), 2u) << json::Encode(o);
  EXPECT_EQ(o.Symbols[0].Name, "Outer");
  EXPECT_EQ(o.Symbols[0].Kind, "function");
  EXPECT_EQ(o.Symbols[0].Selection.Start.Character, 5);
  ASSERT_EQ(o.Symbols[0].Children.size(), 1u);
  EXPECT_EQ(o.Symbols[0].Children[0].Name, "inner");
  // The 201 bytes are cut to 200, and the dots come on top of that; a text of exactly 200 stays as
  // it is.
  EXPECT_EQ(o.Symbols[1].Name, std::string(200, 'n') + "...");
  EXPECT_EQ(o.Symbols[1].Detail, std::string(200, 'd'));
  EXPECT_EQ(o.Symbols[1].Kind, "");
  EXPECT_EQ(o.Symbols[1].Selection, o.Symbols[1].Range) << "no selection: the range";
  // No children key when none remain, the kind key even when empty.
  EXPECT_EQ(json::Encode(o.Symbols[1]).find("children"), std::string::npos);
  // The client can rely on the kind being there, with "" for a number that has no name.
  EXPECT_NE(json::Encode(o.Symbols[1]).find(R"("kind":"")"), std::string::npos);

  // The flat form: only places in this document.
  njson flat = njson::array({{{"name", "here"}, {"kind", 13}, {"location", location(ToURI(dir + "/main.go"), 3)}},
                             {{"name", "there"}, {"kind", 13}, {"location", location(ToURI(dir + "/other.go"), 3)}}});
  auto f = Outline(flat.dump(), dir, key);
  ASSERT_EQ(f.Symbols.size(), 1u);
  EXPECT_EQ(f.Symbols[0].Name, "here");
  EXPECT_EQ(f.Symbols[0].Range.Start.Line, 3);
  // Symbols of another file alone leave an empty outline, and so do an empty answer and one that
  // is not a list. None of these is an error.
  njson elsewhere = njson::array({flat[1]});
  EXPECT_TRUE(Outline(elsewhere.dump(), dir, key).Symbols.empty());
  EXPECT_TRUE(Outline("", dir, key).Symbols.empty());
  EXPECT_TRUE(Outline(R"({"not":"a list"})", dir, key).Symbols.empty());
}

TEST(Outline, CountCapAtEveryLevel) {
  // A parent with n-2 children, then one more symbol: n in all. Past the cap
  // the outline ends where it is, inside the parent or at the top.
  for (auto [n, want, cut] : {std::tuple{1999, 1999, false}, {2000, 2000, false}, {2001, 2000, true}, {3000, 2000, true}}) {
    // For n = 2001 the parent and its 1999 children make 2000, so "after" is refused at the top.
    // For 3000 the limit falls inside the parent, after its 1999th child, and the parent is still
    // kept. For 2000 the parent has 1998 children and "after" is the last that fits.
    njson kids = njson::array();
    for (int i = 0; i < n - 2; ++i) kids.push_back(symbol("s" + std::to_string(i), i));
    njson list = njson::array({symbol("parent", 0, kids), symbol("after", 0)});
    auto o = Outline(list.dump(), "/work/p", "main.go");
    EXPECT_EQ(count(o.Symbols), size_t(want)) << n;
    EXPECT_EQ(o.Truncated, cut) << n;
    // In both cut cases the top level holds just the parent, whether the cut came inside it or
    // after it.
    EXPECT_EQ(o.Symbols.size(), cut ? 1u : 2u) << n;
  }
}

TEST(Outline, ByteBudget) {
  // Symbols whose encoded sizes add up to the budget exactly, or to one byte
  // more, before a last one: that one is then taken, or the outline ends.
  proto::LSPDocumentSymbol probe;
  probe.Name = std::string(200, 'a');
  probe.Kind = "function";
  // The items sent below have no selectionRange, so the outline uses the range for both. The probe
  // has to do the same for its encoded size to match.
  probe.Range = probe.Selection = proto::LSPRange{{1, 0}, {1, 9}};
  // Each byte of detail adds one byte to the encoded size, which lets the test reach a total
  // exactly.
  auto sizeWith = [&](size_t detail) {
    probe.Detail = std::string(detail, 'd');
    return json::Encode(probe).size();
  };
  const size_t full = sizeWith(SymbolTextBytes);
  for (size_t over : {0, 1}) {
    // n is the target divided by a full symbol's size, rounded up, and short_ is what n full
    // symbols would have too much. If full were 400 and the target 1000, n would be 3 and short_
    // 200: with 200-byte details the first symbol gives up 199 bytes and the second 1, which makes
    // 201 + 399 + 400 = 1000.
    size_t target = AnswerBudget + over, n = (target + full - 1) / full, short_ = n * full - target;
    // The limit on the number of symbols must stay out of reach, or it could end the outline
    // before the bytes do.
    ASSERT_LT(n + 1, MaxOutline);
    njson list = njson::array();
    size_t sum = 0;
    for (size_t i = 0; i <= n; ++i) {
      // Takes at most one byte less than the full detail, so no symbol is left with an empty one.
      size_t less = std::min<size_t>(short_, SymbolTextBytes - 1);
      short_ -= less;
      list.push_back({{"name", probe.Name}, {"kind", 12}, {"detail", std::string(SymbolTextBytes - less, 'd')},
                      {"range", range(1, 0, 9)}});
      // The last symbol is not part of the sum; it is the one whose fate the budget decides.
      if (i < n) sum += sizeWith(SymbolTextBytes - less);
    }
    ASSERT_EQ(sum, target);
    auto o = Outline(list.dump(), "/work/p", "main.go");
    // At exactly the budget the last symbol is still taken, because only a larger total stops the
    // outline. One byte more leaves it out and sets the mark.
    EXPECT_EQ(o.Symbols.size(), over ? n : n + 1) << over;
    EXPECT_EQ(o.Truncated, over == 1) << over;
  }
}

TEST(Symbols, AskedOnlyWhenOfferedAndRangesOfThisFile) {
  Canned f;
  auto p = f.at("main.go");
  // The server has an answer ready but does not announce the feature, so an empty result proves
  // that the offer was checked, and the log that no request was sent.
  f.script({}, {{"textDocument/documentSymbol", njson::array({symbol("main", 0)})}});
  auto none = f.m->Symbols(Ctx::Background(), p);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(json::Encode(*none), R"({"symbols":[],"truncated":false})");
  EXPECT_TRUE(f.heard("p1", "textDocument/documentSymbol").empty());

  // Offers are learned when a server comes up, so the slot is restarted for the new script's
  // provider to be seen.
  f.m->Restart(f.slot("p1"));
  // Both symbols are in the server's answer, and only the one whose URI is the asked document may
  // remain.
  njson flat = njson::array({{{"name", "main"}, {"kind", 12}, {"location", location(f.uri("main.go"), 2)}},
                             {{"name", "other"}, {"kind", 12}, {"location", location(f.uri("other.go"), 2)}}});
  f.script({{"documentSymbolProvider", true}}, {{"textDocument/documentSymbol", flat}});
  auto r = f.m->Symbols(Ctx::Background(), p);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Symbols.size(), 1u);
  EXPECT_EQ(r->Symbols[0].Name, "main");
  EXPECT_EQ(r->Symbols[0].Range.Start.Line, 2);
}

// The flat form in which a workspace search is answered; kind 23 is a struct. The container is
// left out when empty, as the protocol allows.
njson found(const std::string& name, const std::string& uri, const std::string& container = "") {
  njson s = {{"name", name}, {"kind", 23}, {"location", location(uri)}};
  if (!container.empty()) s["containerName"] = container;
  return s;
}

// A limit of 0 stands for the largest one.
proto::LSPWorkspaceSymbolsParams query(std::string q, int64_t limit = 0) {
  proto::LSPWorkspaceSymbolsParams p;
  p.ProjectID = "p1";
  p.Query = std::move(q);
  p.Limit = limit;
  return p;
}

TEST(WorkspaceSymbols, QueriesAndLimitsRefusedOrEmptyBeforeAnyServer) {
  Canned f;
  // Makes the folder one that uses Go. A search that got past the checks would therefore make a
  // server, which the last lines of the test would find.
  testkit::WriteFile(f.dir() + "/go.mod", "module p\n");
  struct Case {
    std::string q;
    int64_t limit;
    std::string want;
  } cases[] = {
      {"   ", 0, "empty"},
      {std::string(201, 'q'), 101, "empty"},  // the limit is not looked at then
      {" " + std::string(200, 'q') + " ", 101, "invalid: the limit is 1 to 100"},
      {"main", 101, "invalid: the limit is 1 to 100"},
      {"main", -1, "invalid: the limit is 1 to 100"},
  };
  for (const auto& c : cases) {
    auto r = f.m->WorkspaceSymbols(Ctx::Background(), query(c.q, c.limit));
    // Brings results and errors into one text, so that a case needs just one expected value.
    std::string got = r ? (r->Symbols.empty() && !r->Truncated ? "empty" : json::Encode(*r)) : r.error().Text();
    EXPECT_EQ(got, c.want) << c.q.size() << " " << c.limit;
  }
  auto st = f.m->StatusAt({"p1", "", ""});
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Servers.empty()) << "no server was made";
}

TEST(WorkspaceSymbols, LimitsCountAndOnlyTheFolder) {
  Canned f;
  testkit::WriteFile(f.dir() + "/go.mod", "module p\n");
  f.at("main.go", 0, 0, "type Shop struct{}\n");
  // The symbol outside the folder comes first, so if it used up a place, the search with limit 1
  // would not return S0.
  njson list = njson::array({found("Outside", ToURI(f.dir("dep") + "/dep.go"))});
  for (int i = 0; i < 150; ++i) list.push_back(found("S" + std::to_string(i), f.uri("main.go"), "main"));
  f.script({}, {{"workspace/symbol", list}});
  // The server sends 150 symbols from the folder, more than each of these limits, so all three
  // results are truncated. The limit of 0 gives 100.
  for (auto [limit, want, cut] : {std::tuple{0, 100, true}, {100, 100, true}, {1, 1, true}}) {
    auto r = f.m->WorkspaceSymbols(Ctx::Background(), query("  S ", limit));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Symbols.size(), size_t(want)) << limit;
    EXPECT_EQ(r->Truncated, cut) << limit;
    EXPECT_EQ(r->Symbols[0].Name, "S0");
    EXPECT_EQ(r->Symbols[0].Kind, "struct");
    EXPECT_EQ(r->Symbols[0].Container, "main");
    EXPECT_EQ(r->Symbols[0].Location.Preview, "type Shop struct{}");
  }
  // The query goes out trimmed, and the limit is not passed on: it is applied to the answer here.
  EXPECT_EQ(njson::parse(f.heard("p1", "workspace/symbol").at(0)), njson({{"query", "S"}}));

  // Exactly as many as the limit: not cut.
  f.script({}, {{"workspace/symbol", njson::array({found("A", f.uri("main.go")), found("B", f.uri("main.go"))})}});
  // Only a further symbol would show that something was left out, so a full list is not marked by
  // itself.
  auto two = f.m->WorkspaceSymbols(Ctx::Background(), query("x", 2));
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(two->Symbols.size(), 2u);
  EXPECT_FALSE(two->Truncated);
}

TEST(WorkspaceSymbols, ByteBudget) {
  Canned f;
  testkit::WriteFile(f.dir() + "/go.mod", "module p\n");
  // A hundred symbols of one-byte names in files that are not there (no
  // preview): each costs its path, its name and 200, and together they come
  // to the budget exactly, or to one byte more.
  const size_t path = AnswerBudget / MaxSearchLimit - SearchCost - 1;
  for (auto [over, want, cut] : {std::tuple<size_t, size_t, bool>{0, 100, false}, {1, 99, true}}) {
    njson list = njson::array();
    for (size_t i = 0; i < MaxSearchLimit; ++i) {
      // One digit and path - 1 letters give a path of the planned length; the digit varies the
      // names. Only the first path gets the extra byte, so the total passes the budget at the
      // hundredth symbol, which leaves 99.
      std::string name = std::to_string(i % 10) + std::string(path - 1 + (i == 0 ? over : 0), 'p');
      list.push_back(found("n", f.uri(name)));
    }
    f.script({}, {{"workspace/symbol", list}});
    // The limit of 100 equals the length of the list, so the count alone cannot truncate it and
    // the mark comes from the bytes.
    auto r = f.m->WorkspaceSymbols(Ctx::Background(), query("n"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Symbols.size(), want) << over;
    EXPECT_EQ(r->Truncated, cut) << over;
    EXPECT_EQ(r->Symbols.back().Location.Path.size(), path) << over;
  }
}

TEST(WorkspaceSymbols, ServersInLanguageOrderAndAFailureDropped) {
  Canned f;
  std::string dir = f.dir();
  // go.mod and package.json show that both languages are in use, so both servers are asked
  // although no document is open.
  testkit::WriteFile(dir + "/go.mod", "module p\n");
  testkit::WriteFile(dir + "/package.json", "{}");
  testkit::WriteFile(dir + "/a.go", "package a\n");
  testkit::WriteFile(dir + "/b.ts", "export const b = 1;\n");
  f.script({}, {{"workspace/symbol", njson::array({found("GoThing", f.uri("a.go"))})}}, {}, "go");
  f.script({}, {{"workspace/symbol", njson::array({found("TsThing", f.uri("b.ts"))})}}, {}, "typescript");
  auto both = f.m->WorkspaceSymbols(Ctx::Background(), query("Thing"));
  ASSERT_TRUE(both) << both.error().Text();
  ASSERT_EQ(both->Symbols.size(), 2u);
  // The order is that of the language table, not of the symbols' names or of which server is
  // quicker.
  EXPECT_EQ(both->Symbols[0].Name, "GoThing");
  EXPECT_EQ(both->Symbols[1].Name, "TsThing");

  // A failing server costs just its own symbols; the result carries no sign of the error as long
  // as another server answers.
  f.script({}, {}, {{"workspace/symbol", "the go side broke"}}, "go");
  auto one = f.m->WorkspaceSymbols(Ctx::Background(), query("Thing"));
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_EQ(one->Symbols.size(), 1u);
  EXPECT_EQ(one->Symbols[0].Name, "TsThing");

  f.script({}, {}, {{"workspace/symbol", "the ts side broke"}}, "typescript");
  // With no answer at all the error is returned, and it is that of the server asked last.
  EXPECT_EQ(failure(f.m->WorkspaceSymbols(Ctx::Background(), query("Thing"))),
            "unavailable: typescript-language-server: the ts side broke");
}

TEST(WorkspaceSymbols, AFolderOfNoLanguageAsksNothing) {
  Canned f;
  // Makes the project's folder but puts nothing in it that points to a language. The search then
  // has no server to ask and succeeds with an empty list.
  f.dir();
  auto r = f.m->WorkspaceSymbols(Ctx::Background(), query("x"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Symbols.empty());
  // A project that cannot be resolved is an error, unlike a folder in which there is nothing to
  // search.
  EXPECT_EQ(failure(f.m->WorkspaceSymbols(Ctx::Background(), [] {
              auto q = query("x");
              q.ProjectID = "gone";
              return q;
            }())),
            "no such project");
}

}  // namespace
}  // namespace qm::lsp
