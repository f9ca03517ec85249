// The debug.* methods over the real "/ws" endpoint on the loopback, with the
// real terminals: a start types dlv into a shell of the project, the events
// reach an owner, and a watching connection is refused.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "e2e/host.hpp"
#include "host/api/serve.hpp"
#include "host/api/server.hpp"
#include "host/debug/register.hpp"
#include "host/httpd/loopback_test.hpp"
#include "host/httpd/server.hpp"
#include "host/httpd/ws.hpp"
#include "host/term/runner.hpp"
#include "proto/methods.hpp"
#include "lib/proctree/exec.hpp"
#include "host/debug/fixtures_test.hpp"
#include "lib/base/closer.hpp"
#include "lib/testkit/testkit.hpp"

#include <set>

namespace qm::debug {
namespace {

using e2e::json;
namespace fs = std::filesystem;

using testing::Config;

// A coroutine that takes its context and socket by value: its frame then owns them, where
// references could dangle once it is suspended. The server is a plain pointer and must outlive the
// connection.
boost::asio::awaitable<void> serveWatching(api::Server* srv, Ctx ctx, std::shared_ptr<httpd::socket> t) {
  co_await api::ServeConn(*srv, std::move(ctx), std::move(t), wire::Role(wire::Watch));
}

// Holds a single run configuration, r1. Its command is what a start compares with the command the
// client was shown.
struct OneRun : Runs {
  RunConfig run = Config("r1", "serve", "go run .", "");
  Result<RunConfig> Get(const std::string&, const std::string& id) override {
    if (id != run.ID) return Fail(api::Errorf(api::CodeNotFound, "that run configuration is gone"));
    return run;
  }
  Result<std::vector<std::string>> Environ(const std::string&, const RunConfig&) override {
    return std::vector<std::string>{};
  }
};

// Takes exactly one spelling, so a case that starts another command fails here and not in a build.
Result<GoCommand> goRun(std::string_view c) {
  if (c != "go run .") return Fail(base::New("not go run ."));
  return GoCommand{"run", {}, {}, {}};
}

class overWS : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SHELL", "/bin/sh", 1);
    fs::create_directories(tmp.path + "/p1");
    Debugger::Deps deps;
    deps.runs = std::make_shared<OneRun>();
    deps.breakpoints = bps.get();
    // Only p1 is known; the cases use any other name to get the not_found answer.
    deps.resolve = [this](const proto::CheckoutParams& p) -> Result<std::string> {
      if (p.ProjectID != "p1") return Fail(api::Errorf(api::CodeNotFound, "that project is not open"));
      return tmp.path + "/p1";
    };
    deps.folder = [](const std::string& co, const std::string&) -> Result<std::string> { return co; };
    deps.terminals = std::make_shared<TerminalsOf<term::Runner>>(term::Runner{&terms});
    // Joins action and target with a bar so a case can compare whole entries. It takes the lock
    // because the methods may run on a server thread while the test reads the list.
    deps.record = [this](const Ctx&, std::string_view a, std::string_view t) {
      base::Lock l(mu);
      audit.push_back(std::string(a) + "|" + std::string(t));
    };
    deps.goParse = goRun;
    deps.delveUnix = [] { return false; };
    // Made before the debugger, since the two callbacks below come from it and have to be in deps
    // when deps is moved away. The debugger in turn must exist before its methods are registered
    // and a connection can call them.
    rpc = api::Server::New({});
    deps.stateChanged = rpc->Notify<"debug.state">();
    deps.breakpointsChanged = rpc->Notify<"debug.breakpointsChanged">();
    d = Debugger::New(std::move(deps));
    Register(*rpc, *d);
    // Both endpoints serve the same server and the same token, so a refusal on the watching one
    // comes from its role and not from the login.
    owner = servers.Serve(httpd::ServeHTTP(*rpc), base);
    httpd::WSOptions w;
    w.token = rpc->Token();
    api::Server* srv = rpc.get();
    // Captures the plain pointer because the handler is kept by the endpoint. That is sound while
    // rpc outlives the connections, which TearDown waits for.
    w.serve = [srv](Ctx ctx, std::shared_ptr<httpd::socket> s) { return serveWatching(srv, std::move(ctx), std::move(s)); };
    watch = servers.Serve(httpd::ServeHTTP(std::move(w)), base);
  }
  // The order matters: the debugger closes while the server can still carry its last events, then
  // the context is cancelled and the listeners close. The wait at the end keeps rpc alive until no
  // connection uses it.
  void TearDown() override {
    d->Close();
    cancel();
    servers.Close();
    EXPECT_TRUE(testkit::Eventually([&] { return !rpc->Connected().IsSet(); })) << "connections still open";
  }
  std::vector<std::string> audited() {
    base::Lock l(mu);
    return audit;
  }

