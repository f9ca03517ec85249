/*
 * Exercises the desk client from the pure address helpers up to a live host. Most connection tests
 * run against a scripted host inside the process: its single thread takes one connection, decodes
 * each request, counts it, lets the test's function send events, and then writes the answer.
 * Because that thread handles one request at a time, the tests can rely on events reaching the
 * client before the answer that follows them. The last test starts the real host to cover its
 * handshake and many callers on one connection.
 */
#include "cmd/quillmere-app/desk/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/host.hpp"
#include "proto/frame.hpp"

namespace qm::desk {
namespace {

using nlohmann::json;
namespace asio = boost::asio;
namespace beast = boost::beast;

TEST(DeskClient, TokensAndWindowAddresses) {
  struct {
    std::string fragment;
    // What tokenIn must return, percent-decoded: a%2Fb gives "a/b". An empty first token is not
    // skipped in favour of a later one, so "token=&token=b" gives none.
    std::optional<std::string> token;
  } tokens[] = {
      {"token=abc", "abc"},         {"x=1&token=a%2Fb", "a/b"}, {"token=first&token=second", "first"},
      {"token=", std::nullopt},     {"", std::nullopt},         {"tok=abc", std::nullopt},
      {"token=&token=b", std::nullopt},
  };
  for (const auto& c : tokens) EXPECT_EQ(tokenIn(c.fragment), c.token) << c.fragment;

  EXPECT_EQ(AppURL("http://127.0.0.1:4000/#token=abc"), "http://127.0.0.1:4000/?window=app#token=abc");
  EXPECT_EQ(AppURL("http://127.0.0.1:4000/"), "http://127.0.0.1:4000/?window=app");
  // Only the first # starts the fragment; the second belongs to it and must come through
  // unchanged.
  EXPECT_EQ(AppURL("http://127.0.0.1:4000/#a#b"), "http://127.0.0.1:4000/?window=app#a#b");
}

TEST(DeskClient, DialRefusesBeforeConnecting) {
  // A listener that would see any attempt.
  int l = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname below reads back which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The backlog completes connections without an accept, so an attempt made during the loop would
  // still be queued when the test looks for it afterwards.
  ASSERT_EQ(listen(l, 8), 0);
  socklen_t n = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &n);
  const std::string port = std::to_string(ntohs(a.sin_port));

