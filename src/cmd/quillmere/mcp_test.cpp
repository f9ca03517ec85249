// "quillmere mcp" as Claude Code runs it: the built program over pipes, talking to a
// stand-in "/spawn" on the loopback that answers each tool as told.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "host/httpd/server.hpp"
#include "lib/hostcall/hostcall.hpp"
#include "lib/json/record.hpp"
#include "lib/proctree/proctree.hpp"
#include "lib/testkit/testkit.hpp"

// Runs the built program as a child process, writes JSON-RPC lines to its input and compares the
// lines that come back byte for byte. A loopback HTTP server inside the test plays the host: it
// records each authorised request and can keep a call waiting. Its counters, shared between server
// threads and the test under one mutex, let a test wait until a call is really held before it
// cancels it, ends the input or kills the program. Each test builds its Spawn before its Bridge,
// so the child is gone before the server closes.
extern char** environ;

namespace qm::quillmere {
namespace {

using namespace std::chrono_literals;

const std::string Program = std::string(QM_BINARY_DIR) + "/src/cmd/quillmere/quillmere";

// A "/spawn" that answers by tool name: "echo" gives back the arguments, "hold"
// waits until released or its caller goes away, "refuse" is 403, "garbled" not a
// reply, "fail" a reply with isError. It checks the bearer token as the host does.
struct Spawn {
  struct Got {
    std::string query, launch, body;
  };
  // Guards got and the three counters below, which the handler changes on server threads while the
  // test thread reads them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Got> got;
  // holding is how many calls wait now, and ended is a running total of held calls whose caller
  // left. released is a stock of permits: each release() adds one and one held call uses it up.
  int holding = 0, ended = 0, released = 0;
  httpd::Mux mux;
  std::unique_ptr<httpd::Server> srv;
  std::thread serving;
  std::string endpoint;

  Spawn() {
    mux.Handle("/spawn", [this](http::Request& r) { return serve(r); });
    srv = std::make_unique<httpd::Server>(httpd::Options{}, mux.AsHandler());
    auto l = httpd::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    endpoint = "http://" + l->Addr() + "/spawn";
    // The endpoint is read from the listener above, before the listener moves into the thread. The
    // lambda is mutable so that it can move it on into Serve.
    serving = std::thread([this, l = std::move(*l)]() mutable { (void)srv->Serve(std::move(l)); });
  }
  ~Spawn() {
    {
      std::lock_guard l(mu);
      // A stock this large stays above zero however many held calls take one, so they all return
      // and do not keep the shutdown waiting.
      released = 1 << 20;
    }
    cv.notify_all();
    srv->Close();
    serving.join();
  }

  // The token is checked before anything is recorded, so a call without it leaves no trace in got.
  // A body that cannot be read or decoded counts as a tool with an empty name and falls through to
  // the plain reply.
  http::Response serve(http::Request& r) {
    if (!hostcall::HasBearer(r, "tok")) return http::ErrorResponse(403, "forbidden");
    auto body = r.ReadBody(1 << 20);
    auto call = json::Decode<hostcall::ToolCall>(body ? *body : "");
    {
      std::lock_guard l(mu);
      got.push_back({r.raw_query, std::string(r.header.Get("Quillmere-Launch")), body ? *body : ""});
    }
    http::Response ok;
    ok.header.Set("Content-Type", "application/json");
    std::string tool = call ? call->tool : "";
    if (tool == "refuse") return http::ErrorResponse(403, "forbidden");
    if (tool == "garbled") {
      ok.body = "not a reply";
      return ok;
    }
    if (tool == "fail") {
      ok.body = json::Encode(hostcall::ToolReply{"that went wrong", true});
      return ok;
    }
    if (tool == "hold") {
      std::unique_lock l(mu);
      ++holding;
      // The callback takes the mutex before it notifies. Otherwise the caller could leave between
      // the wait's check of its condition and its going to sleep, and the wake-up would be lost.
      auto stop = r.ctx.OnDone([this] {
        std::lock_guard g(mu);
        cv.notify_all();
      });
      cv.wait(l, [&] { return released > 0 || r.ctx.Done(); });
      --holding;
      // A caller that has gone is looked at first, so it does not use up a permit meant for
      // another held call.
      if (r.ctx.Done()) {
        ++ended;
        return http::ErrorResponse(500, "gone");
      }
      --released;
      ok.body = json::Encode(hostcall::ToolReply{"released", false});
      return ok;
    }
    ok.body = json::Encode(hostcall::ToolReply{call ? call->arguments.text : "", false});
    return ok;
  }
  void release() {
    {
      std::lock_guard l(mu);
      ++released;
    }
    cv.notify_all();
  }
  int held() {
    std::lock_guard l(mu);
    return holding;
  }
  int gone() {
    std::lock_guard l(mu);
    return ended;
  }
  std::vector<Got> taken() {
    std::lock_guard l(mu);
    // Leaves got empty, so the next call returns just the requests that came in between.
    return std::exchange(got, {});
  }
};

// One "quillmere mcp" with its three streams on pipes.
struct Bridge {
  proctree::Tree tree;
  int in = -1, out = -1, err = -1;
  // Bytes read beyond the last line handed out; one read can bring several lines.
  std::string buffered;

