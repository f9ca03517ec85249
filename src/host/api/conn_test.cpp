/*
 * Drives ServeConn as a client would, over an in-memory pipe, and checks the answers, the order in
 * which handlers ran and the way a connection ends. A test registers the handlers it needs on the
 * fixture's server, then builds a Harness, which starts serving at once, and sends it requests by
 * id or raw frames. Tests of concurrency hold handlers at a Gate or an Event, so that the state
 * under test is reached for certain and not by timing. Such a handler has to be let go before the
 * Harness can be destroyed, since its destructor waits for the connection to end.
 */
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "host/api/plane.hpp"
#include "host/api/serve.hpp"
#include "host/api/testutil_test.hpp"
#include "proto/frame.hpp"

namespace qm::api {
namespace {

using namespace qm::api::testing;
using namespace std::chrono_literals;

// Handlers whose behaviour the path of their params picks.
Result<proto::PathParams> behave(const Ctx&, Conn&, const proto::PathParams& p) {
  // The coded error sits inside a plain one. The client must get the inner code and sentence, "the
  // file changed on disk", without the "saving: " put before it.
  if (p.Path == "conflict") return Fail(base::Errorf("saving: %w", Errorf(CodeConflict, "the file changed on disk")));
  // This and the next one carry a system error number in their chain; the cases below expect a
  // sentence for the user in place of the path and the system's text.
  if (p.Path == "full") return Fail(base::PathErr("write", "/d/f", ENOSPC));
  if (p.Path == "ro") return Fail(base::PathErr("open", "/d/f", EROFS));
  if (p.Path == "odd") return Fail(base::New("an odd failure"));
  // Thrown, not returned: it has to be caught at the handler's edge and answered as "internal",
  // just like the uncoded error above.
  if (p.Path == "panic") throw std::runtime_error("boom");
  if (p.Path == "huge") {
    proto::PathParams r = p;
    // The path alone takes up MaxResult bytes, so the JSON around it pushes the encoded result
    // over the limit.
    r.Path = std::string(MaxResult, 'x');
    return r;
  }
  return p;
}

// One handler stands behind three methods, so a case can change the role a method needs while the
// behaviour stays the same. SetUp runs before each test's body, which may still add handlers of
// its own before it makes a Harness.
struct ConnTest : ::testing::Test {
  Fixture fx;
  void SetUp() override {
    fx.srv->Handle("files.read", Func(behave));
    fx.srv->Handle("vcs.commit", Func(behave));
    fx.srv->Handle("vcs.status", Func(behave));
  }
};

// Gives "" when the answer holds no error, so a case that expects success can leave its code and
// message empty and be compared in the same way.
std::string code(const Json& r) { return r.contains("error") ? r["error"].value("code", "") : ""; }
std::string message(const Json& r) { return r.contains("error") ? r["error"].value("message", "") : ""; }
// Eight lowercase hex digits: "0a1b2c3d" passes, "0A1B2C3D" and "0a1b" do not.
bool incidentID(const std::string& s) {
  if (s.size() != 8) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST_F(ConnTest, HelloAnswers) {
  Harness h(*fx.srv, "watch");
  auto r = Parse(h.Hello());
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"], Json::parse(R"({"major":1,"minor":20,"version":"v1.2.3","role":"watch","machine":"box"})"));
  // The request was sent without a "have" field, and the answer then bears no digest.
  EXPECT_FALSE(r.contains("digest"));
}

// Requests refused or failed with a coded error; the connection stays.
TEST_F(ConnTest, RefusalsAndFailures) {
  struct Case {
    const char* name;
    const char* role;
    bool greet;
    const char* method;
    const char* params;
    // An empty code means that a result is expected; an empty reason is not compared at all.
    std::string code, message, reason;
  };
  // Null params stand for the list of 257 names built below, while "" leaves the field out of the
  // request. "files.Read" differs from the registered "files.read" in one capital, which shows
  // that method names are matched by case.
  const Case cases[] = {
      {"unknown method", "owner", true, "files.Read", "{}", "invalid", "unknown method", ""},
      {"no hello yet", "owner", false, "vcs.status", "{}", "invalid", "say hello first", ""},
      {"role lacks the need", "watch", true, "vcs.commit", "{}", "forbidden", "this device can only watch", "watch_only"},
      {"watch may call a watch method", "watch", true, "vcs.status", R"({"path":"a"})", "", "", ""},
      {"no handler registered", "owner", true, "files.tree", "{}", "unavailable", "not in this version", ""},
      {"bad hello", "owner", false, "hello", R"({"major":2})", "invalid", "reload the page to update it", ""},
      {"hello without params", "owner", false, "hello", "", "invalid", "reload the page to update it", ""},
      {"too many event names", "owner", true, "events.want", nullptr, "invalid", "name at most 256 events", ""},
      {"event names not an object", "owner", true, "events.want", "[]", "invalid", "name at most 256 events", ""},
      {"events.want without params", "owner", true, "events.want", "", "invalid", "name at most 256 events", ""},
      {"params that do not decode", "owner", true, "files.read", "[]", "invalid", "bad params", ""},
      {"params of the wrong type", "owner", true, "files.read", R"({"path":7})", "invalid", "bad params", ""},
      {"coded error", "owner", true, "files.read", R"({"path":"conflict"})", "conflict", "the file changed on disk", ""},
      {"disk full", "owner", true, "files.read", R"({"path":"full"})", "unavailable",
       "the disk is full; free some space, then try again", ""},
      {"read-only disk", "owner", true, "files.read", R"({"path":"ro"})", "unavailable",
       "the disk is read-only, so nothing could be saved on it", ""},
      {"other failure", "owner", true, "files.read", R"({"path":"odd"})", "internal", "something went wrong", ""},
      {"handler panic", "owner", true, "files.read", R"({"path":"panic"})", "internal", "something went wrong", ""},
      {"result too large", "owner", true, "files.read", R"({"path":"huge"})", "too_large",
       "the answer is too large to send", ""},
  };
  // One name over the limit of 256: {"events":["e0","e1",...,"e256"]}. The first name goes without
  // a comma before it.
  std::string many = R"({"events":[)";
  for (int i = 0; i < 257; ++i) many += (i ? ",\"e" : "\"e") + std::to_string(i) + "\"";
  many += "]}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, so neither greeting nor role carries over. The server is
    // shared by them all, which is why the refusals add up in fx.forbidden.
    Harness h(*fx.srv, c.role);
    if (c.greet) {
      ASSERT_TRUE(Parse(h.Hello()).contains("result"));
    }
    auto r = Parse(h.Call(c.method, c.params ? c.params : many));
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(code(r), c.code) << r.dump();
    EXPECT_EQ(message(r), c.message);
    if (!c.reason.empty()) {
      EXPECT_EQ(r["error"].value("reason", ""), c.reason);
    }
    if (c.code.empty()) {
      EXPECT_TRUE(r.contains("result"));
    }
    // An internal error hides its cause from the client and gives an ID in its detail instead, by
    // which the log line can be found.
    if (c.code == "internal") {
      EXPECT_TRUE(incidentID(r["error"].value("detail", "")));
    }
    // The connection carries on.
    auto again = Parse(h.Call("files.Read", "{}"));
    // This holds for the cases that never greeted too: the method's name is looked up before the
    // greeting is asked for, else they would read "say hello first" here.
    EXPECT_EQ(message(again), "unknown method");
  }
  // Of all the cases, just the one where the role fell short is reported; requests refused for
  // other reasons, such as bad params or a missing hello, leave no entry.
  ASSERT_EQ(fx.forbidden.size(), 1u);
  EXPECT_EQ(fx.forbidden[0], (std::pair<std::string, std::string>{"watch", "vcs.commit"}));
}

// The ID sent to the client must be the one in the log, or a user's report could not be matched to
// its cause. A failure with a known cause is logged without an ID.
TEST_F(ConnTest, IncidentIDStandsInTheLog) {
  Harness h(*fx.srv);
  h.Hello();
  auto r = Parse(h.Call("files.read", R"({"path":"panic"})"));
  std::string id = r["error"].value("detail", "");
  ASSERT_TRUE(incidentID(id)) << id;
  bool found = false;
  // Only the start is compared, since the entry may go on after the newline that follows the
  // panic's value.
  for (const auto& l : fx.Lines())
    if (l.rfind("api: files.read: error " + id + ": panic: boom\n", 0) == 0) found = true;
  EXPECT_TRUE(found);

  auto d = Parse(h.Call("files.read", R"({"path":"full"})"));
  EXPECT_EQ(code(d), "unavailable");
  found = false;
  // Here the whole line is compared: the log keeps the path and the system's text, which the
  // client's sentence leaves out.
  for (const auto& l : fx.Lines())
    if (l == "api: files.read: write /d/f: no space left on device") found = true;
  EXPECT_TRUE(found);
}

// The handler echoes its params, so the result shows what it was given: every field is there and
// empty. A JSON null is accepted as well as a missing field.
TEST_F(ConnTest, ParamsLeftOutReachTheHandlerEmpty) {
  Harness h(*fx.srv);
  h.Hello();
  auto r = Parse(h.Call("files.read"));
  EXPECT_EQ(r["result"], Json::parse(R"({"projectId":"","path":""})"));
  auto n = Parse(h.Call("files.read", "null"));
  EXPECT_TRUE(n.contains("result"));
}

TEST_F(ConnTest, HelloThenRequestBackToBack) {
  Harness h(*fx.srv);
  // The second request goes out without waiting for the first answer. The greeting must have taken
  // effect before the next frame is judged, else request 2 would be refused with "say hello
  // first".
  h.Send(1, "hello", R"({"major":1})");
  h.Send(2, "vcs.status", R"({"path":"p"})");
  EXPECT_TRUE(Parse(h.Response(1)).contains("result"));
  EXPECT_EQ(Parse(h.Response(2))["result"]["path"], "p");
}

// A refused hello does not count as a greeting, yet it does not use up the connection's chance: a
// proper one may follow on the same connection.
TEST_F(ConnTest, BadHelloLeavesTheConnectionUngreeted) {
  Harness h(*fx.srv);
  EXPECT_EQ(code(Parse(h.Call("hello", R"({"major":2})"))), "invalid");
  EXPECT_EQ(message(Parse(h.Call("vcs.status", "{}"))), "say hello first");
  EXPECT_TRUE(Parse(h.Hello()).contains("result"));
  EXPECT_TRUE(Parse(h.Call("vcs.status", "{}")).contains("result"));
  // A later hello changes nothing.
  EXPECT_TRUE(Parse(h.Hello()).contains("result"));
}

// The host does not check that ids are unique; matching answers to requests is up to the client.
// The two handlers may finish in either order, so the paths are compared as a set.
TEST_F(ConnTest, SameIDTwiceIsAnsweredTwice) {
  Harness h(*fx.srv);
  h.Hello();
  h.Send(7, "vcs.status", R"({"path":"a"})");
  h.Send(7, "vcs.status", R"({"path":"b"})");
  std::set<std::string> paths;
  for (int i = 0; i < 2; ++i) paths.insert(Parse(h.Response(7))["result"].value("path", ""));
  EXPECT_EQ(paths, (std::set<std::string>{"a", "b"}));
}

// Cases that end the connection: ServeConn returns the reading error.
TEST_F(ConnTest, MalformedInputEndsTheConnection) {
  struct Case {
    const char* name;
    std::string msg;
    std::string want;  // the start of the error's text
  };
  // Puts a control header before the payload: type 1, then stream 0 in four bytes. The length 5 is
  // given because the zero bytes would otherwise end the literal after its first byte.
  auto control = [](std::string_view p) {
    std::string m = std::string("\x01\0\0\0\0", 5);
    m += p;
    return m;
  };
  // None of these connections says hello first, so the checks apply before any greeting. In the
  // second case the last header byte makes the stream 7, where a control frame must be on stream
  // 0.
  const Case cases[] = {
      {"short frame", std::string("\x01\0", 2), "proto: bad frame: 2 bytes is shorter than the header"},
      {"control frame on a stream", std::string("\x01\0\0\0\x07{}", 7), "proto: bad frame"},
      {"unknown type", std::string("\x06\0\0\0\x01", 5), "proto: bad frame"},
      {"not an object", control("[1,2]"), "api: bad request"},
      {"not JSON", control("{\"id\":1,"), "api: bad request"},
      {"id 0", control(R"({"id":0,"method":"hello"})"), "api: bad request"},
      {"no method", control(R"({"id":3})"), "api: bad request"},
      {"id not a number", control(R"({"id":"3","method":"hello"})"), "api: bad request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(*fx.srv);
    // Handed to the pipe as it is, since the harness's own Send would wrap it in a well-formed
    // frame.
    h.pipe().Send(c.msg);
    auto err = h.Wait();
    ASSERT_TRUE(err.has_value());
    // A match at position 0 makes this a test of the prefix, so the rest of the error's text is
    // free to change.
    EXPECT_EQ(err->Text().rfind(c.want, 0), 0u) << err->Text();
    EXPECT_TRUE(h.pipe().WaitClosed());
    // Nothing was answered.
    EXPECT_FALSE(h.Next(0ms).has_value());
  }
}

TEST_F(ConnTest, FramesForUnknownStreamsAreIgnored) {
  Harness h(*fx.srv);
  h.Hello();
  // Neither stream 5 nor stream 9 was ever opened. Such frames are dropped without an answer or an
  // error, and the call that follows shows the connection still up.
  h.SendFrame(proto::TypeData, 5, "abc");
  h.SendFrame(proto::TypeEnd, 5, "");
  h.SendFrame(proto::TypeReset, 9, "{}");
  EXPECT_TRUE(Parse(h.Call("vcs.status", "{}")).contains("result"));
}

TEST_F(ConnTest, TheSixtyFifthRequestIsRefusedWhileOrderedOnesRun) {
  Gate gate;
  // Atomic because the handlers add to it on threads other than the test's, which reads it.
  std::atomic<int> ordered{0};
  fx.srv->Handle("projects.closed", Func([&](const Ctx& ctx, Conn&, const proto::Empty&) -> Result<proto::Empty> {
                   gate.Pass(ctx);
                   return proto::Empty{};
                 }));
  fx.srv->HandleOrdered("term.input", Func([&](const Ctx&, Conn&, const proto::Empty&) -> Result<proto::Empty> {
                          ++ordered;
                          return proto::Empty{};
                        }));
  Harness h(*fx.srv);
  h.Hello();
  for (uint64_t id = 1; id <= 64; ++id) h.Send(id, "projects.closed");
  // All 64 must be inside the handler before the next one is sent; otherwise the 65th might find a
  // slot still free and be accepted.
  ASSERT_TRUE(gate.WaitFor(64));
  h.Send(65, "projects.closed");
  auto r = Parse(h.Response(65));
  EXPECT_EQ(code(r), "unavailable");
  EXPECT_EQ(message(r), "too many requests at once");
  // Ordered requests do not count towards the 64, so these three are answered while every slot is
  // still taken.
  for (uint64_t id = 100; id < 103; ++id) h.Send(id, "term.input");
  for (uint64_t id = 100; id < 103; ++id) EXPECT_TRUE(Parse(h.Response(id)).contains("result"));
  EXPECT_EQ(ordered.load(), 3);
  gate.Open();
  // The refusal of the 65th cost the held requests nothing: each still gets its own answer once
  // the gate opens.
  for (uint64_t id = 1; id <= 64; ++id) EXPECT_TRUE(Parse(h.Response(id)).contains("result")) << id;
  // The slots are free again.
  EXPECT_TRUE(Parse(h.Call("projects.closed")).contains("result"));
}

TEST_F(ConnTest, OrderedRequestsRunOneAfterAnotherInOrder) {
  std::mutex mu;
  std::vector<int> seen;
  std::atomic<int> inside{0}, most{0};
  fx.srv->HandleOrdered("term.input", Func([&](const Ctx&, Conn&, const proto::IDParams& p) -> Result<proto::Empty> {
                          int n = ++inside;
                          most = std::max(most.load(), n);
                          // Keeps each handler inside for a while, so that two running at once
                          // would be likely to overlap and show up in the highest count.
                          std::this_thread::sleep_for(100us);
                          {
                            std::lock_guard l(mu);
                            seen.push_back(std::stoi(p.ID));
                          }
                          --inside;
                          return proto::Empty{};
                        }));
  Harness h(*fx.srv);
  h.Hello();
  for (int i = 1; i <= 200; ++i) h.Send(uint64_t(i), "term.input", R"({"id":")" + std::to_string(i) + "\"}");
  // A handler notes its number before it returns, so once all 200 answers are in, the list is
  // complete and can be read below without the lock.
  for (int i = 1; i <= 200; ++i) ASSERT_TRUE(h.Response(uint64_t(i)).has_value());
  std::vector<int> want(200);
  for (int i = 0; i < 200; ++i) want[i] = i + 1;
  EXPECT_EQ(seen, want);
  EXPECT_EQ(most.load(), 1);
}

// "term.input" is ordered and may be answered on the event loop: there while no
// ordered request waits or runs, else in its turn after them.
TEST_F(ConnTest, AnOrderedInlineMethodRunsOnTheLoopOnlyWhenNoneWaits) {
  Gate gate;
  std::mutex mu;
  std::vector<std::string> seen;
  // Called from the event loop's thread as well as from the pool's, hence the lock.
  auto note = [&](std::string what) {
    std::lock_guard l(mu);
    seen.push_back(std::move(what));
  };
  // Takes its turn in the same queue as "term.input"; held at the gate, it keeps that queue busy
  // for as long as the test wants.
  fx.srv->Handle("term.resize", Func([&](const Ctx& ctx, Conn&, const proto::IDParams&) -> Result<proto::Empty> {
                   gate.Pass(ctx);
                   note("resize");
                   return proto::Empty{};
                 }));
  fx.srv->Handle("term.input", Func([&](const Ctx&, Conn&, const proto::IDParams& p) -> Result<proto::Empty> {
                   // The harness marks its loop's thread as a network thread, which is how the
                   // handler can tell where it runs.
                   note(p.ID + (OnNetworkThread() ? " on the loop" : " on the pool"));
                   return proto::Empty{};
                 }));
  Harness h(*fx.srv);
  h.Hello();
  h.Send(1, "term.input", R"({"id":"a"})");
  ASSERT_TRUE(h.Response(1).has_value());
  h.Send(2, "term.resize", R"({"id":"r"})");
  ASSERT_TRUE(gate.WaitFor(1));
  h.Send(3, "term.input", R"({"id":"b"})");
  // Not answered past the resize that waits.
  EXPECT_FALSE(h.Response(3, 100ms).has_value());
  // Lets the resize finish; "b" then follows on the pool, in its turn, though an idle queue would
  // have let it run on the loop.
  gate.Open();
  ASSERT_TRUE(h.Response(2).has_value());
  ASSERT_TRUE(h.Response(3).has_value());
  // The pool task answers "b" a moment before it sees the queue empty; a "c"
  // arriving in that moment takes its turn there, so ask until the queue is idle.
  bool onLoop = false;
  // Gives up after at most 196 tries, ids 4 to 199, with 10 ms between them: about two seconds.
  for (uint64_t id = 4; id < 200 && !onLoop; ++id) {
    h.Send(id, "term.input", R"({"id":"c"})");
    ASSERT_TRUE(h.Response(id).has_value());
    std::lock_guard l(mu);
    onLoop = seen.back() == "c on the loop";
    if (!onLoop) std::this_thread::sleep_for(10ms);
  }
  std::lock_guard l(mu);
  EXPECT_TRUE(onLoop);
  ASSERT_GE(seen.size(), 4u);
  // The first three entries have a fixed order; after them come one or more from "c", of which the
  // last must have run on the loop.
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
            (std::vector<std::string>{"a on the loop", "resize", "b on the pool"}));
}

// The queue of ordered requests is bounded, so a client that sends faster than the handlers work
// loses its connection instead of filling the host's memory.
TEST_F(ConnTest, TooManyOrderedRequestsWaitingEndsTheConnection) {
  Gate gate;
  fx.srv->HandleOrdered("term.input", Func([&](const Ctx& ctx, Conn&, const proto::Empty&) -> Result<proto::Empty> {
                          gate.Pass(ctx);
                          return proto::Empty{};
                        }));
  Harness h(*fx.srv);
  h.Hello();
  h.Send(1, "term.input");
  ASSERT_TRUE(gate.WaitFor(1));
  // Ids 2 to 1025 make 1,024 requests, exactly as many as may wait. Waiting for the first to enter
  // the gate matters: it runs by then and no longer counts among them.
  for (uint64_t id = 2; id <= 1025; ++id) h.Send(id, "term.input");
  // 1,024 wait behind the running one; the connection still answers.
  EXPECT_TRUE(Parse(h.Call("vcs.status", "{}")).contains("result"));
  // With no time to wait this just asks whether ServeConn has returned; it must not have, as the
  // limit is reached but not passed.
  EXPECT_FALSE(h.Wait(0ms).has_value());
  h.Send(2000, "term.input");
  // Nobody opens this gate. The running handler gets out through its context, which ends with the
  // connection, and ServeConn can then return.
  auto err = h.Wait();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "api: too many requests waiting");
  EXPECT_TRUE(h.pipe().WaitClosed());
}

