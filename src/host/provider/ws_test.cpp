// The provider methods over the real "/ws" endpoint on the loopback: an owner
// connection and a watch-only one, a real project list, "providers.json" in a
// real data folder, and a scripted Anthropic-compatible service for the probe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <thread>

#include "e2e/host.hpp"
#include "host/api/serve.hpp"
#include "host/api/server.hpp"
#include "host/files/projects.hpp"
#include "host/httpd/loopback_test.hpp"
#include "host/httpd/server.hpp"
#include "host/httpd/ws.hpp"
#include "host/provider/rpc.hpp"
#include "lib/store/store.hpp"
#include "lib/testkit/httpscript.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::provider {
namespace {

namespace fs = std::filesystem;
using e2e::json;

// Plays the part of ServeConn with the role pinned to Watch, whatever token the client signs in
// with. The context and socket are taken by value so that they live in the coroutine's own frame
// across suspensions; srv is a bare pointer, so the server must outlive the connections it serves.
boost::asio::awaitable<void> serveWatching(api::Server* srv, Ctx ctx, std::shared_ptr<httpd::socket> t) {
  co_await api::ServeConn(*srv, std::move(ctx), std::move(t), wire::Role(wire::Watch));
}

// The defaulted equality lets a test compare the whole audit trail, order included, in one
// expectation.
struct Audited {
  std::string action, target;
  bool operator==(const Audited&) const = default;
};

// SetUp opens the project list once and start() builds the module and server on top of it. A test
// may restart the host by calling stop(), touching the data folder, and then calling start()
// again: the folder and the project list carry over, the server, the module and both addresses are
// new.
class overWS : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    auto p = files::OpenProjects(data);
    ASSERT_TRUE(p) << p.error().Text();
    projects = std::move(*p);
    start();
  }

  // The module opened over the data folder and registered on a fresh server.
  void start() {
    // On a restart this drops the previous server, so stop() has to have emptied it of connections
    // first.
    rpc = api::Server::New({});
    auto m = Module::Open({
        .dataDir = data,
        .log = &log,
        .local = NoLocalModels(),
        .namedBy =
            [this](const std::string& id) {
              std::vector<std::string> out;
              for (const auto& p : projects->List())
                if (p.Provider == id) out.push_back("the project " + p.Name);
              // This wording ends up in the refusal to remove a provider, as in "Gateway is used
              // by the project work".
              return out;
            },
        .projects = std::make_shared<ProjectsOf<files::Projects>>(*projects),
        .record =
            [this](const Ctx&, std::string_view action, std::string_view target) {
              // The test reads the same vector through audited() while the server may still be
              // running, so both sides take mu.
              std::lock_guard l(mu);
              audit.push_back({std::string(action), std::string(target)});
            },
    });
    ASSERT_TRUE(m) << m.error().Text();
    module = std::move(*m);
    module->Register(*rpc);
    owner = serve(httpd::ServeHTTP(*rpc));
    httpd::WSOptions w;
    // Both endpoints share one server and one token: what tells an owner from a watcher here is
    // the address the client dials.
    w.token = rpc->Token();
    api::Server* srv = rpc.get();
    // The lambda captures the server's pointer, not the fixture, so a handler left from before a
    // restart would not reach the new server through rpc.
    w.serve = [srv](Ctx ctx, std::shared_ptr<httpd::socket> s) { return serveWatching(srv, std::move(ctx), std::move(s)); };
    watch = serve(httpd::ServeHTTP(std::move(w)));
  }

  // The context is cancelled and the listeners closed before waiting for the last connection to
  // go. A cancelled context cannot be used again, so a fresh pair is made at the end for a later
  // start().
  void stop() {
    cancel();
    servers.Close();
    // An expectation and not an assertion: the fresh context below must be made even when this
    // wait fails.
    EXPECT_TRUE(testkit::Eventually([&] { return !rpc->Connected().IsSet(); })) << "connections still open";
    auto fresh = base::WithCancel(Ctx::Background());
    base = fresh.first;
    cancel = fresh.second;
  }

  // After a test that restarted the host this is the second stop(), and it cancels the context the
  // first one left behind.
  void TearDown() override { stop(); }

  std::string serve(http::Handler ws) { return servers.Serve(std::move(ws), base); }

  // Returns a copy, so the caller can compare it without holding mu.
  std::vector<Audited> audited() {
    std::lock_guard l(mu);
    return audit;
  }

  // Declared first and so destroyed last: the folder outlasts the members that work in it.
  testkit::TempDir t{"providers-ws"};
  std::string data = t / "data";
  base::FuncLogger log{[this](std::string_view l) {
    std::lock_guard g(mu);
    logged += std::string(l) + "\n";
  }};
  std::unique_ptr<files::Projects> projects;
  std::unique_ptr<api::Server> rpc;
  std::unique_ptr<Module> module;
  // Must stay above base and cancel, which are initialised from its two halves in declaration
  // order.
  std::pair<Ctx, CancelFunc> baseCtx = base::WithCancel(Ctx::Background());
  Ctx base = baseCtx.first;
  CancelFunc cancel = baseCtx.second;
  httpd::testing::LoopbackServers servers;
  std::string owner, watch;
  // Guards audit and logged, which are written from callbacks.
  std::mutex mu;
  std::vector<Audited> audit;
  std::string logged;
};

