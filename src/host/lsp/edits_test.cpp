// The editing requests against the scripted server's canned answers: the caps
// of every list at their limits, what is refused, and which edits reach the
// client; plus the pure helpers behind them.
#include "host/lsp/edits.hpp"

#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/api/errors.hpp"
#include "host/lsp/fixture_test.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::lsp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An error without a code gives the empty string, so comparing against an expected code fails as
// an ordinary mismatch instead of dereferencing null.
std::string codeOf(const Error& e) {
  auto* c = api::AsCoded(e);
  return c ? std::string(c->code) : "";
}

// The sentence of a coded error.
std::string says(const Error& e) {
  // Without a code the plain text is returned, so a wrong kind of error still shows what it said
  // in the failure output.
  auto* c = api::AsCoded(e);
  return c ? c->message : e.Text();
}

// Lines and characters count from zero, as the protocol has them.
json pos(int line, int ch) { return {{"line", line}, {"character", ch}}; }
json rng(int l1, int c1, int l2, int c2) { return {{"start", pos(l1, c1)}, {"end", pos(l2, c2)}}; }
// Replaces only the first character of the line. The tests that use it look at the path, the text
// or the size of an edit, so the range just has to be well formed.
json textEdit(int line, const std::string& text) { return {{"range", rng(line, 0, line, 1)}, {"newText", text}}; }

// The capabilities a scripted server declares when it starts. Formatting is for whole files only,
// as there is no range formatting entry. Code actions are not listed either, yet the code action
// tests run with this set and expect their requests to arrive. A test of a feature that is not
// offered passes a smaller object instead.
const json AllOffered = {
    {"completionProvider", {{"resolveProvider", true}}},
    {"signatureHelpProvider", json::object()},
    {"inlayHintProvider", true},
    {"renameProvider", {{"prepareProvider", true}}},
    {"documentFormattingProvider", true},
    {"workspace", {{"fileOperations", {{"willRename", json::object()}, {"didRename", json::object()}}}}},
};

// A running scripted server of project p1's go files, answering what was put
// in its answers file.
struct Canned : fake::Fixture {
  // The project folder with symbolic links resolved. Every URI that uri() makes starts from it, so
  // expected and received paths are spelled alike.
  std::string dir;
  std::shared_ptr<Manager::Slot> s;

  // diagnostics: published for main.go once the server starts.
  explicit Canned(json caps = AllOffered, json diagnostics = nullptr) {
    // The mode, the files and the first answers must all be in place before Ensure below, because
    // the server takes its capabilities from the answers file as it starts.
    mode = "canned";
    fs::create_directories(home / "p1/.git");
    dir = fs::canonical(home / "p1").string();
    testkit::WriteFile(dir + "/main.go", "package main\n");
    testkit::WriteFile(dir + "/other.go", "package main\n");
    // Null diagnostics leave the publish list empty, so nothing is announced for main.go. An empty
    // array would differ: it would publish a list with no diagnostics in it.
    json publish = json::array();
    if (!diagnostics.is_null()) publish.push_back({{"uri", uri("main.go")}, {"diagnostics", diagnostics}});
    answer({{"capabilities", caps}, {"publish", publish}});
    s = slot("p1");
    m->Ensure(s);
    // Waiting here means each test body starts with a running server. A failed wait is recorded
    // with the slot's status message, but the constructor still returns.
    EXPECT_TRUE(reaches(s, "running")) << m->StatusOf(s).Message;
  }
  // Replaces the whole file, so the answers given before are gone. A test that needs two methods
  // answered at once must pass both in one object. Losing the capabilities this way does no harm
  // once the server runs, and a new answer takes effect without a restart.
  void answer(const json& answers) { testkit::WriteFile(home / "p1/.answers.json", answers.dump()); }
  void answer(const std::string& method, const json& result) { answer({{method, result}}); }
  std::string uri(const std::string& rel) { return ToURI(dir + "/" + rel); }
  // Builds the parameters of any request on a file of p1. The caller picks the type and then fills
  // in the fields that only that type has.
  template <class P = proto::LSPPositionParams>
  P at(int line = 0, int ch = 0, const std::string& path = "main.go") {
    P p;
    p.ProjectID = "p1";
    p.Path = path;
    // Decided at compile time: a parameter type with no Line field still works here, and the line
    // and character arguments are then ignored.
    if constexpr (requires { p.Line; }) {
      p.Line = line;
      p.Character = ch;
    }
    return p;
  }
  // Takes the range in the same JSON form that rng() makes, so a test can use one value both to
  // ask and to compare with what the server heard.
  proto::LSPRangeParams span(const json& r) {
    proto::LSPRangeParams p;
    p.ProjectID = "p1";
    p.Path = "main.go";
    p.Range = *qm::json::Decode<proto::LSPRange>(r.dump());
    return p;
  }
  // The parameters of each call of the method, parsed, in the order the server logged them. Tests
  // use back() for the latest call and the size to prove that a request was not sent again.
  std::vector<json> heardOf(std::string_view method) {
    std::vector<json> out;
    for (auto& h : heard("p1", method)) out.push_back(json::parse(h));
    return out;
  }
};

// Builds a list of n entries from their index, so that a test can tell by an entry's number which
// end of the list was cut.
json items(size_t n, const std::function<json(size_t)>& one) {
  json out = json::array();
  for (size_t i = 0; i < n; ++i) out.push_back(one(i));
  return out;
}

// ---- completion ----

TEST(Completion, KeepsAHundredItemsAndSaysWhenItCut) {
  Canned c;
  struct Case {
    size_t given, kept;
    bool incomplete;
  };
  // The limit itself is not a cut: 100 items come back complete, while 101 come back as 100 with
  // the flag set. The pair around the limit catches an off-by-one in either the cut or the flag.
  for (auto [given, kept, incomplete] : {Case{99, 99, false}, Case{100, 100, false}, Case{101, 100, true},
                                         Case{150, 100, true}}) {
    c.answer("textDocument/completion", items(given, [](size_t i) {
               return json{{"label", "item" + std::to_string(i)}, {"documentation", "d"}};
             }));
    auto got = c.m->Completion(Ctx::Background(), c.at());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Items.size(), kept) << given;
    EXPECT_EQ(got->Incomplete, incomplete) << given;
    // The last label shows that the server's order is kept and the tail is dropped: with 150
    // given, the last one left is item99.
    EXPECT_EQ(got->Items.back().Label, "item" + std::to_string(kept - 1));
  }
  // The list's own flag starts the answer's.
  c.answer("textDocument/completion", {{"isIncomplete", true}, {"items", json::array({{{"label", "x"}}})}});
  auto got = c.m->Completion(Ctx::Background(), c.at());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Incomplete);
  EXPECT_EQ(got->Items.size(), 1u);
}