  testkit::TempDir tmp;
  // Declared before d, as is terms, because the debugger holds pointers to both and members are
  // destroyed in reverse order.
  std::unique_ptr<Breakpoints> bps = *Breakpoints::Open(std::make_shared<BreakpointFile>(tmp.path + "/bp.json"));
  term::Manager terms;
  std::unique_ptr<Debugger> d;
  base::Mutex mu;
  std::vector<std::string> audit QM_GUARDED_BY(mu);
  std::unique_ptr<api::Server> rpc;
  // The next two members copy from this pair, and members are initialised in the order they are
  // declared, so it has to stay above them.
  std::pair<Ctx, CancelFunc> baseCtx = base::WithCancel(Ctx::Background());
  Ctx base = baseCtx.first;
  CancelFunc cancel = baseCtx.second;
  httpd::testing::LoopbackServers servers;
  std::string owner, watch;
};

TEST_F(overWS, StartFollowAndStopASession) {
  // A dlv that never answers keeps the session starting until it is stopped:
  // the real one would end it by itself, there being no program to build.
  fs::create_directories(tmp.path + "/bin");
  // With exec the shell is replaced by sleep, so ending the process leaves no child behind.
  testkit::WriteFile(tmp.path + "/bin/dlv", "#!/bin/sh\nexec sleep 60\n");
  fs::permissions(tmp.path + "/bin/dlv", fs::perms::owner_all);
  // Copied into a string, since the pointer from getenv may become invalid at the next setenv. The
  // Defer below puts the value back even when an ASSERT leaves the case early.
  const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (tmp.path + "/bin:" + path).c_str(), 1);
  base::Defer restore([&] { ::setenv("PATH", path.c_str(), 1); });
  e2e::Client user(owner, rpc->Token());
  ASSERT_TRUE(user.Ok());
  user.Want({"debug.state", "debug.breakpointsChanged"});
  EXPECT_EQ(user.Result("debug.status", {{"projectId", "p1"}}),
            json({{"session", ""}, {"projectId", ""}, {"run", ""}, {"state", ""}}));
  e2e::ExpectError(user.Call("debug.status", {{"projectId", "gone"}}), "not_found", "that project is not open", "",
                   "an unknown project");
  // "go run ./" would run the same program, but the texts are compared as they stand, and r1 says
  // "go run .".
  e2e::ExpectError(user.Call("debug.start", {{"projectId", "p1"}, {"id", "r1"}, {"command", "go run ./"}}), "conflict",
                   "serve has changed since it was shown; check the command and debug it again", "", "a changed command");

  auto started = user.Result("debug.start", {{"projectId", "p1"}, {"id", "r1"}, {"command", "go run ."}, {"cols", 90},
                                             {"rows", 20}});
  const std::string session = started.value("session", "");
  // The ids of unknown sessions in these cases have the same 16 characters, so they fail because
  // nobody has them and not because of their form.
  ASSERT_EQ(session.size(), 16u) << started.dump();
  EXPECT_EQ(started["terminal"]["title"], "Debug: serve");
  EXPECT_EQ(started["terminal"]["cols"], 90);
  EXPECT_EQ(user.WaitEvent("debug.state"),
            json({{"session", session}, {"projectId", "p1"}, {"run", "r1"}, {"state", "starting"}}));
  auto status = user.Result("debug.status", {{"projectId", "p1"}});
  EXPECT_EQ(status["state"], "starting");
  // One entry: the start refused for its changed command has left none.
  EXPECT_EQ(audited(), std::vector<std::string>{"debug start|serve: go run ."});

  auto listing = user.Result("debug.setBreakpoints",
                             {{"projectId", "p1"}, {"path", "main.go"}, {"breakpoints", {{{"line", 3}, {"hits", " >= 2"}}}}});
  // The condition " >= 2" comes back trimmed, and empty fields are left out of the record.
  EXPECT_EQ(listing, json({{"files", {{{"path", "main.go"}, {"breakpoints", {{{"line", 3}, {"hits", ">= 2"}}}}}}}}));
  EXPECT_EQ(user.WaitEvent("debug.breakpointsChanged"), json({{"projectId", "p1"}}));
  EXPECT_EQ(user.Result("debug.breakpoints", {{"projectId", "p1"}}), listing);
  e2e::ExpectError(user.Call("debug.setBreakpoints", {{"projectId", "p1"}, {"path", ".git/x"}, {"breakpoints", json::array()}}),
                   "invalid", "a breakpoint needs a file in the folder", "", "a path in .git");

  // Stopping a session that is not there succeeds, so a client may repeat a stop or lose a race
  // with the program's end.
  EXPECT_EQ(user.Result("debug.stop", {{"session", "0000000000000000"}}), json::object());
  EXPECT_EQ(user.Result("debug.stop", {{"session", session}}), json::object());
  EXPECT_EQ(user.WaitEvent("debug.state")["state"], "ended");
  // Neither the refused path in .git nor the stop of the unknown session is recorded; the entries
  // are the three calls that changed something.
  EXPECT_EQ(audited(), (std::vector<std::string>{"debug start|serve: go run .", "debug breakpoints|main.go",
                                                 "debug stop|r1"}));
  EXPECT_EQ(user.Result("debug.adapters"), json::object());
  e2e::ExpectError(user.Call("debug.start", {{"projectId", "p1"}, {"cols", "wide"}}), "invalid", "bad params", "",
                   "params of the wrong type");
}

