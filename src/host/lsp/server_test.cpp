/*
 * Checks the parts of the language server exchange that need no server process: reading what a
 * server offers, building the initialize parameters, answering the server's own requests, and
 * turning diagnostics, hover answers and file URIs into the host's form. Each test hands literal
 * JSON, plain strings or a temporary folder to a free function and compares what comes back. The
 * cases follow the order of a session, from capabilities and handshake to published results, and
 * share no state. The test of folder changes also runs git to make repositories.
 */
#include "host/lsp/server.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "lib/testkit/testkit.hpp"

namespace qm::lsp {
namespace {

// A provider counts as offered when it is true, an object (even an empty one) or, as
// inlayHintProvider shows, a string; false and null count as not offered. The finer flags, such as
// prepareRename, are looked up inside the provider's object.
TEST(Capabilities, FlagsAndWhatDoesNotRead) {
  auto c = ReadCapabilities(R"({
    "documentFormattingProvider": true, "documentRangeFormattingProvider": false,
    "foldingRangeProvider": {}, "documentSymbolProvider": null, "renameProvider": true,
    "signatureHelpProvider": {"triggerCharacters": ["("]}, "inlayHintProvider": "yes",
    "completionProvider": {"resolveProvider": true},
    "workspace": {"workspaceFolders": {"changeNotifications": "registration-id"},
                  "fileOperations": {"willRename": {"filters": []}}}})");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(c->formatting);
  EXPECT_FALSE(c->rangeFormatting);
  EXPECT_TRUE(c->folding);
  EXPECT_FALSE(c->symbols);
  EXPECT_FALSE(c->prepareRename);  // renameProvider true is not an object
  EXPECT_TRUE(c->signatureHelp);
  EXPECT_TRUE(c->inlayHints);
  EXPECT_TRUE(c->resolveCompletion);
  // The protocol lets changeNotifications be a boolean or a registration id, so a string means the
  // server wants to hear of folder changes.
  EXPECT_TRUE(c->folderChanges);
  EXPECT_TRUE(c->willRename);
  EXPECT_FALSE(c->didRename);
  EXPECT_TRUE(ReadCapabilities(R"({"renameProvider": {"prepareProvider": true}})")->prepareRename);
  EXPECT_TRUE(ReadCapabilities("{}"));
  // Refused are JSON that ends early, a nested flag of the wrong type and an array where an object
  // belongs. An empty object passes, since a server may offer nothing.
  for (const char* bad : {"{", R"({"completionProvider": {"resolveProvider": "yes"}})", R"({"workspace": []})"})
    EXPECT_FALSE(ReadCapabilities(bad)) << bad;
}

TEST(Handshake, InitParamsPerLanguage) {
  testkit::TempDir t;
  // The space in the name shows the two forms apart: the folder's name keeps it, the URI carries
  // it as %20.
  std::string folder = t / "shop api";
  std::filesystem::create_directories(folder);
  auto folders = WorkspaceFolders(folder);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].Name, "shop api");
  auto p = InitParams(folder, *LanguageNamed("go"), "/usr/bin/gopls", folders);
  // By the protocol a server may exit when the process named here is gone; null names none.
  EXPECT_TRUE(p["processId"].is_null());
  EXPECT_EQ(p["rootUri"], ToURI(folder));
  EXPECT_NE(p["rootUri"].get<std::string>().find("shop%20api"), std::string::npos);
  EXPECT_EQ(p["initializationOptions"], json::Value::object());
  // The encoding listed first is the preferred one. With UTF-16, columns count 16-bit units and
  // not bytes.
  EXPECT_EQ(p["capabilities"]["general"]["positionEncodings"][0], "utf-16");
  EXPECT_EQ(p["capabilities"]["textDocument"].size(), 16u);
  // typescript-language-server offers call hierarchies only to a client that says it shows them.
  EXPECT_EQ(p["capabilities"]["textDocument"]["callHierarchy"], json::Value::object());
  // Without snippet support a server must send plain insert text, free of tab stops and
  // placeholders.
  EXPECT_EQ(p["capabilities"]["textDocument"]["completion"]["completionItem"]["snippetSupport"], false);
  EXPECT_EQ(p["capabilities"]["textDocument"]["codeAction"]["codeActionLiteralSupport"]["codeActionKind"]["valueSet"],
            json::Value::parse(R"(["quickfix","refactor","source.organizeImports"])"));
  EXPECT_EQ(p["capabilities"]["workspace"]["applyEdit"], nullptr);  // not announced: edits are never applied
  auto ruff = InitParams(folder, Ruff(), "/usr/bin/ruff", folders);
  EXPECT_EQ(ruff["initializationOptions"]["settings"]["lint"]["enable"], false);
  // The server's path does not exist, and comparing the whole object proves that nothing beyond
  // this one option is then sent.
  auto ts = InitParams(folder, *LanguageNamed("typescript"), "/nowhere/typescript-language-server", folders);
  EXPECT_EQ(ts["initializationOptions"], json::Value::parse(R"({"disableAutomaticTypingAcquisition":true})"));
}

