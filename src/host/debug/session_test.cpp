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
  // Runs on the adapter thread, before the response is sent. Two string bodies are orders to play:
  // "close" drops the connection without a response, "refuse" sends a failed response with the
  // message "not here".
  std::function<Value(const Message& req, int fd)> answer;  // the body, or null
  // Also runs on the adapter thread, once, right after the response to whichever of launch and
  // configurationDone comes second.
  std::function<void(int fd)> afterConfig;                // events once launched and configured
};

// A failed write is ignored: the host may have hung up already, and play finds that out when its
// next read fails.
void send(int fd, Message m) { (void)WriteMessage(fd, m); }

void event(int fd, const std::string& name, const Value& body) {
  Message m;
  m.Type = "event";
  m.Event = name;
  m.Body.text = body.dump();
  send(fd, m);
}

// Tries once and does not wait for a listener, so the host must be listening before the terminal
// is launched. On a failed connect the empty Fd makes play return at once.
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
  std::vector<Message> asked QM_GUARDED_BY(mu);  // every request, in order
  std::thread adapter;

  // The thread uses this object's script, mutex and list, so it must be finished before they go;
  // destroying a joinable std::thread would also terminate the process. The join waits until play
  // leaves its loop, by a disconnect, a "close" answer or the end of the connection.
  ~ScriptedTerminals() override {
    if (adapter.joinable()) adapter.join();
  }
  // The address is taken from the line up to the next quote or space, and a line without one fails
  // the launch. Assigning over a thread that is still joinable terminates the process, so a
  // fixture launches one session at most.
  Result<Launched> Launch(const std::string&, const std::string&, const std::string& title, const std::string& line,
                          const std::vector<std::string>&, int cols, int rows) override {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("client-addr=unix:([^' ]+)"))) return Fail(base::New("no address"));
    adapter = std::thread([this, path = m[1].str()] { play(path); });
    return Launched{proto::Terminal{"t1", title, cols, rows, ""}, 4242};
  }
  // Serves one connection, one request at a time: record it, ask the hook for a body, respond,
  // then send the events that follow from it. A hook that blocks therefore holds up every later
  // response.
  void play(const std::string& path) {
    base::Fd fd = dial(path);
    if (!fd) return;
    Reader r(fd.get());
    Message req;
    // Counts launch and configurationDone together, so the two may come in either order.
    int ready = 0;
    while (ReadMessage(r, req)) {
      if (req.Type != "request") continue;
      Message ans;
      ans.Type = "response";
      ans.RequestSeq = req.Seq;
      ans.Command = req.Command;
      ans.Success = true;
      {
        // Recorded before the hook runs and before the response goes out, so a test that has its
        // answer finds the request in the list. The lock is released before the hook, which may
        // block or call into the fixture.
        base::Lock l(mu);
        asked.push_back(req);
      }
      Value body = script.answer ? script.answer(req, fd.get()) : Value();
      // Returning destroys fd, which closes the socket while the host still waits for this
      // response.
      if (body.is_string() && body.get<std::string>() == "close") return;
      if (body.is_string() && body.get<std::string>() == "refuse") {
        ans.Success = false;
        ans.Msg = "not here";
        // Cleared so that the order word itself is not sent as the body of the failed response.
        body = nullptr;
      }
      if (!body.is_null()) ans.Body.text = body.dump();
      send(fd.get(), ans);
      // In DAP this event tells the client that it may now send its breakpoints and
      // configurationDone, so start-up would not move on without it.
      if (req.Command == "initialize") event(fd.get(), "initialized", Value::object());
      // Events flow once the program is both launched and configured.
      if (req.Command == "launch" || req.Command == "configurationDone") ++ready;
      // The command is tested again because ready stays at 2: without that, each later request,
      // such as stackTrace, would fire the events once more.
      if (ready == 2 && (req.Command == "launch" || req.Command == "configurationDone") && script.afterConfig)
        script.afterConfig(fd.get());
      if (req.Command == "disconnect") return;
    }
  }
  void Close(const std::string&, const std::string&) override {}
  void EndCommand(const std::string&, const std::string&) override {}
  // Collects the text of all terminals in one string, under the lock because the test thread reads
  // it through printed().
  void Print(const std::string&, const std::string&, std::string_view text) override {
    base::Lock l(mu);
    printed += text;
  }
};

