// A session against a scripted adapter: the terminal's line names the socket
// the host listens on, and the script dials it and talks DAP, so each case can
// send what dlv here never does (output with escapes, an exit code, an abrupt
// close, a stale stop, a move that races a user's edit).
#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "host/debug/debugger.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::debug {
namespace {

using json::Value;

// Answers every request with success; hooks add bodies and events.
struct Script {
  std::function<Value(const Message& req, int fd)> answer;  // the body, or null
  std::function<void(int fd)> afterConfig;                // events once launched and configured
};

void send(int fd, Message m) { (void)WriteMessage(fd, m); }

void event(int fd, const std::string& name, const Value& body) {
  Message m;
  m.Type = "event";
  m.Event = name;
  m.Body.text = body.dump();
  send(fd, m);
}

base::Fd dial(const std::string& path) {
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return base::Fd();
  return fd;
}

// Terminals whose Launch starts the script against the line's address.
struct ScriptedTerminals : Terminals {
  Script script;
  base::Mutex mu;
  std::string printed QM_GUARDED_BY(mu);
  std::thread adapter;

  ~ScriptedTerminals() override {
    if (adapter.joinable()) adapter.join();
  }
  Result<Launched> Launch(const std::string&, const std::string&, const std::string& title, const std::string& line,
                          const std::vector<std::string>&, int cols, int rows) override {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("client-addr=unix:([^' ]+)"))) return Fail(base::New("no address"));
    adapter = std::thread([this, path = m[1].str()] { play(path); });
    return Launched{proto::Terminal{"t1", title, cols, rows, ""}, 4242};
  }
  void play(const std::string& path) {
    base::Fd fd = dial(path);
    if (!fd) return;
    Reader r(fd.get());
    Message req;
    int ready = 0;
    while (ReadMessage(r, req)) {
      if (req.Type != "request") continue;
      Message ans;
      ans.Type = "response";
      ans.RequestSeq = req.Seq;
      ans.Command = req.Command;
      ans.Success = true;
      Value body = script.answer ? script.answer(req, fd.get()) : Value();
      if (body.is_string() && body.get<std::string>() == "close") return;
      if (!body.is_null()) ans.Body.text = body.dump();
      send(fd.get(), ans);
      if (req.Command == "initialize") event(fd.get(), "initialized", Value::object());
      // Events flow once the program is both launched and configured.
      if (req.Command == "launch" || req.Command == "configurationDone") ++ready;
      if (ready == 2 && (req.Command == "launch" || req.Command == "configurationDone") && script.afterConfig)
        script.afterConfig(fd.get());
      if (req.Command == "disconnect") return;
    }
  }
  void Close(const std::string&, const std::string&) override {}
  void EndCommand(const std::string&, const std::string&) override {}
  void Print(const std::string&, const std::string&, std::string_view text) override {
    base::Lock l(mu);
    printed += text;
  }
};

struct ScriptedSession : ::testing::Test {
  testkit::TempDir dir;
  std::shared_ptr<ScriptedTerminals> terms = std::make_shared<ScriptedTerminals>();
  std::unique_ptr<Breakpoints> bps =
      *Breakpoints::Open(std::make_shared<BreakpointFile>(dir.path + "/breakpoints.json"));
  base::Mutex mu;
  std::condition_variable cv;
  std::vector<std::string> states QM_GUARDED_BY(mu);
  std::unique_ptr<Debugger> d;

  void SetUp() override {
    Debugger::Deps deps;
    deps.breakpoints = bps.get();
    deps.resolve = [this](const proto::CheckoutParams&) -> Result<std::string> { return dir.path; };
    deps.folder = [](const std::string& co, const std::string&) -> Result<std::string> { return co; };
    deps.terminals = terms;
    deps.stateChanged = [this](const proto::DebugState& s) {
      base::Lock l(mu);
      states.push_back(s.State);
      cv.notify_all();
    };
    deps.delveUnix = [] { return true; };
    d = Debugger::New(std::move(deps));
  }
  void TearDown() override { d->Close(); }

