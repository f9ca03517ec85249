// The loopback server against real clients on 127.0.0.1: raw HTTP over TCP for the
// header checks, Beast's WebSocket client for messages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <set>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "host/api/plane.hpp"
#include "host/api/pool.hpp"
#include "host/api/server.hpp"
#include "host/httpd/server.hpp"
#include "proto/frame.hpp"
#include "host/httpd/ws.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace qm;

const std::string Token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// What the stand-in for the RPC server saw on one connection.
struct Seen {
  std::mutex mu;
  std::vector<size_t> sizes;
  std::vector<Error> ends;
  std::atomic<int> running{0};
};

// Answers each message with its size, as text in a binary message.
asio::awaitable<void> Echo(Seen* seen, Ctx ctx, std::shared_ptr<httpd::socket> t) {
  seen->running++;
  for (;;) {
    auto op = t->Read(ctx);
    Result<std::string> m = co_await std::move(op);
    if (!m) {
      std::lock_guard<std::mutex> l(seen->mu);
      seen->ends.push_back(m.error());
      break;
    }
    {
      std::lock_guard<std::mutex> l(seen->mu);
      seen->sizes.push_back(m->size());
    }
    std::string answer = std::to_string(m->size());
    auto w = t->Write(ctx, answer);
    Status st = co_await std::move(w);
    if (!st) break;
  }
  t->Close();
  seen->running--;
}

struct Flood {
  Error err;
  Event ended;
};

// Writes 1 MiB messages until a write fails.
asio::awaitable<void> FloodWrites(Flood* f, Ctx ctx, std::shared_ptr<httpd::socket> t) {
  std::string big(1 << 20, 'y');
  for (int i = 0; i < 1000; i++) {
    auto w = t->Write(ctx, big);
    Status st = co_await std::move(w);
    if (!st) {
      f->err = st.error();
      break;
    }
  }
  f->ended.Set();
}

// Everything the peer sends until it closes, reading for at most the limit; ended
// tells whether the close came (end of stream or reset) within it.
std::string ReadToEnd(int fd, std::chrono::seconds limit, bool& ended) {
  std::string got;
  ended = false;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return got;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ended = true;
    return got;
  }
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(httpd::Options opts = {}, httpd::WSOptions ws = {}) {
    ws.token = Token;
    if (!ws.serve)
      ws.serve = [this](Ctx ctx, std::shared_ptr<httpd::socket> t) { return Echo(&seen_, std::move(ctx), std::move(t)); };
    mux_.Handle("/ws", httpd::ServeHTTP(ws));
    mux_.Handle("/hello", [](http::Request& r) {
      http::Response resp;
      resp.header.Set("Content-Type", "text/plain; charset=utf-8");
      resp.body = "hello " + r.path + " " + r.Query("who");
      return resp;
    });
    mux_.Handle("/api/remote/", [](http::Request& r) {
      http::Response resp;
      resp.body = "remote " + r.path;
      return resp;
    });
    mux_.Handle("/body", [](http::Request& r) {
      auto b = r.ReadBody(16);
      if (!b) {
        return http::ErrorResponse(Is(b.error(), http::ErrBodyTooLarge()) ? 413 : 400, "too large");
      }
      http::Response resp;
      resp.body = "got " + *b;
      return resp;
    });
    mux_.Handle("/hold", [this](http::Request& r) {
      held_.Set();
      r.ctx.Wait();
      released_.Set();
      return http::ErrorResponse(500, "not for anyone");
    });
    for (auto& [p, h] : extra_) mux_.Handle(p, h);
    opts.base = Ctx::Background();
    srv_ = std::make_unique<httpd::Server>(opts, httpd::RequireLoopback(mux_.AsHandler()));
    auto l = httpd::Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Text();
    port_ = l->Port();
    serving_ = std::thread([this, l = std::move(*l)]() mutable { serve_result_ = srv_->Serve(std::move(l)); });
  }

  void TearDown() override {
    if (srv_) srv_->Close();
    if (serving_.joinable()) serving_.join();
    srv_.reset();
  }

  tcp::socket Connect() {
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return s;
  }

  // One request with exactly the given header lines; the answer.
  bhttp::response<bhttp::string_body> Ask(std::string_view target, std::vector<std::pair<std::string, std::string>> fields,
                                          std::string_view method = "GET", std::string body = {}) {
    tcp::socket s = Connect();
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    for (auto& [k, v] : fields) req.insert(k, v);
    if (!body.empty()) {
      req.body() = body;
      req.prepare_payload();
    }
    bhttp::write(s, req);
    beast::flat_buffer b;
    bhttp::response_parser<bhttp::string_body> p;
    p.skip(method == "HEAD");
    beast::error_code ec;
    bhttp::read(s, b, p, ec);
    return p.release();
  }

  std::vector<std::pair<std::string, std::string>> Upgrade(std::string host, std::string origin,
                                                           std::vector<std::string> protocols) {
    std::vector<std::pair<std::string, std::string>> f = {{"Host", host},
                                                          {"Upgrade", "websocket"},
                                                          {"Connection", "Upgrade"},
                                                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                          {"Sec-WebSocket-Version", "13"}};
    if (!origin.empty()) f.push_back({"Origin", origin});
    for (auto& p : protocols) f.push_back({"Sec-WebSocket-Protocol", p});
    return f;
  }

  // A WebSocket client that did the handshake as the web client does.
  std::unique_ptr<websocket::stream<tcp::socket>> Dial() {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(Connect());
    ws->set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
      r.set(bhttp::field::origin, "http://127.0.0.1:4100");
      r.set(bhttp::field::sec_websocket_protocol, "quillmere.v1, token." + Token);
    }));
    ws->read_message_max(64u << 20);
    ws->handshake("127.0.0.1:4100", "/ws");
    ws->binary(true);
    return ws;
  }

  asio::io_context io_;
  httpd::Mux mux_;
  std::vector<std::pair<std::string, http::Handler>> extra_;
  std::unique_ptr<httpd::Server> srv_;
  std::thread serving_;
  Status serve_result_;
  int port_ = 0;
  Seen seen_;
  Event held_, released_;
  // What the server logged, for a test that gives it this log.
  std::mutex log_mu_;
  std::vector<std::string> logged_;
  base::FuncLogger log_{[this](std::string_view line) {
    std::lock_guard<std::mutex> l(log_mu_);
    logged_.emplace_back(line);
  }};
};

