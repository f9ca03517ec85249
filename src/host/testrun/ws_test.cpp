// The tests.* methods over the real "/ws" endpoint on the loopback: a run is
// started, followed through "tests.changed", read and stopped as a client does;
// a watching connection is refused.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "e2e/host.hpp"
#include "host/api/serve.hpp"
#include "host/api/server.hpp"
#include "host/httpd/loopback_test.hpp"
#include "host/httpd/server.hpp"
#include "host/httpd/ws.hpp"
#include "host/testrun/register.hpp"
#include "host/testrun/runner_fixture_test.hpp"

namespace qm::testrun {
namespace {

using e2e::json;
using namespace testing;

// A free coroutine rather than a coroutine lambda: its frame holds its own copies of the
// parameters, so it does not depend on the handler's captures after a suspension. The server is a
// bare pointer and must outlive each connection.
boost::asio::awaitable<void> serveWatching(api::Server* srv, Ctx ctx, std::shared_ptr<httpd::socket> t) {
  co_await api::ServeConn(*srv, std::move(ctx), std::move(t), wire::Role(wire::Watch));
}

// Serves one api::Server at two addresses: owner through the plain handler, watch with the same
// methods under the Watch role.
class overWS : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    fakeGo();
    // The server comes first because the notifier is taken from it, and Register needs both the
    // server and the finished runner.
    rpc = api::Server::New({});
    alsoChanged = rpc->Notify<"tests.changed">();
    makeRunner();
    Register(*rpc, *runner);
    owner = servers.Serve(httpd::ServeHTTP(*rpc), base);
    httpd::WSOptions w;
    // The same token as the owner's address, so a refusal on the watching one comes from the role
    // and not from a failed login.
    w.token = rpc->Token();
    api::Server* srv = rpc.get();
    w.serve = [srv](Ctx ctx, std::shared_ptr<httpd::socket> s) { return serveWatching(srv, std::move(ctx), std::move(s)); };
    watch = servers.Serve(httpd::ServeHTTP(std::move(w)), base);
  }
  void TearDown() override {
    // Runs end first, then the connections' context is cancelled and the servers close. The wait
    // keeps rpc alive until no connection is left that could still use it.
    runner->Close();
    cancel();
    servers.Close();
    EXPECT_TRUE(testkit::Eventually([&] { return !rpc->Connected().IsSet(); })) << "connections still open";
    RunnerTest::TearDown();
  }

  std::unique_ptr<api::Server> rpc;
  // Must stay above base and cancel, which are initialized from it in order of declaration.
  std::pair<Ctx, CancelFunc> baseCtx = base::WithCancel(Ctx::Background());
  Ctx base = baseCtx.first;
  CancelFunc cancel = baseCtx.second;
  httpd::testing::LoopbackServers servers;
  std::string owner, watch;
};