TEST(Completion, SkipsItemsTheEditorCannotInsertOnTheCursorsLine) {
  Canned c;
  c.answer("textDocument/completion",
           json::array({
               {{"label", ""}},                                                                  // no label
               {{"label", "snip"}, {"insertTextFormat", 2}},                                     // a snippet
               {{"label", "lines"}, {"insertText", "a\nb"}},                                     // a line break
               {{"label", "long"}, {"insertText", std::string(1001, 'x')}},                      // too long
               {{"label", "edge"}, {"insertText", std::string(1000, 'x')}},                      // just fits
               {{"label", "above"}, {"textEdit", {{"range", rng(2, 0, 3, 1)}, {"newText", "a"}}}},  // other line
               {{"label", "after"}, {"textEdit", {{"range", rng(3, 5, 3, 6)}, {"newText", "a"}}}},  // after cursor
               {{"label", "norange"}, {"textEdit", {{"newText", "a"}}}},
               {{"label", "insert"}, {"textEdit", {{"insert", rng(3, 1, 3, 4)}, {"newText", "fmt"}}}},
               {{"label", "plain"}, {"insertText", "plain()"}, {"detail", std::string(201, 'd')}},
               "not an item",
           }));
  auto got = c.m->Completion(Ctx::Background(), c.at(3, 4));
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> labels;
  for (auto& i : got->Items) labels.push_back(i.Label);
  // Of the eleven entries three remain. One that does not fit is dropped alone, even the bare
  // string that is no item at all, and does not fail the list.
  EXPECT_EQ(labels, (std::vector<std::string>{"edge", "insert", "plain"}));
  // This item gave an insert range instead of a plain range. That range becomes the edit's, and
  // the text comes from newText, not from the label.
  EXPECT_EQ(got->Items[1].Text, "fmt");
  ASSERT_TRUE(got->Items[1].Edit);
  EXPECT_EQ(got->Items[1].Edit->Range, (proto::LSPRange{{3, 1}, {3, 4}}));
  EXPECT_EQ(got->Items[2].Text, "plain()");
  // A detail that is too long is shortened, not a reason to drop the item: 201 bytes become 200
  // and the dots.
  EXPECT_EQ(got->Items[2].Detail, std::string(200, 'd') + "...");
}

TEST(Completion, DocumentationWithinItsBudgetTheRestResolvedLater) {
  Canned c;
  // 66 items of 1000 bytes of documentation fill 65,000 of 65,536 bytes; the
  // 66th waits to be resolved, as do items without documentation, unless too big.
  json list = items(66, [](size_t i) { return json{{"label", "i" + std::to_string(i)}, {"documentation", std::string(1000, 'd')}}; });
  // One byte over the limit for a single documentation text, and in the form with a kind and a
  // value. By now the list's budget is used up, so it has to wait like the 66th item.
  list.push_back({{"label", "long"}, {"documentation", {{"kind", "markdown"}, {"value", std::string(1001, 'm')}}}});
  list.push_back({{"label", "bare"}, {"data", 7}});
  // The data alone is 16,384 bytes, so the item with its keys and quotes is over the limit for one
  // that is kept to be resolved later.
  list.push_back({{"label", "huge"}, {"data", std::string(16384, 'h')}});
  json fits = {{"label", "fits"}, {"data", ""}};
  // The item is first measured with empty data, which takes 26 bytes, and then filled with 16,358
  // letters. That puts it exactly on the limit, whatever the keys and quotes cost.
  fits["data"] = std::string(16384 - fits.dump().size(), 'f');
  ASSERT_EQ(fits.dump().size(), 16384u);
  list.push_back(fits);
  c.answer("textDocument/completion", list);
  auto got = c.m->Completion(Ctx::Background(), c.at());
  ASSERT_TRUE(got) << got.error().Text();
  // 66 numbered items and the four added after them. Neither a spent documentation budget nor an
  // oversized item removes anything from the list.
  ASSERT_EQ(got->Items.size(), 70u);
  for (size_t i = 0; i < 65; ++i) {
    EXPECT_EQ(got->Items[i].Doc.size(), 1000u) << i;
    EXPECT_EQ(got->Items[i].Resolve, 0) << i;
  }
  EXPECT_EQ(got->Items[65].Doc, "");
  // Resolve numbers start at 1 and go only to items that wait for documentation, so they are not
  // positions in the list: item 65 has 1, item 67 has 3, the oversized item 68 has none, and item
  // 69 goes on with 4. Zero means there is nothing to ask for.
  EXPECT_EQ(got->Items[65].Resolve, 1);
  EXPECT_EQ(got->Items[66].Doc, "") << "past the list's documentation budget";
  EXPECT_EQ(got->Items[66].Resolve, 2);
  EXPECT_EQ(got->Items[67].Resolve, 3);
  EXPECT_EQ(got->Items[68].Resolve, 0) << "over 16,384 bytes";
  EXPECT_EQ(got->Items[69].Resolve, 4);
  // Lists are numbered from 1. The client sends this number back with the item's, which is how a
  // request for a list since replaced is told apart.
  EXPECT_EQ(got->List, 1);

  // The item goes back as the server gave it; its documentation is cut.
  c.answer("completionItem/resolve", {{"label", "bare"}, {"documentation", std::string(1001, 'r')}, {"detail", "func()"}});
  // Item 3 of list 1 is "bare", at position 67. Its resolve number is used here, not its position.
  auto doc = c.m->CompletionDoc(Ctx::Background(), [&] {
    auto p = c.at<proto::LSPCompletionDocParams>();
    p.List = 1;
    p.Item = 3;
    return p;
  }());
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->Doc, std::string(1000, 'r') + "...");
  EXPECT_EQ(doc->Detail, "func()");
  auto sent = c.heardOf("completionItem/resolve");
  ASSERT_EQ(sent.size(), 1u);
  // The data field has to come back untouched, as a server may need it to find the item again.
  // Sending the label alone would lose it.
  EXPECT_EQ(sent[0], json({{"label", "bare"}, {"data", 7}}));

  // Item 0, past the end, or of an older list: nothing, and the server is not asked.
  c.answer("textDocument/completion", json::array({{{"label", "new"}}}));
  // This second completion replaces the first list and makes number 2 the current one, with a
  // single item in it.
  ASSERT_TRUE(c.m->Completion(Ctx::Background(), c.at()));
  // In order: item zero, an item past the end of the one-item list, an item that was good in the
  // list now replaced, and a list number not yet given out. Each one gets an empty answer, not an
  // error, so a late click in the editor does no harm.
  for (auto [list, item] : {std::pair{2, 0}, {2, 2}, {1, 3}, {3, 1}}) {
    auto p = c.at<proto::LSPCompletionDocParams>();
    p.List = list;
    p.Item = item;
    auto empty = c.m->CompletionDoc(Ctx::Background(), p);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, proto::LSPCompletionDoc{}) << list << " " << item;
  }
  // Still only the request for "bare" from before, which proves that the four lookups were settled
  // without the server.
  EXPECT_EQ(c.heardOf("completionItem/resolve").size(), 1u);
}