TEST(Handshake, FoldersAndTheirChanges) {
  testkit::TempDir t;
  for (const char* r : {"a", "b"}) {
    std::filesystem::create_directories(t / r);
    ASSERT_EQ(std::system(("git init -q " + (t / r)).c_str()), 0);
  }
  auto two = WorkspaceFolders(t.path);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Name, "a");
  EXPECT_EQ(two[1].URI, ToURI(t / "b"));
  // Equal lists give no value at all rather than an event with two empty lists, so a caller can
  // tell that there is nothing to send.
  EXPECT_EQ(FoldersChange(two, two), std::nullopt);
  std::filesystem::create_directories(t / "c");
  ASSERT_EQ(std::system(("git init -q " + (t / "c")).c_str()), 0);
  auto three = WorkspaceFolders(t.path);
  auto change = FoldersChange(two, three);
  ASSERT_TRUE(change);
  EXPECT_EQ((*change)["event"]["added"], json::Value::parse(R"([{"uri":")" + ToURI(t / "c") + R"(","name":"c"}])"));
  // The protocol requires both lists in the event, so an empty one is sent as [] and not left out.
  EXPECT_EQ((*change)["event"]["removed"], json::Value::array());
}

TEST(Handshake, TheServersRequests) {
  json::Value settings = json::Value::parse(R"({"python":{"pythonPath":"/usr/bin/python3"}})");
  auto folders = [] { return std::vector<WorkspaceFolder>{{"file:///w/a", "a"}}; };
  std::string items;
  // Builds 150 items in which only the second asks for a section the settings lack. The answer
  // stops at 100, and that item still gets a null, because the protocol matches values to items by
  // their position.
  for (int i = 0; i < 150; ++i) items += std::string(i ? "," : "") + (i == 1 ? R"({"section":"other"})" : R"({"section":"python"})");
  auto a = ServeCall(settings, folders, "workspace/configuration", {R"({"items":[)" + items + "]}"});
  auto list = json::Value::parse(a.result);
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list[0]["pythonPath"], "/usr/bin/python3");
  EXPECT_TRUE(list[1].is_null());
  // Without settings a known section is answered with null too, while parameters that cannot be
  // parsed give an empty list instead of an error.
  EXPECT_EQ(ServeCall(json::Value(), folders, "workspace/configuration", {R"({"items":[{"section":"python"}]})"}).result, "[null]");
  EXPECT_EQ(ServeCall(settings, folders, "workspace/configuration", {"not json"}).result, "[]");
  EXPECT_EQ(json::Value::parse(ServeCall(settings, folders, "workspace/workspaceFolders", {}).result)[0]["name"], "a");
  // An edit is declined in a regular answer, whereas a registration is accepted with null. Methods
  // not known here get the JSON-RPC error for an unknown method, -32601.
  EXPECT_EQ(ServeCall(settings, folders, "workspace/applyEdit", {"{}"}).result, R"({"applied":false})");
  EXPECT_EQ(ServeCall(settings, folders, "client/registerCapability", {"{}"}).result, "null");
  auto no = ServeCall(settings, folders, "workspace/executeCommand", {"{}"});
  ASSERT_TRUE(no.error);
  EXPECT_EQ(no.error->Code, -32601);
  EXPECT_EQ(no.error->Message, "not supported");
}

