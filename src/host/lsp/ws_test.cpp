// The lsp.* methods over the real "/ws" endpoint on the loopback: two owner
// connections and a watching one, the scripted server hearing what they open
// and close.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "e2e/host.hpp"
#include "host/api/serve.hpp"
#include "host/api/server.hpp"
#include "host/httpd/loopback_test.hpp"
#include "host/httpd/server.hpp"
#include "host/httpd/ws.hpp"
#include "host/lsp/canned_test.hpp"
#include "host/lsp/service.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::lsp {
namespace {

using e2e::json;
namespace fs = std::filesystem;

// A coroutine with its own parameters and not a lambda with captures: the parameters are kept in
// the coroutine's frame, while captures would be gone once the lambda object is destroyed.
boost::asio::awaitable<void> serveWatching(api::Server* srv, Ctx ctx, std::shared_ptr<httpd::socket> t) {
  co_await api::ServeConn(*srv, std::move(ctx), std::move(t), wire::Role(wire::Watch));
}

// One api::Server and one manager behind two addresses: connections to owner may do everything,
// those to watch are given the Watch role by serveWatching. Both accept the same token, so the
// address alone decides the role.
class overWS : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto dir : {"p1", "scratch"}) fs::create_directories(f.home / dir);
    rpc = api::Server::New({});
    Register(*rpc, *f.m);
    owner = servers.Serve(httpd::ServeHTTP(*rpc), base);
    httpd::WSOptions w;
    w.token = rpc->Token();
    api::Server* srv = rpc.get();
    // Holds a plain pointer to the server, which is valid because TearDown closes the listeners
    // while rpc still exists.
    w.serve = [srv](Ctx ctx, std::shared_ptr<httpd::socket> s) { return serveWatching(srv, std::move(ctx), std::move(s)); };
    watch = servers.Serve(httpd::ServeHTTP(std::move(w)), base);
  }
  void TearDown() override {
    // Cancelling base first tells the running connections to end, then the listeners close. The
    // wait comes last because a connection still being served uses rpc and the manager, which are
    // destroyed after this.
    cancel();
    servers.Close();
    EXPECT_TRUE(testkit::Eventually([&] { return !rpc->Connected().IsSet(); })) << "connections still open";
  }
  void file(const std::string& path) { testkit::WriteFile(f.home / ("p1/" + path), "package main\n"); }
  // extra is taken by value and its "projectId" and "path" are overwritten, so a caller passes
  // only what the method needs besides these.
  static json at(const std::string& path, json extra = json::object()) {
    extra["projectId"] = "p1";
    extra["path"] = path;
    return extra;
  }
  // Uses the folder's real path, since a temporary folder may be reached through a link and the
  // URIs are compared as exact text.
  std::string uri(const std::string& path) { return ToURI(fs::canonical(f.home / "p1").string() + "/" + path); }
  // The files the server has been told are closed, once it has answered a
  // request sent after the closes.
  std::vector<std::string> closed() {
    auto s = f.slot("p1");
    // The answer to this request makes an empty result mean that no file was closed, and not that
    // the close has yet to arrive.
    auto r = f.m->Ask(Ctx::Background(), s, [](const Ctx& ctx, RPC& link) {
      return link.Call(ctx, "workspace/symbol", std::string(R"({"query":""})"), nullptr);
    });
    EXPECT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(testkit::Eventually([&] { return !f.heard("p1", "workspace/symbol").empty(); }));
    std::vector<std::string> out;
    for (const auto& p : f.heard("p1", "textDocument/didClose"))
      out.push_back(json::parse(p)["textDocument"]["uri"].get<std::string>());
    return out;
  }

  // Members are destroyed in reverse order: the servers go before rpc, and rpc before f, whose
  // manager its methods were registered with.
  fake::Canned f;
  std::unique_ptr<api::Server> rpc;
  std::pair<Ctx, CancelFunc> baseCtx = base::WithCancel(Ctx::Background());
  Ctx base = baseCtx.first;
  CancelFunc cancel = baseCtx.second;
  httpd::testing::LoopbackServers servers;
  std::string owner, watch;
};