TEST_F(ConnTest, HelloTimer) {
  // a says hello at 29 s and is kept; b never does and is dropped at 30 s.
  Harness a(*fx.srv);
  // Sent before any hello and so refused, but the answer proves that the connection is being
  // served. Waiting for its timer to sleep before b is made fixes the order in which the two
  // timers come due.
  ASSERT_TRUE(a.Call("events.want", R"({"events":[]})").has_value());
  ASSERT_TRUE(fx.clock.WaitForSleepers(1));
  Harness b(*fx.srv);
  ASSERT_TRUE(b.Call("events.want", R"({"events":[]})").has_value());
  fx.clock.Advance(29s);
  ASSERT_TRUE(Parse(a.Hello()).contains("result"));
  EXPECT_FALSE(b.pipe().HostClosed());
  // 29 s and 1 s make the full 30 s for both connections, so both timers fire; only the one
  // without a greeting closes its connection.
  fx.clock.Advance(1s);
  EXPECT_TRUE(b.pipe().WaitClosed());
  auto err = b.Wait();
  ASSERT_TRUE(err.has_value());
  // a's timer came due first and found it greeted.
  EXPECT_TRUE(Parse(a.Call("vcs.status", "{}")).contains("result"));
  EXPECT_FALSE(a.pipe().HostClosed());
}