  explicit Bridge(std::vector<std::string> args, std::optional<std::string> token = "tok") {
    int i[2], o[2], e[2];
    // With O_CLOEXEC the child does not inherit the test's own pipe ends. If it held the write end
    // of its own input, closing that end here would not end the input.
    EXPECT_EQ(pipe2(i, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(o, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(e, O_CLOEXEC), 0);
    std::vector<std::string> env;
    // Settings of the same prefix from the developer's shell are dropped, so the child sees just
    // the token and launch id set below, or no token at all for nullopt.
    for (char** p = environ; *p; ++p) {
      std::string_view v(*p);
      if (!v.starts_with("QUILLMERE_")) env.emplace_back(v);
    }
    if (token) env.push_back("QUILLMERE_HOOK_TOKEN=" + *token);
    env.push_back("QUILLMERE_LAUNCH=launch01");
    args.insert(args.begin(), "mcp");
    proctree::Command c = proctree::Cmd(Program, args);
    c.env = env;
    c.stdinFd = i[0];
    c.stdoutFd = o[1];
    c.stderrFd = e[1];
    auto t = proctree::Spawn(c, proctree::Leader::Group);
    EXPECT_TRUE(t) << (t ? "" : t.error().Text());
    if (t) tree = std::move(*t);
    ::close(i[0]);
    ::close(o[1]);
    ::close(e[1]);
    in = i[1];
    // The child's ends were closed above. If this process kept the write ends of the two outputs,
    // rest() would wait for an end that never comes.
    out = o[0];
    err = e[0];
  }
  ~Bridge() {
    if (in >= 0) ::close(in);
    // Kills a child that is still running. When its state cannot be told it counts as reaped, so
    // that no signal goes to a pid that may have been given to another process.
    if (tree.Pid() > 0 && !tree.Reaped().value_or(true)) {
      ::kill(tree.Pid(), SIGKILL);
      (void)tree.Wait();
    }
    ::close(out);
    ::close(err);
  }

  void send(std::string_view bytes) {
    // A pipe may take just part of the bytes, and the longest line sent here is 3 MiB, so what is
    // left is sent again until nothing remains.
    while (!bytes.empty()) {
      ssize_t n = ::write(in, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(size_t(n));
    }
  }
  void endInput() {
    ::close(in);
    in = -1;
  }
  // The next line of output without its "\n"; "" when none came in a generous while.
  std::string line() {
    // One deadline covers all the reads for a line, so output that trickles in without a line end
    // cannot stretch the wait.
    auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      if (auto nl = buffered.find('\n'); nl != std::string::npos) {
        std::string l = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return "";
      char buf[65536];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return "";
      buffered.append(buf, size_t(n));
    }
  }
  // All that is left on an output until the program closes it.
  static std::string rest(int fd) {
    std::string all;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, size_t(n));
    return all;
  }
  // Waits for the program to end. The code comes from the ExitError that Wait gives; another kind
  // of failure becomes -1, which no test expects.
  int exitCode() {
    auto st = tree.Wait();
    if (st) return 0;
    const auto* x = base::As<base::ExitError>(st.error());
    return x ? x->status : -1;
  }
};

// The id goes in as raw JSON, so a text id is passed with its quotes: "7" in quotes and a bare 7
// are different ids. ping carries the line end that send needs, and pong has none because line()
// strips it.
std::string ping(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})" "\n"; }
std::string pong(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})"; }
// args is raw JSON too; when it is empty the "arguments" member is left out altogether.
std::string call(const std::string& id, const std::string& tool, const std::string& args = "") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool + "\"" +
         (args.empty() ? "" : R"(,"arguments":)" + args) + "}}\n";
}
// The text is encoded as a JSON string, so arguments that were echoed back appear as quoted JSON
// inside the answer.
std::string toolAnswer(const std::string& id, const std::string& text, bool isError) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":)" +
         json::Encode(text) + R"(}],"isError":)" + (isError ? "true" : "false") + "}}";
}