TEST_F(ServerTest, WebSocketHostOriginAndTokenChecks) {
  Start();
  const std::string right = "token." + Token;
  struct Case {
    const char* what;
    std::string host, origin;
    std::vector<std::string> protocols;
    int status;
    std::string echoed;
  };
  std::vector<Case> cases = {
      {"localhost with its own origin", "localhost:4100", "http://localhost:4100", {"quillmere.v1, " + right}, 101, "quillmere.v1"},
      {"origin of another spelling", "localhost:4100", "http://127.0.0.1:4100", {"quillmere.v1, " + right}, 403, ""},
      {"localhost without a port", "localhost", "http://localhost", {"quillmere.v1, " + right}, 403, ""},
      {"localhost in capitals", "LOCALHOST:4100", "http://LOCALHOST:4100", {"quillmere.v1, " + right}, 403, ""},
      {"a machine name", "my-laptop.local:4100", "http://my-laptop.local:4100", {"quillmere.v1, " + right}, 403, ""},
      {"IPv6 loopback", "[::1]:4100", "http://[::1]:4100", {"quillmere.v1, " + right}, 101, "quillmere.v1"},
      {"another loopback address", "127.0.0.2:4100", "http://127.0.0.2:4100", {"quillmere.v1, " + right}, 101, "quillmere.v1"},
      {"no origin", "127.0.0.1:4100", "", {"quillmere.v1, " + right}, 403, ""},
      {"https origin", "127.0.0.1:4100", "https://127.0.0.1:4100", {"quillmere.v1, " + right}, 403, ""},
      {"origin with another port", "127.0.0.1:4100", "http://127.0.0.1:4101", {"quillmere.v1, " + right}, 403, ""},
      {"origin with a trailing slash", "127.0.0.1:4100", "http://127.0.0.1:4100/", {"quillmere.v1, " + right}, 403, ""},
      {"token on a second line", "127.0.0.1:4100", "http://127.0.0.1:4100", {"quillmere.v1", right}, 101, "quillmere.v1"},
      {"token first, tabs around", "127.0.0.1:4100", "http://127.0.0.1:4100", {"\t" + right + " ,quillmere.v1"}, 101, "quillmere.v1"},
      {"token without the rpc offer", "127.0.0.1:4100", "http://127.0.0.1:4100", {right}, 101, ""},
      {"token one character longer", "127.0.0.1:4100", "http://127.0.0.1:4100", {"quillmere.v1, " + right + "0"}, 401, ""},
      {"token one character shorter", "127.0.0.1:4100", "http://127.0.0.1:4100", {"quillmere.v1, " + right.substr(0, right.size() - 1)}, 401, ""},
      {"prefix in capitals", "127.0.0.1:4100", "http://127.0.0.1:4100", {"quillmere.v1, TOKEN." + Token}, 401, ""},
      {"one wrong character", "127.0.0.1:4100", "http://127.0.0.1:4100", {"quillmere.v1, token." + Token.substr(0, 63) + "0"}, 401, ""},
      {"no token at all", "127.0.0.1:4100", "http://127.0.0.1:4100", {"quillmere.v1"}, 401, ""},
      {"the bare token", "127.0.0.1:4100", "http://127.0.0.1:4100", {"quillmere.v1, " + Token}, 401, ""},
  };
  for (const auto& c : cases) {
    auto res = Ask("/ws", Upgrade(c.host, c.origin, c.protocols));
    EXPECT_EQ(res.result_int(), c.status) << c.what;
    EXPECT_EQ(std::string(res[bhttp::field::sec_websocket_protocol]), c.echoed) << c.what;
    if (c.status == 403) {
      EXPECT_EQ(res.body(), "forbidden\n") << c.what;
    }
    if (c.status == 401) {
      EXPECT_EQ(res.body(), "unauthorized\n") << c.what;
    }
    EXPECT_EQ(std::string(res[bhttp::field::sec_websocket_protocol]).find("token"), std::string::npos) << c.what;
  }
  // The token in the query counts for nothing.
  auto q = Ask("/ws?token=" + Token, Upgrade("127.0.0.1:4100", "http://127.0.0.1:4100", {"quillmere.v1"}));
  EXPECT_EQ(q.result_int(), 401);
  // Everything right but no upgrade: the WebSocket library refuses it.
  auto plain = Ask("/ws", {{"Host", "127.0.0.1:4100"}, {"Origin", "http://127.0.0.1:4100"},
                           {"Sec-WebSocket-Protocol", "quillmere.v1, " + right}});
  EXPECT_EQ(plain.result_int(), 400) << plain.body();
}

TEST_F(ServerTest, MessageLimitAndTextMessages) {
  Start();
  {
    auto ws = Dial();
    ws->write(asio::buffer(std::string(httpd::ReadLimit, 'x')));
    beast::flat_buffer b;
    ws->read(b);
    EXPECT_EQ(beast::buffers_to_string(b.data()), std::to_string(httpd::ReadLimit));
  }
  {
    auto ws = Dial();
    ws->write(asio::buffer(std::string(httpd::ReadLimit + 1, 'x')));
    beast::flat_buffer b;
    beast::error_code ec;
    ws->read(b, ec);
    EXPECT_TRUE(ec) << "a message one byte over the limit must end the connection";
  }
  {
    auto ws = Dial();
    ws->text(true);
    ws->write(asio::buffer(std::string("{\"id\":1}")));
    beast::flat_buffer b;
    beast::error_code ec;
    ws->read(b, ec);
    EXPECT_TRUE(ec) << "a text message must end the connection";
  }
  for (int i = 0; i < 200 && seen_.running.load() > 0; i++) std::this_thread::sleep_for(10ms);
  std::lock_guard<std::mutex> l(seen_.mu);
  ASSERT_EQ(seen_.sizes.size(), 1u);
  ASSERT_EQ(seen_.ends.size(), 3u);
  bool text_seen = false;
  for (auto& e : seen_.ends) text_seen = text_seen || Is(e, httpd::ErrTextMessage());
  EXPECT_TRUE(text_seen);
}

