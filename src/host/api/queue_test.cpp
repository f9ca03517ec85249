// Event wishes and held events, the write queues, Reserve and Remote.
#include <gtest/gtest.h>

#include "host/api/testutil_test.hpp"
#include "proto/frame.hpp"

namespace qm::api {
namespace {

using namespace qm::api::testing;
using namespace std::chrono_literals;

struct QueueTest : ::testing::Test {
  Fixture fx;
  // "sessions.list" hands the test the connection it came on.
  std::mutex mu;
  std::shared_ptr<Conn> grabbed;
  void SetUp() override {
    fx.srv->Handle("sessions.list", Func([this](const Ctx&, Conn& c, const proto::Empty&) -> Result<proto::Empty> {
                     std::lock_guard l(mu);
                     grabbed = c.shared_from_this();
                     return proto::Empty{};
                   }));
  }
  std::shared_ptr<Conn> grab(Harness& h) {
    h.Call("sessions.list");
    std::lock_guard l(mu);
    return std::exchange(grabbed, nullptr);
  }
  // The names of the events that arrived, in order, up to the answer of a probe.
  static std::vector<std::string> names(Harness& h) {
    h.Call("files.Read");
    std::vector<std::string> out;
    for (auto& e : h.TakeEvents()) out.push_back(Json::parse(e)["event"]);
    return out;
  }
  void broadcast(std::string_view name, size_t size = 0) {
    fx.srv->Broadcast(name, proto::IDParams{std::string(size, 'x')});
  }
};

using Names = std::vector<std::string>;

TEST_F(QueueTest, EveryEventUntilTheFirstWish) {
  Harness h(*fx.srv);
  h.Hello();
  broadcast("a.one");
  broadcast("b.two");
  EXPECT_EQ(names(h), (Names{"a.one", "b.two"}));
}

TEST_F(QueueTest, WishesBeforeHelloTakeEffectAfterIt) {
  Harness h(*fx.srv);
  ASSERT_EQ(Parse(h.Call("events.want", R"({"events":["a.one"]})"))["result"], Json::object());
  broadcast("a.one");  // not greeted yet: nothing
  h.Hello();
  broadcast("b.two");
  broadcast("a.one");
  EXPECT_EQ(names(h), (Names{"a.one"}));
}

TEST_F(QueueTest, HeldEventsAreReleasedWhenWanted) {
  Harness h(*fx.srv);
  h.Hello();
  h.Call("events.want", R"({"events":[]})");
  broadcast("x.old");
  fx.clock.Advance(2s);
  broadcast("y.mid");
  broadcast("z.other");
  EXPECT_TRUE(names(h).empty());
  fx.clock.Advance(9s);  // x.old was held 11 s ago, y.mid 9 s ago
  h.Send(5, "events.want", R"({"events":["x.old","y.mid"]})");
  std::vector<std::string> order;
  for (;;) {
    auto f = h.Next();
    ASSERT_TRUE(f.has_value());
    auto j = Json::parse(f->payload);
    if (j.contains("id")) break;
    order.push_back(j["event"]);
  }
  EXPECT_EQ(order, (Names{"y.mid"}));
  // z.other stays held; widening the wish releases it.
  h.Call("events.want", R"({"events":["z.other"]})");
  EXPECT_EQ(h.TakeEvents().size(), 1u);
  broadcast("z.other");
  EXPECT_EQ(names(h), (Names{"z.other"}));
}

TEST_F(QueueTest, HeldEventsBeyondTheirBudgetGoOldestFirst) {
  Harness h(*fx.srv);
  h.Hello();
  h.Call("events.want", R"({"events":[]})");
  broadcast("e.1", 100 * 1024);
  broadcast("e.2", 100 * 1024);
  broadcast("e.3", 100 * 1024);  // 300 KiB held: e.1 goes
  h.Call("events.want", R"({"events":["e.1","e.2","e.3"]})");
  Names got;
  for (auto& e : h.TakeEvents()) got.push_back(Json::parse(e)["event"]);
  EXPECT_EQ(got, (Names{"e.2", "e.3"}));
}

TEST_F(QueueTest, WishesOfTwoHundredFiftySixNames) {
  Harness h(*fx.srv);
  std::string list = R"({"events":[)";
  for (int i = 0; i < 256; ++i) list += (i ? ",\"e" : "\"e") + std::to_string(i) + "\"";
  list += "]}";
  EXPECT_EQ(Parse(h.Call("events.want", list))["result"], Json::object());
}

TEST_F(QueueTest, ControlQueueLimit) {
  Harness h(*fx.srv);
  h.Hello();
  auto c = grab(h);
  h.pipe().Pause(true);
  c->sendControl("{}");
  ASSERT_TRUE(Eventually([&] { return h.pipe().Held() == 1; }));  // the writer holds that one
  // Eight frames of exactly 1 MiB each: the queue holds 8 MiB and the connection stays.
  const std::string payload(proto::MaxControlPayload - proto::HeaderSize, ' ');
  for (int i = 0; i < 8; ++i) c->sendControl(payload);
  EXPECT_FALSE(c->Context().Done());
  c->sendControl("1");
  EXPECT_TRUE(c->Context().Done());
  EXPECT_TRUE(h.pipe().WaitClosed());
  h.pipe().Pause(false);
}

TEST_F(QueueTest, ControlFramesOvertakeWaitingData) {
  Gate queued;
  fx.srv->HandleOrdered("term.input", Func([](const Ctx& ctx, Conn& c, const proto::Empty&) -> Result<proto::Empty> {
                          const std::string chunk(65536, 'd');
                          for (int i = 0; i < 48; ++i) {  // 3 MiB
                            if (!c.room(ctx, chunk.size())) return Fail(base::New("no room"));
                            c.sendFrame(proto::TypeData, 9, chunk);
                          }
                          c.sendFrame(proto::TypeEnd, 9, "");
                          return proto::Empty{};
                        }));
  fx.srv->HandleOrdered("term.resize", Func([&](const Ctx& ctx, Conn&, const proto::Empty&) -> Result<proto::Empty> {
                          queued.Pass(ctx);  // term.input's answer is queued by now
                          return proto::Empty{};
                        }));
  Harness h(*fx.srv);
  h.Hello();
  h.pipe().Pause(true);
  h.Send(99, "files.Read");
  ASSERT_TRUE(Eventually([&] { return h.pipe().Held() == 1; }));
  h.Send(1, "term.input");
  h.Send(2, "term.resize");
  ASSERT_TRUE(queued.WaitFor(1));
  h.pipe().Pause(false);
  queued.Open();
  std::vector<int> types;
  std::vector<uint64_t> ids;
  while (types.size() < 52) {
    auto f = h.Next();
    ASSERT_TRUE(f.has_value());
    types.push_back(f->type);
    if (f->type == proto::TypeControl) {
      auto j = Json::parse(f->payload);
      ids.push_back(j.value("id", uint64_t(0)));
    }
  }
  // The probe's refusal, then term.input's answer, before any of its data.
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(types[0], proto::TypeControl);
  EXPECT_EQ(types[1], proto::TypeControl);
  EXPECT_EQ(ids[1], 1u);
  int data = 0;
  for (int t : types) data += t == proto::TypeData;
  EXPECT_EQ(data, 48);
}

// The data budget counts each queued frame once: a long stream keeps flowing.
TEST_F(QueueTest, SixtyFourMiBThroughTheDataQueue) {
  Harness h(*fx.srv);
  h.Hello();
  auto c = grab(h);
  const size_t frames = 1024;
  std::thread producer([c] {
    std::string chunk(65536, '\0');
    for (size_t i = 0; i < frames; ++i) {
      chunk[0] = char(i);
      ASSERT_TRUE(c->room(c->Context(), chunk.size()));
      c->sendFrame(proto::TypeData, 3, chunk);
    }
    c->sendFrame(proto::TypeEnd, 3, "");
  });
  size_t got = 0, bytes = 0;
  bool ended = false, inOrder = true;
  while (!ended) {
    auto f = h.Next();
    ASSERT_TRUE(f.has_value()) << "stalled after " << got << " frames";
    if (f->type == proto::TypeData) {
      inOrder = inOrder && f->payload[0] == char(got);
      ++got;
      bytes += f->payload.size();
    }
    ended = f->type == proto::TypeEnd;
  }
  producer.join();
  EXPECT_EQ(got, frames);
  EXPECT_EQ(bytes, size_t(64) << 20);
  EXPECT_TRUE(inOrder);
  // And the connection still answers.
  EXPECT_TRUE(Parse(h.Call("sessions.list")).contains("result"));
}

TEST_F(QueueTest, RoomWaitsUntilTheWriterTakesData) {
  Harness h(*fx.srv);
  h.Hello();
  auto c = grab(h);
  h.pipe().Pause(true);
  const std::string chunk(65536, 'd');
  // One frame goes to the (held) writer; then 4 MiB less 32 KiB fill the queue.
  ASSERT_TRUE(c->room(c->Context(), chunk.size()));
  c->sendFrame(proto::TypeData, 1, chunk);
  ASSERT_TRUE(Eventually([&] { return h.pipe().Held() == 1; }));
  for (int i = 0; i < 63; ++i) {
    ASSERT_TRUE(c->room(c->Context(), chunk.size()));
    c->sendFrame(proto::TypeData, 1, chunk);
  }
  ASSERT_TRUE(c->room(c->Context(), 32768));
  c->sendFrame(proto::TypeData, 1, std::string(32768, 'h'));
  std::atomic<bool> through{false};
  std::thread w([&] {
    through = c->room(c->Context(), chunk.size());
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(through.load());  // still waiting: the queue is full and nothing moves
  h.pipe().Pause(false);
  w.join();
  EXPECT_TRUE(through.load());
}

TEST_F(QueueTest, RoomGivesUpWhenItsContextEnds) {
  Harness h(*fx.srv);
  h.Hello();
  auto c = grab(h);
  h.pipe().Pause(true);
  const std::string chunk(65536, 'd');
  for (int i = 0; i < 65; ++i) {
    ASSERT_TRUE(c->room(c->Context(), chunk.size()));
    c->sendFrame(proto::TypeData, 1, chunk);
  }
  auto [ctx, cancel] = base::WithCancel(c->Context());
  std::thread w([&, ctx = ctx] { EXPECT_FALSE(c->room(ctx, chunk.size())); });
  cancel();
  w.join();
  h.pipe().Pause(false);
}

TEST_F(QueueTest, WritesAreBatchedWhenTheTransportCan) {
  Harness h(*fx.srv, "owner", Pipe::Options{.writeAll = true});
  h.Hello();
  auto c = grab(h);
  h.pipe().Pause(true);
  c->sendControl("{}");
  ASSERT_TRUE(Eventually([&] { return h.pipe().Held() == 1; }));
  for (int i = 0; i < 100; ++i) c->sendControl(std::string(1000, ' '));
  int before = h.pipe().WriteAlls();
  h.pipe().Pause(false);
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(h.Next().has_value());
  // 100 frames of 1,005 bytes go in two batches, each filled past 64 KiB at most by one frame.
  EXPECT_EQ(h.pipe().WriteAlls() - before, 2);
}

TEST_F(QueueTest, Reserve) {
  Harness w1(*fx.srv, "watch"), w2(*fx.srv, "watch"), w3(*fx.srv, "watch"), o(*fx.srv, "owner");
  for (Harness* h : {&w1, &w2, &w3, &o}) h->Hello();
  auto c1 = grab(w1), c2 = grab(w2), c3 = grab(w3), co = grab(o);
  ASSERT_TRUE(c1 && c2 && c3 && co);

  // Exactly the connection's room succeeds; one byte more fails.
  auto a = c1->Reserve(MaxReservedConn - 10);
  ASSERT_TRUE(a.has_value());
  auto over = c1->Reserve(11);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(AsCoded(over.error())->code, "unavailable");
  EXPECT_EQ(AsCoded(over.error())->message, "too much is waiting to be received; try again shortly");
  auto b = c1->Reserve(10);
  ASSERT_TRUE(b.has_value());

  // Two watching connections hold 192 MiB: a third cannot take a byte, an owner
  // can still take its own 96 MiB (288 of 384 MiB in all).
  auto d = c2->Reserve(MaxReservedConn);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(c3->Reserve(1).has_value());
  auto e = co->Reserve(MaxReservedConn);
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(co->Reserve(1).has_value());

  // A release frees its bytes once, however often it is called.
  (*d)();
  (*d)();
  auto f = c3->Reserve(MaxReservedConn);
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(c3->Reserve(1).has_value());
  EXPECT_FALSE(c2->Reserve(1).has_value());
  for (auto* r : {&*a, &*b, &*e, &*f}) (*r)();
}

TEST_F(QueueTest, Remote) {
  Harness local(*fx.srv);
  Harness plain(*fx.srv, "owner", Pipe::Options{.writeAll = true, .hasRemote = true, .remote = false});
  Harness relay(*fx.srv, "watch", Pipe::Options{.writeAll = true, .hasRemote = true, .remote = true});
  for (Harness* h : {&local, &plain, &relay}) h->Hello();
  EXPECT_FALSE(grab(local)->Remote());
  EXPECT_FALSE(grab(plain)->Remote());
  EXPECT_TRUE(grab(relay)->Remote());
}

}  // namespace
}  // namespace qm::api