// The item has no documentation and would get a number from a resolving server. Here it must stay
// at zero, or the client would ask for something that cannot come.
TEST(Completion, NoResolveNumbersFromAServerThatDoesNotResolve) {
  Canned c(json{{"completionProvider", json::object()}});
  c.answer("textDocument/completion", json::array({{{"label", "a"}}}));
  auto got = c.m->Completion(Ctx::Background(), c.at());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Items.size(), 1u);
  EXPECT_EQ(got->Items[0].Resolve, 0);
}

// ---- code actions ----

TEST(CodeActions, SendsTheOverlappingDiagnosticsAndTheKindsAsked) {
  json diags = json::array();
  // Before, touching the start, inside, touching the end, after the range (1:5 to 2:5).
  for (auto r : {rng(0, 0, 1, 4), rng(0, 0, 1, 5), rng(1, 7, 1, 9), rng(2, 5, 3, 0), rng(2, 6, 3, 0)})
    diags.push_back({{"range", r}, {"severity", 1}, {"message", "m"}, {"code", "E1"}});
  Canned c(AllOffered, diags);
  // Diagnostics arrive as a notice some time after the start. Without this wait the request could
  // go out before they are known, and its context would be empty.
  ASSERT_TRUE(testkit::Eventually([&] {
    auto st = c.m->StatusAt({"p1", "", ""});
    return st && !st->Files.empty();
  }));
  c.answer("textDocument/codeAction", json::array());
  ASSERT_TRUE(c.m->CodeActions(Ctx::Background(), c.span(rng(1, 5, 2, 5))));
  auto sent = c.heardOf("textDocument/codeAction");
  ASSERT_EQ(sent.size(), 1u);
  auto& ctx = sent[0]["context"];
  EXPECT_EQ(ctx["only"], json({"quickfix", "refactor", "source.organizeImports"}));
  // Touching counts as overlapping: the diagnostic ending at 1:5 and the one starting at 2:5 are
  // both sent, along with the one inside. Those ending at 1:4 or starting at 2:6 miss the range by
  // one character.
  ASSERT_EQ(ctx["diagnostics"].size(), 3u) << ctx.dump();
  EXPECT_EQ(ctx["diagnostics"][0]["range"], rng(0, 0, 1, 5));
  EXPECT_EQ(ctx["diagnostics"][0]["code"], "E1") << "sent as the server gave it";
  EXPECT_EQ(ctx["diagnostics"][2]["range"], rng(2, 5, 3, 0));
}

// An action is offered only when it comes down to text edits of files inside the folder. One that
// fails this is left out and the others stay.
TEST(CodeActions, OffersOnlyActionsThatAreEditsInsideTheFolder) {
  Canned c;
  // A workspace edit with one small change to a single file, reused below as a direct edit, as a
  // command's argument and as a resolved answer.
  auto change = [&](const std::string& rel) { return json{{"changes", {{c.uri(rel), {textEdit(0, "x")}}}}}; };
  json actions = json::array({
      {{"title", "edit"}, {"kind", "quickfix"}, {"edit", change("main.go")}},
      {{"title", "ts command"},
       {"command", {{"command", "_typescript.applyWorkspaceEdit"}, {"arguments", {change("other.go")}}}}},
      {{"title", "bare ts command"}, {"command", "_typescript.applyWorkspaceEdit"}, {"arguments", {change("main.go")}}},
      {{"title", "runs a command"}, {"command", {{"command", "gopls.tidy"}, {"arguments", {change("main.go")}}}}},
      {{"title", "creates"},
       {"edit", {{"documentChanges", {{{"kind", "create"}, {"uri", c.uri("new.go")}},
                                      {{"textDocument", {{"uri", c.uri("main.go")}}}, {"edits", {textEdit(0, "y")}}}}}}}},
      {{"title", "outside"}, {"edit", {{"changes", {{ToURI("/etc/passwd"), {textEdit(0, "x")}}}}}}},
      {{"title", "git"}, {"edit", change(".git/config")}},
      {{"title", "folder"}, {"edit", {{"changes", {{ToURI(c.dir), {textEdit(0, "x")}}}}}}},
      {{"title", ""}, {"edit", change("main.go")}},
      {{"title", "empty"}, {"edit", json::object()}},
      {{"title", "resolved"}, {"kind", std::string(101, 'k')}, {"data", {{"id", 1}}}},
  });
  // Both answers go in one call, since a second call would replace the first.
  c.answer({{"textDocument/codeAction", actions}, {"codeAction/resolve", {{"title", "resolved"}, {"edit", change("other.go")}}}});
  auto got = c.m->CodeActions(Ctx::Background(), c.span(rng(0, 0, 0, 0)));
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> titles;
  for (auto& a : got->Actions) titles.push_back(a.Title);
  // A refused part costs the whole action: "creates" also has an ordinary edit of main.go, but it
  // makes a file too, so none of it is offered. An action without a title is dropped even though
  // its edit is fine.
  EXPECT_EQ(titles, (std::vector<std::string>{"edit", "ts command", "bare ts command", "resolved"}));
  EXPECT_EQ(got->Actions[0].Kind, "quickfix");
  EXPECT_EQ(got->Actions[0].Files, (std::vector<proto::LSPFileEdit>{{"main.go", {{{{0, 0}, {0, 1}}, "x"}}}}));
  EXPECT_EQ(got->Actions[1].Files[0].Path, "other.go");
  // The kind is cut at 100 bytes, half of what a completion's detail may have.
  EXPECT_EQ(got->Actions[3].Kind, std::string(100, 'k') + "...");
  auto resolved = c.heardOf("codeAction/resolve");
  // Only the action that came with neither an edit nor a command is resolved. "empty" has an edit,
  // if one without changes, and is dropped without a second question.
  ASSERT_EQ(resolved.size(), 1u);
  // Index 10 is "resolved", sent back whole with its data so that the server can recognise it.
  EXPECT_EQ(resolved[0], actions[10]);
  // The two TypeScript commands were offered by reading the edit out of their arguments. No
  // command is run on the server, neither theirs nor the one of "runs a command".
  EXPECT_TRUE(c.heard("p1", "workspace/executeCommand").empty());
}