TEST_F(ServerTest, SlowHeaderIsCutAtTheTimeOut) {
  httpd::Options o;
  o.headerTimeout = 300ms;
  Start(o);
  tcp::socket s = Connect();
  std::string req = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:4100\r\nUser-Agent: " + std::string(200, 'a') + "\r\n\r\n";
  size_t sent = 0;
  bool cut = false;
  for (; sent < req.size(); sent++) {
    beast::error_code ec;
    asio::write(s, asio::buffer(&req[sent], 1), ec);
    if (ec) {
      cut = true;
      break;
    }
    pollfd p{s.native_handle(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 50) > 0) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(sent, req.size()) << "the whole header got through a byte at a time";
}

TEST_F(ServerTest, IdleSocketsDoNotKeepOthersOut) {
  Start();
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 200; i++) {
    idle.push_back(Connect());
    if (i % 2) asio::write(idle.back(), asio::buffer(std::string("GET /hello HTTP/1.1\r\nHo")));
  }
  auto res = Ask("/hello?who=me", {{"Host", "127.0.0.1:4100"}});
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "hello /hello me");
  // WebSockets too.
  auto ws = Dial();
  ws->write(asio::buffer(std::string("abc")));
  beast::flat_buffer b;
  ws->read(b);
  EXPECT_EQ(beast::buffers_to_string(b.data()), "3");
}

// Past the bound of connections waiting for their request, the one that has
// waited longest is closed; a new client is answered all the same.
TEST_F(ServerTest, ConnectionsWaitingForARequestAreBounded) {
  httpd::Options o;
  o.maxWaiting = 4;
  o.headerTimeout = 120s;  // so that only the bound closes them
  Start(o);
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 10; i++) idle.push_back(Connect());
  auto res = Ask("/hello?who=me", {{"Host", "127.0.0.1:4100"}});
  EXPECT_EQ(res.result_int(), 200);
  // Eleven came, four may wait: the first seven have been closed.
  for (int i : {0, 3, 6}) {
    bool ended = false;
    ReadToEnd(idle[size_t(i)].native_handle(), 20s, ended);
    EXPECT_TRUE(ended) << "waiting connection " << i << " is still open";
  }
}

// Uses up every descriptor the process may open, under a soft limit of at most
// 1024, until it goes out of scope.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    if (::getrlimit(RLIMIT_NOFILE, &was_) != 0) return;
    struct rlimit low = was_;
    low.rlim_cur = std::min<rlim_t>(was_.rlim_cur, 1024);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    lowered_ = true;
    for (int f; (f = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler_.push_back(f);
    out_ = errno == EMFILE;
  }
  ~DescriptorsUsedUp() {
    for (int f : filler_) ::close(f);
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &was_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;
  bool Out() const { return out_; }

 private:
  struct rlimit was_ {};
  bool lowered_ = false, out_ = false;
  std::vector<int> filler_;
};

// Out of descriptors, a new connection is accepted and closed at once rather than
// left in the queue; once descriptors are free again, clients are served.
TEST_F(ServerTest, OutOfDescriptorsNewConnectionsAreClosedAtOnce) {
  httpd::Options o;
  o.headerTimeout = 120s;  // the kept connection below must outlast the shortage
  o.log = &log_;            // logging the shortage must find room too
  Start(o);
  // While descriptors are out, nothing but the accept may happen in the server: a
  // connection closing would give a descriptor back (and its client would be
  // served), and code the sanitizers check for the first time needs a pipe. So
  // the connection that proves the server answers stays open until afterwards,
  // and it is asked twice: the second answer means the first one's session has
  // gone back to waiting, which is all it does until it is closed.
  tcp::socket kept = Connect();
  for (int i = 0; i < 2; i++) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/hello", 11};
    req.set(bhttp::field::host, "127.0.0.1:4100");
    bhttp::write(kept, req);
    beast::flat_buffer b;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(kept, b, res);
    ASSERT_EQ(res.result_int(), 200);
    ASSERT_TRUE(res.keep_alive());
  }
  tcp::socket client(io_);
  client.open(tcp::v4());
  std::string got;
  bool ended = false;
  {
    DescriptorsUsedUp out;
    ASSERT_TRUE(out.Out());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.native_handle(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    std::string req = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:4100\r\n\r\n";
    ASSERT_EQ(::send(client.native_handle(), req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    got = ReadToEnd(client.native_handle(), 20s, ended);
  }
  EXPECT_TRUE(ended) << "the connection was left waiting";
  EXPECT_EQ(got, "");

  auto res = Ask("/hello?who=later", {{"Host", "127.0.0.1:4100"}});
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "hello /hello later");
  std::lock_guard<std::mutex> l(log_mu_);
  std::vector<std::string> accept_errors;
  for (const auto& line : logged_)
    if (line.starts_with("http: Accept error: ")) accept_errors.push_back(line);
  ASSERT_EQ(accept_errors.size(), 1u) << ::testing::PrintToString(accept_errors);
  EXPECT_TRUE(accept_errors[0].ends_with("; closing new connections until descriptors are free")) << accept_errors[0];
}

// A body framed by a coding the server cannot read would be taken for the next
// request: an unknown coding gets 501, framing it cannot trust 400, and the
// connection closes after either.
TEST_F(ServerTest, TransferCodingsItCannotReadAreRefused) {
  Start();
  const std::string smuggled = "GET /hello?who=smuggled HTTP/1.1\r\nHost: 127.0.0.1:4100\r\n\r\n";
  struct Case {
    std::vector<std::string> codings;
    std::string version;
    int want;
  } cases[] = {
      {{"xchunked"}, "1.1", 501},
      {{"gzip"}, "1.1", 501},
      {{"identity"}, "1.1", 501},
      {{"chunked, identity"}, "1.1", 501},
      {{"gzip, chunked"}, "1.1", 501},
      {{"gzip", "chunked"}, "1.1", 501},
      {{"chunked, chunked"}, "1.1", 400},
      {{"chunked", "chunked"}, "1.1", 400},
      {{" , "}, "1.1", 400},
      {{"chunked"}, "1.0", 400},
  };
  for (const auto& c : cases) {
    std::string what = "Transfer-Encoding";
    for (const auto& v : c.codings) what += " [" + v + "]";
    what += " on HTTP/" + c.version;
    tcp::socket s = Connect();
    std::string req = "POST /hello HTTP/" + c.version + "\r\nHost: 127.0.0.1:4100\r\n";
    for (const auto& v : c.codings) req += "Transfer-Encoding: " + v + "\r\n";
    req += "\r\n" + smuggled;
    asio::write(s, asio::buffer(req));
    bool ended = false;
    std::string got = ReadToEnd(s.native_handle(), 20s, ended);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + std::to_string(c.want)) << what << ": " << got;
    EXPECT_EQ(got.find("smuggled"), std::string::npos) << what << ": " << got;
    EXPECT_TRUE(ended) << what;
  }
  // The one coding it reads.
  tcp::socket s = Connect();
  asio::write(s, asio::buffer(std::string("POST /body HTTP/1.1\r\nHost: 127.0.0.1:4100\r\n"
                                          "Transfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n")));
  beast::flat_buffer b;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, b, res);
  EXPECT_EQ(res.body(), "got ok");
}