// The debugger holds a plain pointer to bps and callbacks that capture this. Members are destroyed
// in reverse order, so d stays last, after everything it uses.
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
    // Each project resolves to the temporary directory, and the folder is the checkout itself, so
    // a path the adapter reports under dir.path comes out relative to it.
    deps.resolve = [this](const proto::CheckoutParams&) -> Result<std::string> { return dir.path; };
    deps.folder = [](const std::string& co, const std::string&) -> Result<std::string> { return co; };
    deps.terminals = terms;
    // Keeps the whole history and not just the latest state, so a state that lasts a moment is
    // still found by reached().
    deps.stateChanged = [this](const proto::DebugState& s) {
      base::Lock l(mu);
      states.push_back(s.State);
      cv.notify_all();
    };
    // Launch above fails on a line that holds no unix: address.
    deps.delveUnix = [] { return true; };
    d = Debugger::New(std::move(deps));
  }
  // Closes while the fixture is still whole, since closing may publish states through the callback
  // that uses mu, states and cv.
  void TearDown() override { d->Close(); }

  // Returns "" after marking the case failed when the start is refused; the case itself runs on,
  // and its next reached() then has to time out.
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
    // Looks through the whole history, so a state seen once satisfies every later call at once. To
    // wait for a second "stopped", poll Status instead, as the run-to-line case does.
    base::UniqueLock l(mu);
    return cv.wait_for(l.native(), std::chrono::seconds(30),
                       [&]() QM_REQUIRES(mu) { return std::find(states.begin(), states.end(), want) != states.end(); });
  }
  std::string printed() {
    base::Lock l(terms->mu);
    return terms->printed;
  }
  // The arguments of every request of this command so far.
  std::vector<Value> asked(const std::string& command) {
    // Absent arguments are read as an empty object. The order of arrival is kept, so back() is the
    // latest request of that command.
    base::Lock l(terms->mu);
    std::vector<Value> out;
    for (const auto& m : terms->asked)
      if (m.Command == command) out.push_back(*json::Parse(m.Arguments.text.empty() ? "{}" : m.Arguments.text));
    return out;
  }
  // The last n states published.
  std::vector<std::string> tail(size_t n) {
    // Asking for more states than there are gives them all, for example both of two for n = 3,
    // instead of stepping before the start of the vector.
    base::Lock l(mu);
    return {states.end() - std::ptrdiff_t(std::min(n, states.size())), states.end()};
  }
  // Gives null after marking the case failed; the callers use the pointer without a check.
  std::shared_ptr<Session> live(const std::string& id) {
    auto s = d->session(id);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }
};