using testing::AddProgram;

// The next "debug.state" whose state is one of want, skipping the others.
std::string waitState(e2e::Client& user, const std::set<std::string>& want) {
  // Bounded by eight events, each waited for up to four minutes because a start builds the program
  // first. An empty result means that no event came in time or that none of the eight matched.
  // Skipped events are used up and cannot be waited for again.
  for (int i = 0; i < 8; ++i) {
    auto ev = user.WaitEvent("debug.state", std::chrono::minutes(4));
    if (ev.is_null()) return "";
    if (want.contains(ev.value("state", ""))) return ev.value("state", "");
  }
  return "";
}

TEST_F(overWS, TheRealDelveStopsAtAStoredBreakpointAndRunsToItsEnd) {
  // Fails and does not skip, so a machine without the tools cannot pass unnoticed.
  if (!proctree::LookPath("dlv") || !proctree::LookPath("go")) GTEST_FAIL() << "dlv and go are installed by the set-up";
  testkit::WriteFile(tmp.path + "/p1/go.mod", "module example.com/add\n\ngo 1.19\n");
  testkit::WriteFile(tmp.path + "/p1/main.go", AddProgram);
  e2e::Client user(owner, rpc->Token());
  ASSERT_TRUE(user.Ok());
  user.Want({"debug.state", "debug.breakpointsChanged"});
  const json start = {{"projectId", "p1"}, {"id", "r1"}, {"command", "go run ."}, {"cols", 90}, {"rows", 20}};

  {
    SCOPED_TRACE("a breakpoint on a statement and one on a blank line");
    ASSERT_TRUE(bps->Set("p1", "main.go", {{4, "", "", ""}, {6, "", "", ""}}));
    auto session = user.Result("debug.start", start).value("session", "");
    // Waiting for "ended" as well lets a failed build show at once, with its status in the
    // message, instead of running into the time limit.
    ASSERT_EQ(waitState(user, {"stopped", "ended"}), "stopped") << user.Result("debug.status", {{"projectId", "p1"}});
    auto status = user.Result("debug.status", {{"projectId", "p1"}});
    EXPECT_EQ(status["session"], session);
    EXPECT_EQ(status["reason"], "breakpoint");
    EXPECT_EQ(status["path"], "main.go");
    EXPECT_EQ(status["line"], 6);
    EXPECT_GT(status.value("thread", int64_t(0)), 0) << status;
    // dlv 1.20.2 does not move a breakpoint off a line without a statement: it refuses it.
    EXPECT_EQ(user.WaitEvent("debug.breakpointsChanged"), json({{"projectId", "p1"}}));
    auto files = user.Result("debug.breakpoints", {{"projectId", "p1"}})["files"];
    ASSERT_EQ(files.size(), 1u) << files;
    // The refused line stays in the user's list and is reported a second time under "unplaced"
    // with the adapter's message. The stored list is not changed by what one session could place.
    EXPECT_EQ(files[0]["breakpoints"], json({{{"line", 4}}, {{"line", 6}}}));
    ASSERT_EQ(files[0]["unplaced"].size(), 1u) << files;
    EXPECT_EQ(files[0]["unplaced"][0]["line"], 4);
    EXPECT_NE(files[0]["unplaced"][0].value("message", "").find("could not find statement"), std::string::npos)
        << files;

    user.Result("debug.stop", {{"session", session}});
    EXPECT_EQ(waitState(user, {"ended"}), "ended");
    // An end the user asked for is not a failure, so the status has no error field.
    EXPECT_FALSE(user.Result("debug.status", {{"projectId", "p1"}}).contains("error"));
    // Its unplaced lines went with it.
    EXPECT_EQ(user.WaitEvent("debug.breakpointsChanged"), json({{"projectId", "p1"}}));
    EXPECT_FALSE(user.Result("debug.breakpoints", {{"projectId", "p1"}})["files"][0].contains("unplaced"));
    EXPECT_EQ(user.Result("debug.stop", {{"session", session}}), json::object());
  }
  {
    SCOPED_TRACE("no breakpoints: the program runs to its end");
    // Replaces the file's list with an empty one. The second start uses the same debugger, which
    // shows that an ended session does not block the next.
    ASSERT_TRUE(bps->Set("p1", "main.go", {}));
    auto session = user.Result("debug.start", start).value("session", "");
    ASSERT_EQ(waitState(user, {"stopped", "ended"}), "ended");
    auto status = user.Result("debug.status", {{"projectId", "p1"}});
    EXPECT_EQ(status["session"], session);
    EXPECT_FALSE(status.contains("error")) << status;
  }
}