TEST_F(ServerTest, EveryRouteRefusesOtherHosts) {
  Start();
  for (std::string host : {"evil.example:80", "localhost", "127.0.0.1.nip.io:4100", ""}) {
    for (std::string path : {"/hello", "/ws", "/nothing", "/api/remote/x"}) {
      auto res = Ask(path, {{"Host", host}});
      EXPECT_EQ(res.result_int(), 403) << host << path;
      EXPECT_EQ(res.body(), "forbidden\n");
    }
  }
  // An absolute target names the host, whatever the header says.
  auto abs = Ask("http://evil.example/hello", {{"Host", "127.0.0.1:4100"}});
  EXPECT_EQ(abs.result_int(), 403);
  // Two Host lines are no request at all.
  auto two = Ask("/hello", {{"Host", "127.0.0.1:4100"}, {"Host", "evil.example"}});
  EXPECT_EQ(two.result_int(), 400);
}

TEST_F(ServerTest, Routing) {
  Start();
  const std::vector<std::pair<std::string, std::string>> host = {{"Host", "127.0.0.1:1"}};
  struct Case {
    std::string target;
    int status;
    std::string body_or_location;
  };
  for (const auto& c : std::vector<Case>{
           {"/hello", 200, "hello /hello "},
           {"/hello/", 404, "404 page not found\n"},
           {"/hello%2Fx", 404, "404 page not found\n"},
           {"/api/remote/a/b?x=1", 200, "remote /api/remote/a/b"},
           {"/api/remote", 301, "/api/remote/"},
           {"/x/../hello?who=a", 404, "404 page not found\n"},  // no "/" route here: not found
           {"/./hello", 301, "/hello"},
           {"//hello", 301, "/hello"},
           {"/nothing", 404, "404 page not found\n"},
       }) {
    auto res = Ask(c.target, host);
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    if (c.status == 301)
      EXPECT_EQ(std::string(res[bhttp::field::location]), c.body_or_location) << c.target;
    else
      EXPECT_EQ(res.body(), c.body_or_location) << c.target;
  }
  auto head = Ask("/hello", host, "HEAD");
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(std::string(head[bhttp::field::content_length]), "13");
  auto bad = Ask("/hello%zz", host);
  EXPECT_EQ(bad.result_int(), 400);
}

TEST_F(ServerTest, BodiesWithinTheHandlersCap) {
  Start();
  const std::vector<std::pair<std::string, std::string>> host = {{"Host", "127.0.0.1:1"}};
  EXPECT_EQ(Ask("/body", host, "POST", "0123456789abcdef").body(), "got 0123456789abcdef");
  EXPECT_EQ(Ask("/body", host, "POST", "0123456789abcdefX").result_int(), 413);
  EXPECT_EQ(Ask("/body", host, "POST").body(), "got ");

  // Chunked, and after "Expect: 100-continue".
  auto raw = [&](std::string text) {
    tcp::socket s = Connect();
    asio::write(s, asio::buffer(text));
    beast::flat_buffer b;
    bhttp::response<bhttp::string_body> res;
    beast::error_code ec;
    bhttp::read(s, b, res, ec);
    return res;
  };
  EXPECT_EQ(raw("POST /body HTTP/1.1\r\nHost: 127.0.0.1:1\r\nTransfer-Encoding: chunked\r\n\r\n"
                "5\r\nhello\r\n0\r\n\r\n").body(), "got hello");
  EXPECT_EQ(raw("POST /body HTTP/1.1\r\nHost: 127.0.0.1:1\r\nTransfer-Encoding: chunked\r\n\r\n"
                "10\r\n0123456789abcdef\r\n1\r\nX\r\n0\r\n\r\n").result_int(), 413);

  tcp::socket s = Connect();
  asio::write(s, asio::buffer(std::string("POST /body HTTP/1.1\r\nHost: 127.0.0.1:1\r\nExpect: 100-continue\r\n"
                                          "Content-Length: 2\r\n\r\n")));
  beast::flat_buffer b;
  bhttp::response<bhttp::string_body> cont;
  bhttp::read(s, b, cont);
  EXPECT_EQ(cont.result_int(), 100);
  asio::write(s, asio::buffer(std::string("ok")));
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, b, res);
  EXPECT_EQ(res.body(), "got ok");
}