// Flattens an answer to "code: message", or to an empty string when it holds no error. A call that
// succeeds where a refusal is wanted therefore shows up as a mismatch with "".
std::string said(const json& answer) {
  if (!answer.contains("error")) return "";
  return answer["error"].value("code", "") + ": " + answer["error"].value("message", "");
}

// A record without an id makes a new provider; a test adds the id itself to turn the same record
// into an edit.
json customProvider(const std::string& name, const std::string& base) {
  return {{"name", name}, {"kind", "custom"}, {"baseUrl", base}, {"model", "m1"}};
}

// One long story whose steps depend on each other: the indexes into the provider list, the events
// taken from the second connection and the final audit trail all follow from the order of the
// calls.
TEST_F(overWS, EveryMethod) {
  const std::string secret = "sk-provider-secret-0123456789";
  testkit::ScriptedServer svc([&](const testkit::SeenRequest& r) {
    // Answers 401 unless the exact token arrives, so a probe that succeeds proves the stored token
    // was sent.
    if (r.Header("authorization") != "Bearer " + secret) return testkit::Answer("401 Unauthorized", "{}");
    // The models are listed out of order on purpose: the answer expected below is m1, m2.
    return testkit::Answer("200 OK", R"({"data":[{"id":"m2"},{"id":"m1"}]})");
  });
  // The second connection makes no changes; it shows that a change made on one connection is
  // pushed to another.
  e2e::Client c(owner, rpc->Token()), other(owner, rpc->Token());
  ASSERT_TRUE(c.Ok() && other.Ok());
  other.Want({"providers.changed"});

  auto list = c.Result("providers.list");
  ASSERT_EQ(list["providers"].size(), 1u);
  // Compares the whole object, so an extra field such as an address or a token flag on the
  // built-in provider would fail here.
  EXPECT_EQ(list["providers"][0], json({{"id", "anthropic"}, {"name", "Anthropic"}, {"kind", "anthropic"}}));
  ASSERT_EQ(list["presets"].size(), 2u);
  EXPECT_EQ(list["presets"][0]["id"], "ollama");
  EXPECT_EQ(list["presets"][1]["id"], "service");

  // The address goes in with a trailing slash and is expected back without it.
  auto set = c.Result("providers.set", {{"provider", customProvider("Gateway", svc.URL() + "/")}, {"token", secret}});
  ASSERT_EQ(set["providers"].size(), 2u);
  // The built-in provider holds index 0, so the first one added is at 1.
  json gw = set["providers"][1];
  std::string id = gw["id"];
  EXPECT_EQ(gw["baseUrl"], svc.URL());
  EXPECT_EQ(gw["hasToken"], true);
  EXPECT_EQ(other.WaitEvent("providers.changed"), set);
  // Searches the whole serialised answer, so the token would be found in whatever field it leaked
  // into.
  EXPECT_EQ(set.dump().find(secret), std::string::npos);

  EXPECT_EQ(c.Result("providers.test", {{"id", id}}), json::object());
  EXPECT_EQ(c.Result("providers.models", {{"id", id}}), json({{"models", {"m1", "m2"}}}));
  // The built-in provider answers with an empty list, not with an error.
  EXPECT_EQ(c.Result("providers.models", {{"id", "anthropic"}}), json({{"models", json::array()}}));
  EXPECT_EQ(c.Result("providers.status", {{"id", id}}), json({{"id", id}}));
  EXPECT_EQ(said(c.Call("providers.pull", {{"id", id}})), "invalid: Gateway's models are downloaded on its own server");
  EXPECT_EQ(said(c.Call("providers.cancelPull", {{"id", id}})),
            "invalid: Gateway's models are downloaded on its own server");
  auto seen = svc.Seen();
  // Only the test and the model list of the gateway reached the service; status, pull and
  // cancelPull were answered without a request to it.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v1/models");

  // A local provider in a build without local models: refused as unavailable.
  auto withLocal = c.Result("providers.set", {{"provider", {{"name", "Local"}, {"kind", "ollama"}, {"model", "x"}}}});
  std::string localID = withLocal["providers"][2]["id"];
  // Each change's event is taken as it comes, so the next wait sees its own event and the check
  // for leftovers at the end means something.
  EXPECT_EQ(other.WaitEvent("providers.changed"), withLocal);
  EXPECT_EQ(said(c.Call("providers.test", {{"id", localID}})), "unavailable: local models are not in this version");
  EXPECT_EQ(said(c.Call("providers.pull", {{"id", localID}})), "unavailable: local models are not in this version");
  EXPECT_EQ(c.Result("providers.status", {{"id", localID}}), json({{"id", localID}}));

  // An edit without a token keeps it; the probe still signs in.
  auto edit = customProvider("Gateway", svc.URL() + "/v2");
  // With the id set, the call changes the existing record in place: it stays at index 1 in the
  // event below.
  edit["id"] = id;
  c.Result("providers.set", {{"provider", edit}});
  EXPECT_EQ(other.WaitEvent("providers.changed")["providers"][1]["hasToken"], true);
  EXPECT_EQ(c.Result("providers.test", {{"id", id}}), json::object());

  // A project that chooses the provider keeps it from being removed.
  fs::create_directories(t / "work");
  // Opened on the list directly, not over the connection, so it adds nothing to the audit trail.
  auto opened = projects->Open(t / "work");
  ASSERT_TRUE(opened);
  auto project = c.Result("settings.setProvider", {{"projectId", opened->ID}, {"provider", id}});
  EXPECT_EQ(project["provider"], id);
  EXPECT_EQ(said(c.Call("settings.setProvider", {{"projectId", opened->ID}, {"provider", "ffffffffffffffff"}})),
            "not_found: that provider is gone; choose another");
  // The refused choice must leave the earlier one standing in the list itself, not only in the
  // answer.
  EXPECT_EQ(projects->Get(opened->ID)->Provider, id);
  EXPECT_EQ(said(c.Call("settings.setProvider", {{"projectId", "nope"}, {"provider", id}})),
            "not_found: that project is not open");
  EXPECT_EQ(said(c.Call("providers.remove", {{"id", id}})),
            "conflict: Gateway is used by the project work. Choose another provider for it first.");
  // Moving the project back to the built-in provider is what frees the gateway: namedBy then finds
  // no project holding its id.
  project = c.Result("settings.setProvider", {{"projectId", opened->ID}, {"provider", "anthropic"}});
  EXPECT_FALSE(project.contains("provider")) << "Anthropic is stored as empty";
  auto removed = c.Result("providers.remove", {{"id", id}});
  EXPECT_EQ(removed["providers"].size(), 2u);
  EXPECT_EQ(other.WaitEvent("providers.changed"), removed);
  // Removing twice is an error, not a silent success.
  EXPECT_EQ(said(c.Call("providers.remove", {{"id", id}})), "not_found: that provider is gone");

  // Entries carry the provider's name, not its id, and an edit is recorded like a creation. The
  // refused removal and the project's choices leave no entry, so three sets and one removal
  // remain.
  EXPECT_EQ(audited(), (std::vector<Audited>{{"provider_set", "Gateway"},
                                              {"provider_set", "Local"},
                                              {"provider_set", "Gateway"},
                                              {"provider_remove", "Gateway"}}));
  // Four changes were made and four events taken; one left over would mean a duplicate, or a push
  // for a refused call.
  EXPECT_TRUE(other.Pending().empty());

  // The token is in the private file, and nowhere in the log.
  std::string file = data + "/providers.json";
  struct stat st {};
  ::stat(file.c_str(), &st);
  // The mask drops the file type bits, leaving read and write for the file's owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::lock_guard l(mu);
  EXPECT_EQ(logged.find(secret), std::string::npos);
}