// Line 16 adds; line 11 makes a slice of 500.
constexpr const char* SliceProgram = R"(package main

import "fmt"

func add(a, b int) int {
	sum := a + b
	return sum
}

func main() {
	xs := make([]int, 500)
	for i := range xs {
		xs[i] = i
	}
	n := 7
	n = add(n, 1)
	fmt.Println(n, len(xs))
	fmt.Println("done")
}
)";

TEST_F(overWS, TheRealDelveIsInspectedSteppedAndRunToALine) {
  if (!proctree::LookPath("dlv") || !proctree::LookPath("go")) GTEST_FAIL() << "dlv and go are installed by the set-up";
  testkit::WriteFile(tmp.path + "/p1/go.mod", "module example.com/add\n\ngo 1.19\n");
  testkit::WriteFile(tmp.path + "/p1/main.go", SliceProgram);
  ASSERT_TRUE(bps->Set("p1", "main.go", {{16, "", "", ""}}));
  e2e::Client user(owner, rpc->Token());
  ASSERT_TRUE(user.Ok());
  user.Want({"debug.state"});
  auto session = user.Result("debug.start", {{"projectId", "p1"}, {"id", "r1"}, {"command", "go run ."}, {"cols", 90},
                                             {"rows", 20}})
                     .value("session", "");
  auto at = [&] {
    auto st = user.Result("debug.status", {{"projectId", "p1"}});
    return std::pair{st.value("path", ""), st.value("line", 0)};
  };
  // Sends a command that resumes the program and returns the state it comes to rest in; "running"
  // in between is skipped. The thread is read from the status on each call, as a stop may name
  // another one than the last did. Fields in extra are merged over the defaults.
  auto stopAfter = [&](const std::string& method, const json& extra) {
    json params = {{"session", session}, {"thread", user.Result("debug.status", {{"projectId", "p1"}})["thread"]}};
    params.update(extra);
    EXPECT_EQ(user.Result(method, params), json::object()) << method;
    return waitState(user, {"stopped", "ended"});
  };
  ASSERT_EQ(waitState(user, {"stopped", "ended"}), "stopped") << user.Result("debug.status", {{"projectId", "p1"}});
  EXPECT_EQ(at(), std::pair(std::string("main.go"), 16));
  // Kept as JSON so that the id goes back to the host just as it came, with no conversion in
  // between.
  const json thread = user.Result("debug.status", {{"projectId", "p1"}})["thread"];

  auto threads = user.Result("debug.threads", {{"session", session}})["threads"];
  EXPECT_TRUE(std::any_of(threads.begin(), threads.end(), [&](const json& t) { return t["id"] == thread; })) << threads;
  auto frames = user.Result("debug.stack", {{"session", session}, {"thread", thread}})["frames"];
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0]["name"], "main.main");
  EXPECT_EQ(frames[0]["path"], "main.go");
  EXPECT_EQ(frames[0]["line"], 16);
  // The runtime's frames lie outside the checkout: named, without a path.
  EXPECT_FALSE(frames.back().contains("path")) << frames.back();
  EXPECT_NE(frames.back().value("source", ""), "") << frames.back();

  auto scopes = user.Result("debug.scopes", {{"session", session}, {"frame", frames[0]["id"]}})["scopes"];
  ASSERT_FALSE(scopes.empty());
  auto locals = user.Result("debug.variables", {{"session", session}, {"ref", scopes[0]["ref"]}})["variables"];
  json xs, n;
  for (const auto& v : locals) {
    if (v["name"] == "xs") xs = v;
    if (v["name"] == "n") n = v;
  }
  EXPECT_EQ(n.value("value", ""), "7") << locals;
  // The number of elements comes with the variable itself, so a client knows how far it can page
  // before it asks for any of them.
  ASSERT_EQ(xs.value("indexed", 0), 500) << locals;
  {
    SCOPED_TRACE("the slice in pages");
    auto page = [&](int start, int count) {
      return user.Result("debug.variables",
                         {{"session", session}, {"ref", xs["ref"]}, {"start", start}, {"count", count}})["variables"];
    };
    auto first = page(0, 100);
    ASSERT_EQ(first.size(), 100u);
    EXPECT_EQ(first[0]["value"], "0");
    // Asks for 500 from 450: the limit makes it 100, and the slice has 50 left, [450] to [499].
    // Each element holds its own index, so the last value is 499.
    auto last = page(450, 500);  // at most 100 a page; 50 are left
    ASSERT_EQ(last.size(), 50u);
    EXPECT_EQ(last[0]["name"], "[450]");
    EXPECT_EQ(last[49]["value"], "499");
  }
  {
    SCOPED_TRACE("evaluate and set");
    // Trimmed to "n * 2", which is 14 with n at 7. The next call names no frame and still finds
    // xs.
    auto v = user.Result("debug.evaluate", {{"session", session}, {"frame", frames[0]["id"]}, {"expression", "  n * 2 "}});
    EXPECT_EQ(v["name"], "n * 2");
    EXPECT_EQ(v["value"], "14");
    EXPECT_EQ(user.Result("debug.evaluate", {{"session", session}, {"expression", "len(xs)"}})["value"], "500");
    e2e::ExpectError(user.Call("debug.evaluate", {{"session", session}, {"expression", "call add(1, 2)"}}), "invalid",
                     "an expression here reads values; it cannot call a function or run a debugger command", "",
                     "a function call");
    e2e::ExpectError(user.Call("debug.evaluate", {{"session", session}, {"expression", " \t "}}), "invalid",
                     "type an expression", "", "only white space");
    // Element 3 held 3 and now holds 41; it is read again after the steps to show that the
    // program's own memory was changed. The record names the variable but not the value.
    auto set = user.Result("debug.setVariable", {{"session", session}, {"ref", xs["ref"]}, {"name", "[3]"}, {"value", " 41"}});
    EXPECT_EQ(set["value"], "41");
    EXPECT_EQ(audited().back(), "debug set variable|[3]");
    // The host lets the text through and the debugger refuses to put it in an int, hence
    // "unavailable" and not "invalid". A failed set is not recorded: the two entries are the start
    // and the set of [3].
    auto refused = user.Call("debug.setVariable",
                             {{"session", session}, {"ref", scopes[0]["ref"]}, {"name", "n"}, {"value", "\"text\""}});
    EXPECT_EQ(refused["error"].value("code", ""), "unavailable") << refused;
    EXPECT_EQ(audited().back(), "debug set variable|[3]");
    EXPECT_EQ(audited().size(), 2u);
  }
  {
    SCOPED_TRACE("steps");
    ASSERT_EQ(stopAfter("debug.stepIn", json::object()), "stopped");
    EXPECT_EQ(at().second, 5);
    ASSERT_EQ(stopAfter("debug.stepOut", json::object()), "stopped");
    EXPECT_EQ(at().second, 16);
    ASSERT_EQ(stopAfter("debug.next", json::object()), "stopped");
    EXPECT_EQ(at().second, 17);
    EXPECT_EQ(user.Result("debug.evaluate", {{"session", session}, {"expression", "n"}})["value"], "8");
    EXPECT_EQ(user.Result("debug.evaluate", {{"session", session}, {"expression", "xs[3]"}})["value"], "41");
  }
  {
    SCOPED_TRACE("run to a line");
    e2e::ExpectError(user.Call("debug.runTo", {{"session", session}, {"thread", thread}, {"path", "../x.go"}, {"line", 3}}),
                     "invalid", "run to a line of a file in the folder", "", "a path outside");
    auto blank = user.Call("debug.runTo", {{"session", session}, {"thread", thread}, {"path", "main.go"}, {"line", 9}});
    e2e::ExpectError(blank, "invalid", "the program cannot stop at line 9", "", "a blank line");
    ASSERT_EQ(stopAfter("debug.runTo", {{"path", "main.go"}, {"line", 18}}), "stopped");
    EXPECT_EQ(at(), std::pair(std::string("main.go"), 18));
    EXPECT_EQ(bps->Of("p1")["main.go"], (std::vector<proto::DebugBreakpoint>{{16, "", "", ""}}));
  }
  EXPECT_EQ(stopAfter("debug.continue", json::object()), "ended");
  auto ended = user.Result("debug.status", {{"projectId", "p1"}});
  EXPECT_FALSE(ended.contains("error")) << ended;
  // The ended session can no longer be asked about its threads, while the status of its project is
  // still answered above.
  e2e::ExpectError(user.Call("debug.threads", {{"session", session}}), "not_found", "that debug session has ended", "",
                   "an ended session");
}