  // A name is refused even when it is localhost, since only a literal loopback address counts, and
  // a loopback address without a port gets the same refusal. The last two pass the address check
  // and fail on the token.
  struct {
    std::string page, err;
  } cases[] = {
      {"http://localhost:" + port + "/#token=abc", "localhost:" + port + " is not on this machine, and the token goes nowhere else"},
      {"http://example.com:" + port + "/#token=abc", "example.com:" + port + " is not on this machine, and the token goes nowhere else"},
      {"http://127.0.0.1/#token=abc", "127.0.0.1 is not on this machine, and the token goes nowhere else"},
      {"http://127.0.0.1:" + port + "/", "Quillmere's address has no token"},
      {"http://127.0.0.1:" + port + "/#token=", "Quillmere's address has no token"},
  };
  for (const auto& c : cases) {
    auto r = Client::Dial(Ctx::Background(), c.page, "quillmere-app test");
    ASSERT_FALSE(r) << c.page;
    EXPECT_EQ(r.error().Text(), c.err) << c.page;
  }
  // With nothing queued, which is the outcome wanted, a blocking accept would hang here;
  // non-blocking, it returns -1 at once.
  fcntl(l, F_SETFL, O_NONBLOCK);
  EXPECT_LT(accept(l, nullptr, nullptr), 0) << "a refused address was connected to";
  close(l);
}

// A host that answers as a test scripts it: every request goes to answer(),
// which may send events before the answer.
class Scripted {
 public:
  using Send = std::function<void(const json&)>;
  // The socket listens before the thread starts, so a client may dial as soon as the constructor
  // returns, even if the thread has not reached accept yet. The thread starts in the body, after
  // all members are built.
  explicit Scripted(std::function<json(const std::string& method, const Send& send)> answer)
      : answer_(std::move(answer)) {
    acc_.open(asio::ip::tcp::v4());
    acc_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acc_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  // The join needs serve to return, which it does when its accept or read fails. The tests declare
  // the host before the client, so the client is destroyed first and its closed connection already
  // ends the read loop.
  ~Scripted() {
    beast::error_code ec;
    acc_.close(ec);
    if (ws_) ws_->next_layer().close(ec);
    thread_.join();
  }
  std::string Page() const {
    return "http://127.0.0.1:" + std::to_string(acc_.local_endpoint().port()) + "/#token=tok";
  }
  // A method that was never requested reads as 0, because the lookup inserts a zero entry.
  int Count(const std::string& method) {
    std::lock_guard l(mu_);
    return counts_[method];
  }
  std::string Protocols() {
    std::lock_guard l(mu_);
    return protocols_;
  }
  std::string Origin() {
    std::lock_guard l(mu_);
    return origin_;
  }

 private:
  // Serves a single connection and returns on the first socket error or undecodable frame. A
  // second client of the same Scripted would never be accepted.
  void serve() {
    beast::error_code ec;
    asio::ip::tcp::socket s(io_);
    acc_.accept(s, ec);
    if (ec) return;
    ws_.emplace(std::move(s));
    // The upgrade request is read by hand rather than by the stream's own accept, so its headers
    // can be kept for the test; the same request is then passed to accept to finish the handshake.
    beast::http::request<beast::http::string_body> req;
    beast::flat_buffer buf;
    beast::http::read(ws_->next_layer(), buf, req, ec);
    if (ec) return;
    {
      std::lock_guard l(mu_);
      protocols_ = std::string(req[beast::http::field::sec_websocket_protocol]);
      origin_ = std::string(req[beast::http::field::origin]);
    }
    // The client offers two subprotocols, the second carrying the token. The answer names only the
    // first, so the token is not echoed back.
    ws_->set_option(beast::websocket::stream_base::decorator([](beast::websocket::response_type& r) {
      r.set(beast::http::field::sec_websocket_protocol, "quillmere.v1");
    }));
    ws_->accept(req, ec);
    if (ec) return;
    ws_->binary(true);
    // Writes one JSON message as a control frame and blocks until it is written. It runs on the
    // serving thread, so events sent from within answer_ go out ahead of that request's own
    // answer.
    Send send = [this](const json& j) {
      std::string p = j.dump();
      auto f = proto::Encode(proto::Frame{proto::TypeControl, 0, proto::Bytes(p)});
      beast::error_code e;
      ws_->write(asio::buffer(*f), e);
    };
    for (;;) {
      beast::flat_buffer in;
      ws_->read(in, ec);
      if (ec) return;
      std::string msg = beast::buffers_to_string(in.data());
      auto f = proto::Decode(msg);
      if (!f) return;
      json r = json::parse(f->Payload.view());
      std::string method = r["method"];
      {
        // Counted before the answer is made: a test that sees the count rise knows the request has
        // arrived, not that it has been answered.
        std::lock_guard l(mu_);
        ++counts_[method];
      }
      // The greeting is answered here, so the scripts never see "hello" and need no case for it.
      json result = method == "hello" ? json{{"major", 1}, {"minor", 20}, {"version", "9.9.9"}, {"role", "owner"}}
                                      : answer_(method, send);
      // A script reports failure by returning an object with an "error" key; anything else is sent
      // as the result. Either way the request's id goes back, which lets the client match the
      // answer to its caller.
      if (result.contains("error")) {
        send({{"id", r["id"]}, {"error", result["error"]}});
      } else {
        send({{"id", r["id"]}, {"result", result}});
      }
    }
  }

  // Runs on thread_, so whatever a test's function captures is used from that thread.
  std::function<json(const std::string&, const Send&)> answer_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acc_{io_};
  std::optional<beast::websocket::stream<asio::ip::tcp::socket>> ws_;
  std::thread thread_;
  // Guards counts_, protocols_ and origin_, which the serving thread writes and the tests read.
  std::mutex mu_;
  std::map<std::string, int> counts_;
  std::string protocols_, origin_;
};

// A session record whose fields more adds to or overrides. filesTouched is left out unless given,
// which lets a test tell an absent field from an empty one.
json session(const std::string& id, json more = json::object()) {
  json s{{"id", id}, {"conversationId", id}, {"projectId", "p"}, {"checkout", "/c"}, {"name", id},
         {"state", "working"}, {"stateSince", "2026-01-01T00:00:00Z"}, {"background", 0}, {"startedBy", "user"},
         {"launchId", ""}};
  s.update(more);
  return s;
}

std::vector<std::string> ids(const std::vector<proto::Session>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.ID);
  return out;
}

TEST(DeskClient, GreetsWithOriginAndSubprotocols) {
  Scripted host([](const std::string&, const Scripted::Send&) { return json::object(); });
  auto c = Client::Dial(Ctx::Background(), host.Page(), "quillmere-app 1.2.3");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->HostVersion(), "9.9.9");
  EXPECT_EQ(host.Protocols(), "quillmere.v1, token.tok");
  const std::string page = host.Page();
  EXPECT_EQ(host.Origin(), page.substr(0, page.find('/', 7)));
}