// A small body sent with its header is taken before the handler runs; the
// handler must still see it read once, refused past its cap, read in pieces or
// left unread as it would a body that comes later, and the next request on the
// connection must start right after it.
TEST_F(ServerTest, BodiesThatCameWithTheirHeader) {
  extra_.push_back({"/pieces", [](http::Request& r) {
                      std::string got;
                      auto st = r.ReadBodyTo(16, [&](std::string_view p) -> Status {
                        got += p;
                        return {};
                      });
                      http::Response resp;
                      auto again = r.ReadBody(16);
                      resp.body = (st ? "pieces " + got : "refused " + st.error().Text()) + "; then " +
                                  (again ? *again : again.error().Text());
                      return resp;
                    }});
  extra_.push_back({"/twice", [](http::Request& r) {
                      auto a = r.ReadBody(16);
                      auto b = r.ReadBody(1);
                      auto c = r.ReadBodyTo(16, [](std::string_view) -> Status { return {}; });
                      http::Response resp;
                      resp.body = (a ? *a : a.error().Text()) + "|" + (b ? *b : b.error().Text()) + "|" +
                                  (c ? "pieces" : c.error().Text());
                      return resp;
                    }});
  extra_.push_back({"/ignore", [](http::Request&) { return http::Response{}; }});
  Start();
  auto post = [](std::string_view path, std::string_view body) {
    return base::Sprintf("POST %s HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: %d\r\n\r\n%s", path, body.size(),
                         body);
  };
  const std::string next = "GET /hello?who=next HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n";
  struct Case {
    std::string path, body;
    int status;
    std::string answer;
    bool open;  // the next request on the connection is answered
  } cases[] = {
      {"/body", "a b", 200, "got a b", true},
      {"/body", "0123456789abcdefX", 413, "", false},
      {"/pieces", "a c", 200, "pieces a c; then http: the request body was read in pieces", true},
      {"/pieces", "0123456789abcdefX", 200, "refused http: request body too large; then http: request body too large", false},
      {"/twice", "a c", 200, "a c|a c|http: the request body can no longer be read", true},
      {"/ignore", "a c", 200, "", false},
  };
  for (const auto& c : cases) {
    tcp::socket s = Connect();
    asio::write(s, asio::buffer(post(c.path, c.body) + next));
    beast::flat_buffer b;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, b, res);
    EXPECT_EQ(res.result_int(), c.status) << c.path << " " << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(res.body(), c.answer) << c.path << " " << c.body;
    }
    bhttp::response<bhttp::string_body> after;
    beast::error_code ec;
    bhttp::read(s, b, after, ec);
    EXPECT_EQ(!ec, c.open) << c.path << " " << c.body << ": " << ec.message();
    if (c.open) {
      EXPECT_EQ(after.body(), "hello /hello next") << c.path;
    }
  }
}

TEST_F(ServerTest, KeepAliveAndPipelining) {
  Start();
  tcp::socket s = Connect();
  asio::write(s, asio::buffer(std::string("GET /hello?who=1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"
                                          "GET /hello?who=2 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n")));
  beast::flat_buffer b;
  for (std::string want : {"hello /hello 1", "hello /hello 2"}) {
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, b, res);
    EXPECT_EQ(res.body(), want);
    EXPECT_TRUE(res.keep_alive());
  }
}

TEST_F(ServerTest, ClientThatLeavesEndsItsRequestsContext) {
  Start();
  {
    tcp::socket s = Connect();
    asio::write(s, asio::buffer(std::string("GET /hold HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n")));
    ASSERT_TRUE(held_.WaitFor(5s));
  }
  EXPECT_TRUE(released_.WaitFor(5s));
}

// A handler that holds its request (a hook waiting for the user) keeps no other
// request waiting: the second is answered while the first is still held, also
// when both arrive together at a pool with a thread idle.
TEST_F(ServerTest, AHeldRequestKeepsNoOtherWaiting) {
  api::BlockingPool pool(api::BlockingPool::Options{.core = 1, .max = 64, .idle = 60s});
  httpd::Options o;
  o.pool = &pool;
  Start(o);
  ASSERT_EQ(Ask("/hello", {{"Host", "127.0.0.1:1"}}).result_int(), 200);  // leaves a thread idle
  tcp::socket held = Connect(), second = Connect();
  asio::write(held, asio::buffer(std::string("GET /hold HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n")));
  asio::write(second, asio::buffer(std::string("GET /hello HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n")));
  // The answer, read with a generous limit so that a fault fails rather than hangs.
  pollfd p{second.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the second request waited behind the held one";
  beast::flat_buffer b;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(second, b, res);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "hello /hello ");
  ASSERT_TRUE(held_.WaitFor(20s));
  EXPECT_FALSE(released_.IsSet());
  held.close();
  EXPECT_TRUE(released_.WaitFor(20s));
  srv_->Close();
  serving_.join();
  srv_.reset();  // before the pool it runs on
}

TEST_F(ServerTest, ShutdownWaitsForRequestsAndClosesIdleOnes) {
  Start();
  tcp::socket idle = Connect();
  tcp::socket busy = Connect();
  asio::write(busy, asio::buffer(std::string("GET /hold HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n")));
  ASSERT_TRUE(held_.WaitFor(5s));
  auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), 200ms);
  Status st = srv_->Shutdown(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), base::ErrDeadlineExceeded()));
  // The idle client was let go; new clients are not taken.
  char c;
  beast::error_code ec;
  idle.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  serving_.join();
  ASSERT_FALSE(serve_result_);
  EXPECT_TRUE(Is(serve_result_.error(), httpd::ErrServerClosed()));
}