TEST_F(overWS, EveryDebugMethodIsThere) {
  e2e::Client user(owner, rpc->Token());
  ASSERT_TRUE(user.Ok());
  int seen = 0;
  for (const proto::Method& m : proto::Methods) {
    if (!m.Name.starts_with("debug.")) continue;
    ++seen;
    EXPECT_EQ(m.Need, "owner") << m.Name;
    // Neither the session nor the project exists, so no method gets as far as starting or changing
    // something. Each may fail in its own way; the one answer ruled out is that the method is
    // unknown.
    auto a = user.Call(std::string(m.Name), {{"session", "0000000000000000"}, {"projectId", "gone"}});
    EXPECT_EQ(a.dump().find("not in this version"), std::string::npos) << m.Name << ": " << a.dump();
  }
  // Guards against a loop that matches too little. The number has to follow when a debug method is
  // added or removed.
  EXPECT_EQ(seen, 19);
  // A session that is not there, for every method that names one but stop.
  e2e::ExpectError(user.Call("debug.evaluate", {{"session", "0000000000000000"}, {"expression", "x"}}), "not_found",
                   "that debug session has ended", "", "an unknown session");
  // Missing params count as an empty record: the session is then "", which is unknown, so the
  // answer is not_found. An array cannot be read as a record and is "bad params".
  e2e::ExpectError(user.Call("debug.evaluate"), "not_found", "that debug session has ended", "", "no params");
  e2e::ExpectError(user.CallText("debug.evaluate", "[1, 2]"), "invalid", "bad params", "", "params that are not a record");
}