// Two limits apply: a count of twenty, and a total size for the answer. The count cuts the tail,
// while the size skips the action that does not fit and goes on with the next.
TEST(CodeActions, KeepsTwentyAndTheAnswerBudget) {
  Canned c;
  for (auto [given, kept] : {std::pair{19, 19}, {20, 20}, {21, 20}, {25, 20}}) {
    c.answer("textDocument/codeAction", items(size_t(given), [&](size_t i) {
               return json{{"title", "a" + std::to_string(i)}, {"edit", {{"changes", {{c.uri("main.go"), {textEdit(0, "x")}}}}}}};
             }));
    auto got = c.m->CodeActions(Ctx::Background(), c.span(rng(0, 0, 0, 0)));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Actions.size(), size_t(kept)) << given;
  }
  // An action that would pass the budget is skipped; a smaller one after it is kept.
  json big = json::array();
  // Nine edits of 100,000 bytes make 900,000 bytes of new text in one action, which is past the
  // budget by itself.
  for (int i = 0; i < 9; ++i) big.push_back(textEdit(i, std::string(100000, 'b')));
  c.answer("textDocument/codeAction",
           json::array({{{"title", "big"}, {"edit", {{"changes", {{c.uri("main.go"), big}}}}}},
                        {{"title", "small"}, {"edit", {{"changes", {{c.uri("main.go"), {textEdit(0, "s")}}}}}}}}));
  auto got = c.m->CodeActions(Ctx::Background(), c.span(rng(0, 0, 0, 0)));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Actions.size(), 1u);
  EXPECT_EQ(got->Actions[0].Title, "small");
}

// ---- rename ----

TEST(Rename, TheNewNameAndWhatTheEditMayTouch) {
  Canned c;
  // The same good answer serves every name below, so a failure in the first loop can only come
  // from the check of the name.
  c.answer("textDocument/rename", {{"changes", {{c.uri("main.go"), {textEdit(0, "renamed")}}}}});
  struct Case {
    std::string name, code;
  };
  // The limit is on bytes, with 200 allowed and 201 refused. Spaces and tabs at the ends do not
  // count: a name made only of them is as good as empty, while a line break in the middle is
  // refused.
  for (const auto& [name, code] : {Case{"", "invalid"}, Case{" \t ", "invalid"}, Case{"a\nb", "invalid"},
                                   Case{"a\rb", "invalid"}, Case{std::string(201, 'n'), "invalid"},
                                   Case{std::string(200, 'n'), ""}, Case{"  renamed  ", ""}}) {
    auto p = c.at<proto::LSPRenameParams>(0, 8);
    p.NewName = name;
    auto got = c.m->Rename(Ctx::Background(), p);
    if (!code.empty()) {
      ASSERT_FALSE(got) << name;
      EXPECT_EQ(codeOf(got.error()), code);
      EXPECT_EQ(says(got.error()), "a new name is 1 to 200 bytes on one line");
      continue;
    }
    ASSERT_TRUE(got) << name << ": " << got.error().Text();
    std::string trimmed(base::TrimSpace(name));
    // The title has its own limit. "Rename to " and a name of 200 bytes make 210, so the title is
    // cut even though the name is accepted.
    EXPECT_EQ(got->Title, Cut("Rename to " + trimmed, 200));
    // The server must get the full trimmed name, not the spaces typed around it and not the
    // shortened form from the title.
    EXPECT_EQ(c.heardOf("textDocument/rename").back()["newName"], trimmed);
  }
  // From here the name is a good one and the answers vary, so each refusal comes from what the
  // server said.
  auto p = c.at<proto::LSPRenameParams>(0, 8);
  p.NewName = "x";
  struct Refusal {
    json answer;
    std::string code, text;
  };
  // Null means that nothing can be renamed here, which is a different error from an edit that may
  // not be applied. An object without changes counts as the latter. An empty text in a case means
  // that only the code is compared.
  for (const auto& r : {Refusal{nullptr, "not_found", "there is nothing here to rename"},
                        Refusal{json::object(), "invalid", "the rename would change files outside the folder, or make, move or delete one"},
                        Refusal{{{"changes", {{ToURI("/tmp/elsewhere.go"), {textEdit(0, "x")}}}}}, "invalid", ""},
                        Refusal{{{"documentChanges", {{{"kind", "rename"}, {"oldUri", c.uri("main.go")}, {"newUri", c.uri("x.go")}}}}}, "invalid", ""},
                        Refusal{{{"changes", {{c.uri("main.go"), {textEdit(0, std::string(820000, 'x'))}}}}}, "too_large",
                                "the rename changes too much to make here"}}) {
    c.answer("textDocument/rename", r.answer);
    auto got = c.m->Rename(Ctx::Background(), p);
    // The dump is shortened because one of the answers holds 820,000 bytes, which would swamp the
    // test output.
    ASSERT_FALSE(got) << r.answer.dump().substr(0, 200);
    EXPECT_EQ(codeOf(got.error()), r.code);
    if (!r.text.empty()) {
      EXPECT_EQ(says(got.error()), r.text);
    }
  }
  // A file of no language.
  testkit::WriteFile(c.dir + "/notes.txt", "hi\n");
  // No language claims a .txt file, so there is no server to ask, and the caller is told that
  // instead of getting an empty edit.
  auto none = c.at<proto::LSPRenameParams>(0, 0, "notes.txt");
  none.NewName = "x";
  auto got = c.m->Rename(Ctx::Background(), none);
  ASSERT_FALSE(got);
  EXPECT_EQ(says(got.error()), "no language server reads this file");
}

// A server may answer with a bare range, a range and a placeholder, or a flag that leaves the
// choice to the client. The flag gives an empty range at the cursor. Null and shapes that fit none
// of these mean there is nothing to rename.
TEST(PrepareRename, TheServersRangeOrTheCursor) {
  Canned c;
  struct Case {
    json answer;
    proto::LSPRange range;
    std::string placeholder;
    // True by default, so only the cases that expect a refusal need to spell it out.
    bool found = true;
  };
  // The cursor at 2:3 lies inside the word from 2:1 to 2:5, so the two results cannot be mistaken
  // for each other.
  proto::LSPRange cursor{{2, 3}, {2, 3}}, word{{2, 1}, {2, 5}};
  for (const auto& k : {Case{rng(2, 1, 2, 5), word, ""},
                        Case{{{"range", rng(2, 1, 2, 5)}, {"placeholder", std::string(201, 'p')}}, word, std::string(200, 'p') + "..."},
                        Case{{{"defaultBehavior", true}}, cursor, ""},
                        Case{nullptr, {}, "", false},
                        Case{json::object(), {}, "", false},
                        Case{"nonsense", {}, "", false}}) {
    c.answer("textDocument/prepareRename", k.answer);
    auto got = c.m->PrepareRename(Ctx::Background(), c.at(2, 3));
    if (!k.found) {
      ASSERT_FALSE(got) << k.answer.dump();
      EXPECT_EQ(codeOf(got.error()), "not_found");
      EXPECT_EQ(says(got.error()), "there is nothing here to rename");
      continue;
    }
    ASSERT_TRUE(got) << k.answer.dump() << ": " << got.error().Text();
    EXPECT_EQ(got->Range, k.range) << k.answer.dump();
    EXPECT_EQ(got->Placeholder, k.placeholder);
  }
}

// The server renames but does not prepare. The empty range at the cursor lets the client go on to
// the rename itself, which a not_found error would prevent.
TEST(PrepareRename, ServerWithoutItGetsTheCursorUnasked) {
  Canned c(json{{"renameProvider", true}});
  auto got = c.m->PrepareRename(Ctx::Background(), c.at(4, 2));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Range, (proto::LSPRange{{4, 2}, {4, 2}}));
  EXPECT_TRUE(c.heard("p1", "textDocument/prepareRename").empty());
}