TEST_F(ConnTest, BadHelloKeepsTheTimerRunning) {
  Harness h(*fx.srv);
  ASSERT_EQ(code(Parse(h.Call("hello", R"({"major":2})"))), "invalid");
  ASSERT_TRUE(fx.clock.WaitForSleepers(1));
  // The refused hello neither stopped nor restarted the timer: 30 s from the start still end the
  // connection.
  fx.clock.Advance(30s);
  EXPECT_TRUE(h.pipe().WaitClosed());
}

// The end of a connection's context may be run, and what its callbacks hold let
// go of, on another thread after the connection's event loop is gone: nothing a
// callback holds may need that loop then.
TEST_F(ConnTest, ContextCallbacksMayOutliveTheEventLoop) {
  auto made = base::WithCancel(Ctx::Background());
  Ctx ctx = made.first;
  CancelFunc cancel = made.second;
  Event mayRegister, release;
  std::mutex mu;
  std::optional<base::Registration> last;  // runs after every callback of the connection's own
  fx.srv->Handle("projects.closed", Func([&](const Ctx&, Conn& c, const proto::Empty&) -> Result<proto::Empty> {
                   // Holds the handler back until the reader has placed its callback, so that the
                   // one added next comes after it.
                   mayRegister.Wait(Ctx::Background());
                   // Blocks whichever thread ends the context, which keeps that thread inside
                   // cancel until the test releases it.
                   auto r = c.Context().OnDone([release] { release.Wait(Ctx::Background()); });
                   std::lock_guard g(mu);
                   // Moved out of the handler so that the registration lives on after it has
                   // returned.
                   last = std::move(r);
                   return proto::Empty{};
                 }));
  auto h = std::make_unique<Harness>(*fx.srv, "owner", Pipe::Options{}, ctx);
  h->Hello();
  h->Send(1, "projects.closed");
  // Once this is answered the reader waits for the next frame, its callback in place.
  ASSERT_TRUE(h->Hello());
  mayRegister.Set();
  ASSERT_TRUE(h->Response(1));
  std::thread ending([cancel] { cancel(); });  // held in the last callback
  EXPECT_TRUE(h->Wait().has_value());
  // Destroys the event loop while the other thread is still inside cancel. What the callbacks hold
  // is let go of only after the release below, with the loop already gone.
  h.reset();
  release.Set();
  ending.join();
}