TEST_F(ScriptedSession, OutputIsPrintedPlainAndTheExitCodeKept) {
  terms->script.afterConfig = [](int fd) {
    // The first newline already has its carriage return and must not get a second one; the bare
    // one after b becomes "\r\n".
    event(fd, "output", {{"category", "stdout"}, {"output", "a\r\nb\n"}});
    event(fd, "output", {{"category", "console"}, {"output", "not the program's\n"}});
    // The escape byte, the bell and the two-byte C1 control U+009B are dropped while the tab
    // stays, which leaves "[31mred[0m \tdone". The chunk has no newline, yet the expected text
    // ends its line with "\r\n".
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
  // Shutdown and not close, because play's Fd still owns the descriptor and closes it later. Both
  // directions end, so the host sees the end of the stream with no "terminated" before it, and
  // play's own read ends too.
  terms->script.afterConfig = [](int fd) { ::shutdown(fd, SHUT_RDWR); };
  start();
  ASSERT_TRUE(reached("ended"));
  EXPECT_EQ(d->Status("p1").Error, "the debugger stopped unexpectedly");
}

TEST_F(ScriptedSession, AStartUpThatBreaksEndsWithItsFailure) {
  terms->script.answer = [](const Message& req, int) -> Value {
    // The connection drops while start-up still waits for this response, and ready never reaches
    // 2, so no events are sent.
    if (req.Command == "configurationDone") return "close";
    return nullptr;
  };
  start();
  ASSERT_TRUE(reached("ended"));
  EXPECT_NE(d->Status("p1").Error, "");
}

TEST_F(ScriptedSession, AStopReportsWhereItStoppedAndAResumeClearsIt) {
  std::string file = dir.path + "/main.go";
  // The event carries a reason and a thread but no place, so the path and line in the status have
  // to come from the stackTrace answer below.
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
  // Atomic because the hook counts on the adapter thread and the test reads the total on its own.
  std::atomic<int> placed = 0;
  terms->script.answer = [&](const Message& req, int) -> Value {
    if (req.Command != "setBreakpoints") return nullptr;
    auto args = *json::Parse(req.Arguments.text);
    int line = int(args["breakpoints"][0]["line"].get<int64_t>());
    if (++placed == 1) {
      // EXPECT and not ASSERT, as gtest's ASSERT macros return without a value and this lambda has
      // to return one.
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

namespace qm::debug {
namespace {

// Stopped at main.go:12 on thread 7; the answers of "stackTrace" (levels 1
// for the stop report) and of any command the case names.
struct StoppedSession : ScriptedSession {
  // Keyed by DAP command and looked up before the default stack, so a case can replace
  // "stackTrace" too. The adapter thread reads the map without a lock: fill it before
  // startStopped().
  std::map<std::string, std::function<Value(const Value& args, int fd)>> answers;
  std::string id;

  void SetUp() override {
    ScriptedSession::SetUp();
    terms->script.afterConfig = [](int fd) { event(fd, "stopped", {{"reason", "breakpoint"}, {"threadId", 7}}); };
    terms->script.answer = [this](const Message& req, int fd) -> Value {
      auto args = *json::Parse(req.Arguments.text.empty() ? "{}" : req.Arguments.text);
      if (auto it = answers.find(req.Command); it != answers.end()) return it->second(args, fd);
      if (req.Command == "stackTrace")
        return {{"stackFrames",
                 {{{"id", 1}, {"name", "main.main"}, {"line", 12}, {"source", {{"path", dir.path + "/main.go"}}}}}}};
      return nullptr;
    };
  }
  void startStopped() {
    id = start();
    ASSERT_TRUE(reached("stopped"));
  }
};

TEST_F(StoppedSession, ARefusedStepPutsTheStopBack) {
  answers["next"] = [](const Value&, int) -> Value { return "refuse"; };
  startStopped();
  auto s = live(id);
  // The whole status is kept, so the comparison after the refusal covers reason, thread and path
  // as well as the line.
  auto before = d->Status("p1");
  auto stepped = s->Step(Ctx::Background(), "next", 7);
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error().Text(), "unavailable: the debugger: not here");
  // The client saw it run and stop again, where it was.
  EXPECT_EQ(tail(3), (std::vector<std::string>{"stopped", "running", "stopped"}));
  EXPECT_EQ(d->Status("p1"), before);
  EXPECT_EQ(before.Line, 12);
  // A step on a thread of a program that is not there.
  EXPECT_EQ(s->Step(Ctx::Background(), "next", Qualified(3, 7)).error().Text(),
            "not_found: that part of the program has ended");
}

TEST_F(StoppedSession, StacksAndNamesAreCut) {
  // The é takes two bytes, the 512th and 513th. A cut at 512 bytes would split it, so the name is
  // cut after 511 bytes and the ellipsis added; in all it is 511 + 2 + 1487 = 2000 bytes long.
  std::string name = std::string(511, 'f') + "é" + std::string(1487, 'g');  // é straddles byte 512
  answers["stackTrace"] = [&](const Value& args, int) -> Value {
    // The stop report asks for one level and the full stack for 200, which is how the hook tells
    // the two requests apart.
    if (args["levels"] == 1)
      return {{"stackFrames", {{{"id", 1}, {"line", 12}, {"source", {{"path", dir.path + "/main.go"}}}}}}};
    Value frames = Value::array();
    frames.push_back({{"id", 1}, {"name", name}, {"line", 3}, {"column", 2}, {"source", {{"path", dir.path + "/a/b.go"}}}});
    frames.push_back({{"id", 2},
                      {"name", "runtime.main"},
                      {"line", 250},
                      {"source", {{"name", "proc.go"}, {"path", "/usr/lib/go/proc.go"}}}});
    // With the two above this makes 500 frames, more than the 200 asked for: the session must cut
    // the list itself and not rely on the adapter to obey levels.
    for (int i = 3; i <= 500; ++i) frames.push_back({{"id", i}, {"name", "f"}, {"line", i}});
    return {{"stackFrames", frames}};
  };
  startStopped();
  auto frames = live(id)->Stack(Ctx::Background(), 7);
  ASSERT_TRUE(frames) << frames.error().Text();
  ASSERT_EQ(frames->size(), 200u);
  EXPECT_EQ((*frames)[0].Name, std::string(511, 'f') + "…");
  EXPECT_EQ((*frames)[0].Path, "a/b.go");
  EXPECT_EQ((*frames)[0].Source, "");
  EXPECT_EQ((*frames)[0].Col, 2);
  EXPECT_EQ((*frames)[1].Path, "");
  EXPECT_EQ((*frames)[1].Source, "proc.go");
  EXPECT_EQ((*frames)[1].ID, 2);
  EXPECT_EQ(asked("stackTrace").back(), Value({{"threadId", 7}, {"startFrame", 0}, {"levels", 200}}));
}

TEST_F(StoppedSession, VariablesAreAskedForInPagesOfAHundred) {
  answers["variables"] = [](const Value&, int) -> Value {
    Value vs = Value::array();
    // Sends 150 whatever count was asked, so the limit of 100 is the session's own. Even entries
    // carry the reference -1, which must come out as 0; odd ones carry 9, which is kept.
    for (int i = 0; i < 150; ++i)
      vs.push_back({{"name", "[" + std::to_string(i) + "]"},
                    {"value", std::string(5000, 'v')},
                    {"variablesReference", i % 2 ? 9 : -1}});
    return {{"variables", vs}};
  };
  startStopped();
  auto s = live(id);
  struct Case {
    int start, count;
    Value sent;
  };
  // A count of 0 asks without any paging fields, 500 is lowered to 100, and a start of -5 is
  // raised to 0. In the last row the count of 10 is only passed on: the reply is still cut at 100,
  // not at 10.
  const Case cases[] = {
      {0, 0, {{"variablesReference", 5}}},
      {0, 500, {{"variablesReference", 5}, {"filter", "indexed"}, {"start", 0}, {"count", 100}}},
      {-5, 10, {{"variablesReference", 5}, {"filter", "indexed"}, {"start", 0}, {"count", 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.dump());
    auto vs = s->Variables(Ctx::Background(), 5, c.start, c.count);
    ASSERT_TRUE(vs) << vs.error().Text();
    ASSERT_EQ(vs->size(), 100u);
    EXPECT_EQ((*vs)[0].Value.size(), 4096u + std::string("…").size());
    EXPECT_EQ((*vs)[0].Ref, 0);  // nothing to expand
    EXPECT_EQ((*vs)[1].Ref, 9);
    EXPECT_EQ(asked("variables").back(), c.sent);
  }
}

TEST_F(StoppedSession, EvaluateGoesToTheStoppedProgramInTheWatchContext) {
  answers["evaluate"] = [](const Value&, int) -> Value { return {{"result", "5"}, {"type", "int"}}; };
  startStopped();
  auto s = live(id);
  // The expression is trimmed before it is sent and in the name that comes back. Frame 0 means no
  // frame, so frameId is left out; frame 1 below is sent.
  auto v = s->Evaluate(Ctx::Background(), 0, " a + b\n");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, (proto::DebugVariable{"a + b", "5", "int", 0, 0}));
  EXPECT_EQ(asked("evaluate").back(), Value({{"expression", "a + b"}, {"context", "watch"}}));
  ASSERT_TRUE(s->Evaluate(Ctx::Background(), 1, "a"));
  EXPECT_EQ(asked("evaluate").back(), Value({{"expression", "a"}, {"context", "watch"}, {"frameId", 1}}));
  EXPECT_EQ(s->SetVariable(Ctx::Background(), 5, "", "1").error().Text(), "invalid: name the variable to set");
  EXPECT_TRUE(s->SetVariable(Ctx::Background(), 5, "a", "dlv help").error().Text().starts_with("invalid: "))
      << "a debugger command as the value";
}

TEST_F(StoppedSession, RunToALinePlacesABreakpointUntilTheNextStop) {
  ASSERT_TRUE(bps->Set("p1", "main.go", {{4, "", "", ""}}));
  answers["setBreakpoints"] = [](const Value& args, int) -> Value {
    Value out = Value::array();
    for (const auto& b : args["breakpoints"]) out.push_back({{"verified", b["line"] != 30}, {"line", b["line"]}});
    return {{"breakpoints", out}};
  };
  // The stop leaves before the response to "continue", since play responds after the hook returns.
  // The session must cope with a stop that overtakes the answer to its own request.
  answers["continue"] = [](const Value&, int fd) -> Value {
    event(fd, "stopped", {{"reason", "breakpoint"}, {"threadId", 7}});
    return nullptr;
  };
  startStopped();
  auto s = live(id);
  auto lines = [](const Value& args) {
    std::vector<int> out;
    for (const auto& b : args["breakpoints"]) out.push_back(int(b["line"].get<int64_t>()));
    return out;
  };
  {
    SCOPED_TRACE("a line the adapter cannot use");
    auto r = s->RunTo(Ctx::Background(), 7, "main.go", 30);
    EXPECT_EQ(r.error().Text(), "invalid: the program cannot stop at line 30");
    auto sent = asked("setBreakpoints");
    // Placement at start-up has sent a list as well, so the two lists of this call are counted
    // from the end: 4 and 30 are tried together, then 4 alone takes the refused line away again.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(lines(sent[sent.size() - 2]), (std::vector<int>{4, 30}));
    EXPECT_EQ(lines(sent.back()), (std::vector<int>{4}));
    EXPECT_EQ(bps->Of("p1")["main.go"], (std::vector<proto::DebugBreakpoint>{{4, "", "", ""}}));
    EXPECT_TRUE(asked("continue").empty());
  }
  {
    SCOPED_TRACE("a line with a breakpoint of its own");
    const size_t placed = asked("setBreakpoints").size();
    ASSERT_TRUE(s->RunTo(Ctx::Background(), 7, "main.go", 4));
    EXPECT_EQ(asked("setBreakpoints").size(), placed);
    EXPECT_EQ(asked("continue").size(), 1u);
  }
  {
    SCOPED_TRACE("the next stop takes the line away again");
    // Waits for the stop that the previous "continue" caused. reached("stopped") would return at
    // once because of the first stop.
    ASSERT_TRUE(testkit::Eventually([&] { return d->Status("p1").State == "stopped"; }));
    ASSERT_TRUE(s->RunTo(Ctx::Background(), 7, "./main.go", 20));
    EXPECT_TRUE(testkit::Eventually([&] { return lines(asked("setBreakpoints").back()) == std::vector<int>{4}; }));
    auto sent = asked("setBreakpoints");
    EXPECT_EQ(lines(sent[sent.size() - 2]), (std::vector<int>{4, 20}));
    EXPECT_EQ(asked("continue").size(), 2u);
  }
  // A path out of the folder, an empty one, the folder itself and a line below 1 are all refused
  // with the same words.
  for (auto [path, line] : std::vector<std::pair<std::string, int>>{{"../x.go", 3}, {"", 3}, {".", 3}, {"main.go", 0}})
    EXPECT_EQ(s->RunTo(Ctx::Background(), 7, path, line).error().Text(), "invalid: run to a line of a file in the folder")
        << path << ":" << line;
}

}  // namespace
}  // namespace qm::debug