TEST_F(ServerTest, CloseEndsWebSockets) {
  Start();
  auto ws = Dial();
  ws->write(asio::buffer(std::string("a")));
  beast::flat_buffer b;
  ws->read(b);
  srv_->Close();
  serving_.join();
  for (int i = 0; i < 500 && seen_.running.load() > 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(seen_.running.load(), 0);
  beast::error_code ec;
  ws->read(b, ec);
  EXPECT_TRUE(ec);
}

TEST_F(ServerTest, WriteToAClientThatDoesNotReadFails) {
  Flood flood;
  httpd::WSOptions ws;
  ws.write_limit = 200ms;
  ws.serve = [&flood](Ctx ctx, std::shared_ptr<httpd::socket> t) { return FloodWrites(&flood, std::move(ctx), std::move(t)); };
  Start({}, ws);
  auto client = Dial();
  ASSERT_TRUE(flood.ended.WaitFor(20s));
  ASSERT_TRUE(flood.err);
  EXPECT_TRUE(Is(flood.err, base::ErrDeadlineExceeded())) << flood.err.Text();
}

// What a read ended with when its context ended while it waited.
struct Ends {
  Error during;
  Event done;
};

// Reads and writes under contexts that end at chosen moments: an end between
// operations leaves the connection open; an end while a read waits ends that read,
// also when the context is one that earlier reads and writes used.
asio::awaitable<void> EndContexts(Ends* e, Ctx ctx, std::shared_ptr<httpd::socket> t) {
  auto firstPair = base::WithCancel(ctx);
  Ctx first = firstPair.first;
  CancelFunc endFirst = firstPair.second;
  auto a = t->Read(first);
  if (!(co_await std::move(a))) co_return;
  endFirst();
  auto b = t->Read(ctx);
  if (!(co_await std::move(b))) co_return;
  auto wb = t->Write(ctx, "b ok");
  if (!(co_await std::move(wb))) co_return;
  auto pair = base::WithCancel(ctx);
  Ctx second = pair.first;
  CancelFunc endSecond = pair.second;
  auto c = t->Read(second);
  if (!(co_await std::move(c))) co_return;
  auto wc = t->Write(second, "c ok");
  if (!(co_await std::move(wc))) co_return;
  // Runs once the read below waits: the client sends nothing more.
  auto ex = co_await asio::this_coro::executor;
  asio::post(ex, [endSecond] { endSecond(); });
  auto d = t->Read(second);
  auto got = co_await std::move(d);
  e->during = got ? Error() : got.error();
  e->done.Set();
}

TEST_F(ServerTest, AContextEndsOnlyTheOperationItRuns) {
  Ends ends;
  httpd::WSOptions ws;
  ws.serve = [&ends](Ctx ctx, std::shared_ptr<httpd::socket> t) { return EndContexts(&ends, std::move(ctx), std::move(t)); };
  Start({}, ws);
  auto client = Dial();
  beast::flat_buffer b;
  client->write(asio::buffer(std::string("a")));
  client->write(asio::buffer(std::string("b")));
  client->read(b);
  EXPECT_EQ(beast::buffers_to_string(b.data()), "b ok") << "the first context's end closed the connection";
  b.clear();
  client->write(asio::buffer(std::string("c")));
  client->read(b);
  EXPECT_EQ(beast::buffers_to_string(b.data()), "c ok");
  ASSERT_TRUE(ends.done.WaitFor(20s)) << "a read went on waiting after its context ended";
  EXPECT_TRUE(Is(ends.during, base::ErrCanceled())) << ends.during.Text();
}

// The real RPC server behind "/ws": a hello is answered with the role "owner".
TEST(RPC, LoopbackConnectionsAreOwners) {
  api::Options ao;
  ao.version = "v1.0.0";
  ao.machine = "box";
  auto rpc = api::Server::New(ao);
  httpd::Mux mux;
  mux.Handle("/ws", httpd::ServeHTTP(*rpc));
  httpd::Server srv({}, httpd::RequireLoopback(mux.AsHandler()));
  auto l = httpd::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  int port = l->Port();
  std::thread serving([&srv, l = std::move(*l)]() mutable { (void)srv.Serve(std::move(l)); });

  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::string host = "127.0.0.1:" + std::to_string(port);
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& r) {
    r.set(bhttp::field::origin, "http://" + host);
    r.set(bhttp::field::sec_websocket_protocol, "quillmere.v1, token." + rpc->Token());
  }));
  websocket::response_type answer;
  ws.handshake(answer, host, "/ws");
  EXPECT_EQ(std::string(answer[bhttp::field::sec_websocket_protocol]), "quillmere.v1");
  ws.binary(true);
  std::string hello = R"({"id":7,"method":"hello","params":{"major":1,"minor":0}})";
  auto frame = proto::Encode(proto::Frame{proto::TypeControl, 0, proto::Bytes(hello)});
  ASSERT_TRUE(frame);
  ws.write(asio::buffer(*frame));
  beast::flat_buffer b;
  ws.read(b);
  std::string msg = beast::buffers_to_string(b.data());
  auto got = proto::Decode(msg);
  ASSERT_TRUE(got);
  std::string text(got->Payload.view());
  EXPECT_NE(text.find(R"("id":7)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("role":"owner")"), std::string::npos) << text;

  srv.Close();
  serving.join();
  beast::error_code ec;
  ws.read(b, ec);
  EXPECT_TRUE(ec);
}

// A transport kept past the server (as a job on a pool that outlives it may keep
// one) fails its calls at once and is let go of without touching the server's
// event loop, which is gone by then.
TEST_F(ServerTest, TransportsKeptPastTheServerAreInert) {
  std::mutex mu;
  std::vector<std::shared_ptr<httpd::socket>> kept;
  httpd::WSOptions wo;
  wo.serve = [this, &mu, &kept](Ctx ctx, std::shared_ptr<httpd::socket> t) {
    {
      std::lock_guard l(mu);
      kept.push_back(t);
    }
    return Echo(&seen_, std::move(ctx), std::move(t));
  };
  Start({}, wo);
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> clients;
  for (int i = 0; i < 4; i++) {
    clients.push_back(Dial());
    clients.back()->write(asio::buffer(std::string("abc")));
    beast::flat_buffer b;
    clients.back()->read(b);  // the answer went out through the write timer's path
  }
  srv_->Close();
  serving_.join();
  srv_.reset();

  std::lock_guard l(mu);
  ASSERT_EQ(kept.size(), 4u);
  asio::io_context io;
  for (auto& t : kept) {
    t->Close();
    auto read = asio::co_spawn(io, t->Read(Ctx::Background()), asio::use_future);
    auto write = asio::co_spawn(io, t->Write(Ctx::Background(), "late"), asio::use_future);
    io.restart();
    io.run();
    Result<std::string> r = read.get();
    Status w = write.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "api: connection closed");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), "api: connection closed");
  }
  kept.clear();
}

// A client of the real RPC server over "/ws", greeted.
struct RPCClient {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};

  bool Open(int port, const std::string& token) {
    beast::error_code ec;
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return false;
    std::string host = "127.0.0.1:" + std::to_string(port);
    ws.set_option(websocket::stream_base::decorator([host, token](websocket::request_type& r) {
      r.set(bhttp::field::origin, "http://" + host);
      r.set(bhttp::field::sec_websocket_protocol, "quillmere.v1, token." + token);
    }));
    ws.read_message_max(64u << 20);
    ws.handshake(host, "/ws", ec);
    if (ec) return false;
    ws.binary(true);
    if (!Send(R"({"id":1,"method":"hello","params":{"major":1,"minor":0}})")) return false;
    return Next().find(R"("id":1)") != std::string::npos;
  }
  bool Send(std::string_view json) {
    auto frame = proto::Encode(proto::Frame{proto::TypeControl, 0, proto::Bytes(json)});
    beast::error_code ec;
    if (frame) ws.write(asio::buffer(*frame), ec);
    return frame && !ec;
  }
  // The next message's payload; empty once the connection has ended.
  std::string Next() {
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);
    if (ec) return {};
    std::string msg = beast::buffers_to_string(b.data());
    auto f = proto::Decode(msg);
    return f ? std::string(f->Payload.view()) : std::string();
  }
  // Goes away without a closing handshake; with reset, the host's next write fails.
  void Vanish(bool reset) {
    beast::error_code ec;
    if (reset) ws.next_layer().set_option(tcp::socket::linger(true, 0), ec);
    ws.next_layer().close(ec);
  }
};