// A connection may end well after its client has gone: here a handler on the
// pool holds it, as a stalled machine may. The harness keeps the connection's
// event loop until it has ended, since what the handler does at its end posts
// to that loop.
TEST_F(ConnTest, TheHarnessKeepsItsLoopUntilTheConnectionEnds) {
  Event entered, release;
  fx.srv->Handle("projects.closed", Func([&](const Ctx&, Conn&, const proto::Empty&) -> Result<proto::Empty> {
                   entered.Set();
                   // Waits on the background context and not on the connection's, so the end of
                   // the connection does not free it.
                   release.Wait(Ctx::Background());
                   return proto::Empty{};
                 }));
  auto h = std::make_unique<Harness>(*fx.srv);
  ASSERT_TRUE(h->Hello());
  h->Send(1, "projects.closed");
  ASSERT_TRUE(entered.WaitFor(20s));
  Pipe& pipe = h->pipe();  // the connection's transport holds it while the connection lasts
  std::atomic<bool> gone{false};
  // The harness's destructor blocks until the handler returns, so it needs a thread of its own;
  // the flag is set only once the harness is destroyed.
  std::thread closing([&] {
    h.reset();
    gone = true;
  });
  // The client has gone and the host has closed its end; only the handler is left.
  ASSERT_TRUE(pipe.WaitClosed());
  EXPECT_FALSE(gone.load());
  release.Set();
  closing.join();
  EXPECT_TRUE(gone.load());
}