// ---- formatting ----

TEST(Format, ChecksTheRequestAndWhatTheServerOffers) {
  Canned c(json{{"documentFormattingProvider", true}});
  // Leaving the range out asks for the whole file. Any range, even an empty one, asks for a part
  // of it.
  auto fmt = [&](int64_t tab, std::optional<proto::LSPRange> r) {
    auto p = c.at<proto::LSPFormatParams>();
    p.TabSize = tab;
    p.InsertSpaces = true;
    p.Range = r;
    return c.m->Format(Ctx::Background(), p);
  };
  c.answer("textDocument/formatting", json::array({textEdit(0, "package main")}));
  // The limits on both sides: 1 and 16 pass, 0 and 17 are refused.
  for (auto [tab, ok] : {std::pair{0, false}, {1, true}, {16, true}, {17, false}}) {
    auto got = fmt(tab, std::nullopt);
    EXPECT_EQ(bool(got), ok) << tab;
    if (!got) {
      EXPECT_EQ(says(got.error()), "the tab size is 1 to 16");
    }
  }
  // The latest request heard has a tab size of 16 although 17 was tried after it, which shows that
  // a bad size is turned down before anything is sent.
  EXPECT_EQ(c.heardOf("textDocument/formatting").back()["options"], json({{"tabSize", 16}, {"insertSpaces", true}}));
  // This server does not format ranges at all, yet the complaint is about the order of the ends:
  // the request is checked before the server's abilities are.
  auto backwards = fmt(4, proto::LSPRange{{3, 2}, {3, 1}});
  ASSERT_FALSE(backwards);
  EXPECT_EQ(says(backwards.error()), "the range ends before it starts");
  // Start and end are the same, and it is still a request for a range. It must not quietly become
  // a format of the whole file.
  auto range = fmt(4, proto::LSPRange{{0, 0}, {0, 0}});
  ASSERT_FALSE(range);
  EXPECT_EQ(codeOf(range.error()), "unavailable");
  EXPECT_EQ(says(range.error()), "gopls formats whole files only. Clear the selection to format the file");
  // A null answer means the file needs no change, so it is a success with no edits.
  c.answer("textDocument/formatting", nullptr);
  auto none = fmt(4, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Edits.empty());
  c.answer("textDocument/formatting", json::array({textEdit(0, std::string(820000, 'f'))}));
  auto big = fmt(4, std::nullopt);
  ASSERT_FALSE(big);
  EXPECT_EQ(says(big.error()), "the formatting changes too much to make here");

  // A second server that offers nothing. With or without a range the reply is that it does not
  // format code. The advice to clear the selection would be wrong here, since whole files are not
  // formatted either.
  Canned bare(json::object());
  for (auto r : {std::optional<proto::LSPRange>{}, std::optional<proto::LSPRange>{proto::LSPRange{}}}) {
    auto p = bare.at<proto::LSPFormatParams>();
    p.TabSize = 4;
    p.Range = r;
    auto got = bare.m->Format(Ctx::Background(), p);
    ASSERT_FALSE(got);
    EXPECT_EQ(says(got.error()), "gopls does not format code");
  }
}

// ---- signature help and inlay hints ----

TEST(SignatureHelp, TenSignaturesTheirParametersAndTheActiveOne) {
  Canned c;
  // The parameters come in both forms the protocol has, as text to find in the label and as a pair
  // of offsets into it. The last two are bad on purpose: one pair ends far past the label, and one
  // text does not occur in it.
  auto sig = [](size_t i) {
    return json{{"label", "f" + std::to_string(i) + "(a int, b string)"},
                {"documentation", {{"kind", "plaintext"}, {"value", "doc"}}},
                {"parameters", {{{"label", "a int"}}, {{"label", {9, 17}}}, {{"label", {3, 99}}}, {{"label", "zzz"}}}}};
  };
  struct Case {
    size_t given;
    int64_t activeSig;
    size_t kept;
    int64_t active;
  };
  // Ten signatures are kept. The active index must point at one of those: with 12 given, index 11
  // was cut off and falls back to 0, and so does -1, while index 9 is the last that stays.
  for (auto [given, activeSig, kept, active] :
       {Case{9, 8, 9, 8}, Case{10, 9, 10, 9}, Case{11, 9, 10, 9}, Case{12, 11, 10, 0}, Case{12, -1, 10, 0}}) {
    c.answer("textDocument/signatureHelp",
             {{"signatures", items(given, sig)}, {"activeSignature", activeSig}, {"activeParameter", 1}});
    auto got = c.m->SignatureHelp(Ctx::Background(), c.at());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Signatures.size(), kept) << given;
    EXPECT_EQ(got->Active, active) << given << " " << activeSig;
    EXPECT_EQ(got->Parameter, 1);
  }
  // The last answer of the loop still stands, so this asks again and looks at the first
  // signature's contents.
  auto got = c.m->SignatureHelp(Ctx::Background(), c.at());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Signatures[0].Doc, "doc");
  // "f0(" is three units: a int at 3..8; the pair is kept; [3, 99] and "zzz" are not.
  EXPECT_EQ(got->Signatures[0].Params, (std::vector<proto::LSPSpan>{{3, 8}, {9, 17}}));

  // The active signature's own parameter wins over the answer's.
  json sigs = items(2, sig);
  // The other signature gets a different value, so the expected 1 can come only from the active
  // signature, not from the first one or from the answer as a whole.
  sigs[1]["activeParameter"] = 1;
  sigs[0]["activeParameter"] = 0;
  c.answer("textDocument/signatureHelp", {{"signatures", sigs}, {"activeSignature", 1}, {"activeParameter", 0}});
  got = c.m->SignatureHelp(Ctx::Background(), c.at());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Active, 1);
  EXPECT_EQ(got->Parameter, 1);

  // A null answer is normal when the cursor is not inside a call. It gives an empty result, not an
  // error.
  c.answer("textDocument/signatureHelp", nullptr);
  got = c.m->SignatureHelp(Ctx::Background(), c.at());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, proto::LSPSignatureHelp{});
}