TEST(MCPCommand, AnswersEachLineAsTheProtocolSays) {
  Spawn host;
  Bridge b({"--endpoint", host.endpoint, "--session", "s1"});
  struct Case {
    std::string name, line, answer;  // answer "": none
  } cases[] = {
      {"a numeric id", ping("7"), pong("7")},
      {"a text id", ping(R"("7")"), pong(R"("7")")},
      {"a null id", ping("null"), pong("null")},
      {"an id as written", ping("1.50"), pong("1.50")},
      {"initialize without a version", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"","capabilities":{"tools":{}},"serverInfo":{"name":"quillmere","version":"1"}}})"},
      {"initialize", R"({"id":2,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})" "\n",
       R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"quillmere","version":"1"}}})"},
      {"an unknown method", R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})" "\n",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found"}})"},
      {"not JSON", "{\"id\":4,\n", ""},
      {"not an object", "[1]\n", ""},
      {"a method that is not a text", R"({"id":5,"method":5})" "\n", ""},
      {"an empty line", "\r\n", ""},
      {"a notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n", ""},
      {"a cancel of nothing", R"({"method":"notifications/cancelled","params":{"requestId":99}})" "\n", ""},
      {"a tool call", call("6", "echo", R"({"task":"x"})"), toolAnswer("6", R"({"task":"x"})", false)},
      {"a tool call without arguments", call(R"("c")", "echo"), toolAnswer(R"("c")", "{}", false)},
      {"a refusal", call("8", "refuse"), toolAnswer("8", "Quillmere refused this call", true)},
      {"an answer that is not a reply", call("9", "garbled"), toolAnswer("9", "Quillmere refused this call", true)},
      {"a failed tool", call("10", "fail"), toolAnswer("10", "that went wrong", true)},
  };
  // Each case is followed by a ping; a tool call's answer may come after the ping's.
  for (const auto& c : cases) {
    b.send(c.line);
    b.send(ping(R"("after")"));
    // The ping shows that a case without an answer gave none: its pong must be the next line. With
    // an answer two lines are read and compared without regard to order. A surplus line would turn
    // up as the first line of the next case and fail there.
    std::multiset<std::string> want = {pong(R"("after")")}, got = {b.line()};
    if (!c.answer.empty()) {
      want.insert(c.answer);
      got.insert(b.line());
    }
    EXPECT_EQ(got, want) << c.name;
  }
  auto got = host.taken();
  // Five cases reach the host: two echoes, the refusal, the garbled reply and the failed tool. The
  // 403 for "refuse" is given after the request was recorded. The check is fatal because the lines
  // below index into got.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].query, "session=s1");
  EXPECT_EQ(got[0].launch, "launch01");
  EXPECT_EQ(got[0].body, R"({"tool":"echo","arguments":{"task":"x"}})");
  EXPECT_EQ(got[1].body, R"({"tool":"echo","arguments":{}})");

  b.send(R"({"id":11,"method":"tools/list"})" "\n");
  auto list = json::Parse(b.line());
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& t : (*list)["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"spawn", "wait", "result"}));
  EXPECT_EQ((*list)["result"]["tools"][0]["inputSchema"]["required"], json::Value::array({"task"}));

  // The last line needs no line end; the end of input ends the program well.
  b.send(ping("12").substr(0, ping("12").size() - 1));
  b.endInput();
  EXPECT_EQ(b.line(), pong("12"));
  EXPECT_EQ(b.exitCode(), 0);
  EXPECT_EQ(Bridge::rest(b.err), "");
}

TEST(MCPCommand, TakesLinesUpToOneMebibyteAndARoomForCRLF) {
  Spawn host;
  Bridge b({"--endpoint", host.endpoint, "--session", "s1"});
  // content is the length of the whole line without its line end. For id 1 the head is 31 bytes
  // and the closing quote and brace are 2, so 1048576 leaves 1048543 letters of padding. content
  // must not be less than head plus 2, or the unsigned subtraction wraps.
  auto padded = [](const std::string& id, size_t content) {
    std::string head = R"({"id":)" + id + R"(,"method":"ping","pad":")";
    return head + std::string(content - head.size() - 2, 'x') + "\"}";
  };
  b.send(padded("1", 1 << 20) + "\r\n");
  EXPECT_EQ(b.line(), pong("1"));
  b.send(padded("2", (1 << 20) + 1) + "\r\n");
  EXPECT_EQ(b.line(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"the request is over 1 MB"}})");
  // One answer for the whole 3 MiB shows that the rest of a long line is skipped up to its line
  // end, and the ping after it that reading goes on at the next line.
  b.send(std::string(3 << 20, ' ') + "\n");
  EXPECT_EQ(b.line(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"the request is over 1 MB"}})");
  b.send(ping("3"));
  EXPECT_EQ(b.line(), pong("3"));
}

