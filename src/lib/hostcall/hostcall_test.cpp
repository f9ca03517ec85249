/*
 * Checks which endpoints and session ids make a target, how a bearer header is compared, and what
 * a post does on a real socket. The first three tests are tables and direct checks that need no
 * connection. The posting tests run over the loopback: one against the host's own server, whose
 * handler records each request as a single string, the rest against Scripted, which plays back
 * fixed bytes so that framing and pauses are under the test's control. The environment belongs to
 * the whole process, so the token and launch id are set before ToHost is called and unset
 * afterwards.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "host/httpd/server.hpp"
#include "lib/hostcall/hostcall.hpp"

namespace {

using namespace qm;

TEST(HostCall, EndpointsATargetAccepts) {
  struct Case {
    std::string addr;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:4100/hook", true},
           {"http://[::1]:4100/spawn", true},
           {"http://127.0.0.1:65535/", true},
           {"http://127.0.0.1:1", true},
           {"http://localhost:4100/hook", false},
           {"https://127.0.0.1:4100/hook", false},
           {"HTTP://127.0.0.1:4100/hook", false},
           {"http://127.0.0.1:04100/hook", false},
           {"http://127.0.0.1:+4100/hook", false},
           {"http://127.0.0.1/hook", false},
           {"http://127.0.0.1:/hook", false},
           {"http://127.0.0.1:0/x", false},
           {"http://127.0.0.1:65536/x", false},
           {"http://127.0.0.1:4100/hook?x=1", false},
           {"http://127.0.0.1:4100/hook?", false},
           {"http://127.0.0.1:4100/hook#f", false},
           {"http://u@127.0.0.1:4100/hook", false},
           {"http://u:p@127.0.0.1:4100/hook", false},
           {"http://127.0.0.2:4100/hook", false},
           {"http://[::ffff:127.0.0.1]:4100/hook", false},
           {"http://[0:0::1]:4100/hook", false},
           {"http:127.0.0.1:4100/hook", false},
           {"http://127.0.0.%31:4100/hook", false},
           {"127.0.0.1:4100/hook", false},
           {"", false},
       }) {
    EXPECT_EQ(hostcall::LoopbackEndpoint(c.addr), c.want) << c.addr;
  }
}

TEST(HostCall, TargetsAndSessionIDs) {
  ::setenv("QUILLMERE_HOOK_TOKEN", "tok", 1);
  ::unsetenv("QUILLMERE_LAUNCH");
  auto t = hostcall::ToHost("http://127.0.0.1:4100/hook", "abc-1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->url, "http://127.0.0.1:4100/hook?session=abc-1");
  EXPECT_EQ(t->token, "tok");
  EXPECT_EQ(t->launch, "");
  EXPECT_TRUE(t->HasToken());
  EXPECT_FALSE(hostcall::ToHost("http://localhost:4100/hook", "abc-1"));

  struct Case {
    std::string id;
    bool want;
  };
  // 64 and 65 bytes lie on either side of the length limit. The "é" fails by its bytes, which are
  // outside ASCII, and not by its length.
  for (const auto& c : std::vector<Case>{{std::string(64, 'a'), true},
                                         {"A_z-09", true},
                                         {std::string(65, 'a'), false},
                                         {"", false},
                                         {"-abc", false},
                                         {"a.b", false},
                                         {"a b", false},
                                         {"é", false}}) {
    EXPECT_EQ(hostcall::ValidSessionID(c.id), c.want) << c.id;
    // The endpoint is a valid one, so the id alone decides whether a target comes back.
    EXPECT_EQ(hostcall::ToHost("http://[::1]:1/x", c.id).has_value(), c.want) << c.id;
  }
  ::unsetenv("QUILLMERE_HOOK_TOKEN");
  // A missing token does not stop a target from being made; the caller has to ask HasToken.
  auto empty = hostcall::ToHost("http://127.0.0.1:4100/hook", "s");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->HasToken());
}

TEST(HostCall, BearerTokens) {
  struct Case {
    std::string header, token;
    bool want;
  };
  // The near misses differ in one way each: the case of the scheme, a space too many, a last byte
  // missing or changed. The row with "Bearer " and an empty token must fail although the two match
  // byte for byte; otherwise a host without a token would admit callers that have none.
  for (const auto& c : std::vector<Case>{
           {"Bearer secret", "secret", true},
           {"bearer secret", "secret", false},
           {"Bearer secret ", "secret", false},
           {"Bearer  secret", "secret", false},
           {"Bearer secre", "secret", false},
           {"Bearer secreT", "secret", false},
           {"Bearer ", "", false},
           {"", "", false},
       }) {
    http::Request r;
    r.header.Set("Authorization", c.header);
    EXPECT_EQ(hostcall::HasBearer(r, c.token), c.want) << "[" << c.header << "] [" << c.token << "]";
  }
}

// A post reaches a real endpoint with the token and the launch id, on its own
// connection.
TEST(HostCall, PostCarriesTokenAndLaunch) {
  // The handler does not run on the test's thread, so it fills seen under this lock; the checks at
  // the end read it without one, after Close and the join.
  std::mutex mu;
  std::vector<std::string> seen;
  httpd::Mux mux;
  mux.Handle("/hook", [&](http::Request& r) {
    auto body = r.ReadBody(1 << 20);
    std::lock_guard<std::mutex> l(mu);
    // The has= part tells an empty launch header from an absent one, which launch=[] alone could
    // not, and a body that failed to read shows as "?".
    seen.push_back(r.method + " " + r.target + " launch=[" + std::string(r.header.Get("Quillmere-Launch")) + "] has=" +
                   (r.header.Has("Quillmere-Launch") ? "1" : "0") + " bearer=" +
                   (hostcall::HasBearer(r, "tok") ? "1" : "0") + " conn=" + std::string(r.header.Get("Connection")) +
                   " body=" + (body ? *body : "?"));
    http::Response resp;
    resp.status = 202;
    resp.body = "{}";
    return resp;
  });
  httpd::Server srv({}, mux.AsHandler());
  // Port 0 lets the kernel pick a free port. The endpoint is built from Addr after listening, and
  // before the listener is moved into the serving thread.
  auto l = httpd::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string endpoint = "http://" + l->Addr() + "/hook";
  std::thread serving([&srv, l = std::move(*l)]() mutable { (void)srv.Serve(std::move(l)); });

  ::setenv("QUILLMERE_HOOK_TOKEN", "tok", 1);
  ::unsetenv("QUILLMERE_LAUNCH");
  auto t = hostcall::ToHost(endpoint, "s1");
  ASSERT_TRUE(t);
  auto r = t->Post(Ctx::Background(), "&hold=1", "{\"a\":1}");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, "{}");
  ::setenv("QUILLMERE_LAUNCH", "L7", 1);
  // A second target is needed, because t was made while QUILLMERE_LAUNCH was unset and keeps its
  // empty launch id.
  auto t2 = hostcall::ToHost(endpoint, "s1");
  ASSERT_TRUE(t2);
  ASSERT_TRUE(t2->Post(Ctx::Background(), "", ""));
  ::unsetenv("QUILLMERE_LAUNCH");
  ::unsetenv("QUILLMERE_HOOK_TOKEN");

  srv.Close();
  serving.join();
  ASSERT_EQ(seen.size(), 2u);
  // The launch header is present though its value is empty, and "&hold=1" follows the session id
  // directly.
  EXPECT_EQ(seen[0], "POST /hook?session=s1&hold=1 launch=[] has=1 bearer=1 conn= body={\"a\":1}");
  EXPECT_EQ(seen[1], "POST /hook?session=s1 launch=[L7] has=1 bearer=1 conn= body=");
}

// A server on the loopback that takes one request and answers with the given
// pieces, each written on its own after a pause, then closes.
struct Scripted {
  int lfd = -1, port = 0;
  std::thread th;
  // Binding and listening are done before the thread starts, so endpoint() is right once the
  // constructor returns and a client may connect before accept is reached. The port is left 0 for
  // the kernel to choose, and getsockname reads the choice back.
  explicit Scripted(std::vector<std::string> pieces) {
    lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(lfd, 1);
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    th = std::thread([this, pieces = std::move(pieces)] {
      int c = ::accept(lfd, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char b[4096];
      // Reads to the blank line that ends the request's headers, or until the client closes; a
      // body after it is not waited for.
      for (ssize_t n; got.find("\r\n\r\n") == std::string::npos && (n = ::read(c, b, sizeof b)) > 0;) got.append(b, size_t(n));
      for (const auto& p : pieces) {
        // The pause makes it likely that the client gets each piece in a read of its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // This piece is not sent: it stands for 600 ms without a byte, after which the script goes
        // on.
        if (p == "<silence>") std::this_thread::sleep_for(std::chrono::milliseconds(600));
        else if (::write(c, p.data(), p.size()) < 0) break;
      }
      ::close(c);
    });
  }
  ~Scripted() {
    // The join comes before the close because the thread uses lfd. It waits for the script to end,
    // so a client must have connected by then.
    th.join();
    ::close(lfd);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port) + "/hook"; }
};

// The answer as it comes: framed by length, in chunks or by the close, split
// anywhere, cut past the cap, never waited for beyond the limit.
TEST(HostCall, AnswersHoweverTheyArrive) {
  ::setenv("QUILLMERE_HOOK_TOKEN", "tok", 1);
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    size_t maxBody;
    // When false, the status, body and cut of the row are not looked at.
    bool ok;
    int status;
    std::string body;
    bool cut;
  } cases[] = {
      {"by length", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"}, 64, true, 200, "{}", false},
      {"split everywhere", {"HTTP/1.1 2", "00 OK\r\nContent-Le", "ngth: 6\r\n\r", "\n{\"a\"", ":1"}, 64, true, 200, "{\"a\":1", false},
      {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", "0\r\n\r\n"}, 64, true, 200, "{}", false},
      {"to the close", {"HTTP/1.1 200 OK\r\n\r\nuntil", " the end"}, 64, true, 200, "until the end", false},
      {"no content", {"HTTP/1.1 204 No Content\r\n\r\n"}, 0, true, 204, "", false},
      {"past the cap", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"}, 4, true, 200, "0123", true},
      {"cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234"}, 64, false, 0, "", false},
      {"no answer", {}, 64, false, 0, "", false},
      {"silent", {"HTTP/1.1 200 OK\r\n", "<silence>"}, 64, false, 0, "", false},
  };
  for (const auto& c : cases) {
    Scripted srv(c.pieces);
    auto t = hostcall::ToHost(srv.endpoint(), "s1");
    ASSERT_TRUE(t) << c.name;
    auto started = std::chrono::steady_clock::now();
    // In "silent" the server closes only after about 610 ms (two pauses of 5 ms and the silence),
    // so the 550 ms bound holds only if the 300 ms limit ended the wait.
    auto r = t->Post(Ctx::Background(), "", "{}", c.maxBody, std::chrono::milliseconds(300));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::milliseconds(550)) << c.name;
    // A body without a length may end with the connection, but "cut short" promised 10 bytes and
    // brought 5, so it has to be an error and not a shorter body.
    ASSERT_EQ(bool(r), c.ok) << c.name << ": " << (r ? "answered" : r.error().Text());
    if (!r) continue;
    EXPECT_EQ(r->status, c.status) << c.name;
    // "split everywhere" brings 4 bytes and then 2, the promised 6; "past the cap" meets a cap of
    // 4 with 10 bytes and keeps "0123".
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(r->cut, c.cut) << c.name;
  }

  // The context's end ends the wait at once.
  Scripted silent({"<silence>"});
  auto t = hostcall::ToHost(silent.endpoint(), "s1");
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  // No limit is passed, so only the cancel after 50 ms can end this post before the server closes
  // at about 605 ms.
  auto r = t->Post(ctx, "", "{}");
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  ender.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled())) << r.error().Text();
  ::unsetenv("QUILLMERE_HOOK_TOKEN");
}

}  // namespace