TEST(InlayHints, TwoThousandHintsWithTheirLabelsAndKinds) {
  Canned c;
  for (auto [given, kept] : {std::pair{1999, 1999}, {2000, 2000}, {2001, 2000}}) {
    c.answer("textDocument/inlayHint", items(size_t(given), [](size_t i) {
               return json{{"position", pos(int(i), 1)}, {"label", ": int"}, {"kind", 1}};
             }));
    auto got = c.m->InlayHints(Ctx::Background(), c.span(rng(0, 0, 3000, 0)));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Hints.size(), size_t(kept)) << given;
  }
  // Four hints, of which two remain. A label in parts is joined, so "na" and "me:" become "name:".
  // Labels that are empty or have a line break are dropped, and one of 201 bytes is cut.
  c.answer("textDocument/inlayHint",
           json::array({{{"position", pos(1, 2)}, {"label", {{{"value", "na"}}, {{"value", "me:"}, {"tooltip", "t"}}}},
                         {"kind", 2}, {"paddingRight", true}},
                        {{"position", pos(1, 3)}, {"label", "a\nb"}},
                        {{"position", pos(1, 4)}, {"label", ""}},
                        {{"position", pos(1, 5)}, {"label", std::string(201, 'l')}, {"kind", 9}, {"paddingLeft", true}}}));
  auto got = c.m->InlayHints(Ctx::Background(), c.span(rng(0, 0, 3000, 0)));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Hints.size(), 2u);
  EXPECT_EQ(got->Hints[0], (proto::LSPInlayHint{{1, 2}, "name:", "parameter", false, true}));
  // Kind 9 is not one the protocol defines. The hint is kept with an empty kind, as the label is
  // still of use.
  EXPECT_EQ(got->Hints[1], (proto::LSPInlayHint{{1, 5}, std::string(200, 'l') + "...", "", true, false}));
  EXPECT_EQ(c.heardOf("textDocument/inlayHint").back()["range"], rng(0, 0, 3000, 0));
}

// Signature help and hints are asked for while the user types, so a server without them gives an
// empty success. Formatting differs: there the same lack is an error with a message.
TEST(Assists, ServerThatOffersNoneAnswersEmptyUnasked) {
  Canned c(json::object());
  auto sig = c.m->SignatureHelp(Ctx::Background(), c.at());
  ASSERT_TRUE(sig);
  EXPECT_TRUE(sig->Signatures.empty());
  auto hints = c.m->InlayHints(Ctx::Background(), c.span(rng(0, 0, 1, 0)));
  ASSERT_TRUE(hints);
  EXPECT_TRUE(hints->Hints.empty());
  EXPECT_TRUE(c.heard("p1", "textDocument/signatureHelp").empty());
  EXPECT_TRUE(c.heard("p1", "textDocument/inlayHint").empty());
}

// ---- moves ----

// Scripted servers for go and python in one folder, each with its own answers.
struct Two : fake::Fixture {
  std::string dir;
  // Both servers run at once in the same folder, which is what lets the tests see how their
  // answers to one move are put together.
  std::shared_ptr<Manager::Slot> go, py;
  explicit Two(json goCaps = AllOffered, json pyCaps = AllOffered)
      : fake::Fixture([](Options& o) {
          // The language's name goes into both file names, giving .heard-go with .go.json and
          // .heard-python with .python.json. With shared files the two processes would mix their
          // logs and read each other's answers.
          o.program = [](std::string_view language, const std::string& folder) -> std::optional<Program> {
            std::string l(language);
            return Program{"/usr/bin/python3", {fake::Script, "canned", folder + "/.heard-" + l, folder + "/." + l + ".json"}};
          };
        }) {
    fs::create_directories(home / "p1/.git");
    dir = fs::canonical(home / "p1").string();
    // Both answer files must exist before Ensure starts the servers, since they hold the
    // capabilities.
    answer("go", {{"capabilities", goCaps}});
    answer("python", {{"capabilities", pyCaps}});
    go = *m->Server({"p1", "", ""}, *LanguageNamed("go"));
    py = *m->Server({"p1", "", ""}, *LanguageNamed("python"));
    m->Ensure(go);
    m->Ensure(py);
    EXPECT_TRUE(reaches(go, "running"));
    EXPECT_TRUE(reaches(py, "running"));
  }
  void answer(const std::string& language, const json& answers) {
    testkit::WriteFile(dir + "/." + language + ".json", answers.dump());
  }
  std::string uri(const std::string& rel) { return ToURI(dir + "/" + rel); }
  // What the language's server heard of the method.
  std::vector<std::string> told(const std::string& language, std::string_view method) {
    std::vector<std::string> out;
    std::string file = dir + "/.heard-" + language;
    // A server that has not logged anything may not have made its file yet, which counts as having
    // heard nothing.
    std::string all = fs::exists(file) ? testkit::ReadFile(file) : "";
    // The space belongs to the prefix, so a method whose name merely begins with this one does not
    // match.
    std::string prefix = std::string(method) + " ";
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\n', at);
      // A last line without its line break may still be in the middle of being written. It is left
      // out, and a caller that polls finds it whole on a later read.
      if (end == std::string::npos) break;
      if (std::string line = all.substr(at, end - at); line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
      at = end + 1;
    }
    return out;
  }
  proto::MoveParams move(const std::string& from, const std::string& to) {
    proto::MoveParams p;
    p.ProjectID = "p1";
    p.Path = from;
    p.To = to;
    return p;
  }
};