// A file is held by each connection that synced it, and the server hears of a close when the last
// of them lets go, be it by "lsp.close" or by the end of the connection.
TEST_F(overWS, TwoOwnersOfAFileAndAConnectionsEndDropsOnlyItsOwn) {
  for (auto p : {"shared.go", "mine.go", "both.go"}) file(p);
  e2e::Client one(owner, rpc->Token()), two(owner, rpc->Token());
  ASSERT_TRUE(one.Ok() && two.Ok());
  auto synced = one.Result("lsp.sync", at("shared.go", {{"text", "package main\n"}}));
  EXPECT_EQ(synced["server"]["language"], "go");
  EXPECT_EQ(synced["server"]["server"], "gopls");
  EXPECT_EQ(synced["server"]["projectId"], "p1");
  two.Result("lsp.sync", at("shared.go", {{"text", "package main\n"}}));
  // What follows is judged by what the server hears, so it has to be running before the first
  // close.
  ASSERT_TRUE(f.reaches(f.slot("p1"), "running"));

  EXPECT_EQ(one.Result("lsp.close", at("shared.go")), json::object());
  EXPECT_TRUE(closed().empty());  // the other still has it open
  // two was the last to hold the file, so this close is the one that reaches the server.
  two.Result("lsp.close", at("shared.go"));
  EXPECT_EQ(closed(), std::vector<std::string>{uri("shared.go")});

  {
    // Lives in a block of its own, so that its destructor ends the connection without any
    // "lsp.close".
    e2e::Client three(owner, rpc->Token());
    for (auto p : {"mine.go", "both.go"}) three.Result("lsp.sync", at(p, {{"text", "package main\n"}}));
    // Makes both.go a file of two connections; mine.go is held by three alone.
    two.Result("lsp.sync", at("both.go", {{"text", "package main\n"}}));
  }  // three's connection ends
  // The count runs over the whole test: shared.go from before and now mine.go. both.go is not
  // among them, as two still has it.
  ASSERT_TRUE(testkit::Eventually([&] { return f.heard("p1", "textDocument/didClose").size() == 2; }));
  EXPECT_EQ(closed(), (std::vector<std::string>{uri("shared.go"), uri("mine.go")}));
  auto left = f.m->Docs(f.slot("p1"));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.contains("both.go"));
}

TEST_F(overWS, AWatchingConnectionGetsOnlyTheStatusAndNotOfScratch) {
  file("main.go");
  // Same token, different address: only that makes the first client a viewer.
  e2e::Client viewer(watch, rpc->Token()), user(owner, rpc->Token());
  ASSERT_TRUE(viewer.Ok() && user.Ok());
  EXPECT_EQ(viewer.Hello().value("role", ""), "watch");
  user.Result("lsp.sync", at("main.go", {{"text", "package main\n"}}));

  auto status = viewer.Result("lsp.status", {{"projectId", "p1"}});
  // The viewer sees the server that the other connection's sync brought about, since both reach
  // the same manager.
  ASSERT_EQ(status["servers"].size(), 1u) << status.dump();
  EXPECT_EQ(status["servers"][0]["language"], "go");
  EXPECT_EQ(status["files"], json::array());
  e2e::ExpectError(viewer.Call("lsp.status", {{"projectId", "p1"}, {"checkout", "scratch"}}), "forbidden",
              "this device can only watch, and cannot read scratch files", "watch_only", "scratch status");
  // The same question from the owner gets an empty answer, so the refusal above comes from the
  // role and not from the checkout.
  EXPECT_EQ(user.Result("lsp.status", {{"projectId", "p1"}, {"checkout", "scratch"}}),
            json({{"servers", json::array()}, {"files", json::array()}}));

  // Every other method is the owner's; the watcher's attempt stores nothing.
  for (const std::string method : {"lsp.sync", "lsp.close", "lsp.hover", "lsp.restart", "lsp.completion"}) {
    // One set of parameters serves all five methods: "language" is there for the restart, and the
    // text differs from the stored one so that a sync let through would show below.
    auto a = viewer.Call(method, at("main.go", {{"text", "package other\n"}, {"language", "go"}}));
    ASSERT_TRUE(a.contains("error")) << method << ": " << a.dump();
    EXPECT_EQ(a["error"].value("code", ""), "forbidden") << method;
  }
  // Still the owner's text, not the "package other" of the refused sync.
  EXPECT_EQ(f.m->Docs(f.slot("p1")).at("main.go").second, "package main\n");
}

TEST_F(overWS, RefusalsTheOwnerSees) {
  file("main.go");
  e2e::Client user(owner, rpc->Token());
  e2e::ExpectError(user.Call("lsp.sync", at("main.go", {{"text", 5}})), "invalid", "bad params", "", "a text that is a number");
  e2e::ExpectError(user.Call("lsp.restart", {{"projectId", "p1"}, {"language", "rust"}}), "invalid",
              "there is no server for that language", "", "an unknown language");
  // ruff is a known language for which nothing was started here; a restart then answers with an
  // empty object and no error.
  EXPECT_EQ(user.Result("lsp.restart", {{"projectId", "p1"}, {"language", "ruff"}}), json::object());
  e2e::ExpectError(user.Call("lsp.external", {{"path", "main.go"}}), "forbidden",
              "only a file a language server pointed to can be shown", "", "a relative path");
  // The sync with a number for its text was refused before anything was stored.
  EXPECT_TRUE(f.m->Docs(f.slot("p1")).empty());
}