TEST(Handshake, DiagnosticsForTheClient) {
  // Severities run from 1 to 4 in the protocol. The 0 and the 7 lie outside and both become 1, an
  // error; the 2 is kept.
  auto p = ReadPublished({R"({"uri":"file:///w/a.go","version":3,"diagnostics":[
      {"range":{"start":{"line":1,"character":2},"end":{"line":1,"character":5}},"severity":0,"message":"m","code":"E1"},
      {"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}},"severity":7,"source":"vet","message":"n"},
      {"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}},"severity":2,"message":"w"}]})"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Version, 3);
  ASSERT_EQ(p->Diagnostics.size(), 3u);
  // A code may be a number or a string, so its raw JSON is kept, quotes included. It is left out
  // of what the client is sent, as checked below.
  EXPECT_EQ(p->Diagnostics[0].Code.text, R"("E1")");
  auto e = FileDiagnostics({"p1", "", "scratch"}, "go", "a.go", p->Diagnostics);
  EXPECT_EQ(e.ProjectID, "p1");
  EXPECT_TRUE(e.OwnersOnly());
  EXPECT_EQ(e.Diagnostics[0].Severity, 1);
  EXPECT_EQ(e.Diagnostics[1].Severity, 1);
  EXPECT_EQ(e.Diagnostics[2].Severity, 2);
  EXPECT_EQ(e.Diagnostics[1].Source, "vet");
  EXPECT_EQ(json::Encode(e.Diagnostics[0]).find("code"), std::string::npos);
  EXPECT_FALSE(ReadPublished({R"({"uri":5})"}));
  // A message of 1200 bytes arrives as 1000 and "...", never splitting a character.
  EXPECT_EQ(Cut(std::string(1200, 'x'), MessageBytes), std::string(1000, 'x') + "...");
  // The two bytes of é sit at offsets 999 and 1000, on both sides of the 1000-byte limit. The cut
  // moves back to 999, so the character goes as a whole.
  EXPECT_EQ(Cut(std::string(999, 'x') + "\xC3\xA9" + "tail", MessageBytes), std::string(999, 'x') + "...");
  EXPECT_EQ(Cut("short", 60), "short");
}

TEST(Handshake, HoverMarkup) {
  struct Case {
    std::string raw, want;
  };
  // Hover contents come as a string, a markup object, a language and value pair, or a list of
  // these. A pair becomes a fenced block, list parts are joined by a blank line, and an empty part
  // leaves no gap. Other JSON and empty input give no text.
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"({"kind":"markdown","value":"**b**"})", "**b**"},
      {R"j({"language":"go","value":"func F()"})j", "```go\nfunc F()\n```"},
      {R"(["a", {"language":"","value":""}, {"value":"c"}])", "a\n\nc"},
      {"42", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HoverText(c.raw), c.want) << c.raw;
}

TEST(Handshake, PathsAndFileURIs) {
  EXPECT_EQ(ToURI("/w/My File.go"), "file:///w/My%20File.go");
  // A relative path gains the leading slash, and ?, # and % are escaped because they would
  // otherwise start a query, a fragment or an escape.
  EXPECT_EQ(ToURI("w/a?b#c%d"), "file:///w/a%3Fb%23c%25d");
  EXPECT_EQ(ToURI("/w/é~$&+,:;=@"), "file:///w/%C3%A9~$&+,:;=@");
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  };
  // The scheme is matched in any case, and the host may be absent, empty or localhost. Doubled
  // slashes and .. are resolved, so one file has one path. Another host, another scheme or a
  // broken escape gives no path.
  const Case cases[] = {
      {"file:///w/My%20File.go", "/w/My File.go"},
      {"file://localhost/w//x/../a.go", "/w/a.go"},
      {"FILE:///w/a.go", "/w/a.go"},
      {"file:/w/a.go", "/w/a.go"},
      {"file://other/w/a.go", std::nullopt},
      {"https:///w/a.go", std::nullopt},
      {"file:///w/a%2", std::nullopt},
      {"file:///w/a.go%00.txt", std::nullopt},  // a NUL would shorten the path
      {"untitled:Untitled-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FromURI(c.uri), c.path) << c.uri;

  testkit::TempDir t;
  std::filesystem::create_directories(t / "src");
  // The second value tells whether the URI names something below the folder. For a URI that is no
  // file, the first value is the URI unchanged.
  EXPECT_EQ(Relative(t.path, ToURI(t / "src/a.go")), std::make_pair(std::string("src/a.go"), true));
  EXPECT_EQ(Relative(t.path, ToURI(t.path)).second, false);               // the folder itself
  EXPECT_EQ(Relative(t.path, ToURI("/etc/passwd")).second, false);        // outside
  EXPECT_EQ(Relative(t.path, "https://x/y"), std::make_pair(std::string("https://x/y"), false));
  // Names differ by case on this file system.
  EXPECT_EQ(OnDisk(t.path, "Main.go"), "Main.go");
}

}  // namespace
}  // namespace qm::lsp
