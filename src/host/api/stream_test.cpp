// Streams: opening, credit in both directions, ends and resets, release.
#include <openssl/evp.h>

#include <map>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "host/api/plane.hpp"
#include "host/api/stream.hpp"
#include "host/api/testutil_test.hpp"
#include "proto/frame.hpp"

namespace qm::api {
namespace {

using namespace qm::api::testing;
using namespace std::chrono_literals;

std::string be32(uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

class Sha256 {
 public:
  Sha256() : c_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(c_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(c_); }
  void Add(std::string_view b) { EVP_DigestUpdate(c_, b.data(), b.size()); }
  std::string Sum() {
    unsigned char d[32];
    unsigned n = 0;
    EVP_DigestFinal_ex(c_, d, &n);
    return std::string(reinterpret_cast<char*>(d), n);
  }

 private:
  EVP_MD_CTX* c_;
};

// A client that follows every stream of its connection: it counts what arrived and
// what is in flight, and gives credit back once a stream's unacknowledged bytes
// reach `returnAt` (never, while `credit` is off).
struct Client {
  explicit Client(Harness& h) : h(h) {}
  struct S {
    std::string data;
    bool keep = true;
    Sha256 sum;
    size_t bytes = 0, frames = 0;
    int64_t inFlight = 0, maxInFlight = 0;
    bool credit = true;
    int64_t returnAt = 1;
    bool end = false, reset = false;
    std::string resetPayload;
    int windows = 0;  // window frames the host sent for the stream
  };
  Harness& h;
  std::map<uint32_t, S> s;

  bool step() {
    auto f = h.Next();
    if (!f) return false;
    if (f->type == proto::TypeControl) return true;
    S& st = s[f->stream];
    switch (f->type) {
      case proto::TypeData:
        st.bytes += f->payload.size();
        ++st.frames;
        st.sum.Add(f->payload);
        if (st.keep) st.data += f->payload;
        st.inFlight += int64_t(f->payload.size());
        st.maxInFlight = std::max(st.maxInFlight, st.inFlight);
        if (st.credit && st.inFlight >= st.returnAt) give(f->stream);
        break;
      case proto::TypeWindow:
        ++st.windows;
        break;
      case proto::TypeEnd:
        st.end = true;
        break;
      case proto::TypeReset:
        st.reset = true;
        st.resetPayload = f->payload;
        break;
    }
    return true;
  }
  // Returns the credit a stream has used so far.
  void give(uint32_t id) {
    S& st = s[id];
    if (st.inFlight) h.SendFrame(proto::TypeWindow, id, be32(uint32_t(st.inFlight)));
    st.inFlight = 0;
  }
  template <class P>
  ::testing::AssertionResult until(P done) {
    while (!done())
      if (!step()) return ::testing::AssertionFailure() << "no frame came";
    return ::testing::AssertionSuccess();
  }
  bool over(uint32_t id) { return s[id].end || s[id].reset; }
};

struct StreamTest : ::testing::Test {
  Fixture fx;
  using Open = std::function<Result<std::string>(const Ctx&, Conn&)>;
  std::mutex mu;
  Open open;
  void SetUp() override {
    fx.srv->Handle("files.read", [this](const Ctx& ctx, Conn& c, std::string_view) -> Result<std::string> {
      Open o;
      {
        std::lock_guard l(mu);
        o = open;
      }
      return o(ctx, c);
    });
  }
  void opens(Open o) {
    std::lock_guard l(mu);
    open = std::move(o);
  }
  // "files.read" opens one stream running fn.
  void streams(Stream::Func fn, std::vector<std::function<void()>> release = {}) {
    opens([fn, release](const Ctx& ctx, Conn& c) -> Result<std::string> {
      auto id = c.Stream(ctx, fn, release);
      if (!id) return Fail(id.error());
      return json::Encode(proto::StreamResult{*id});
    });
  }
  // Asks "files.read"; the stream id of its answer, 0 when it has none.
  static uint32_t start(Harness& h) {
    auto r = Parse(h.Call("files.read", "{}"));
    if (!r.contains("result") || !r["result"].contains("stream")) return 0;
    return r["result"]["stream"];
  }
};

TEST(NextStreamID, WrapsAndSkips) {
  struct Case {
    uint32_t last;
    std::vector<uint32_t> open;
    uint32_t want;
  };
  const Case cases[] = {
      {0, {}, 1},
      {1, {}, 2},
      {4294967294u, {}, 4294967295u},
      {4294967295u, {}, 1},
      {4294967295u, {1, 2}, 3},
      {5, {6, 7, 9}, 8},
  };
  for (const auto& c : cases) {
    auto open = [&](uint32_t id) { return std::find(c.open.begin(), c.open.end(), id) != c.open.end(); };
    EXPECT_EQ(NextStreamID(c.last, open), c.want) << c.last;
  }
}

TEST_F(StreamTest, AtMostOneHundredTwentyEightOpen) {
  Gate gate;
  std::atomic<int> released{0};
  std::vector<uint32_t> ids;
  Error refused;
  opens([&](const Ctx& ctx, Conn& c) -> Result<std::string> {
    for (;;) {
      auto id = c.Stream(
          ctx,
          [&](Stream& s) {
            gate.Pass(s.Context());
            return Status{};
          },
          {[&] { ++released; }});
      if (!id) {
        refused = id.error();
        break;
      }
      ids.push_back(*id);
    }
    return json::Encode(proto::StreamResult{ids.front()});
  });
  Harness h(*fx.srv);
  h.Hello();
  ASSERT_EQ(start(h), 1u);
  ASSERT_EQ(ids.size(), MaxStreams);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1);
  auto* coded = AsCoded(refused);
  ASSERT_TRUE(coded) << refused.Text();
  EXPECT_EQ(coded->code, "unavailable");
  EXPECT_EQ(coded->message, "too many streams are open");

  // Once one is over, another opens, with the next id.
  h.SendFrame(proto::TypeReset, 5, "");
  ASSERT_TRUE(Eventually([&] { return released.load() == 1; }));
  uint32_t next = 0;
  streams([](Stream&) { return Status{}; });
  next = start(h);
  EXPECT_EQ(next, 129u);
  gate.Open();
  // The refused stream's release was the handler's to run: only the 128 opened
  // streams were released.
  ASSERT_TRUE(Eventually([&] { return released.load() == 128; }));
}

TEST_F(StreamTest, OpeningNeedsTheRequestAndTheConnection) {
  std::mutex m;
  std::vector<std::string> errs;
  int released = 0;
  std::atomic<bool> running{false};
  opens([&](const Ctx& ctx, Conn& c) -> Result<std::string> {
    running = true;
    auto fn = [](Stream&) { return Status{}; };
    auto rel = [&] { ++released; };
    auto outside = c.Stream(c.Context(), fn, {rel});
    ctx.Wait();  // until the connection ends
    auto late = c.Stream(ctx, fn, {rel});
    std::lock_guard l(m);
    errs.push_back(outside ? "" : outside.error().Text());
    errs.push_back(late ? "" : late.error().Text());
    return std::string("{}");
  });
  {
    Harness h(*fx.srv);
    h.Hello();
    h.Send(1, "files.read", "{}");
    ASSERT_TRUE(Eventually([&] { return running.load(); }));
  }
  std::lock_guard l(m);
  EXPECT_EQ(errs, (std::vector<std::string>{"api: a stream needs the request's context", "api: connection closed"}));
  EXPECT_EQ(released, 0);
}

TEST_F(StreamTest, NoStreamOpensOnceAnswered) {
  std::mutex m;
  std::optional<Ctx> kept;
  std::shared_ptr<Conn> conn;
  opens([&](const Ctx& ctx, Conn& c) -> Result<std::string> {
    std::lock_guard l(m);
    kept = ctx;
    conn = c.shared_from_this();
    return std::string("{}");
  });
  Harness h(*fx.srv);
  h.Hello();
  ASSERT_TRUE(Parse(h.Call("files.read", "{}")).contains("result"));
  std::lock_guard l(m);
  auto late = conn->Stream(*kept, [](Stream&) { return Status{}; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "api: a stream needs the request's context");
  conn.reset();
}

// One stream whose client gives no credit waits after 256 KiB; another stream of
// the same connection and the connection's answers go on meanwhile.
TEST_F(StreamTest, WithheldCreditStallsOnlyItsOwnStream) {
  std::atomic<int> written{0};
  const std::string mib = [] {
    std::string s(1 << 20, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = char(i * 7 + i / 65536);
    return s;
  }();
  opens([&](const Ctx& ctx, Conn& c) -> Result<std::string> {
    auto slow = c.Stream(ctx, [&](Stream& s) -> Status {
      for (size_t at = 0; at < mib.size(); at += 65536) {
        if (auto st = s.Write(std::string_view(mib).substr(at, 65536)); !st) return st;
        ++written;
      }
      return {};
    });
    auto fast = c.Stream(ctx, [&](Stream& s) { return s.Write(mib); });
    return "{\"stream\":" + std::to_string(*slow) + ",\"other\":" + std::to_string(*fast) + "}";
  });
  Harness h(*fx.srv);
  h.Hello();
  auto r = Parse(h.Call("files.read", "{}"));
  uint32_t slow = r["result"]["stream"], fast = r["result"]["other"];
  Client cl(h);
  cl.s[slow].credit = false;
  ASSERT_TRUE(cl.until([&] { return cl.s[fast].end && cl.s[slow].bytes == 262144; }));
  EXPECT_EQ(cl.s[fast].data, mib);
  EXPECT_EQ(cl.s[slow].frames, 4u);
  ASSERT_TRUE(Eventually([&] { return written.load() == 4; }));
  EXPECT_TRUE(Parse(h.Call("files.Read")).contains("error"));  // answers still come

  // Each window of 64 KiB lets one more frame go.
  h.SendFrame(proto::TypeWindow, slow, be32(65536));
  cl.s[slow].inFlight -= 65536;
  ASSERT_TRUE(cl.until([&] { return cl.s[slow].frames == 5; }));
  ASSERT_TRUE(Eventually([&] { return written.load() == 5; }));
  cl.s[slow].credit = true;
  cl.give(slow);
  ASSERT_TRUE(cl.until([&] { return cl.over(slow); }));
  EXPECT_TRUE(cl.s[slow].end);
  EXPECT_EQ(cl.s[slow].data, mib);
  EXPECT_EQ(cl.s[slow].maxInFlight, 262144);
}

// The host never has more than its window in flight; Narrow lowers the window.
TEST_F(StreamTest, Windows) {
  struct Case {
    int64_t narrow;  // 0: not narrowed
    int64_t window;
  };
  const Case cases[] = {{0, 262144}, {131072, 131072}, {1000, 65536}, {65536, 65536}, {262144, 262144},
                        {1 << 20, 262144}};
  const std::string mib(1 << 20, 'w');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.narrow);
    streams([&](Stream& s) {
      if (c.narrow) s.Narrow(c.narrow);
      return s.Write(mib);
    });
    Harness h(*fx.srv);
    h.Hello();
    uint32_t id = start(h);
    Client cl(h);
    // Credit goes back only once the whole window is in flight: a host that sent
    // less would stall here, one that sent more shows in maxInFlight.
    cl.s[id].returnAt = c.window;
    ASSERT_TRUE(cl.until([&] { return cl.over(id); }));
    EXPECT_TRUE(cl.s[id].end);
    EXPECT_EQ(cl.s[id].bytes, mib.size());
    EXPECT_EQ(cl.s[id].maxInFlight, c.window);
  }
}

// 256 MiB each way through one stream, checked by SHA-256, with at most a window
// in flight.
TEST_F(StreamTest, TwoHundredFiftySixMiBArriveIntact) {
  const size_t blocks = 256;
  std::string block(1 << 20, '\0');
  std::mt19937 rng(11);
  for (size_t i = 0; i < block.size(); i += 4) {
    uint32_t v = rng();
    std::memcpy(&block[i], &v, 4);
  }
  std::string sent;
  streams([&](Stream& s) -> Status {
    Sha256 sum;
    std::string b(block.size(), '\0');
    for (size_t k = 0; k < blocks; ++k) {
      // Each block is the random one turned by its own amount.
      size_t turn = (k * 4099) % block.size();
      std::memcpy(b.data(), block.data() + turn, block.size() - turn);
      std::memcpy(b.data() + block.size() - turn, block.data(), turn);
      sum.Add(b);
      if (auto st = s.Write(b); !st) return st;
    }
    sent = sum.Sum();
    return {};
  });
  Harness h(*fx.srv);
  h.Hello();
  uint32_t id = start(h);
  Client cl(h);
  cl.s[id].keep = false;
  ASSERT_TRUE(cl.until([&] { return cl.over(id); }));
  EXPECT_TRUE(cl.s[id].end);
  EXPECT_EQ(cl.s[id].bytes, blocks << 20);
  EXPECT_EQ(cl.s[id].sum.Sum(), sent);
  EXPECT_LE(cl.s[id].maxInFlight, StreamWindow);

  // And from the client: it sends only with credit; a byte beyond it would end the
  // connection.
  std::string got;
  size_t received = 0;
  streams([&](Stream& s) -> Status {
    Sha256 sum;
    std::vector<char> buf(100000);
    for (;;) {
      auto n = s.Read(buf.data(), buf.size());
      if (!n) {
        if (base::Is(n.error(), base::ErrEOF())) break;
        return Fail(n.error());
      }
      sum.Add(std::string_view(buf.data(), *n));
      received += *n;
    }
    got = sum.Sum();
    return {};
  });
  uint32_t up = start(h);
  Sha256 mine;
  int64_t credit = StreamWindow;
  size_t pos = 0;
  const size_t total = blocks << 20;
  while (pos < total) {
    if (credit < 65536) {
      auto f = h.Next();
      ASSERT_TRUE(f) << "no credit came back after " << pos << " bytes";
      if (f->type == proto::TypeWindow && f->stream == up)
        credit += proto::Credit(proto::Frame{f->type, f->stream, proto::Bytes(f->payload)});
      continue;
    }
    std::string_view chunk = std::string_view(block).substr(pos % block.size(), 65536);
    mine.Add(chunk);
    h.SendFrame(proto::TypeData, up, chunk);
    credit -= 65536;
    pos += 65536;
  }
  h.SendFrame(proto::TypeEnd, up, "");
  ASSERT_TRUE(cl.until([&] { return cl.over(up); }));
  EXPECT_TRUE(cl.s[up].end);
  EXPECT_EQ(received, total);
  EXPECT_EQ(got, mine.Sum());
}

// How the host's side ends: an end frame after all the data, or a reset frame
// holding the coded error.
TEST_F(StreamTest, HostEndsAndResets) {
  struct Case {
    const char* name;
    Stream::Func fn;
    bool end;
    std::string code, message, payload;
  };
  const Case cases[] = {
      {"no error", [](Stream& s) { return s.Write("abc"); }, true, "", "", ""},
      {"a coded error", [](Stream& s) -> Status {
         if (auto st = s.Write("abc"); !st) return st;
         return Fail(Errorf(CodeNotFound, "no such file"));
       },
       false, "not_found", "no such file", R"({"code":"not_found","message":"no such file"})"},
      {"a plain error", [](Stream& s) -> Status {
         if (auto st = s.Write("abc"); !st) return st;
         return Fail(base::New("it broke"));
       },
       false, "internal", "something went wrong", ""},
      {"a panic", [](Stream& s) -> Status {
         if (auto st = s.Write("abc"); !st) return st;
         throw std::runtime_error("boom");
       },
       false, "internal", "something went wrong", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    streams(c.fn);
    Harness h(*fx.srv);
    h.Hello();
    uint32_t id = start(h);
    Client cl(h);
    ASSERT_TRUE(cl.until([&] { return cl.over(id); }));
    EXPECT_EQ(cl.s[id].data, "abc");
    EXPECT_EQ(cl.s[id].end, c.end);
    EXPECT_EQ(cl.s[id].reset, !c.end);
    if (c.end) continue;
    if (!c.payload.empty()) {
      EXPECT_EQ(cl.s[id].resetPayload, c.payload);
    }
    auto e = Json::parse(cl.s[id].resetPayload);
    EXPECT_EQ(e["code"], c.code);
    EXPECT_EQ(e["message"], c.message);
    if (c.code == "internal") {
      EXPECT_EQ(e["detail"].get<std::string>().size(), 8u);
    }
  }
  EXPECT_TRUE(fx.Panics().empty());  // a stream function's panic is the stream's, not the connection's
}

// A client reset while the function waits for credit: Write returns the reset, the
// stream's context ends, and the host sends neither end nor reset for it.
TEST_F(StreamTest, ClientResetWhileWriting) {
  std::mutex m;
  std::string why;
  bool ctxDone = false;
  std::atomic<int> released{0};
  streams(
      [&](Stream& s) {
        auto st = s.Write(std::string(1 << 20, 'r'));
        std::lock_guard l(m);
        why = st ? "" : st.error().Text();
        ctxDone = s.Context().Done();
        return st;
      },
      {[&] { ++released; }});
  Harness h(*fx.srv);
  h.Hello();
  uint32_t id = start(h);
  Client cl(h);
  cl.s[id].credit = false;
  ASSERT_TRUE(cl.until([&] { return cl.s[id].bytes == 262144; }));
  h.SendFrame(proto::TypeReset, id, R"({"code":"invalid","message":"stop"})");
  ASSERT_TRUE(Eventually([&] { return released.load() == 1; }));
  {
    std::lock_guard l(m);
    EXPECT_EQ(why, "api: the client reset the stream");
    EXPECT_TRUE(ctxDone);
  }
  // Whatever the first stream queued came before the end of a second one.
  streams([](Stream&) { return Status{}; });
  uint32_t second = start(h);
  ASSERT_TRUE(cl.until([&] { return cl.over(second); }));
  EXPECT_FALSE(cl.over(id));
  EXPECT_EQ(cl.s[id].bytes, 262144u);
}

// A fed stream has no task of its own: its feed runs on the event loop, sends
// what the credit takes, goes on when credit comes back, and ends the stream as
// it says; a client's reset ends it too. The release functions run once.
TEST_F(StreamTest, FedStreamsFollowTheCreditAndEnd) {
  enum class End { Done, Coded, ClientReset };
  for (End how : {End::Done, End::Coded, End::ClientReset}) {
    SCOPED_TRACE(int(how));
    std::string bytes(600000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + i % 23);
    struct Fed {
      size_t at = 0;
      bool offLoop = false;
      bool sawDone = false;
    };
    auto fed = std::make_shared<Fed>();
    std::atomic<int> released{0};
    opens([&, fed](const Ctx& ctx, Conn& c) -> Result<std::string> {
      auto id = c.FedStream(
          ctx,
          [&, fed](Stream& s) {
            if (!OnNetworkThread()) fed->offLoop = true;
            if (s.Context().Done()) {
              fed->sawDone = true;
              return s.Finish({});
            }
            auto n = s.Offer(std::string_view(bytes).substr(fed->at));
            if (!n) return s.Finish({});
            fed->at += *n;
            if (fed->at < bytes.size()) return;
            if (how == End::Coded) s.Finish(Fail(Errorf(CodeUnavailable, "gone")));
            else if (how == End::Done) s.Finish({});
          },
          {[&] { ++released; }});
      if (!id) return Fail(id.error());
      return json::Encode(proto::StreamResult{*id});
    });
    Harness h(*fx.srv);
    h.Hello();
    uint32_t id = start(h);
    ASSERT_NE(id, 0u);
    Client cl(h);
    cl.s[id].credit = false;
    // The first window's worth, then nothing until credit comes back.
    ASSERT_TRUE(cl.until([&] { return cl.s[id].bytes == 262144; }));
    EXPECT_FALSE(h.Next(100ms).has_value());
    cl.s[id].credit = true;
    cl.give(id);
    if (how == End::ClientReset) {
      ASSERT_TRUE(cl.until([&] { return cl.s[id].bytes == bytes.size(); }));
      h.SendFrame(proto::TypeReset, id, R"({"code":"invalid","message":"stop"})");
      ASSERT_TRUE(Eventually([&] { return released.load() == 1; }));
      EXPECT_TRUE(fed->sawDone);
      EXPECT_FALSE(cl.over(id));
    } else {
      ASSERT_TRUE(cl.until([&] { return cl.over(id); }));
      EXPECT_EQ(cl.s[id].end, how == End::Done);
      if (how == End::Coded) {
        EXPECT_EQ(cl.s[id].resetPayload, R"({"code":"unavailable","message":"gone"})");
      }
      ASSERT_TRUE(Eventually([&] { return released.load() == 1; }));
    }
    EXPECT_EQ(cl.s[id].data, bytes);
    EXPECT_FALSE(fed->offLoop);
  }
}

// A request that fails releases its fed stream without the feed ever running.
TEST_F(StreamTest, AFailedRequestNeverFeedsItsStream) {
  std::atomic<int> fed{0}, released{0};
  opens([&](const Ctx& ctx, Conn& c) -> Result<std::string> {
    auto id = c.FedStream(ctx, [&](Stream& s) { ++fed; s.Finish({}); }, {[&] { ++released; }});
    if (!id) return Fail(id.error());
    return Fail(Errorf(CodeNotFound, "changed my mind"));
  });
  Harness h(*fx.srv);
  h.Hello();
  auto r = Parse(h.Call("files.read", "{}"));
  EXPECT_EQ(r["error"]["code"], "not_found");
  ASSERT_TRUE(Eventually([&] { return released.load() == 1; }));
  EXPECT_TRUE(Parse(h.Call("files.read", "{}")).contains("error"));
  EXPECT_EQ(fed.load(), 0);
}

TEST_F(StreamTest, ClientResetWhileReading) {
  std::mutex m;
  std::string why;
  streams([&](Stream& s) {
    char b[16];
    auto n = s.Read(b, sizeof b);
    std::lock_guard l(m);
    why = n ? "" : n.error().Text();
    return Status{};
  });
  Harness h(*fx.srv);
  h.Hello();
  uint32_t id = start(h);
  h.SendFrame(proto::TypeReset, id, "");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(m);
    return !why.empty();
  }));
  std::lock_guard l(m);
  EXPECT_EQ(why, "api: the client reset the stream");
}