TEST_F(ConnTest, CallersContextEndsTheConnection) {
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  std::atomic<bool> started{false}, ended{false};
  fx.srv->Handle("projects.closed", Func([&](const Ctx& c, Conn&, const proto::Empty&) -> Result<proto::Empty> {
                   started = true;
                   // Blocks until the handler's context ends, which the caller's cancel must bring
                   // about through the connection.
                   c.Wait();
                   ended = true;
                   return proto::Empty{};
                 }));
  Harness h(*fx.srv, "owner", {}, ctx);
  h.Hello();
  h.Send(1, "projects.closed");
  // Without this the cancel could come before the handler had begun; it might then never run, and
  // the last check would fail.
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  cancel();
  EXPECT_TRUE(h.pipe().WaitClosed());
  EXPECT_TRUE(h.Wait().has_value());
  // ServeConn returns only after its handlers have, so the flag is already set and needs no
  // waiting.
  EXPECT_TRUE(ended.load());
}

TEST_F(ConnTest, WriteFailureDropsTheConnection) {
  Harness h(*fx.srv);
  h.Hello();
  // Set after hello was answered, so the write that fails is the answer to the next request.
  h.pipe().FailWrites();
  h.Send(1, "vcs.status", "{}");
  EXPECT_TRUE(h.pipe().WaitClosed());
  EXPECT_TRUE(h.Wait().has_value());
}

