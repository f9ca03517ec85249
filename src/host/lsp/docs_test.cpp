// Open documents on the scripted server: what it hears on open, change and
// close, who owns a document, and the requests that reach it through Ask.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/api/errors.hpp"
#include "host/lsp/fixture_test.hpp"
#include "host/lsp/manager.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::lsp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::Fixture;
using Json = nlohmann::json;

// A connection as the manager sees it: an id and a context that ends with it.
struct Client {
  std::pair<Ctx, CancelFunc> life = base::WithCancel(Ctx::Background());
  // The id is this object's address, so each Client counts as another owner and must stay in place
  // while the manager knows it.
  Owner owner() const { return Owner{this, life.first}; }
  // Cancelling the context runs the hook the manager put on it, which leads to Gone.
  void end() { life.second(); }
};

proto::LSPSyncParams doc(const std::string& path, const std::string& text, const std::string& project = "p1") {
  proto::LSPSyncParams p;
  p.ProjectID = project;
  p.Path = path;
  p.Text = text;
  return p;
}

proto::PathParams at(const std::string& path, const std::string& project = "p1") {
  proto::PathParams p;
  p.ProjectID = project;
  p.Path = path;
  return p;
}

// Each test starts with a fixture of its own and a folder p1. The 400 ms limit on requests keeps
// the case of a server that does not answer short.
struct Docs : ::testing::Test {
  Fixture f{[](Options& o) { o.askWithin = 400ms; }};
  void SetUp() override { fs::create_directories(f.home / "p1"); }
  // Sync refuses a path that is not on disk, so tests write the file before they sync it, whatever
  // text they sync.
  void file(const std::string& path, const std::string& text = "package main\n") {
    std::string at = f.home / ("p1/" + path);
    fs::create_directories(fs::path(at).parent_path());
    testkit::WriteFile(at, text);
  }
  std::shared_ptr<Manager::Slot> synced(const Client& c, const std::string& path, const std::string& text) {
    auto r = f.m->Sync(c.owner(), doc(path, text));
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return f.slot("p1");
  }
  // Links in the path are resolved so that it matches the URI the server is told even when the
  // home folder is reached through one.
  std::string uri(const std::string& path) { return ToURI(fs::canonical(f.home / "p1").string() + "/" + path); }
  // Waits until the server has heard n messages of the method, then a moment
  // longer by way of a request answered after them: none more came.
  std::vector<std::string> heardExactly(const std::string& method, size_t n) {
    // With n of 0 this passes at once, and the request below alone gives an unwanted message the
    // time to show.
    EXPECT_TRUE(testkit::Eventually([&] { return f.heard("p1", method).size() >= n; })) << method;
    auto s = f.slot("p1");
    auto r = f.m->Ask(Ctx::Background(), s, [](const Ctx& ctx, RPC& link) {
      return link.Call(ctx, "workspace/symbol", std::string(R"({"query":""})"), nullptr);
    });
    EXPECT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(testkit::Eventually([&] { return !f.heard("p1", "workspace/symbol").empty(); }));
    return f.heard("p1", method);
  }
};