TEST_F(overWS, TheEditingRequestsAnswerTheOwner) {
  file("main.go");
  testkit::WriteFile(f.home / "p1/notes.txt", "hello\n");
  e2e::Client user(owner, rpc->Token());
  ASSERT_TRUE(user.Ok());
  // Line and character count from 0, so this is the very start of a file.
  auto pos = [](const std::string& path) { return at(path, {{"line", 0}, {"character", 0}}); };
  // A file of no language: empty answers, lists present.
  EXPECT_EQ(user.Result("lsp.completion", pos("notes.txt")), json({{"items", json::array()}, {"incomplete", false}}));
  EXPECT_EQ(user.Result("lsp.codeActions", at("notes.txt", {{"range", {{"start", {{"line", 0}, {"character", 0}}},
                                                                        {"end", {{"line", 0}, {"character", 0}}}}}})),
            json({{"actions", json::array()}}));
  EXPECT_EQ(user.Result("lsp.signatureHelp", pos("notes.txt")),
            json({{"signatures", json::array()}, {"active", 0}, {"parameter", 0}}));
  // Unlike the requests above, a rename has no useful empty answer, so a file without a server
  // gets an error.
  e2e::ExpectError(user.Call("lsp.rename", at("notes.txt", {{"newName", "x"}})), "invalid",
                   "no language server reads this file", "", "rename of a text file");
  // 0 lies just below the allowed range; main.go is a Go file, so the refusal is about the size
  // and not about the language.
  e2e::ExpectError(user.Call("lsp.format", at("main.go", {{"tabSize", 0}})), "invalid", "the tab size is 1 to 16", "",
                   "a tab size of 0");
  // "list" is the number that a completion answer carries, as in the last check of this test, so
  // text is refused while the parameters are read.
  e2e::ExpectError(user.Call("lsp.completionDoc", at("main.go", {{"list", "one"}})), "invalid", "bad params", "",
                   "a list that is text");
  // No server runs yet: a move asks nobody.
  EXPECT_EQ(user.Result("lsp.willMove", at("main.go", {{"to", "other.go"}})),
            json({{"title", ""}, {"files", json::array()}}));
  // This call only reports a move; nothing is renamed on disk, and main.go is still used for the
  // completion below.
  EXPECT_EQ(user.Result("lsp.moved", at("main.go", {{"to", "other.go"}})), json::object());
  // The scripted server answers null: an empty list, the first for this slot.
  EXPECT_EQ(user.Result("lsp.completion", pos("main.go")),
            json({{"items", json::array()}, {"incomplete", false}, {"list", 1}}));
}

TEST_F(overWS, ADefinitionOutsideTheFolderCanThenBeShown) {
  file("main.go");
  // Lies outside the project's folder p1, as a language's own library does.
  std::string lib = f.dir("goroot/fmt") + "/print.go";
  testkit::WriteFile(lib, "package fmt\n\nfunc Println() {}\n");
  f.script({}, {{"textDocument/definition", fake::njson::array({fake::location(ToURI(lib), 2)})}});
  e2e::Client user(owner, rpc->Token());
  // The file exists already, so the refusal is not for a missing file: no answer of the server has
  // named the path yet.
  e2e::ExpectError(user.Call("lsp.external", {{"path", lib}}), "forbidden",
                   "only a file a language server pointed to can be shown", "", "before any answer named it");
  // This request does two things: it returns the location, and it makes the path one that
  // "lsp.external" will show.
  auto defs = user.Result("lsp.definition", at("main.go", {{"line", 0}, {"character", 3}}));
  EXPECT_EQ(defs, json::parse(R"({"locations":[{"path":")" + lib + R"(","external":true,"range":)"
                              R"({"start":{"line":2,"character":0},"end":{"line":2,"character":1}},"preview":""}],)"
                              R"("truncated":false})"));
  // The call refused above now succeeds with the same parameters; the definition's answer is all
  // that happened in between.
  EXPECT_EQ(user.Result("lsp.external", {{"path", lib}}), json({{"text", "package fmt\n\nfunc Println() {}\n"}}));
}

}  // namespace
}  // namespace qm::lsp