// The RPC server and the HTTP server as the host puts them together: one context
// for the host, a blocking pool that outlives both servers, and the way out in
// the host's order (the context ends, the HTTP server goes, then the RPC server).
struct RPCHost {
  explicit RPCHost(api::BlockingPool::Options po, api::Handler slow = nullptr, int loops = 2) : pool(po) {
    api::Options ao;
    ao.pool = &pool;
    rpc = api::Server::New(ao);
    if (slow) rpc->Handle("projects.closed", std::move(slow));
    mux.Handle("/ws", httpd::ServeHTTP(*rpc));
    httpd::Options ho;
    ho.base = hostCtx;
    ho.loops = loops;
    srv = std::make_unique<httpd::Server>(ho, httpd::RequireLoopback(mux.AsHandler()));
    auto l = httpd::Listen("127.0.0.1:0");
    if (!l) return;
    port = l->Port();
    serving = std::thread([this, l = std::move(*l)]() mutable { (void)srv->Serve(std::move(l)); });
  }
  ~RPCHost() { Stop(); }

  void Stop() {
    if (!srv) return;
    hostCancel();
    auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), 20s);
    EXPECT_TRUE(srv->Shutdown(ctx));
    cancel();
    srv->Close();
    if (serving.joinable()) serving.join();
    srv.reset();
    rpc.reset();
  }

  api::BlockingPool pool;  // first in, last out
  std::pair<Ctx, base::CancelFunc> host = base::WithCancel(Ctx::Background());
  Ctx hostCtx = host.first;
  base::CancelFunc hostCancel = host.second;
  std::unique_ptr<api::Server> rpc;
  httpd::Mux mux;
  std::unique_ptr<httpd::Server> srv;
  std::thread serving;
  int port = 0;
};

// Connections open when the host ends: the pool's jobs that close them run only
// after the HTTP server and its event loop are gone (the pool's one thread is held
// until then), and they still hold the transports.
TEST(RPC, ConnectionsOpenAtTheEndAreClosedAfterTheLoopIsGone) {
  Event release;
  {
    RPCHost h(api::BlockingPool::Options{1, 1, 60s});
    ASSERT_GT(h.port, 0);
    std::vector<std::unique_ptr<RPCClient>> clients;
    for (int i = 0; i < 8; i++) {
      clients.push_back(std::make_unique<RPCClient>());
      ASSERT_TRUE(clients.back()->Open(h.port, h.rpc->Token()));
    }
    h.pool.Submit([release] { release.Wait(Ctx::Background()); });
    h.Stop();
    release.Set();
    for (auto& c : clients) EXPECT_EQ(c->Next(), "") << "the connection ended with the host";
  }
}

// Many connections opened and dropped while their requests run and their answers
// are being written, then the host ending with more of them open and busy.
TEST(RPC, ConnectionsDroppedMidRequestAndOpenAtTheEnd) {
  const std::string big(64 << 10, 'x');
  std::atomic<int> calls{0};
  auto slow = [&big, &calls](const Ctx& ctx, api::Conn&, std::string_view) -> Result<std::string> {
    ctx.Sleep(std::chrono::microseconds(200 * (calls.fetch_add(1) % 8)));
    return "\"" + big + "\"";
  };
  RPCHost h(api::BlockingPool::Options{2, 2, 60s}, slow);
  ASSERT_GT(h.port, 0);
  std::mutex mu;
  std::vector<std::unique_ptr<RPCClient>> open;
  std::atomic<int> greeted{0};
  std::vector<std::thread> dialers;
  for (int d = 0; d < 4; d++) {
    dialers.emplace_back([&, d] {
      for (int i = 0; i < 12; i++) {
        auto c = std::make_unique<RPCClient>();
        if (!c->Open(h.port, h.rpc->Token())) continue;
        greeted++;
        for (int r = 0; r < 6; r++) c->Send(R"({"id":)" + std::to_string(10 + r) + R"(,"method":"projects.closed"})");
        switch ((d + i) % 4) {
          case 0:  // before any answer came
            c->Vanish(true);
            break;
          case 1:  // in the middle of the answers
            c->Next();
            c->Vanish(true);
            break;
          case 2:
            c->Vanish(false);
            break;
          default: {  // still open, with requests running, when the host ends
            std::lock_guard l(mu);
            open.push_back(std::move(c));
          }
        }
      }
    });
  }
  for (auto& t : dialers) t.join();
  EXPECT_EQ(greeted.load(), 48);
  for (auto& c : open) c->Send(R"({"id":99,"method":"projects.closed"})");
  // The pool's threads busy for a moment as the host ends, as on a loaded machine:
  // the jobs that close the connections then run around the end of the event loop.
  for (int ms : {2, 8}) h.pool.Submit([ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
  h.Stop();
  for (auto& c : open) {
    while (!c->Next().empty()) {
    }
  }
}

// Only a method the table marks inline runs on a network thread (an ordered one
// while none of its connection's ordered requests waits); every other one,
// ordered ones included, runs on the blocking pool.
TEST(RPC, OnlyInlineMethodsRunOnANetworkThread) {
  RPCHost h(api::BlockingPool::Options{2, 8, 60s});
  ASSERT_GT(h.port, 0);
  struct Case {
    std::string method;
    bool onLoop;
  } cases[] = {{"settings.get", true},  {"projects.list", true},    {"term.list", true},  {"term.input", true},
               {"term.resize", false}, {"projects.closed", false}, {"vcs.status", false}};
  std::mutex mu;
  std::map<std::string, bool> ranOnLoop;
  for (const auto& c : cases)
    h.rpc->Handle(c.method, [&mu, &ranOnLoop, m = c.method](const Ctx&, api::Conn&, std::string_view) {
      std::lock_guard l(mu);
      ranOnLoop[m] = api::OnNetworkThread();
      return Result<std::string>("{}");
    });
  RPCClient client;
  ASSERT_TRUE(client.Open(h.port, h.rpc->Token()));
  int id = 10;
  for (const auto& c : cases) {
    ASSERT_TRUE(client.Send(R"({"id":)" + std::to_string(id++) + R"(,"method":")" + c.method + R"("})"));
    EXPECT_NE(client.Next().find(R"("result":{})"), std::string::npos) << c.method;
    std::lock_guard l(mu);
    ASSERT_TRUE(ranOnLoop.count(c.method)) << c.method;
    EXPECT_EQ(ranOnLoop[c.method], c.onLoop) << c.method;
  }
}

// With several event loops, the connections are dealt out over all of them and
// each stays on the one it was given, its inline answers included; the host's way
// out, with requests still held on the pool, ends every loop within the host's
// own limit for it.
TEST(RPC, ConnectionsStayOnOneOfSeveralLoopsAndShutdownEndsThemAll) {
  const int loops = 4, conns = 12, rounds = 5;
  Event held;
  std::atomic<int> holding{0};
  auto hold = [&held, &holding](const Ctx& ctx, api::Conn&, std::string_view) -> Result<std::string> {
    holding++;
    held.Set();
    while (!ctx.Done()) ctx.Sleep(std::chrono::milliseconds(5));
    return Result<std::string>("{}");
  };
  RPCHost h(api::BlockingPool::Options{2, 8, 60s}, hold, loops);
  ASSERT_GT(h.port, 0);
  std::mutex mu;
  std::map<const api::Conn*, std::set<std::thread::id>> threadsOf;
  std::atomic<int> offLoop{0};
  h.rpc->Handle("settings.get", [&](const Ctx&, api::Conn& c, std::string_view) {
    if (!api::OnNetworkThread()) offLoop++;
    std::lock_guard l(mu);
    threadsOf[&c].insert(std::this_thread::get_id());
    return Result<std::string>("{}");
  });
  std::vector<std::unique_ptr<RPCClient>> clients;
  for (int i = 0; i < conns; i++) {
    clients.push_back(std::make_unique<RPCClient>());
    ASSERT_TRUE(clients.back()->Open(h.port, h.rpc->Token())) << i;
  }
  // Interleaved, so that the loops run side by side.
  for (int r = 0; r < rounds; r++) {
    for (auto& c : clients) ASSERT_TRUE(c->Send(R"({"id":)" + std::to_string(10 + r) + R"(,"method":"settings.get"})"));
    for (auto& c : clients) EXPECT_NE(c->Next().find(R"("result":{})"), std::string::npos);
  }
  EXPECT_EQ(offLoop.load(), 0);
  {
    std::lock_guard l(mu);
    ASSERT_EQ(threadsOf.size(), size_t(conns));
    std::set<std::thread::id> all;
    for (const auto& [c, ts] : threadsOf) {
      EXPECT_EQ(ts.size(), 1u) << "a connection moved between loops";
      all.insert(ts.begin(), ts.end());
    }
    EXPECT_EQ(all.size(), size_t(loops)) << "connections were not dealt out over every loop";
  }

  // Every connection has a request held on the pool as the host ends.
  for (auto& c : clients) ASSERT_TRUE(c->Send(R"({"id":99,"method":"projects.closed"})"));
  ASSERT_TRUE(held.WaitFor(20s));
  h.hostCancel();
  auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), 5s);
  Status st = h.srv->Shutdown(ctx);
  cancel();
  EXPECT_TRUE(st) << st.error().Text();
  h.Stop();
  EXPECT_GE(holding.load(), 1);
  for (auto& c : clients) {
    while (!c->Next().empty()) {
    }
  }
}