// After the client's end, Read gives what is buffered, then the end of input, and
// no credit goes back for those last bytes.
TEST_F(StreamTest, ClientEnd) {
  Gate gate;
  streams([&](Stream& s) -> Status {
    gate.Pass(s.Context());
    std::string all;
    char b[3];
    for (;;) {
      auto n = s.Read(b, sizeof b);
      if (!n) {
        if (!base::Is(n.error(), base::ErrEOF())) return Fail(n.error());
        break;
      }
      all.append(b, *n);
    }
    return s.Write("got " + all);
  });
  Harness h(*fx.srv);
  h.Hello();
  uint32_t id = start(h);
  h.SendFrame(proto::TypeData, id, "hel");
  h.SendFrame(proto::TypeData, id, "lo");
  h.SendFrame(proto::TypeEnd, id, "");
  // Its answer shows that the read loop has taken the frames before it.
  ASSERT_TRUE(Parse(h.Call("files.Read")).is_object());
  gate.Open();
  Client cl(h);
  ASSERT_TRUE(cl.until([&] { return cl.over(id); }));
  EXPECT_TRUE(cl.s[id].end);
  EXPECT_EQ(cl.s[id].data, "got hello");
  EXPECT_EQ(cl.s[id].windows, 0);
}

// Reading before the client's end returns credit for every byte read.
TEST_F(StreamTest, ReadingReturnsCredit) {
  streams([&](Stream& s) -> Status {
    char b[4];
    auto n = s.Read(b, sizeof b);
    if (!n) return Fail(n.error());
    return {};
  });
  Harness h(*fx.srv);
  h.Hello();
  uint32_t id = start(h);
  h.SendFrame(proto::TypeData, id, "abcdef");
  for (;;) {
    auto f = h.Next();
    ASSERT_TRUE(f);
    if (f->stream != id) continue;
    ASSERT_EQ(f->type, proto::TypeWindow);
    EXPECT_EQ(f->payload, be32(4));
    break;
  }
}