// Takes one good provider as the baseline, then checks after all the refusals that the file, the
// list, the audit trail and the events still show just that one.
TEST_F(overWS, RefusalsSaveNothingPushNothingAuditNothing) {
  e2e::Client c(owner, rpc->Token()), other(owner, rpc->Token());
  ASSERT_TRUE(c.Ok() && other.Ok());
  other.Want({"providers.changed"});
  auto first = c.Result("providers.set", {{"provider", customProvider("First", "http://127.0.0.1:4000")}});
  // Takes the baseline's own event, so that whatever is pending at the end came from a refusal.
  other.WaitEvent("providers.changed");
  std::string before = testkit::ReadFile(data + "/providers.json");
  auto withEnv = [](std::vector<std::pair<std::string, std::string>> env) {
    auto p = customProvider("Env", "http://127.0.0.1:4000");
    // The variables travel as an array of pairs, not as an object, which is what lets a row send
    // the same name twice.
    p["env"] = json::array();
    for (auto& [n, v] : env) p["env"].push_back({{"name", n}, {"value", v}});
    return p;
  };
  // Takes the record by value, so each row spoils one field of its own copy and svc and local stay
  // valid for the next.
  auto with = [](json p, const std::string& key, json v) {
    p[key] = std::move(v);
    return p;
  };
  const json svc = customProvider("New", "http://127.0.0.1:4000");
  const json local = {{"name", "Local"}, {"kind", "ollama"}, {"model", "x"}};
  // Several rows sit just past a limit: 1048577 against 1048576 tokens, 9 against 8 parallel
  // requests. The name rows show that duplicates are found without regard to case, "first"
  // clashing with "First" and "ANTHROPIC" with the built-in name.
  struct Row {
    json params;
    std::string want;
  } rows[] = {
      {{{"provider", with(svc, "name", " ")}}, "invalid: a name is 1 to 40 visible characters on one line"},
      {{{"provider", with(svc, "model", "")}}, "invalid: name the model the server runs"},
      {{{"provider", with(svc, "model", "a b")}}, "invalid: that is not a model name"},
      {{{"provider", svc}, {"token", "a\nb"}}, "invalid: a token is one line of at most 4 KB"},
      {{{"provider", with(svc, "modelsUrl", "file:///x")}}, "invalid: the models address must start with http:// or https://"},
      {{{"provider", withEnv({{"ANTHROPIC_API_KEY", "x"}})}}, "invalid: put the token in the Token field, not in ANTHROPIC_API_KEY"},
      {{{"provider", withEnv({{"HOME", "x"}})}},
       "invalid: \"HOME\" cannot be set: a variable starts with ANTHROPIC_ or CLAUDE_CODE_, or is one of "
       "MAX_THINKING_TOKENS, API_TIMEOUT_MS, DISABLE_TELEMETRY"},
      {{{"provider", withEnv({{"ANTHROPIC_BASE_URL", "x"}})}},
       "invalid: ANTHROPIC_BASE_URL cannot be set: the address and Token fields say where requests go and how they sign in"},
      {{{"provider", withEnv({{"ANTHROPIC_MODEL", "x"}, {"ANTHROPIC_MODEL", "y"}})}}, "invalid: ANTHROPIC_MODEL is set twice"},
      {{{"provider", withEnv({{"ANTHROPIC_MODEL", ""}})}}, "invalid: ANTHROPIC_MODEL needs a value of one line, at most 4 KB"},
      {{{"provider", with(svc, "kind", "anthropic")}}, "invalid: a provider is an Anthropic-compatible service or a local Ollama"},
      {{{"provider", with(svc, "baseUrl", "http://127.0.0.1:4000/v1")}}, "invalid: leave /v1 off the address: Claude Code adds it"},
      {{{"provider", with(svc, "baseUrl", "http://u@127.0.0.1:4000")}}, "invalid: the address must start with http:// or https://"},
      {{{"provider", with(local, "port", 11434)}}, "invalid: port 11434 is the Ollama app's own; choose another"},
      {{{"provider", with(local, "port", 80)}}, "invalid: the port is 1024 to 65535"},
      {{{"provider", with(local, "idleTimeout", "25h")}}, "invalid: the idle timeout is a time such as 10m, at most 24h"},
      {{{"provider", with(local, "contextLength", 1048577)}}, "invalid: the context length is 2048 to 1048576 tokens"},
      {{{"provider", with(local, "kvCacheType", "x")}}, "invalid: the KV cache type is one of f16, q8_0, q4_0"},
      {{{"provider", with(local, "parallel", 9)}}, "invalid: parallel requests are 1 to 8"},
      {{{"provider", with(svc, "id", "anthropic")}}, "invalid: the Anthropic provider cannot be changed"},
      {{{"provider", with(svc, "name", "ANTHROPIC")}}, "conflict: a provider with that name already exists"},
      {{{"provider", with(svc, "name", "first")}}, "conflict: a provider with that name already exists"},
      {{{"provider", with(svc, "id", "ffffffffffffffff")}}, "not_found: that provider is gone"},
      {{{"provider", "not a record"}}, "invalid: bad params"},
  };
  // The parameters are printed with a failure, since the line number is the same for every row.
  for (const auto& r : rows) EXPECT_EQ(said(c.Call("providers.set", r.params)), r.want) << r.params.dump();
  EXPECT_EQ(said(c.Call("providers.remove", {{"id", "ffffffffffffffff"}})), "not_found: that provider is gone");
  EXPECT_EQ(said(c.Call("providers.test", {{"id", "ffffffffffffffff"}})), "not_found: that provider is gone; choose another");
  EXPECT_EQ(said(c.Call("providers.models", {{"id", "ffffffffffffffff"}})), "not_found: that provider is gone; choose another");
  EXPECT_EQ(said(c.Call("providers.pull", {{"id", "anthropic"}})), "invalid: Anthropic's models are downloaded on its own server");

  // Compares the contents byte for byte, so even a rewrite that changed only the layout would
  // fail.
  EXPECT_EQ(testkit::ReadFile(data + "/providers.json"), before);
  EXPECT_EQ(c.Result("providers.list")["providers"].size(), 2u);
  // The one entry belongs to the baseline.
  EXPECT_EQ(audited().size(), 1u);
  // Anything pushed would be here before the answer of a call that follows it.
  other.Result("providers.list");
  EXPECT_TRUE(other.Pending().empty());
  (void)first;
}