TEST(DeskClient, SessionsMergeChangesAndRereadOnExit) {
  std::atomic<int> lists{0};
  Scripted host([&](const std::string& method, const Scripted::Send& send) -> json {
    if (method == "sessions.list") {
      // The first read gives a and b, later ones a and c, so b can only vanish through a reread.
      if (lists++ == 0) {
        return {{"sessions", {session("a", {{"filesTouched", {"x.go"}}}), session("b", {{"filesTouched", {"y.go"}}})}}};
      }
      return {{"sessions", {session("a"), session("c")}}};
    }
    // Seven events but five further lists: c is added, c is replaced in place, a changes, b
    // changes, and the exit causes a reread. The terminal and device events produce no list.
    if (method == "go") {
      send({{"event", "session.changed"}, {"data", session("c")}});
      send({{"event", "session.changed"}, {"data", session("c", {{"state", "waiting"}})}});
      send({{"event", "terminal.output"}, {"data", json::object()}});
      send({{"event", "session.changed"}, {"data", session("a", {{"state", "waiting"}})}});
      send({{"event", "session.changed"}, {"data", session("b", {{"filesTouched", json::array()}})}});
      send({{"event", "device.changed"}, {"data", json::object()}});
      send({{"event", "session.exited"}, {"data", json::object()}});
    }
    return json::object();
  });
  auto c = Client::Dial(Ctx::Background(), host.Page(), "quillmere-app test");
  ASSERT_TRUE(c) << c.error().Text();
  int devices = 0;
  (*c)->OnDevicesChanged([&] { ++devices; });

  std::vector<std::vector<proto::Session>> seen;
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  // Sessions occupies the test's own thread, so the burst is requested from another. Waiting for
  // the count is enough: the host answers the list before it reads "go", so the events follow the
  // first list.
  std::thread caller([&, ctx = ctx] {
    // Once the list has been read, set the burst off.
    while (host.Count("sessions.list") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)(*c)->CallRaw(ctx, "go", "{}", nullptr);
  });
  auto end = (*c)->Sessions(ctx, [&](const std::vector<proto::Session>& list) {
    seen.push_back(list);
    // Cancelling inside the callback is what ends Sessions, which then returns an error, hence the
    // EXPECT_FALSE on end.
    if (seen.size() == 6) cancel();
  });
  caller.join();
  EXPECT_FALSE(end);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(ids(seen[0]), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(seen[1]), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ids(seen[2]), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(seen[2][2].State, "waiting");
  EXPECT_EQ(seen[3][0].State, "waiting");
  EXPECT_EQ(seen[3][0].FilesTouched, (std::vector<std::string>{"x.go"}));  // absent: kept
  EXPECT_TRUE(seen[4][1].FilesTouched.empty());                          // empty: replaced
  EXPECT_EQ(ids(seen[5]), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(devices, 1);
}

TEST(DeskClient, DroppedEventsRereadOnce) {
  Scripted host([&](const std::string& method, const Scripted::Send& send) -> json {
    if (method == "sessions.list") return {{"sessions", {session("a")}}};
    if (method == "burst") {
      // One more than EventRoom (64). Nothing takes events until Sessions starts below, so exactly
      // one is dropped.
      for (int i = 0; i < 65; ++i) send({{"event", "session.changed"}, {"data", session("a")}});
    }
    return json::object();
  });
  auto c = Client::Dial(Ctx::Background(), host.Page(), "quillmere-app test");
  ASSERT_TRUE(c) << c.error().Text();
  int devices = 0;
  (*c)->OnDevicesChanged([&] { ++devices; });
  // Its answer comes after the 65 events, so all have been taken in by then.
  ASSERT_TRUE((*c)->CallRaw(Ctx::Background(), "burst", "{}", nullptr));

  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  int lists = 0;
  (void)(*c)->Sessions(ctx, [&](const std::vector<proto::Session>&) {
    // the first read, then 64 kept events, then the reread for the dropped one
    if (++lists == 66) cancel();
  });
  EXPECT_EQ(lists, 66);
  // The first read and a single reread: the drop is reported once, not again for each event that
  // follows.
  EXPECT_EQ(host.Count("sessions.list"), 2);
  // No device event was sent. The callback still runs once, because a dropped event might have
  // been one.
  EXPECT_EQ(devices, 1);
}

TEST(DeskClient, ErrorsAndTheEndOfTheConnection) {
  Scripted host([&](const std::string& method, const Scripted::Send&) -> json {
    if (method == "nope") return {{"error", {{"code", "not_found"}, {"message", "no such method"}}}};
    return json::object();
  });
  auto c = Client::Dial(Ctx::Background(), host.Page(), "quillmere-app test");
  ASSERT_TRUE(c) << c.error().Text();
  auto r = (*c)->CallRaw(Ctx::Background(), "nope", "{}", nullptr);
  ASSERT_FALSE(r);
  // A refused request carries the method's name in front, and the connection stays usable.
  EXPECT_TRUE(r.error().Text().starts_with("nope: ")) << r.error().Text();

  (*c)->Close();
  // Waits for the connection's end to be recorded, so the calls below meet a finished connection
  // rather than one still closing.
  ASSERT_TRUE((*c)->Done().WaitFor(std::chrono::seconds(10)));
  auto after = (*c)->CallRaw(Ctx::Background(), "sessions.list", "{}", nullptr);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Text().starts_with("the connection to Quillmere ended: ")) << after.error().Text();
  // Must fail straight away instead of waiting for events that can no longer come.
  auto list = (*c)->Sessions(Ctx::Background(), [](const std::vector<proto::Session>&) {});
  EXPECT_FALSE(list);
}

// The real host: the greeting, answers routed to many concurrent callers, and a
// wrong token turned away at the handshake.
TEST(DeskClient, RealHost) {
  e2e::Home home;
  e2e::Host host(home);
  ASSERT_FALSE(host.addr.empty());
  const std::string page = "http://" + host.addr + "/#token=" + host.token;

  auto bad = Client::Dial(Ctx::Background(), "http://" + host.addr + "/#token=wrong", "quillmere-app test");
  ASSERT_FALSE(bad);
  // The prefix shows that the wrong token failed while connecting, before any request was made.
  EXPECT_TRUE(bad.error().Text().starts_with("connecting to Quillmere: ")) << bad.error().Text();

  auto c = Client::Dial(Ctx::Background(), page, "quillmere-app test");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_FALSE((*c)->HostVersion().empty());

  // Atomic because eight threads add to it; 8 callers with 40 calls each make the 320 expected
  // below.
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        proto::SessionList list;
        if ((*c)->Call(Ctx::Background(), "sessions.list", proto::Empty{}, &list)) ++ok;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 320);
  // The overlapping calls must leave the connection alive: interleaved frames would have broken
  // it.
  EXPECT_FALSE((*c)->Err());

  auto bogus = (*c)->CallRaw(Ctx::Background(), "no.such.method", "{}", nullptr);
  ASSERT_FALSE(bogus);
  EXPECT_TRUE(bogus.error().Text().starts_with("no.such.method: ")) << bogus.error().Text();
}

}  // namespace
}  // namespace qm::desk