// Client frames that break the stream rules end the whole connection.
TEST_F(StreamTest, BrokenRulesEndTheConnection) {
  struct Frame {
    uint8_t type;
    std::string payload;
  };
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::string error;
  };
  const std::string chunk(65536, 'd');
  const Case cases[] = {
      {"data beyond the credit",
       {{proto::TypeData, chunk}, {proto::TypeData, chunk}, {proto::TypeData, chunk}, {proto::TypeData, chunk},
        {proto::TypeData, "x"}},
       "api: data beyond the stream's credit or after its close"},
      {"data after the end", {{proto::TypeEnd, ""}, {proto::TypeData, "x"}},
       "api: data beyond the stream's credit or after its close"},
      {"credit beyond what was used", {{proto::TypeWindow, be32(1)}}, "api: more credit than was used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> released{0};
    streams(
        [](Stream& s) {
          s.Context().Wait();
          return Status{};
        },
        {[&] { ++released; }});
    {
      Harness h(*fx.srv);
      h.Hello();
      uint32_t id = start(h);
      for (const auto& f : c.frames) h.SendFrame(f.type, id, f.payload);
      auto err = h.Wait();
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Text(), c.error);
    }
    EXPECT_EQ(released.load(), 1);
  }
}

TEST_F(StreamTest, FramesForUnknownStreamsAreIgnored) {
  streams([](Stream& s) { return s.Write("x"); });
  Harness h(*fx.srv);
  h.Hello();
  uint32_t id = start(h);
  Client cl(h);
  ASSERT_TRUE(cl.until([&] { return cl.over(id); }));
  // The stream is over now, and 77 was never opened.
  for (uint32_t s : {id, 77u}) {
    h.SendFrame(proto::TypeData, s, "late");
    h.SendFrame(proto::TypeWindow, s, be32(100));
    h.SendFrame(proto::TypeEnd, s, "");
    h.SendFrame(proto::TypeReset, s, "");
  }
  EXPECT_TRUE(Parse(h.Call("files.Read")).contains("error"));
  EXPECT_FALSE(h.Wait(0ms));
}