TEST_F(overWS, WatchConnectionsAreRefusedAndSeeNoEvent) {
  e2e::Client c(owner, rpc->Token()), w(watch, rpc->Token());
  ASSERT_TRUE(c.Ok() && w.Ok());
  ASSERT_EQ(w.Hello()["role"], "watch");
  // Asking for both events matters: otherwise an empty queue at the end would only show that
  // nobody had asked.
  w.Want({"providers.changed", "provider.status"});
  for (const auto& m : {"providers.list", "providers.set", "providers.remove", "providers.test", "providers.models",
                        "providers.status", "providers.pull", "providers.cancelPull", "settings.setProvider"}) {
    // The parameters are empty, which several of these methods could not accept, yet the answer is
    // forbidden and not invalid: the role is checked first.
    auto a = w.Call(m, json::object());
    EXPECT_EQ(a["error"].value("code", ""), "forbidden") << m;
    EXPECT_EQ(a["error"].value("reason", ""), "watch_only") << m;
  }
  c.Result("providers.set", {{"provider", customProvider("Gateway", "http://127.0.0.1:4000")}});
  // Broadcast by hand, because this build has no local models to cause such an event.
  rpc->Broadcast<"provider.status">(proto::ProviderStatus{.ID = "x", .State = "running"});
  // The watch connection's next answer comes after anything pushed before it.
  w.Call("providers.list");
  EXPECT_TRUE(w.Pending().empty());
  // The owner's change is the single entry; the refused calls added none.
  EXPECT_TRUE(audited().size() == 1u);
}

