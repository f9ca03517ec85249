// "/spawn" served on the loopback by the real HTTP server, called over HTTP.
#include <gtest/gtest.h>

#include "host/httpd/server.hpp"
#include "host/team/fixture_test.hpp"
#include "lib/http/client.hpp"

namespace qm::team {
namespace {

// 64 characters, as many as the wrong token in the table below, which is therefore refused for its
// content and not its length.
constexpr std::string_view Token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The fixture plus a real HTTP server on a loopback port. The handler keeps a pointer to the team
// it was made from, so a test must not call open() here: that would replace the team under the
// running server.
struct Served : Fixture {
  httpd::Mux mux;
  std::unique_ptr<httpd::Server> server;
  std::thread serving;
  std::string url;

  Served() {
    // Until sessions are bound the endpoint answers every call with 403, so this comes before any
    // request.
    bind();
    sessions.add("boss", "manager", folder);
    sessions.add("work", "worker", folder);
    mux.Handle("/spawn", team->Handler(std::string(Token)));
    auto l = httpd::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    url = "http://" + l->Addr() + "/spawn";
    server = std::make_unique<httpd::Server>(httpd::Options{}, mux.AsHandler());
    serving = std::thread([this, l = std::move(*l)]() mutable { (void)server->Serve(std::move(l)); });
  }
  // Runs before the base fixture is destroyed, so no request can still be using the team when it
  // goes. Serve returns after Close, which lets the join finish.
  ~Served() {
    server->Close();
    serving.join();
  }

  // The defaults form a valid call by the manager session, so a row states only what it changes.
  // The launch follows the fake's pattern "launch-" plus the session id.
  struct Call {
    std::string method = "POST", session = "boss", token = std::string(Token), launch = "launch-boss", body;
  };
  // An empty token sends no Authorization header at all, while an empty launch is sent as an empty
  // header. The 30 s timeout is longer than the 10 s waits below, so a held call that ends within
  // those did not end by timing out.
  Result<http::ClientResponse> post(const Call& c, const Ctx& ctx = Ctx::Background()) {
    http::ClientRequest r;
    r.method = c.method;
    r.url = url + "?session=" + c.session;
    if (!c.token.empty()) r.header.Set("Authorization", "Bearer " + c.token);
    r.header.Set("Quillmere-Launch", c.launch);
    r.body = c.body;
    r.timeout = std::chrono::seconds(30);
    return http::Do(ctx, r);
  }
  std::string answer(const Call& c) {
    auto got = post(c);
    if (!got) return "failed: " + got.error().Text();
    return std::to_string(got->status) + " " + got->body;
  }
};

// A call padded with spaces to exactly n bytes.
std::string padded(std::string body, size_t n) { return body + std::string(n - body.size(), ' '); }

TEST(SpawnEndpoint, RefusesAllButAHelperCallOfAManager) {
  Served f;
  const std::string result = R"({"tool":"result","arguments":{"id":"x"}})";
  const std::string forbidden = "403 forbidden\n", bad = "400 bad request\n";
  struct Row {
    std::string what;
    Served::Call call;
    std::string want;
  };
  // The worker row carries its own correct launch, so only its role can refuse it. The size limit
  // is 1048576 bytes: a body of exactly that is decoded, one byte more gives 400. A tool that
  // fails still answers 200 with isError set, because the sentence is meant for the model.
  const Row rows[] = {
      {"GET with the right token", {.method = "GET", .body = ""}, forbidden},
      {"no token", {.token = "", .body = result}, forbidden},
      {"a wrong token", {.token = std::string(64, 'f'), .body = result}, forbidden},
      {"a wrong launch", {.launch = "launch-work", .body = result}, forbidden},
      {"no launch", {.launch = "", .body = result}, forbidden},
      {"an unknown session", {.session = "nobody", .body = result}, forbidden},
      {"a worker session", {.session = "work", .launch = "launch-work", .body = result}, forbidden},
      {"1 MiB and a byte", {.body = padded(result, (1 << 20) + 1)}, bad},
      {"not a call", {.body = "[1]"}, bad},
      {"not JSON", {.body = "tool=result"}, bad},
      {"a call of exactly 1 MiB", {.body = padded(result, 1 << 20)},
       R"(200 {"text":"\"x\" is not a helper of this session","isError":true})"},
      {"an unknown tool", {.body = R"({"tool":"run"})"}, R"(200 {"text":"no such tool","isError":true})"},
      {"a spawn", {.body = R"({"tool":"spawn","arguments":{"task":"write it"}})"}, R"(200 {"text":"Started helper h1"})"},
  };
  for (const auto& r : rows) EXPECT_EQ(f.answer(r.call), r.want) << r.what;
  auto got = f.post({.body = result});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->header.Get("Content-Type"), "application/json");

  // The same call was answered with 200 just above; only the session's state has changed.
  f.sessions.exit("boss");
  EXPECT_EQ(f.answer({.body = result}), forbidden) << "an exited caller";
}

TEST(SpawnEndpoint, AHeldWaitEndsWhenItsCallerGoesAndWhenTheServerCloses) {
  Served f;
  // A helper that is still working gives the wait something to hold for.
  ASSERT_TRUE(f.team->Spawn(Ctx::Background(), f.sessions.get("boss"), {.Task = "x"}).has_value());
  f.event("h1", "working");
  // Without arguments the call is read as "{}": no ids and no timeout, which asks for the longest
  // wait.
  const Served::Call wait{.body = R"({"tool":"wait"})"};

  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  auto gone = std::async(std::launch::async, [&, ctx = ctx] { return f.post(wait, ctx); });
  // The wait must have reached the clock before the cancel, or the test would only show a request
  // given up early.
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  cancel();
  ASSERT_EQ(gone.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(gone.get().has_value());
  // The server side must let go too. The count also has to be back at 0 before the next part,
  // whose WaitForSleepers(1) would otherwise be met by this old wait.
  EXPECT_TRUE(testkit::Eventually([&] { return f.clock.Sleepers() == 0; })) << "the wait outlived its caller";

  auto held = std::async(std::launch::async, [&] { return f.post(wait); });
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  // Close may not sit out the held request. The destructor closes the server a second time.
  EXPECT_TRUE(testkit::FinishesWithin(5s, [&] { f.server->Close(); }));
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(testkit::Eventually([&] { return f.clock.Sleepers() == 0; })) << "the wait outlived the server";
}

}  // namespace
}  // namespace qm::team