// Release functions run exactly once, in the order given, whatever becomes of the
// request and of the stream; the stream function runs only if the request succeeds.
TEST_F(StreamTest, ReleasedExactlyOnce) {
  enum Then { Succeed, Fails, TooLarge, Panics };
  struct Case {
    const char* name;
    Then then;
    Stream::Func fn;
    std::function<void(Harness&, uint32_t)> client;  // after the answer
    bool ran;
    std::string code;  // of the answer's error
  };
  auto waits = [](Stream& s) { return s.Write(std::string(1 << 20, 'z')); };  // stalls without credit
  const Case cases[] = {
      {"the function returns", Succeed, [](Stream&) { return Status{}; }, nullptr, true, ""},
      {"the function fails", Succeed, [](Stream&) -> Status { return Fail(base::New("no")); }, nullptr, true, ""},
      {"the function panics", Succeed, [](Stream&) -> Status { throw std::runtime_error("boom"); }, nullptr, true, ""},
      {"the client resets", Succeed, waits,
       [](Harness& h, uint32_t id) { h.SendFrame(proto::TypeReset, id, ""); }, true, ""},
      {"the connection ends", Succeed, waits, [](Harness& h, uint32_t) { h.pipe().Close(); }, true, ""},
      {"the request fails", Fails, waits, nullptr, false, "conflict"},
      {"the answer is too large", TooLarge, waits, nullptr, false, "too_large"},
      {"the handler panics", Panics, waits, nullptr, false, "internal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::vector<std::string> order;
    std::atomic<bool> ran{false};
    auto note = [&](std::string s) {
      return [&m, &order, s] {
        std::lock_guard l(m);
        order.push_back(s);
      };
    };
    opens([&](const Ctx& ctx, Conn& cn) -> Result<std::string> {
      auto fn = c.fn;
      auto id = cn.Stream(
          ctx,
          [&ran, fn](Stream& s) {
            ran = true;
            return fn(s);
          },
          {note("first"), note("second")});
      if (!id) return Fail(id.error());
      if (c.then == Fails) return Fail(Errorf(CodeConflict, "the file changed"));
      if (c.then == TooLarge) return "{\"stream\":" + std::to_string(*id) + ",\"pad\":\"" + std::string(MaxResult, 'p') + "\"}";
      if (c.then == Panics) throw std::runtime_error("handler boom");
      return json::Encode(proto::StreamResult{*id});
    });
    {
      Harness h(*fx.srv);
      h.Hello();
      auto r = Parse(h.Call("files.read", "{}"));
      if (c.code.empty()) {
        ASSERT_TRUE(r.contains("result")) << r.dump();
        if (c.client) c.client(h, r["result"]["stream"]);
      } else {
        EXPECT_EQ(r["error"]["code"], c.code);
      }
    }  // the connection and all its tasks are over
    std::lock_guard l(m);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(ran.load(), c.ran);
  }
}

TEST_F(StreamTest, LargeAnswersOfStreamsHaveNoDigest) {
  opens([](const Ctx& ctx, Conn& c) -> Result<std::string> {
    auto id = c.Stream(ctx, [](Stream&) { return Status{}; });
    if (!id) return Fail(id.error());
    return "{\"stream\":" + std::to_string(*id) + ",\"pad\":\"" + std::string(4000, 'p') + "\"}";
  });
  Harness h(*fx.srv);
  h.Hello();
  auto r = Parse(h.Call("files.read", "{}"));
  ASSERT_TRUE(r.contains("result"));
  EXPECT_FALSE(r.contains("digest"));
}

}  // namespace
}  // namespace qm::api