TEST(MCPCommand, CallsRunAsideAndEndWithTheirCancelOrTheInput) {
  Spawn host;
  Bridge b({"--endpoint", host.endpoint, "--session", "s1"});
  // A held call does not stop the reading; answers come as calls finish.
  b.send(call("7", "hold"));
  ASSERT_TRUE(testkit::Eventually([&] { return host.held() == 1; }));
  b.send(call("8", "echo", "[1]"));
  EXPECT_EQ(b.line(), toolAnswer("8", "[1]", false));
  // A cancel names the id as it was written: "7" is not 7.
  b.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"7"}})" "\n");
  // The pong proves that the cancel line has been read before the call is released. The "released"
  // answer then shows that the cancel did not touch it.
  b.send(ping("0"));
  EXPECT_EQ(b.line(), pong("0"));
  host.release();
  EXPECT_EQ(b.line(), toolAnswer("7", "released", false));

  b.send(call("7", "hold"));
  ASSERT_TRUE(testkit::Eventually([&] { return host.held() == 1; }));
  b.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"x"}})" "\n");
  EXPECT_EQ(b.line(), toolAnswer("7", "Quillmere could not be reached", true));
  EXPECT_TRUE(testkit::Eventually([&] { return host.gone() == 1; }));

  // At the end of input the calls in flight are ended and still answered.
  b.send(call(R"("a")", "hold"));
  b.send(call(R"("b")", "hold"));
  ASSERT_TRUE(testkit::Eventually([&] { return host.held() == 2; }));
  b.endInput();
  // The two calls may end in either order, so their answers are compared as a set.
  std::set<std::string> last = {b.line(), b.line()};
  EXPECT_EQ(last, (std::set<std::string>{toolAnswer(R"("a")", "Quillmere could not be reached", true),
                                          toolAnswer(R"("b")", "Quillmere could not be reached", true)}));
  EXPECT_EQ(b.exitCode(), 0);
  // ended is never reset: one from the cancel above and two from the end of input make 3.
  EXPECT_TRUE(testkit::Eventually([&] { return host.gone() == 3; }));
}

TEST(MCPCommand, KillingItEndsItsHeldCall) {
  Spawn host;
  Bridge b({"--endpoint", host.endpoint, "--session", "s1"});
  b.send(call("1", "hold"));
  // Without this wait the kill could come before the call reached the host, and there would be
  // nothing for it to end.
  ASSERT_TRUE(testkit::Eventually([&] { return host.held() == 1; }));
  ::kill(b.tree.Pid(), SIGKILL);
  EXPECT_TRUE(testkit::Eventually([&] { return host.gone() == 1; }));
}

TEST(MCPCommand, RefusesBadFlagsAndTargetsAndSurvivesAMissingHost) {
  Spawn host;
  testkit::ReservedPort none;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    bool usage;
  } cases[] = {
      {"an unknown flag", {"--nonsense"}, 2, true},
      {"a flag without its value", {"--endpoint"}, 2, true},
      {"no session", {"--endpoint", host.endpoint}, 2, false},
      {"a session id with a slash", {"--endpoint", host.endpoint, "--session", "a/b"}, 2, false},
      {"a session id beginning with a dash", {"--endpoint", host.endpoint, "--session=-a"}, 2, false},
      {"a name for the host", {"--endpoint", "http://localhost:1/spawn", "--session", "s1"}, 2, false},
      {"https", {"--endpoint", "https://127.0.0.1:1/spawn", "--session", "s1"}, 2, false},
      {"a query", {"--endpoint", host.endpoint + "?x=1", "--session", "s1"}, 2, false},
  };
  for (const auto& c : cases) {
    // The input ends at once, so a program that wrongly accepted the arguments would still finish
    // and fail the code check instead of hanging the test.
    Bridge b(c.args);
    b.endInput();
    EXPECT_EQ(b.exitCode(), c.code) << c.name;
    EXPECT_EQ(Bridge::rest(b.out), "") << c.name;
    std::string err = Bridge::rest(b.err);
    // Bad flags must print something on the error output; a missing session or a bad target must
    // end with code 2 in silence.
    EXPECT_EQ(!err.empty(), c.usage) << c.name << ": " << err;
  }

  Bridge down({"--endpoint", "http://" + none.Addr() + "/spawn", "--session", "s1"});
  down.send(call("1", "echo"));
  EXPECT_EQ(down.line(), toolAnswer("1", "Quillmere could not be reached", true));

  // Without a token the program still starts and answers a ping by itself. Just the tool call
  // fails, on the host's 403.
  Bridge untokened({"--endpoint", host.endpoint, "--session", "s1"}, std::nullopt);
  untokened.send(ping("1"));
  EXPECT_EQ(untokened.line(), pong("1"));
  untokened.send(call("2", "echo"));
  EXPECT_EQ(untokened.line(), toolAnswer("2", "Quillmere refused this call", true));
}

}  // namespace
}  // namespace qm::quillmere