TEST(WillMove, OneEditPerFileTheFirstLanguageWinning) {
  Two t;
  // A willRename answer that gives each named file one edit with its own text, so the result shows
  // which server an edit came from.
  auto edits = [&](std::initializer_list<std::pair<const char*, const char*>> files) {
    json changes = json::object();
    for (auto [rel, text] : files) changes[t.uri(rel)] = {textEdit(0, text)};
    return json{{"workspace/willRenameFiles", {{"changes", changes}}}};
  };
  t.answer("go", edits({{"shared.go", "from go"}, {"z.go", "go only"}}));
  t.answer("python", edits({{"shared.go", "from python"}, {"a.py", "python only"}}));
  // The "./" in the middle is there to be cleaned away. The title below and the URIs sent to the
  // servers must both show pkg/old.go.
  auto got = t.m->WillMove(Ctx::Background(), t.move("pkg/./old.go", "pkg/new.go"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Title, "Move pkg/old.go to pkg/new.go");
  std::vector<std::pair<std::string, std::string>> files;
  for (auto& f : got->Files) files.emplace_back(f.Path, f.Edits.at(0).NewText);
  // shared.go was edited by both servers and appears once, with go's text. Applying both edits to
  // the same place could garble the file. The files unique to each server are kept, and the whole
  // is in path order.
  EXPECT_EQ(files, (std::vector<std::pair<std::string, std::string>>{
                       {"a.py", "python only"}, {"shared.go", "from go"}, {"z.go", "go only"}}));
  // Python's server is asked even though go had already answered, and it is asked once.
  auto asked = t.told("python", "workspace/willRenameFiles");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(json::parse(asked[0]),
            json({{"files", {{{"oldUri", t.uri("pkg/old.go")}, {"newUri", t.uri("pkg/new.go")}}}}}));

  // An answer with only empty lists (or none at all) adds nothing and blocks nothing.
  for (json quiet : {json{{"documentChanges", json::array()}}, json{{"changes", {{t.uri("a.py"), json::array()}}}},
                     json(nullptr), json::object()}) {
    t.answer("python", {{"workspace/willRenameFiles", quiet}});
    got = t.m->WillMove(Ctx::Background(), t.move("old.go", "new.go"));
    ASSERT_TRUE(got) << quiet.dump() << ": " << got.error().Text();
    // The two left are shared.go and z.go, both from go's answer, which stays in place through the
    // loop.
    EXPECT_EQ(got->Files.size(), 2u) << quiet.dump();
  }

  // One server's edit that reaches outside fails the whole move, naming it.
  t.answer("python", {{"workspace/willRenameFiles", {{"changes", {{ToURI("/etc/hosts"), {textEdit(0, "x")}}}}}}});
  got = t.m->WillMove(Ctx::Background(), t.move("old.go", "new.go"));
  ASSERT_FALSE(got);
  EXPECT_EQ(codeOf(got.error()), "invalid");
  // The name is that of the language's usual server, though the program running here is a Python
  // script, so it does not come from the command line.
  EXPECT_EQ(says(got.error()),
            "basedpyright-langserver's edits for the move would change files outside the folder, or make, move or "
            "delete one");

  // Again 900,000 bytes in total. Code actions skip one that is too big, but a move fails as a
  // whole, because moving with part of the edits missing would leave broken imports.
  json big = json::array();
  for (int i = 0; i < 9; ++i) big.push_back(textEdit(i, std::string(100000, 'b')));
  t.answer("python", {{"workspace/willRenameFiles", {{"changes", {{t.uri("a.py"), big}}}}}});
  got = t.m->WillMove(Ctx::Background(), t.move("old.go", "new.go"));
  ASSERT_FALSE(got);
  EXPECT_EQ(says(got.error()), "the move changes too much to make here");
}

// The same paths are refused before the move and when it is reported done. The cases are the
// folder itself as source, the folder itself as target, a place within .git, and one above the
// folder.
TEST(WillMove, RefusedPathsReachNoServer) {
  Two t;
  for (auto [from, to] : {std::pair{".", "x"}, {"a.go", "."}, {"a.go", ".git/a.go"}, {"a.go", "../a.go"}}) {
    auto got = t.m->WillMove(Ctx::Background(), t.move(from, to));
    ASSERT_FALSE(got) << from << " " << to;
    EXPECT_EQ(codeOf(got.error()), "invalid");
    EXPECT_FALSE(t.m->Moved(Ctx::Background(), t.move(from, to)));
  }
  EXPECT_TRUE(t.told("go", "workspace/willRenameFiles").empty());
  EXPECT_TRUE(t.told("go", "workspace/didRenameFiles").empty());
}

TEST(Moved, ToldToTheServersThatAskToBeTold) {
  // Asks to be consulted before a move but not to be told after it. The two are separate
  // capabilities and must be looked at separately.
  json willOnly = {{"workspace", {{"fileOperations", {{"willRename", json::object()}}}}}};
  Two t(AllOffered, willOnly);
  ASSERT_TRUE(t.m->Moved(Ctx::Background(), t.move("a.go", "b.go")));
  // A notice has no reply to wait for, so the log is polled until it shows up.
  ASSERT_TRUE(testkit::Eventually([&] { return t.told("go", "workspace/didRenameFiles").size() == 1; }));
  EXPECT_EQ(json::parse(t.told("go", "workspace/didRenameFiles")[0]),
            json({{"files", {{{"oldUri", t.uri("a.go")}, {"newUri", t.uri("b.go")}}}}}));
  // Answered after the notice, so it would have been heard by now.
  t.answer("python", {{"workspace/willRenameFiles", nullptr}});
  ASSERT_TRUE(t.m->WillMove(Ctx::Background(), t.move("a.go", "b.go")));
  EXPECT_TRUE(t.told("python", "workspace/didRenameFiles").empty());

  // No running server that wants it: nothing to do, no error.
  Two none(json::object(), json::object());
  ASSERT_TRUE(none.m->Moved(Ctx::Background(), none.move("a.go", "b.go")));
  auto action = none.m->WillMove(Ctx::Background(), none.move("a.go", "b.go"));
  ASSERT_TRUE(action);
  // With nobody to ask, the action is wholly empty, title included. That is how a client sees that
  // there is nothing to apply.
  EXPECT_EQ(*action, proto::LSPAction{});
  EXPECT_TRUE(none.told("go", "workspace/willRenameFiles").empty());
}

// ---- the formatter ----

TEST(Format, PythonGoesToRuffOneFileAtATime) {
  testkit::TempDir bin;
  fs::create_symlink(std::string(QM_SOURCE_DIR) + "/src/host/lsp/testdata/ruff_server.py", bin.path + "/ruff");
  fake::Fixture f([&](Options& o) {
    o.program = [path = bin.path](std::string_view language, const std::string& folder) -> std::optional<Program> {
      // The formatter is looked up like a language of its own, named "ruff". Any other name gets
      // the plain scripted server, so Python's language server is not the one that formats.
      if (language != "ruff") return Program{"/usr/bin/python3", {fake::Script, "plain", folder + "/.heard"}};
      Env env = Env::Host();
      env.path = path + ":/usr/bin:/bin";
      return DefaultProgram(language, folder, env);
    };
  });
  fs::create_directories(f.home / "py");
  std::string dir = fs::canonical(f.home / "py").string();
  testkit::WriteFile(dir + "/a.py", "x=1\n");
  // The two texts differ in length, 4 and 9 bytes, so the answers below tell which text each
  // request was formatted from.
  testkit::WriteFile(dir + "/b.py", "y  =  22\n");
  auto fmt = [&](const std::string& path) {
    proto::LSPFormatParams p;
    p.ProjectID = "py";
    p.Path = path;
    p.TabSize = 4;
    return f.m->Format(Ctx::Background(), p);
  };
  // The formatter's first start takes a moment; both requests meet it running.
  ASSERT_TRUE(fmt("a.py"));
  // Both start as failures, so a thread that never stored its result would fail the assertions.
  // Each thread writes only its own variable, and both are joined before either is read.
  Result<proto::LSPEdits> a = Fail(base::New("not run")), b = Fail(base::New("not run"));
  std::thread ta([&] { a = fmt("a.py"); });
  std::thread tb([&] { b = fmt("b.py"); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  // The edit says how much text the formatter had: the file's own.
  EXPECT_EQ(a->Edits.at(0).NewText, "# 4\n");
  EXPECT_EQ(b->Edits.at(0).NewText, "# 9\n");

  // The last close is a notice, heard after the answer.
  ASSERT_TRUE(testkit::Eventually([&] {
    auto text = testkit::ReadFile(dir + "/.ruff.log");
    // Three requests with four lines each: opened, asked, answered, closed.
    return std::count(text.begin(), text.end(), '\n') == 12;
  }));
  std::vector<std::pair<std::string, std::string>> log;  // (what, file)
  std::vector<double> times;
  std::istringstream in(testkit::ReadFile(dir + "/.ruff.log"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string what, uri, word;
    words >> what >> uri;
    // This event has one more word before the time. It is joined to the event's name, so that the
    // time is read from the right place and the word is compared as well.
    if (what == "formatting") words >> word, what += " " + word;
    double at = 0;
    words >> at;
    log.emplace_back(what, uri.substr(uri.rfind('/') + 1));
    times.push_back(at);
  }
  ASSERT_EQ(log.size(), 12u);
  std::string first = log[4].second, second = first == "a.py" ? "b.py" : "a.py";
  using Line = std::pair<std::string, std::string>;
  // Each file's four events stand together. Had the two requests overlapped, an event of one file
  // would sit between those of the other.
  EXPECT_EQ(log, (std::vector<Line>{{"didOpen", "a.py"}, {"formatting known", "a.py"}, {"formatted", "a.py"},
                                    {"didClose", "a.py"}, {"didOpen", first}, {"formatting known", first}, {"formatted", first},
                                    {"didClose", first}, {"didOpen", second}, {"formatting known", second},
                                    {"formatted", second}, {"didClose", second}}));
  EXPECT_LE(times[7], times[8]) << "the second opened only once the first was closed";
}

// ---- helpers ----

TEST(FileEdits, PerFileInPathOrderAndNothingOutside) {
  testkit::TempDir t;
  std::string dir = fs::canonical(t.path).string();
  fs::create_directories(dir + "/.git");
  auto u = [&](const std::string& rel) { return ToURI(dir + "/" + rel); };
  // The edits are written with one JSON library and read with the program's own, so they pass
  // through text. Each input here is one that ReadWorkspaceEdit accepts, which leaves the refusals
  // below to FileEdits.
  auto read = [](const json& j) { return *ReadWorkspaceEdit(qm::json::Value::parse(j.dump())); };
  auto merged = FileEdits(dir, read({{"changes", {{u("b.go"), {textEdit(1, "1")}}, {u("a.go"), {textEdit(2, "2")}}}},
                                     {"documentChanges", {{{"textDocument", {{"uri", u("b.go")}}}, {"edits", {textEdit(3, "3")}}}}}}));
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->size(), 2u);
  EXPECT_EQ((*merged)[0].Path, "a.go");
  EXPECT_EQ((*merged)[1].Path, "b.go");
  // b.go is named in both parts of the edit and still gives one entry, with the edit from
  // "changes" ahead of the one from "documentChanges".
  ASSERT_EQ((*merged)[1].Edits.size(), 2u);
  EXPECT_EQ((*merged)[1].Edits[0].NewText, "1");
  EXPECT_EQ((*merged)[1].Edits[1].NewText, "3");
  // A file URI may name a host. Another machine's is refused even when the path would fit, while
  // localhost, in the last check, is taken as this one.
  EXPECT_TRUE(FileEdits(dir, read({{"changes", {{"file://otherhost" + dir + "/a.go", {textEdit(0, "x")}}}}})) == std::nullopt);
  EXPECT_TRUE(FileEdits(dir, read({{"changes", {{u("../a.go"), {textEdit(0, "x")}}}}})) == std::nullopt);
  EXPECT_TRUE(FileEdits(dir, read({{"changes", {{u(".git/HEAD"), {textEdit(0, "x")}}}}})) == std::nullopt);
  EXPECT_TRUE(FileEdits(dir, read({{"documentChanges", {{{"kind", "delete"}, {"uri", u("a.go")}}}}})) == std::nullopt);
  // An edit that changes nothing gives the same empty result as a refused one. Moves accept such
  // an answer all the same, as the WillMove test shows.
  EXPECT_TRUE(FileEdits(dir, read({{"documentChanges", json::array()}})) == std::nullopt);
  EXPECT_TRUE(FileEdits(dir, read({{"changes", {{"file://localhost" + dir + "/a.go", {textEdit(0, "x")}}}}})));
}

// Offsets count UTF-16 units, as the protocol does by default, while the label is held as UTF-8.
// Counting bytes would shift every span that follows a character outside ASCII.
TEST(ParamSpan, PairsAndTextsAgainstTheLabel) {
  // "é" is one unit, "😀" two.
  std::string label = "f(é😀 int, b)";
  struct Case {
    json raw;
    std::optional<proto::LSPSpan> want;
  };
  // The label is 13 units long, so {0, 13} covers all of it and {0, 14} is one too many. The emoji
  // starts at 3, after "f(é", and with " int" takes six units, giving {3, 9}. A comma and a space
  // follow, which puts "b" at 11. A value that is neither a text nor a pair, like 42, gives no
  // span.
  for (const auto& [raw, want] : std::vector<Case>{
           {json::array({2, 9}), proto::LSPSpan{2, 9}},
           {json::array({0, 13}), proto::LSPSpan{0, 13}},
           {json::array({0, 14}), std::nullopt},
           {json::array({5, 4}), std::nullopt},
           {json::array({-1, 2}), std::nullopt},
           {"😀 int", proto::LSPSpan{3, 9}},
           {"b", proto::LSPSpan{11, 12}},
           {"", std::nullopt},
           {"q", std::nullopt},
           {42, std::nullopt},
       }) {
    auto got = ParamSpan(label, qm::json::Value::parse(raw.dump()));
    EXPECT_EQ(got.has_value(), want.has_value()) << raw.dump();
    if (got && want) {
      EXPECT_EQ(*got, *want) << raw.dump();
    }
  }
}

// The paths are judged by their spelling: none of the ordinary files named here is ever created,
// and the good pair still passes.
TEST(MovePaths, InsideTheFolderAndOutsideGit) {
  testkit::TempDir t;
  std::string dir = t.path;
  fs::create_directories(dir + "/.git");
  struct Case {
    std::string from, to, error;
  };
  const std::string outside = "a move is of a file or folder inside the open folder", git = "git's own files cannot be moved here";
  // "sub/.." comes out as the folder itself and is refused like ".". ".GIT" is refused as well,
  // since on a file system that ignores case it is the same folder as ".git".
  for (const auto& [from, to, error] : std::vector<Case>{{"a/./b.go", "c//d.go", ""},
                                                          {".", "x", outside},
                                                          {"a.go", "sub/..", outside},
                                                          {"a.go", "../a.go", outside},
                                                          {"/etc/passwd", "a.go", outside},
                                                          {"a.go", ".git/a.go", git},
                                                          {".GIT/config", "a.go", git}}) {
    auto got = MovePaths(dir, from, to);
    if (error.empty()) {
      ASSERT_TRUE(got) << from;
      // Only one case expects success, so its cleaned paths are written out here. Another good
      // pair would need its own expected values in the table.
      EXPECT_EQ(got->first, "a/b.go");
      EXPECT_EQ(got->second, "c/d.go");
    } else {
      ASSERT_FALSE(got) << from << " " << to;
      EXPECT_EQ(says(got.error()), error) << from << " " << to;
    }
  }
}

}  // namespace
}  // namespace qm::lsp