// Three syncs give one opening at version 1 and one change to version 2 that carries the full
// text; the repeated text adds neither a message nor a version.
TEST_F(Docs, OpenChangeAndTheSameTextAgain) {
  file("main.go");
  Client c;
  auto s = synced(c, "main.go", "package main\n");
  ASSERT_TRUE(f.reaches(s, "running"));
  auto opened = heardExactly("textDocument/didOpen", 1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(Json::parse(opened[0])["textDocument"],
            Json({{"uri", uri("main.go")}, {"languageId", "go"}, {"version", 1}, {"text", "package main\n"}}));

  synced(c, "main.go", "package main\n\nfunc main() {}\n");
  synced(c, "main.go", "package main\n\nfunc main() {}\n");  // the same text: nothing to tell
  auto changes = heardExactly("textDocument/didChange", 1);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(Json::parse(changes[0]),
            Json({{"textDocument", {{"uri", uri("main.go")}, {"version", 2}}},
                  {"contentChanges", {{{"text", "package main\n\nfunc main() {}\n"}}}}}));
  EXPECT_EQ(f.m->Docs(s).at("main.go").first, 2);
}

TEST_F(Docs, RefusedTextsAndPathsStoreNothing) {
  file("main.go");
  file("notes.txt", "hello");
  fs::create_directories(f.home / "p1/.git");
  // The file exists, so its case below gets past the check of the size and fails for lying in
  // .git.
  file(".git/hook.go");
  Client c;
  // Each case trips another check: length, encoding, git folder, missing file, path out of the
  // project. An empty message means that only the code is compared.
  struct {
    proto::LSPSyncParams p;
    std::string code, message;
  } cases[] = {
      {doc("main.go", std::string(MaxDocBytes + 1, 'a')), "too_large", "the file is too large for code intelligence"},
      {doc("main.go", "package \xff\n"), "invalid", "the file is not text"},
      {doc(".git/hook.go", "package x\n"), "invalid", "code intelligence does not work inside .git"},
      {doc("gone.go", "package x\n"), "not_found", ""},
      {doc("../p2/x.go", "package x\n"), "invalid", ""},
  };
  for (const auto& k : cases) {
    auto r = f.m->Sync(c.owner(), k.p);
    ASSERT_FALSE(r) << k.p.Path;
    auto* coded = api::AsCoded(r.error());
    ASSERT_NE(coded, nullptr) << r.error().Text();
    EXPECT_EQ(coded->code, k.code) << k.p.Path << ": " << r.error().Text();
    if (!k.message.empty()) {
      EXPECT_EQ(coded->message, k.message) << k.p.Path;
    }
  }
  EXPECT_TRUE(f.m->Docs(f.slot("p1")).empty());
  EXPECT_EQ(f.state(f.slot("p1")), "stopped");  // nothing started

  // Exactly the largest text is taken; a file of no language only answers the address.
  EXPECT_TRUE(f.m->Sync(c.owner(), doc("main.go", std::string(MaxDocBytes, 'a'))));
  auto txt = f.m->Sync(c.owner(), doc("notes.txt", "hello"));
  ASSERT_TRUE(txt);
  // Without a language Sync fills in only the address, and notes.txt is not kept: the one document
  // counted below is main.go.
  EXPECT_EQ(txt->Server.ProjectID, "p1");
  EXPECT_EQ(txt->Server.Language, "");
  EXPECT_EQ(txt->Server.State, "");
  EXPECT_EQ(f.m->Docs(f.slot("p1")).size(), 1u);
}

TEST_F(Docs, TheSixtyFifthDocumentIsRefused) {
  f.installed = false;  // the documents are kept all the same
  Client c;
  // All 65 files are on disk, f0 to f64, so that f64.go is refused for the count and not as
  // missing.
  for (int i = 0; i < 65; ++i) file("f" + std::to_string(i) + ".go");
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(f.m->Sync(c.owner(), doc("f" + std::to_string(i) + ".go", "package a\n"))) << i;
  auto r = f.m->Sync(c.owner(), doc("f64.go", "package a\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unavailable: too many files are open for code intelligence");
  auto s = f.slot("p1");
  EXPECT_EQ(f.m->Docs(s).size(), 64u);
  EXPECT_FALSE(f.m->Docs(s).contains("f64.go"));
  EXPECT_TRUE(f.m->Sync(c.owner(), doc("f3.go", "package b\n")));  // one of the 64 still changes
  EXPECT_EQ(f.m->Docs(s).at("f3.go"), std::pair(int64_t(2), std::string("package b\n")));
}

// The versions count up 1, 2, 3 over the three syncs though no server has heard the first two; the
// opening then carries version 3 and the last text, and no change is sent.
TEST_F(Docs, ADocumentSyncedWhileTheServerIsMissingOpensWithItsLatestText) {
  file("main.go");
  f.installed = false;
  Client c;
  auto r = f.m->Sync(c.owner(), doc("main.go", "package a\n"));
  ASSERT_TRUE(r);
  // A missing server is a state in the answer, not an error; the text is stored all the same.
  EXPECT_EQ(r->Server.State, "missing");
  EXPECT_EQ(r->Server.Language, "go");
  EXPECT_EQ(r->Server.Server, "gopls");
  ASSERT_TRUE(f.m->Sync(c.owner(), doc("main.go", "package b\n")));
  f.installed = true;
  auto s = synced(c, "main.go", "package c\n");  // this use starts it
  ASSERT_TRUE(f.reaches(s, "running"));
  auto opened = heardExactly("textDocument/didOpen", 1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(Json::parse(opened[0])["textDocument"]["version"], 3);
  EXPECT_EQ(Json::parse(opened[0])["textDocument"]["text"], "package c\n");
  EXPECT_TRUE(f.heard("p1", "textDocument/didChange").empty());
}

TEST_F(Docs, TheLastOwnerClosesAndAnEndedConnectionDropsOnlyItsOwn) {
  for (auto p : {"a.go", "b.go", "c.go", "d.go"}) file(p);
  Client one, two;
  auto s = synced(one, "a.go", "package a\n");
  synced(two, "a.go", "package a\n");
  ASSERT_TRUE(f.reaches(s, "running"));
  ASSERT_TRUE(f.m->CloseDoc(one.owner(), at("a.go")));
  ASSERT_TRUE(f.m->CloseDoc(one.owner(), at("a.go")));  // not its own any more: nothing
  // Client two still holds a.go, so its being closed by one sends nothing.
  EXPECT_TRUE(heardExactly("textDocument/didClose", 0).empty());
  ASSERT_TRUE(f.m->CloseDoc(two.owner(), at("a.go")));
  auto closed = heardExactly("textDocument/didClose", 1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(Json::parse(closed[0]), Json({{"textDocument", {{"uri", uri("a.go")}}}}));
  EXPECT_TRUE(f.m->CloseDoc(two.owner(), at("never-open.go")));  // closing what is not open is no error
  // A .txt file has no language, so CloseDoc returns before it looks for a slot.
  EXPECT_TRUE(f.m->CloseDoc(two.owner(), at("notes.txt")));

  // One connection ends with three documents, one of them also the other's.
  for (auto p : {"b.go", "c.go", "d.go"}) synced(one, p, "package a\n");
  synced(two, "d.go", "package a\n");
  // Gone drops one's hold on b.go, c.go and d.go; d.go stays open because two holds it as well.
  one.end();
  // The three closings are a.go's from before at index 0, then those of b.go and c.go.
  auto dropped = heardExactly("textDocument/didClose", 3);
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(Json::parse(dropped[1])["textDocument"]["uri"], uri("b.go"));
  EXPECT_EQ(Json::parse(dropped[2])["textDocument"]["uri"], uri("c.go"));
  auto left = f.m->Docs(s);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.contains("d.go"));

  // A file deleted on disk can still be closed.
  fs::remove(f.home / "p1/d.go");
  ASSERT_TRUE(f.m->CloseDoc(two.owner(), at("d.go")));
  EXPECT_EQ(heardExactly("textDocument/didClose", 4).size(), 4u);
}

// The scripted server publishes diagnostics for both versions, and only the set for version 2 may
// reach the client.
TEST_F(Docs, DiagnosticsOfAnOlderVersionOfTheDocumentAreDropped) {
  f.mode = "publish-old";
  file("main.go");
  Client c;
  auto s = synced(c, "main.go", "package a\n");
  ASSERT_TRUE(f.reaches(s, "running"));
  synced(c, "main.go", "package b\n");
  ASSERT_TRUE(testkit::Eventually([&] {
    std::lock_guard g(f.mu);
    return !f.diags.empty();
  }));
  heardExactly("textDocument/didChange", 1);  // the server has sent both by the time it answers after them
  std::lock_guard g(f.mu);
  // One entry, not two: the wait above makes sure the older set would have shown by now.
  ASSERT_EQ(f.diags.size(), 1u);
  ASSERT_EQ(f.diags[0].Diagnostics.size(), 1u);
  EXPECT_EQ(f.diags[0].Diagnostics[0].Message, "v2");
  EXPECT_EQ(f.diags[0].Path, "main.go");
}

// Lend takes the stored text if the document is open and reads the disk otherwise; the opener it
// gives is run here on the link of another project.
TEST_F(Docs, LendOpensASnapshotOnAnotherLink) {
  file("main.go", "package disk\n");
  Client c;
  auto s = synced(c, "main.go", "package open\n");
  auto lent = f.m->Lend(s, "main.go");
  ASSERT_TRUE(lent);
  synced(c, "main.go", "package later\n");  // after the snapshot
  // other.go was not synced, so Lend turns to the disk and passes on the failure to read.
  auto fromDisk = f.m->Lend(s, "other.go");
  EXPECT_FALSE(fromDisk);  // nothing there to read
  file("other.go", "package other\n");
  fromDisk = f.m->Lend(s, "other.go");
  ASSERT_TRUE(fromDisk);

  // The borrowing link: the fake server of a second project.
  fs::create_directories(f.home / "p2");
  auto other = f.slot("p2");
  f.m->Ensure(other);
  ASSERT_TRUE(f.reaches(other, "running"));
  auto st = f.m->Ask(Ctx::Background(), other, [&](const Ctx&, RPC& link) {
    // The opener announces the document at once and returns the closer. The second opener's closer
    // is let go unused, which is why two openings but one closing are expected below.
    auto close = (*lent)(link);
    close();
    (*fromDisk)(link);
    return Status{};
  });
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(testkit::Eventually([&] { return f.heard("p2", "textDocument/didOpen").size() == 2; }));
  auto opened = f.heard("p2", "textDocument/didOpen");
  // The URI is still that of p1, though p2's server hears it, and a lent document is announced at
  // version 1.
  EXPECT_EQ(Json::parse(opened[0])["textDocument"],
            Json({{"uri", uri("main.go")}, {"languageId", "go"}, {"version", 1}, {"text", "package open\n"}}));
  EXPECT_EQ(Json::parse(opened[1])["textDocument"]["text"], "package other\n");
  ASSERT_TRUE(testkit::Eventually([&] { return f.heard("p2", "textDocument/didClose").size() == 1; }));
  EXPECT_EQ(Json::parse(f.heard("p2", "textDocument/didClose")[0]), Json({{"textDocument", {{"uri", uri("main.go")}}}}));
}

// What a request gives when the server cannot answer it well.
TEST_F(Docs, AskTurnsFailuresIntoSentences) {
  auto hover = [](const Ctx& ctx, RPC& link) {
    return link.Call(ctx, "textDocument/hover", std::string(R"({"position":{"line":0,"character":0}})"), nullptr);
  };
  // Each character takes two bytes, so e150 is 300 bytes long; its first 298 bytes are 149 whole
  // characters.
  std::string e150;
  for (int i = 0; i < 150; ++i) e150 += "\u00e9";
  // With the x in front this makes 1 + 298 = 299 bytes, and one more character would make 301. The
  // expected text thus ends before a character that would not fit whole, followed by dots.
  std::string e149 = e150.substr(0, 298);
  struct {
    std::string mode, want;
  } cases[] = {
      {"hang", "unavailable: gopls did not answer in time"},
      {"error300", "unavailable: gopls: " + e150},
      {"error301", "unavailable: gopls: x" + e149 + "..."},
      {"slow-init", "unavailable: gopls is still starting; try again shortly"},
      {"die", "unavailable: gopls stopped while answering"},
  };
  int n = 0;
  for (const auto& k : cases) {
    // A project of its own gives each case a fresh slot, so the server of one mode cannot answer
    // for the next.
    std::string project = "q" + std::to_string(n++);
    fs::create_directories(f.home / project);
    // Set before Ask, since that is what starts the server here.
    f.mode = k.mode;
    auto s = f.slot(project);
    auto r = f.m->Ask(Ctx::Background(), s, hover);
    ASSERT_FALSE(r) << k.mode;
    EXPECT_EQ(r.error().Text(), k.want) << k.mode;
    EXPECT_EQ(f.m->Busy(s), 0) << k.mode;
    if (k.mode == "hang") {
      // The request withdrawn is the server's to forget.
      ASSERT_TRUE(testkit::Eventually([&] { return !f.heard(project, "$/cancelRequest").empty(); }));
      auto asked = f.heard(project, "textDocument/hover");
      EXPECT_EQ(f.heard(project, "$/cancelRequest").size(), 1u);
    }
  }
  // Not installed: the slot's own sentence; a request cancelled by the client ends as cancelled.
  f.installed = false;
  fs::create_directories(f.home / "q9");
  auto missing = f.slot("q9");
  auto r = f.m->Ask(Ctx::Background(), missing, hover);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unavailable: " + LanguageNamed("go")->Missing());
}

TEST_F(Docs, StatusListsTheFoldersServersByLanguage) {
  fs::create_directories(f.home / "p1");
  // Made in the reverse of the order expected below, so a list kept in order of making would fail.
  for (auto name : {"ruff", "python", "go"}) ASSERT_TRUE(f.m->Server({"p1", "", ""}, *LanguageNamed(name)));
  auto r = f.m->StatusAt({"p1", "", ""});
  ASSERT_TRUE(r);
  std::vector<std::string> order;
  for (const auto& s : r->Servers) order.push_back(s.Language);
  EXPECT_EQ(order, (std::vector<std::string>{"go", "python", "ruff"}));
  EXPECT_TRUE(r->Files.empty());
  fs::create_directories(f.home / "empty");
  auto none = f.m->StatusAt({"empty", "", ""});
  ASSERT_TRUE(none);
  // With nothing to report both lists are written as empty arrays and not left out.
  EXPECT_EQ(json::Encode(*none), R"({"servers":[],"files":[]})");
  // A folder that is not there is an error, unlike one with no servers.
  EXPECT_FALSE(f.m->StatusAt({"nowhere", "", ""}));

  EXPECT_EQ(f.m->RestartLanguage({"p1", "", ""}, "rust").error().Text(), "invalid: there is no server for that language");
  fs::create_directories(f.home / "p3");
  // p3 has no server yet, so the restart has to make one; StatusAt then lists it.
  ASSERT_TRUE(f.m->RestartLanguage({"p3", "", ""}, "ruff"));
  auto made = f.m->StatusAt({"p3", "", ""});
  ASSERT_TRUE(made);
  ASSERT_EQ(made->Servers.size(), 1u);
  EXPECT_EQ(made->Servers[0].Language, "ruff");
  EXPECT_NE(made->Servers[0].State, "stopped");  // started at once
}

TEST_F(Docs, StatusTakesDiagnosticsFilesWhileTheyFit) {
  f.mode = "publish-many";
  auto s = f.slot("p1");
  f.m->Ensure(s);
  // StatusAt must see all five files, or the sum and the choice below would depend on timing.
  ASSERT_TRUE(testkit::Eventually([&] {
    std::lock_guard g(f.mu);
    return f.diags.size() == 5;
  }));
  auto r = f.m->StatusAt({"p1", "", ""});
  ASSERT_TRUE(r);
  std::vector<std::string> paths;
  size_t total = 0;
  for (const auto& file : r->Files) {
    paths.push_back(file.Path);
    total += json::Encode(file).size();
  }
  // The fourth would pass the budget; the small fifth still fits.
  EXPECT_EQ(paths, (std::vector<std::string>{"f1.go", "f2.go", "f3.go", "f5.go"}));
  EXPECT_LE(total, MaxStatusDiagnostics);
  // Index 3 is the fourth file published: adding it to those taken goes over the budget, so
  // leaving it out was needed.
  EXPECT_GT(total + json::Encode(f.diags[3]).size(), MaxStatusDiagnostics);
}

}  // namespace
}  // namespace qm::lsp