TEST_F(overWS, DamagedFileAndFailedSave) {
  e2e::Client c(owner, rpc->Token());
  ASSERT_TRUE(c.Ok());
  c.Result("providers.set", {{"provider", customProvider("Kept", "http://127.0.0.1:4000")}});
  std::string file = data + "/providers.json";
  std::string before = testkit::ReadFile(file);

  // A save that fails: an internal error, the list and the file as they were.
  store::SetFault([](store::Op op, const std::string&) { return op == store::Op::Rename ? EIO : 0; });
  // Only the rename is made to fail, with EIO; the store's other operations go on as usual.
  auto failed = c.Call("providers.set", {{"provider", customProvider("Lost", "http://127.0.0.1:4000")}});
  // Cleared before the checks, because the fault is set outside the fixture and would also hit the
  // saves and the restart that follow.
  store::SetFault(nullptr);
  EXPECT_EQ(failed["error"].value("code", ""), "internal");
  EXPECT_EQ(testkit::ReadFile(file), before);
  auto list = c.Result("providers.list");
  // The built-in provider and Kept: the provider whose save failed must not linger in memory
  // either.
  ASSERT_EQ(list["providers"].size(), 2u);
  EXPECT_EQ(list["providers"][1]["name"], "Kept");
  EXPECT_TRUE(audited().size() == 1u);

  // A damaged file is set aside at the next start; the host starts with none stored.
  stop();
  // Written while no host is running, so the next start() is the first to read it.
  testkit::WriteFile(file, "{not json");
  start();
  // The restart made a new server and a new address, so the first client is of no more use.
  e2e::Client again(owner, rpc->Token());
  ASSERT_TRUE(again.Ok());
  EXPECT_EQ(again.Result("providers.list")["providers"].size(), 1u);
  bool aside = false;
  // The rest of the name after the prefix is left open, so only the prefix is matched.
  for (const auto& n : testkit::Names(data)) aside = aside || n.starts_with("providers.json.damaged-");
  EXPECT_TRUE(aside);
  // The damaged file was moved, not copied, and starting did not write a new one in its place.
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace qm::provider