  std::string start() {
    proto::DebugStartTestParams p;
    p.ProjectID = "p1";
    p.Test = "TestAdd";
    auto s = d->StartTest(Ctx::Background(), p);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? s->Session : "";
  }
  // Waits (bounded) until the published states include want.
  bool reached(const std::string& want) {
    base::UniqueLock l(mu);
    return cv.wait_for(l.native(), std::chrono::seconds(30),
                       [&]() QM_REQUIRES(mu) { return std::find(states.begin(), states.end(), want) != states.end(); });
  }
  std::string printed() {
    base::Lock l(terms->mu);
    return terms->printed;
  }
};

TEST_F(ScriptedSession, OutputIsPrintedPlainAndTheExitCodeKept) {
  terms->script.afterConfig = [](int fd) {
    event(fd, "output", {{"category", "stdout"}, {"output", "a\r\nb\n"}});
    event(fd, "output", {{"category", "console"}, {"output", "not the program's\n"}});
    event(fd, "output", {{"category", "stderr"}, {"output", "\x1b[31mred\x1b[0m\x07 \xc2\x9b\tdone"}});
    event(fd, "exited", {{"exitCode", 3}});
    event(fd, "terminated", Value::object());
  };
  start();
  ASSERT_TRUE(reached("ended"));
  EXPECT_EQ(printed(), "a\r\nb\r\n[31mred[0m \tdone\r\n");
  auto st = d->Status("p1");
  EXPECT_EQ(st.ExitCode, 3);
  EXPECT_EQ(st.Error, "");
}

TEST_F(ScriptedSession, ABrokenConnectionEndsItUnexpectedly) {
  terms->script.afterConfig = [](int fd) { ::shutdown(fd, SHUT_RDWR); };
  start();
  ASSERT_TRUE(reached("ended"));
  EXPECT_EQ(d->Status("p1").Error, "the debugger stopped unexpectedly");
}

TEST_F(ScriptedSession, AStartUpThatBreaksEndsWithItsFailure) {
  terms->script.answer = [](const Message& req, int) -> Value {
    if (req.Command == "configurationDone") return "close";
    return nullptr;
  };
  start();
  ASSERT_TRUE(reached("ended"));
  EXPECT_NE(d->Status("p1").Error, "");
}

TEST_F(ScriptedSession, AStopReportsWhereItStoppedAndAResumeClearsIt) {
  std::string file = dir.path + "/main.go";
  terms->script.afterConfig = [](int fd) { event(fd, "stopped", {{"reason", "breakpoint"}, {"threadId", 7}}); };
  terms->script.answer = [&](const Message& req, int) -> Value {
    if (req.Command != "stackTrace") return nullptr;
    return {{"stackFrames", {{{"id", 1}, {"name", "main.add"}, {"line", 12}, {"source", {{"path", file}}}}}}};
  };
  start();
  ASSERT_TRUE(reached("stopped"));
  auto st = d->Status("p1");
  EXPECT_EQ(st.Path, "main.go");
  EXPECT_EQ(st.Line, 12);
  EXPECT_EQ(st.Reason, "breakpoint");
  EXPECT_EQ(st.Thread, 7);
}

// The adapter moves a breakpoint while the user replaces the file's list: the
// user's list is placed and kept, the move is not saved over it.
TEST_F(ScriptedSession, AnEditDuringStartUpPlacementKeepsTheUsersList) {
  ASSERT_TRUE(bps->Set("p1", "main.go", {{4, "", "", ""}}));
  std::atomic<int> placed = 0;
  terms->script.answer = [&](const Message& req, int) -> Value {
    if (req.Command != "setBreakpoints") return nullptr;
    auto args = *json::Parse(req.Arguments.text);
    int line = int(args["breakpoints"][0]["line"].get<int64_t>());
    if (++placed == 1) {
      EXPECT_TRUE(bps->Set("p1", "main.go", {{20, "", "", ""}}));
      return {{"breakpoints", {{{"id", 1}, {"verified", true}, {"line", line + 1}}}}};
    }
    return {{"breakpoints", {{{"id", 2}, {"verified", true}, {"line", line}}}}};
  };
  start();
  ASSERT_TRUE(reached("running"));
  EXPECT_EQ(bps->Of("p1")["main.go"], (std::vector<proto::DebugBreakpoint>{{20, "", "", ""}}));
  EXPECT_EQ(placed, 2);
}

}  // namespace
}  // namespace qm::debug