TEST_F(overWS, AWatchingConnectionReachesNone) {
  e2e::Client viewer(watch, rpc->Token());
  ASSERT_TRUE(viewer.Ok());
  // The params are well formed and p1 exists, so "forbidden" can only come from the role.
  for (const std::string m : {"debug.status", "debug.breakpoints", "debug.setBreakpoints", "debug.start", "debug.adapters"}) {
    auto a = viewer.Call(m, {{"projectId", "p1"}, {"path", "a.go"}, {"breakpoints", {{{"line", 1}}}}});
    EXPECT_EQ(a["error"].value("code", ""), "forbidden") << m << ": " << a.dump();
  }
  // The setBreakpoints call above named a.go; an empty store shows that it was stopped before it
  // had any effect, not just answered with an error.
  EXPECT_TRUE(bps->Of("p1").empty());
  // Nor does it hear how a program under the debugger goes.
  e2e::Client user(owner, rpc->Token());
  ASSERT_TRUE(user.Ok());
  user.Want({"debug.state"});
  // The viewer asks for the events just as the owner does, so its silence is the server's doing
  // and not a missing subscription.
  viewer.Want({"debug.state"});
  user.Result("debug.startTest", {{"projectId", "p1"}, {"test", "TestAdd"}, {"cols", 80}, {"rows", 24}});
  // Once the owner has the event, it has been sent out, so the check on the viewer cannot pass
  // merely because it came too early.
  EXPECT_EQ(user.WaitEvent("debug.state")["state"], "starting");
  viewer.Call("debug.status", {{"projectId", "p1"}});  // anything sent before this answer has arrived
  EXPECT_TRUE(viewer.Pending().empty());
}

}  // namespace
}  // namespace qm::debug