// A burst of requests sent without waiting for any answer, as a busy client
// pipelines them, with pings among them and then a closing handshake: the reader
// answers them one after another while the writer sends, and the WebSocket
// library's own pongs and its closing frame reach the client whole between the
// answers, each answer once and in order.
TEST(RPC, PingsAndACloseAmidABurstOfAnswers) {
  RPCHost h(api::BlockingPool::Options{2, 8, 60s});
  ASSERT_GT(h.port, 0);
  h.rpc->Handle("settings.get", [](const Ctx&, api::Conn&, std::string_view) {
    return Result<std::string>(R"({"pad":")" + std::string(300, 'p') + R"("})");
  });
  RPCClient client;
  ASSERT_TRUE(client.Open(h.port, h.rpc->Token()));
  std::vector<std::string> pongs;
  client.ws.control_callback([&pongs](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
  });
  auto request = [&client](int id) {
    return client.Send(R"({"id":)" + std::to_string(id) + R"(,"method":"settings.get","params":{}})");
  };
  // The id an answer names, or 0.
  auto idOf = [](const std::string& answer) {
    if (answer.rfind(R"({"id":)", 0) != 0) return 0;
    return std::atoi(answer.c_str() + 6);
  };

  const int burst = 120;
  std::vector<std::string> pinged;
  for (int id = 10; id < 10 + burst; id++) {
    ASSERT_TRUE(request(id));
    if (id % 16 == 0) {
      pinged.push_back("p" + std::to_string(id));
      client.ws.ping(websocket::ping_data(pinged.back().c_str()));
    }
  }
  for (int id = 10; id < 10 + burst; id++) {
    std::string answer = client.Next();
    ASSERT_EQ(idOf(answer), id) << answer.substr(0, 80);
    EXPECT_NE(answer.find(std::string(300, 'p')), std::string::npos);
  }
  EXPECT_EQ(pongs, pinged) << "a pong went missing or came apart among the answers";

  // Another burst, then the client closes without reading: the closing handshake
  // (which reads past the answers to the host's closing frame) completes cleanly.
  for (int id = 1000; id < 1000 + burst; id++) ASSERT_TRUE(request(id));
  beast::error_code ec;
  client.ws.close(websocket::close_code::normal, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(client.ws.reason().code, websocket::close_code::normal);
}

TEST(Listen, AddressesAndErrors) {
  auto l = httpd::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  EXPECT_GT(l->Port(), 0);
  EXPECT_EQ(l->Addr(), "127.0.0.1:" + std::to_string(l->Port()));
  auto again = httpd::Listen(l->Addr());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "listen tcp " + l->Addr() + ": bind: address already in use");
  ASSERT_NE(base::As<httpd::OpError>(again.error()), nullptr);
  auto v6 = httpd::Listen("[::1]:0");
  if (v6) {
    EXPECT_EQ(v6->Addr(), "[::1]:" + std::to_string(v6->Port()));
  }
  EXPECT_FALSE(httpd::Listen("localhost:0"));
  EXPECT_FALSE(httpd::Listen("127.0.0.1"));
}

}  // namespace