// A transport whose writes throw: an exception outside any handler.
class ThrowingWrites : public Transport {
 public:
  explicit ThrowingWrites(std::shared_ptr<Transport> t) : t_(std::move(t)) {}
  asio::awaitable<Result<std::string>> Read(Ctx ctx) override {
    auto op = t_->Read(ctx);
    co_return co_await std::move(op);
  }
  asio::awaitable<Status> Write(Ctx, std::string_view) override {
    // The co_return after it makes this a coroutine, so the exception comes out where the write is
    // awaited and not at the call itself.
    throw std::runtime_error("the writer broke");
    co_return Status{};
  }
  void Close() override { t_->Close(); }

 private:
  std::shared_ptr<Transport> t_;
};

TEST_F(ConnTest, AnExceptionOutsideAHandlerDropsTheConnection) {
  auto pipe = Pipe::Make();
  asio::io_context io;
  std::optional<Error> result;
  // Spawned before the thread starts, so run finds work and does not return at once. The result is
  // written on that thread and read only after the join.
  asio::co_spawn(io, ServeConn(*fx.srv, Ctx::Background(), std::make_shared<ThrowingWrites>(pipe->Host()), "owner"),
                 [&](std::exception_ptr, Error e) { result = e; });
  std::thread t([&] { io.run(); });
  // A valid hello, whose answer is the first write and so the one that throws.
  pipe->Send(std::string("\x01\0\0\0\0", 5) + R"({"id":1,"method":"hello","params":{"major":1}})");
  EXPECT_TRUE(pipe->WaitClosed());
  t.join();  // the loop runs out of work once the connection has ended
  // The pipe is declared before the loop and outlives it; the wakes it holds were made on the
  // loop's executor and must go first.
  pipe->Detach();
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(fx.Panics(), (std::vector<std::string>{"a connection's writer"}));
}

}  // namespace
}  // namespace qm::api