TEST_F(overWS, StartFollowReadAndStopARun) {
  e2e::Client user(owner, rpc->Token());
  ASSERT_TRUE(user.Ok());
  // Asked for before the run starts, as the test later waits for its first event.
  user.Want({"tests.changed"});
  const std::string calc = "example.com/m/calc";

  e2e::ExpectError(user.Call("tests.status", {{"projectId", "gone"}}), "not_found", "that project is not open", "",
                   "status of an unknown project");
  e2e::ExpectError(user.Call("tests.history", {{"projectId", "gone"}}), "not_found", "that project is not open", "",
                   "history of an unknown project");
  // An open project without runs is no error: it answers with an empty summary and an empty array
  // of nodes.
  EXPECT_EQ(user.Result("tests.status", {{"projectId", "p1"}}),
            json({{"summary", {{"projectId", "p1"}, {"run", ""}, {"state", ""},
                               {"counts", {{"passed", 0}, {"failed", 0}, {"skipped", 0}, {"running", 0}}}}},
                  {"folder", ""},
                  {"nodes", json::array()}}));
  EXPECT_EQ(user.Result("tests.history", {{"projectId", "p1"}}), json({{"runs", json::array()}}));
  e2e::ExpectError(user.Call("tests.start", {{"projectId", "p1"}, {"id", 7}}), "invalid", "bad params", "",
                   "params of the wrong type");
  e2e::ExpectError(user.Call("tests.startOne", {{"projectId", "p1"}, {"dir", ""}, {"test", "parse"}}), "invalid",
                   "name a test function, such as TestParse", "", "not a test function");

  // Prints one line that is no event, then two events for TestA. The long sleep holds the run
  // open, so the calls below meet it while it is running and tests.stop has something to end.
  script("echo hello\nprintf '%s\\n' '" + Event("run", calc, "TestA") + "' '" +
         Event("output", calc, "TestA", "\"Output\":\"said a\\n\"") + "'\nsleep 600 &\nwait\n");
  auto started = user.Result("tests.start", {{"projectId", "p1"}, {"id", "r1"}, {"command", "go test ./..."}});
  const std::string run = started.value("run", "");
  ASSERT_EQ(run.size(), 16u) << started;
  auto first = user.WaitEvent("tests.changed");
  EXPECT_EQ(first.value("run", ""), run);
  EXPECT_EQ(first.value("state", ""), "running");
  EXPECT_EQ(first.value("kind", ""), "go");
  EXPECT_EQ(first.value("title", ""), "unit");
  // Left out while the run goes on; a 0 here would read as success.
  EXPECT_FALSE(first.contains("exitCode"));

  json tree;
  // The script's output arrives on its own time, so the status is polled until the package, id 1,
  // and TestA, id 2, are both there.
  ASSERT_TRUE(testkit::Eventually([&] {
    tree = user.Result("tests.status", {{"projectId", "p1"}});
    return tree["nodes"].size() == 2;
  })) << tree;
  EXPECT_EQ(tree["nodes"][1], json({{"id", 2}, {"parent", 1}, {"package", calc}, {"test", "TestA"}, {"name", "TestA"},
                                    {"state", "running"}}));
  EXPECT_EQ(tree["config"], "r1");
  // Without a node the loose output is read, which is where the line that was no event went; node
  // 2 holds only the text from TestA's own event.
  EXPECT_EQ(user.Result("tests.output", {{"projectId", "p1"}, {"run", run}}), json({{"text", "hello\n"}}));
  EXPECT_EQ(user.Result("tests.output", {{"projectId", "p1"}, {"run", run}, {"node", 2}}), json({{"text", "said a\n"}}));
  e2e::ExpectError(user.Call("tests.coverage", {{"projectId", "p1"}, {"run", run}}), "not_found",
                   "that run did not measure coverage", "", "a run without coverage");
  // The id has the length of a real one but names no run, and the three methods must answer alike.
  for (const auto& method : {"tests.stop", "tests.output", "tests.coverage"})
    e2e::ExpectError(user.Call(method, {{"projectId", "p1"}, {"run", "0000000000000000"}}), "not_found",
                     "that test run is gone", "", method);

  EXPECT_EQ(user.Result("tests.stop", {{"projectId", "p1"}, {"run", run}}), json::object());
  json last = json::object();
  // Other changes may be reported before the final one, so up to five events are read. The default
  // of "running" gets the loop past the empty first value.
  for (int i = 0; i < 5 && last.value("state", "running") == "running"; ++i) last = user.WaitEvent("tests.changed");
  EXPECT_EQ(last.value("state", ""), "stopped");
  // The fallback is 0, so a missing exit code fails the check as well.
  EXPECT_EQ(last.value("exitCode", 0), -1);
  auto hist = user.Result("tests.history", {{"projectId", "p1"}});
  ASSERT_EQ(hist["runs"].size(), 1u) << hist;
  // History must repeat the last event's summary exactly. TestA was stopped, not failed, so the
  // failed list is empty.
  EXPECT_EQ(hist["runs"][0]["summary"], last);
  EXPECT_EQ(hist["runs"][0]["failed"], json::array());

  e2e::Client watcher(watch, rpc->Token());
  ASSERT_TRUE(watcher.Ok());
  // The connection itself is accepted, yet even a method that only reads is refused to a watcher.
  EXPECT_EQ(watcher.Call("tests.status", {{"projectId", "p1"}})["error"].value("code", ""), "forbidden");
}

}  // namespace
}  // namespace qm::testrun
