/*
 * Exercises the server's token, registration, quick answers, presence signal and broadcasts.
 * Compile-time checks settle which handler and event records are accepted, and death tests cover
 * the mistakes found only at start-up. The connection tests register handlers on a Fixture's
 * server and then talk to it through a Harness, a client with a role. An answered call doubles as
 * a synchronisation point: it shows that the connection is registered, or that events broadcast
 * earlier have had their turn.
 */
#include <gtest/gtest.h>

#include "host/api/testutil_test.hpp"
#include "proto/device_records.hpp"
#include "proto/remote_records.hpp"
#include "proto/settings_records.hpp"

#include <mutex>
#include <optional>
#include <thread>

namespace qm::api {
namespace {

using namespace qm::api::testing;
using namespace std::chrono_literals;

// True for an empty string as well, so the caller checks the length separately.
bool lowerHex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST(Server, Token) {
  auto a = Server::New({});
  auto b = Server::New({});
  // id::New(32) gives 32 bytes written as two hex digits each, hence 64 characters.
  EXPECT_EQ(a->Token().size(), 64u);
  EXPECT_TRUE(lowerHex(a->Token()));
  EXPECT_NE(a->Token(), b->Token());
  Options o;
  o.token = "handed-over-token-of-the-previous-run-0123456789";
  // New takes its options by value, so o.token is still intact for the comparison.
  EXPECT_EQ(Server::New(o)->Token(), o.token);
}

TEST(ServerDeathTest, RegistrationMistakesStopStartUp) {
  // This style runs the death test's child as a fresh start of the test binary instead of
  // continuing from a bare fork, which matters in a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto h = [](const Ctx&, Conn&, std::string_view) -> Result<std::string> { return std::string("{}"); };
  EXPECT_DEATH(Server::New({})->Handle("hello", h), "api: no such method to handle: hello");
  EXPECT_DEATH(Server::New({})->Handle("files.nothing", h), "api: no such method to handle: files.nothing");
  // The first registration succeeds; the second aborts although it goes through the other
  // function, because both put the name into the same route map.
  EXPECT_DEATH(
      {
        auto s = Server::New({});
        s->Handle("files.read", h);
        s->HandleOrdered("files.read", h);
      },
      "api: handled twice: files.read");
  auto q = [](const Ctx&, Conn&, std::string_view) -> std::optional<Result<std::string>> { return std::nullopt; };
  // This server is new and has no route for files.read, so there is nothing to attach the quick
  // answer to.
  EXPECT_DEATH(Server::New({})->HandleQuick("files.read", q), "api: no plain handler to add a quick answer to: files.read");
  // Having a handler is not enough: the string form of Handle takes the inline flag from the
  // method's row, and handleQuick turns such a route down.
  EXPECT_DEATH(
      {
        auto s = Server::New({});
        s->Handle("settings.get", h);
        s->HandleQuick("settings.get", q);
      },
      "api: no plain handler to add a quick answer to: settings.get");
}

// The typed registration takes only handlers of the method's own records.
struct Probe {
  // The requires expression turns an unmet constraint into false instead of a compile error. It
  // sees only Handle's constraints, not the static_asserts in its body, so it cannot tell that
  // "hello" is refused there.
  template <proto::MethodName N, class F>
  static constexpr bool accepts = requires(Server& s, F f) { s.Handle<N>(f); };
};
using PathFn = Result<proto::PathParams> (*)(const Ctx&, Conn&, const proto::PathParams&);
using HelloFn = Result<proto::HelloResult> (*)(const Ctx&, Conn&, const proto::HelloParams&);
using ProjectFn = Result<proto::ProjectParams> (*)(const Ctx&, Conn&, const proto::ProjectParams&);
using RawFn = Result<json::RawJSON> (*)(const Ctx&, Conn&, const proto::Empty&);
using StateFn = Result<proto::RemoteState> (*)(const Ctx&, Conn&, const proto::Empty&);
static_assert(Probe::accepts<"remote.get", StateFn>);
using WrongResultFn = Result<proto::ProjectParams> (*)(const Ctx&, Conn&, const proto::Empty&);
static_assert(!Probe::accepts<"remote.get", WrongResultFn>);  // wrong result record
static_assert(!Probe::accepts<"remote.get", ProjectFn>);      // wrong records
static_assert(!Probe::accepts<"remote.get", PathFn>);         // wrong records
static_assert(!Probe::accepts<"remote.set", StateFn>);        // wrong params record
static_assert(!Probe::accepts<"keys.list", RawFn>);           // the row's result record exists
static_assert(!Probe::accepts<"files.nothing", RawFn>);       // not a method
using EncodedFn = Result<Encoded<proto::RemoteState>> (*)(const Ctx&, Conn&, const proto::Empty&);
using EncodedProjectFn = Result<Encoded<proto::ProjectParams>> (*)(const Ctx&, Conn&, const proto::Empty&);
// Accepted through the second half of TypedHandler, which allows Encoded<R> where R is the row's
// result record.
static_assert(Probe::accepts<"remote.get", EncodedFn>);
static_assert(!Probe::accepts<"remote.get", EncodedProjectFn>);  // encoded, but the wrong record

// The typed broadcast takes only the event's own record.
struct BroadcastProbe {
  // The event's record is a plain parameter of Broadcast<E>, so D must be that record or convert
  // to it.
  template <proto::EventName E, class D>
  static constexpr bool accepts = requires(Server& s, const D& d) { s.Broadcast<E>(d); };
};
static_assert(BroadcastProbe::accepts<"settings.changed", proto::Settings>);
static_assert(BroadcastProbe::accepts<"vcs.changed", proto::CheckoutParams>);
static_assert(!BroadcastProbe::accepts<"settings.changed", proto::Empty>);   // wrong data record
static_assert(!BroadcastProbe::accepts<"settings.chnaged", proto::Settings>);  // not an event

TEST(Server, TypedRegistration) {
  Fixture fx;
  fx.srv->Handle<"devices.keys">([](const Ctx&, Conn& c, const proto::IDParams& p) -> Result<proto::DeviceKeys> {
    // Echoes the decoded ID and the connection's role, so the answer shows that both reached the
    // handler.
    return proto::DeviceKeys{.MLDSA = p.ID, .Ed25519 = c.Role()};
  });
  fx.srv->Handle<"remote.set">([](const Ctx&, Conn&, const proto::RemoteSetParams& p) -> Result<proto::RemoteState> {
    if (p.Relay == "bad") return Fail(Errorf(CodeInvalid, "a document needs %d lines", 2));
    return proto::RemoteState{.Enabled = p.Enabled, .Relay = p.Relay};
  });
  Harness h(*fx.srv);
  h.Hello();
  // The key "ID" still fills the field that is written as "id", and the unknown key "other" is
  // ignored.
  auto r = Parse(h.Call("devices.keys", R"({"ID":"src","other":1})"));
  EXPECT_EQ(r["result"], Json::parse(R"({"mldsa":"src","ed25519":"owner"})"));
  // The handler sets only Enabled and Relay; connected and local are still written, with their
  // default false.
  EXPECT_EQ(Parse(h.Call("remote.set", R"({"Enabled":true,"relay":"r"})"))["result"],
            Json::parse(R"({"enabled":true,"connected":false,"relay":"r","local":false})"));
  EXPECT_EQ(Parse(h.Call("remote.set", R"({"relay":"bad"})"))["error"]["message"], "a document needs 2 lines");
}

// A record encoded once answers exactly as the record would; params that are
// absent, "{}" or fill nothing alike, and params that are no object still refused.
TEST(Server, EncodedResultsAndEmptyParams) {
  Fixture fx;
  proto::Settings s;
  s.Accent = "#b18cff";
  s.Todo = {"TODO", "\u00e9\"quoted\""};
  // Encoded here, before any request; the copies the handler returns share this one text.
  Encoded<proto::Settings> once(s);
  std::atomic<int> calls{0};
  fx.srv->Handle<"settings.get">(
      [&](const Ctx&, Conn&, const proto::Empty&) -> Result<Encoded<proto::Settings>> {
        ++calls;
        return once;
      });
  fx.srv->Handle<"devices.keys">([](const Ctx&, Conn&, const proto::IDParams& p) -> Result<proto::DeviceKeys> {
    return proto::DeviceKeys{.MLDSA = p.ID, .Ed25519 = ""};
  });
  Harness h(*fx.srv);
  h.Hello();
  // Compared as parsed JSON, so key order and escaping style do not matter.
  const Json want = Json::parse(json::Encode(s));
  struct Case {
    const char* method;
    const char* params;
    Json result;  // null: refused as bad params
  } cases[] = {
      {"settings.get", "", want},
      {"settings.get", "{}", want},
      {"settings.get", R"({"other":1})", want},
      {"settings.get", "[1]", nullptr},
      {"settings.get", "7", nullptr},
      {"devices.keys", "{}", Json::parse(R"({"mldsa":"","ed25519":""})")},
      {"devices.keys", R"({"id":"a","other":1})", Json::parse(R"({"mldsa":"a","ed25519":""})")},
      {"devices.keys", "[]", nullptr},
  };
  // Absent params and "{}" skip the parser, while {"other":1} goes through it and fills nothing;
  // all three must give the same answer. An array or a number fails to decode.
  for (const auto& c : cases) {
    auto r = Parse(h.Call(c.method, c.params));
    if (c.result.is_null()) {
      EXPECT_EQ(r["error"]["code"], "invalid") << c.method << " " << c.params << ": " << r.dump();
    } else {
      EXPECT_EQ(r["result"], c.result) << c.method << " " << c.params << ": " << r.dump();
    }
  }
  // Only the first three settings.get cases reach the handler. "[1]" and "7" are refused by the
  // adapter before it is called.
  EXPECT_EQ(calls.load(), 3);
}

// A quick answer is given on the connection's event loop, where inline methods
// run; a quick try that gives none, or params that do not decode, reach the
// method's handler on the pool as they would without it.
TEST(Server, QuickAnswersOnTheEventLoop) {
  Fixture fx;
  std::mutex mu;
  std::thread::id loop, quick, handler;
  std::atomic<int> handled{0};
  // The ids are written on the event loop and on a pool thread, so each write takes the lock.
  auto mark = [&](std::thread::id& at) {
    std::lock_guard g(mu);
    at = std::this_thread::get_id();
  };
  // This method runs inline, so the thread it records is the yardstick for the event loop.
  fx.srv->Handle<"settings.get">([&](const Ctx&, Conn&, const proto::Empty&) -> Result<proto::Settings> {
    mark(loop);
    return proto::Settings{};
  });
  fx.srv->Handle<"devices.keys">([&](const Ctx&, Conn&, const proto::IDParams& p) -> Result<proto::DeviceKeys> {
    mark(handler);
    ++handled;
    return proto::DeviceKeys{.MLDSA = "handler", .Ed25519 = p.ID};
  });
  fx.srv->HandleQuick<"devices.keys">(
      [&](const Ctx&, Conn& c, const proto::IDParams& p) -> std::optional<Result<proto::DeviceKeys>> {
        mark(quick);
        // An error counts as an answer: the request ends here and the handler is not called.
        if (p.ID == "refused") return Fail(Errorf(CodeInvalid, "refused at once"));
        if (p.ID != "kept") return std::nullopt;
        return proto::DeviceKeys{.MLDSA = "quick", .Ed25519 = c.Role()};
      });
  Harness h(*fx.srv);
  h.Hello();
  struct Case {
    const char* params;
    const char* result;  // none: the error's code
    const char* code;
    int handled;  // the handler's calls so far
  } cases[] = {
      {R"({"id":"kept"})", R"({"mldsa":"quick","ed25519":"owner"})", nullptr, 0},
      {R"({"id":"other"})", R"({"mldsa":"handler","ed25519":"other"})", nullptr, 1},
      {R"({"id":"refused"})", nullptr, "invalid", 1},
      {"[1]", nullptr, "invalid", 1},
  };
  // The handled counts accumulate, so the order of the cases matters. "kept" leaves 0, "other"
  // falls through and makes it 1, and "refused" is answered by the quick function. "[1]" fails to
  // decode twice, first in the quick adapter, which then gives no answer, and again in the
  // handler's adapter, which refuses it without calling the handler, so the count stays at 1.
  for (const auto& c : cases) {
    auto r = Parse(h.Call("devices.keys", c.params));
    if (c.result) EXPECT_EQ(r["result"], Json::parse(c.result)) << c.params << ": " << r.dump();
    else EXPECT_EQ(r["error"]["code"], c.code) << c.params << ": " << r.dump();
    EXPECT_EQ(handled.load(), c.handled) << c.params;
  }
  // Must come before the comparisons, since this call is what fills in loop. It uses the same
  // harness because the claim is about this connection's own loop.
  ASSERT_TRUE(Parse(h.Call("settings.get")).contains("result"));
  std::lock_guard g(mu);
  EXPECT_EQ(quick, loop);
  EXPECT_NE(handler, loop);
}

TEST(Server, Connected) {
  Fixture fx;
  // Taken before any client exists; it must become set later, which shows that a task already
  // waiting on it would wake.
  Event before = fx.srv->Connected();
  EXPECT_FALSE(before.IsSet());
  {
    Harness a(*fx.srv);
    // Waiting for the answer ensures the connection is registered before the signal is read. No
    // hello is sent: presence does not depend on the greeting.
    ASSERT_TRUE(a.Call("events.want", R"({"events":[]})").has_value());
    EXPECT_TRUE(before.IsSet());
    EXPECT_TRUE(fx.srv->Connected().IsSet());
    Harness b(*fx.srv);
    ASSERT_TRUE(b.Call("events.want", R"({"events":[]})").has_value());
  }
  // Both harnesses are gone by now, so the signal handed out must be unset again, and the next
  // connection must set this very one.
  Event after = fx.srv->Connected();
  EXPECT_FALSE(after.IsSet());
  Harness c(*fx.srv);
  ASSERT_TRUE(c.Call("events.want", R"({"events":[]})").has_value());
  EXPECT_TRUE(after.IsSet());
}

TEST(Server, BroadcastReachesWhoMaySee) {
  Fixture fx;
  Harness owner(*fx.srv, "owner");
  Harness watch(*fx.srv, "watch");
  Harness quiet(*fx.srv, "owner");  // never says hello
  owner.Hello();
  watch.Hello();
  // The answer proves the connection is up, and the wish names an event that is broadcast below,
  // so only the missing hello can explain why nothing arrives.
  ASSERT_TRUE(quiet.Call("events.want", R"({"events":["session.changed"]})").has_value());

  fx.srv->Broadcast("session.changed", proto::IDParams{"s1"});
  // The exact checkout value "scratch" makes the record owners-only. The next broadcast differs
  // only in its capital S and goes to watchers too.
  fx.srv->Broadcast("vcs.changed", proto::CheckoutParams{"p", "", "scratch"});
  fx.srv->Broadcast("vcs.changed", proto::CheckoutParams{"p", "", "Scratch"});
  // Empty raw JSON leaves out the "data" key altogether, as the exact comparison for o[3] checks.
  fx.srv->Broadcast("host.beat", EventData::Raw(""));

  auto events = [](Harness& h) {
    h.Call("files.Read");  // every event broadcast before is queued ahead of this answer
    std::vector<Json> out;
    for (auto& e : h.TakeEvents()) out.push_back(Json::parse(e));
    return out;
  };
  auto o = events(owner);
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[0], Json::parse(R"({"event":"session.changed","data":{"id":"s1"}})"));
  EXPECT_EQ(o[1]["data"]["checkout"], "scratch");
  EXPECT_EQ(o[2]["data"]["checkout"], "Scratch");
  EXPECT_EQ(o[3], Json::parse(R"({"event":"host.beat"})"));
  auto w = events(watch);
  // One fewer than the owner: "scratch" was withheld, so "Scratch", the third broadcast, is the
  // second to arrive here.
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0]["event"], "session.changed");
  EXPECT_EQ(w[1]["data"]["checkout"], "Scratch");
  EXPECT_TRUE(events(quiet).empty());
}

TEST(Server, BroadcastOfAnEventTooLargeIsLoggedAndDropped) {
  Fixture fx;
  Harness h(*fx.srv);
  h.Hello();
  // The 1,048,576 letters alone come to 1 MiB, and the JSON around them adds 34 bytes, which takes
  // the payload past what a control frame may carry.
  fx.srv->Broadcast("x.big", proto::IDParams{std::string(1 << 20, 'a')});
  // An event that had been queued would arrive ahead of this answer, so an empty list afterwards
  // means it was dropped.
  h.Call("files.Read");
  EXPECT_TRUE(h.TakeEvents().empty());
  auto lines = fx.Lines();
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 matches only at the start of the line, so the rest of the encoder's
  // message is left open.
  EXPECT_EQ(lines.back().rfind("api: event x.big: proto: bad frame", 0), 0u);
}

}  // namespace
}  // namespace qm::api
