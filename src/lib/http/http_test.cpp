/*
 * Checks the HTTP library from address parsing up to live connections. The parsing, date and
 * message tests call functions directly on tables of inputs. The client tests run requests against
 * a real server on loopback, which a fixture starts and joins around each test. The streaming,
 * redirect and WebSocket tests use a raw socket or scripted servers instead, because they need
 * exact bytes and timing, or must ask afterwards which requests arrived.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>

#include <string>
#include <string_view>
#include <thread>

#include "host/httpd/server.hpp"
#include "lib/http/addr.hpp"
#include "lib/http/client.hpp"
#include "lib/http/date.hpp"
#include "lib/http/message.hpp"
#include "lib/http/websocket.hpp"
#include "lib/testkit/httpscript.hpp"
#include "lib/testkit/testkit.hpp"

namespace {

using namespace qm;
using namespace std::chrono_literals;

TEST(Addr, LoopbackHost) {
  struct Case {
    std::string in;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"localhost:4100", true},
           {"127.0.0.1:4100", true},
           {"127.0.0.2:4100", true},
           {"127.255.255.255:1", true},
           {"[::1]:4100", true},
           {"[::ffff:127.0.0.1]:4100", true},
           {"localhost:", true},
           {"localhost", false},
           {"LOCALHOST:4100", false},
           {"Localhost:4100", false},
           {"my-laptop.local:4100", false},
           {"localhost.:4100", false},
           {"128.0.0.1:4100", false},
           {"0.0.0.0:4100", false},
           {"[::]:4100", false},
           {"[::2]:4100", false},
           {"::1:4100", false},
           {"[::1%lo]:4100", false},
           {"[::1]", false},
           {"[::1:4100", false},
           {"127.0.0.01:4100", false},
           {"127.1:4100", false},
           {"", false},
       }) {
    EXPECT_EQ(http::LoopbackHost(c.in), c.want) << c.in;
  }
}

TEST(Addr, SplitHostPortAsGo) {
  auto ok = http::SplitHostPort("[::1]:80");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->host, "::1");
  EXPECT_EQ(ok->port, "80");
  // In order: no port, more than one colon without brackets, text between the bracket and the
  // colon, two stray brackets, and a second colon after the bracketed host.
  for (std::string bad : {"a", "a:b:c", "[::1]x:80", "[::1]:80]", "a[b:80", "[::1]:8:0"})
    EXPECT_FALSE(http::SplitHostPort(bad)) << bad;
  // An empty port is a successful split, unlike a missing colon, which fails as "a" does above.
  EXPECT_EQ(http::SplitHostPort("host:").value().port, "");
  // The brackets come back because the host holds colons; without them the port could not be told
  // from the address.
  EXPECT_EQ(http::JoinHostPort("::1", "9"), "[::1]:9");
}

TEST(Date, ThreeForms) {
  // 1994-11-06 08:49:37 UTC
  const auto want = base::SysTime(std::chrono::seconds(784111777));
  // The accepted texts name the same second, so one expected value serves the table. A one-digit
  // day passes only in the asctime form, padded with a space. Refused are a zone other than GMT,
  // trailing text, a day the month does not have and hour 24.
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"sun, 06 nov 1994 08:49:37 GMT", true},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true},
      {"Sun Nov  6 08:49:37 1994", true},
      {"Sun Nov 06 08:49:37 1994", true},
      {"Sun, 6 Nov 1994 08:49:37 GMT", false},
      {"Sun, 06 Nov 1994 08:49:37 UTC", false},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", false},
      {"Sun, 31 Nov 1994 08:49:37 GMT", false},
      {"Sun, 06 Nov 1994 24:00:00 GMT", false},
      {"1994-11-06T08:49:37Z", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto t = http::ParseTime(c.in);
    EXPECT_EQ(bool(t), c.ok) << c.in << ": " << (t ? "" : t.error().Text());
    // EXPECT_EQ reports a mismatch but goes on, so the result is tested again before it is
    // dereferenced.
    if (t && c.ok) {
      EXPECT_EQ(*t, want) << c.in;
    }
  }
  // Two-digit years of the old form: 69 and later are the 1900s.
  auto old = http::ParseTime("Thursday, 01-Jan-70 00:00:00 GMT");
  ASSERT_TRUE(old);
  // The first second of 1970 is the epoch, which is what a default-constructed time holds.
  EXPECT_EQ(*old, base::SysTime{});
  auto y2k = http::ParseTime("Saturday, 01-Jan-00 00:00:00 GMT");
  ASSERT_TRUE(y2k);
  // Year 00 lies below 69 and so means 2000: 30 years with 7 leap days are 10957 days, times 86400
  // gives 946684800 seconds.
  EXPECT_EQ(*y2k, base::SysTime(std::chrono::seconds(946684800)));
  // The error is the last form's, naming where it stopped.
  auto e = http::ParseTime("");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), R"(parsing time "" as "Mon Jan _2 15:04:05 2006": cannot parse "" as "Mon")");
  e = http::ParseTime("Sun, 31 Nov 1994 08:49:37 GMT");
  ASSERT_FALSE(e);
  // The first form refuses this text for its 31 November, yet the message comes from the asctime
  // form, which reads "Sun" and then wants a space where the text has a comma.
  EXPECT_EQ(e.error().Text(),
            R"(parsing time "Sun, 31 Nov 1994 08:49:37 GMT" as "Mon Jan _2 15:04:05 2006": cannot parse ", 31 Nov 1994 08:49:37 GMT" as " ")");
}

TEST(Message, HeaderAndQuery) {
  http::Header h;
  h.Add("Sec-WebSocket-Protocol", "a");
  h.Add("sec-websocket-protocol", "b");
  EXPECT_EQ(h.Get("SEC-WEBSOCKET-PROTOCOL"), "a");
  EXPECT_EQ(h.Values("Sec-WebSocket-Protocol").size(), 2u);
  // Set removes both fields added above, although their names differ in letter case, and leaves
  // one.
  h.Set("Sec-WebSocket-Protocol", "c");
  EXPECT_EQ(h.Values("sec-websocket-protocol"), std::vector<std::string_view>{"c"});

  http::Request r;
  // Holds a repeated name, of which the first counts, a space written both as %20 and as "+", and
  // an escape that cannot be decoded, whose parameter then reads as absent.
  r.raw_query = "session=abc-1&hold=1&x=a%20b+c&bad=%zz&session=again";
  EXPECT_EQ(r.Query("session"), "abc-1");
  EXPECT_EQ(r.Query("hold"), "1");
  EXPECT_EQ(r.Query("x"), "a b c");
  EXPECT_EQ(r.Query("bad"), "");
  EXPECT_EQ(r.Query("none"), "");

  auto e = http::ErrorResponse(403, "forbidden");
  EXPECT_EQ(e.body, "forbidden\n");
  EXPECT_EQ(e.header.Get("Content-Type"), "text/plain; charset=utf-8");
}

// A real server on 127.0.0.1 for the client.
class ClientTest : public ::testing::Test {
 protected:
  // The listener is opened before the thread starts, so its address, with the port the system
  // picked for port 0, is already in base_ when a test builds a request.
  void SetUp() override {
    mux_.Handle("/redirect", [](http::Request&) {
      http::Response r;
      r.status = 302;
      r.header.Set("Location", "/elsewhere");
      return r;
    });
    mux_.Handle("/big", [](http::Request&) {
      http::Response r;
      r.body = std::string(1000, 'b');
      return r;
    });
    // Sends back the method, content type and body as received, so that a test can see what the
    // client put on the wire; "?" stands for a body that could not be read within 1 MiB.
    mux_.Handle("/echo", [](http::Request& req) {
      http::Response r;
      auto body = req.ReadBody(1 << 20);
      r.body = req.method + " " + std::string(req.header.Get("Content-Type")) + "|" + (body ? *body : "?");
      return r;
    });
    // Gives no answer until the request's context ends, so the client has to give up first. The
    // handler is released when the client goes away or the server closes.
    mux_.Handle("/stall", [](http::Request& req) {
      req.ctx.Wait();
      return http::Response{};
    });
    srv_ = std::make_unique<httpd::Server>(httpd::Options{}, mux_.AsHandler());
    auto l = httpd::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    base_ = "http://" + l->Addr();
    // The listener is moved into the closure, which is mutable so that it can be moved on into
    // Serve.
    serving_ = std::thread([this, l = std::move(*l)]() mutable { (void)srv_->Serve(std::move(l)); });
  }
  // Close has to come first: it ends Serve, which the join waits for.
  void TearDown() override {
    srv_->Close();
    serving_.join();
  }
  http::ClientRequest Req(std::string path, std::string method = "GET") {
    http::ClientRequest r;
    r.method = method;
    r.url = base_ + path;
    return r;
  }

  // Declared before srv_ and therefore destroyed after it, so the routes outlive the server that
  // calls them.
  httpd::Mux mux_;
  std::unique_ptr<httpd::Server> srv_;
  std::thread serving_;
  std::string base_;
};

TEST_F(ClientTest, AnswersAsTheyCome) {
  auto r = http::Do(Ctx::Background(), Req("/redirect"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 302) << "a redirect is the answer, not followed";
  EXPECT_EQ(r->header.Get("Location"), "/elsewhere");

  auto cut = Req("/big");
  // A body over the limit is not an error: of the 1000 bytes the first 10 are kept, and cut tells
  // that there was more.
  cut.max_body = 10;
  auto c = http::Do(Ctx::Background(), cut);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->body, std::string(10, 'b'));
  EXPECT_TRUE(c->cut);

  auto post = Req("/echo", "POST");
  post.body = std::string(5000, 'p');
  auto p = http::Do(Ctx::Background(), post);
  ASSERT_TRUE(p);
  // Nothing stands between the space and the bar because the request arrived without a
  // Content-Type.
  EXPECT_EQ(p->body, "POST |" + post.body) << "no form type is added";

  // Handed over as it comes: nothing kept, no cap, and a stop ends the reading as an answer.
  auto streamed = Req("/big");
  streamed.max_body = 10;
  std::string pieces;
  streamed.on_body = [&](int status, std::string_view piece) {
    EXPECT_EQ(status, 200);
    pieces.append(piece);
    return true;
  };
  auto s = http::Do(Ctx::Background(), streamed);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(pieces, std::string(1000, 'b'));
  EXPECT_EQ(s->body, "");
  EXPECT_FALSE(s->cut);

  int calls = 0;
  // The first call makes calls 1, and 1 < 1 is false, so the sink asks to stop at once. A count
  // still at 1 afterwards shows that no further piece was delivered.
  streamed.on_body = [&](int, std::string_view) { return ++calls < 1; };
  auto stopped = http::Do(Ctx::Background(), streamed);
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(stopped->status, 200);
  EXPECT_EQ(calls, 1);
}

// A chunked answer whose second piece is sent only once the client has seen
// the first (or after 5 s): a body is handed over as it comes, not when done.
TEST(Client, PiecesArriveBeforeTheAnswerEnds) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening before the thread starts lets the client's connection wait in the backlog even if
  // accept has not run yet.
  ASSERT_EQ(::listen(ls, 1), 0);
  socklen_t len = sizeof a;
  // The address was bound with port 0; this writes the port the system chose back into a, for the
  // URL below.
  ASSERT_EQ(::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // Set by the sink on the client's thread while the server's thread polls it, hence atomic.
  // seenInTime can be a plain bool: only the server's thread writes it, and it is read after the
  // join.
  std::atomic<bool> seen{false};
  bool seenInTime = false;
  std::thread server([&] {
    int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) return;
    char req[4096];
    [[maybe_unused]] auto n = ::read(c, req, sizeof req);
    auto send = [c](std::string_view t) { [[maybe_unused]] auto k = ::write(c, t.data(), t.size()); };
    // The chunk size counts the payload alone: 6 for "first" and its line break, without the CRLF
    // that closes the chunk.
    send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n6\r\nfirst\n\r\n");
    // A client that held the piece back until the end would wait for the server while the server
    // waited for it; the limit breaks that, and the test fails instead of hanging.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!seen && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Taken before the last chunk goes out. Afterwards even a client that buffers the whole answer
    // would set seen.
    seenInTime = seen;
    send("5\r\nlast\n\r\n0\r\n\r\n");
    ::close(c);
  });
  http::ClientRequest r;
  r.method = "GET";
  r.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/pull";
  std::string got;
  r.on_body = [&](int, std::string_view piece) {
    got.append(piece);
    // Pieces need not line up with chunks, so the text gathered so far is searched rather than the
    // piece.
    if (got.find("first\n") != std::string::npos) seen = true;
    return true;
  };
  auto resp = http::Do(Ctx::Background(), r);
  // Joined before the first ASSERT on the result: a failing one returns from the test, and
  // destroying a thread that is still joinable ends the process.
  server.join();
  ::close(ls);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(got, "first\nlast\n");
  EXPECT_TRUE(seenInTime) << "the first piece waited for the end of the answer";
}

TEST_F(ClientTest, FailuresNameTheRequest) {
  // Bound, never listening: refused, and no test alongside can listen there.
  testkit::ReservedPort gone;
  ASSERT_NE(gone.Port(), 0);
  const std::string addr = gone.Addr();
  http::ClientRequest r;
  r.method = "POST";
  r.url = "http://" + addr + "/hook";
  auto refused = http::Do(Ctx::Background(), r);
  ASSERT_FALSE(refused);
  // The errno must stay reachable beneath the message, so that callers can tell the cause without
  // matching text.
  EXPECT_TRUE(base::HasErrno(refused.error(), ECONNREFUSED));
  EXPECT_EQ(refused.error().Text(),
            "Post \"http://" + addr + "/hook\": dial tcp " + addr + ": connect: connection refused");

  // The same stalled request is ended in three ways, by its own timeout, by the context's deadline
  // and by a cancel, and the error must tell which.
  auto own = Req("/stall");
  own.timeout = 100ms;
  auto t = http::Do(Ctx::Background(), own);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Timeout()) << t.error().Text();

  auto [dctx, dcancel] = base::WithTimeout(Ctx::Background(), 100ms);
  auto d = http::Do(dctx, Req("/stall"));
  ASSERT_FALSE(d);
  EXPECT_TRUE(base::Is(d.error(), base::ErrDeadlineExceeded())) << d.error().Text();

  auto [cctx, cancel] = base::WithCancel(Ctx::Background());
  // Do blocks this thread, so the cancel has to come from another one, 50 ms in.
  std::thread later([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto x = http::Do(cctx, Req("/stall"));
  later.join();
  ASSERT_FALSE(x);
  EXPECT_TRUE(base::Is(x.error(), base::ErrCanceled())) << x.error().Text();
}

}  // namespace

namespace {

TEST(Client, RedirectsNeverLeaveHTTPS) {
  testkit::TestCA ca;
  ASSERT_TRUE(ca.ok);
  testkit::ScriptedServer plain([](const testkit::SeenRequest&) { return testkit::Answer("200 OK", "plain"); });
  // The handler refers to plain for its URL, so plain is declared first and outlives this server.
  testkit::ScriptedServer tls(
      [&](const testkit::SeenRequest& r) {
        if (r.target == "/down") return "HTTP/1.1 302 Found\r\nLocation: " + plain.URL() + "/x\r\nContent-Length: 0\r\n\r\n";
        // The relative Location must be resolved against the TLS server; /end then gets the
        // "secure" answer at the bottom of the handler.
        if (r.target == "/same") return std::string("HTTP/1.1 307 Temporary Redirect\r\nLocation: /end\r\nContent-Length: 0\r\n\r\n");
        return testkit::Answer("200 OK", "secure");
      },
      ca.certFile, ca.keyFile);
  http::ClientRequest req;
  req.url = tls.URL() + "/same";
  req.https = true;
  req.ca_file = ca.caFile;
  // With ten redirects allowed and one needed, the refusal of /down cannot come from a spent
  // limit, only from the step to plain HTTP.
  req.redirects = 10;
  auto same = http::Do(Ctx::Background(), req);
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(same->body, "secure");

  req.url = tls.URL() + "/down";
  auto down = http::Do(Ctx::Background(), req);
  ASSERT_FALSE(down);
  EXPECT_TRUE(base::As<http::ClientRedirectError>(down.error())) << down.error().Text();
  // The refusal must come before the redirect is followed: the plain server has seen no request.
  EXPECT_TRUE(plain.Seen().empty());

  // Without redirects allowed the 3xx is the answer.
  req.redirects = 0;
  EXPECT_EQ(http::Do(Ctx::Background(), req).value().status, 302);
}


// Over TLS the WebSocket client checks the server against the authorities it
// was given before it asks for the upgrade; an answer other than the upgrade
// comes back whole as the refusal.
TEST(WebSocket, OverTLSTheServerIsCheckedThenAsked) {
  testkit::TestCA ca;
  ASSERT_TRUE(ca.ok);
  testkit::ScriptedServer tls([](const testkit::SeenRequest& r) { return testkit::Answer("403 Forbidden", "no " + r.target); },
                              ca.certFile, ca.keyFile);
  http::WSOptions o;
  o.url = tls.URL() + "/ws";
  o.ca_file = ca.caFile;
  // One limit covers the connection, the TLS handshake and the upgrade, so a silent server fails
  // the test instead of hanging it.
  o.timeout = 20s;
  auto refused = http::WebSocket::Dial(Ctx::Background(), o);
  ASSERT_FALSE(refused);
  auto* r = base::As<http::WSRefusedError>(refused.error());
  ASSERT_TRUE(r) << refused.error().Text();
  EXPECT_EQ(r->answer.status, 403);
  // The target in the body shows that the request got as far as the server's handler with the path
  // of the URL.
  EXPECT_EQ(r->answer.body, "no /ws");

  o.ca_file.clear();  // the system's authorities, which never signed it
  auto untrusted = http::WebSocket::Dial(Ctx::Background(), o);
  ASSERT_FALSE(untrusted);
  // A refusal here would mean that the upgrade had been asked of a server whose certificate was
  // not accepted.
  EXPECT_FALSE(base::As<http::WSRefusedError>(untrusted.error())) << untrusted.error().Text();
  // Still the one request of the first dial: the second ended in the TLS handshake, before any
  // HTTP was sent.
  EXPECT_EQ(tls.Seen().size(), 1u);
}

}  // namespace
