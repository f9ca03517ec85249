#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "host/api/server.hpp"
#include "host/secure/identity.hpp"
#include "host/secure/testdevice.hpp"
#include <openssl/sha.h>
#include "host/trust/trust.hpp"
#include "host/tunnel/host.hpp"
#include "host/tunnel/testrelay.hpp"
#include "lib/base/fd.hpp"
#include "lib/proctree/proctree.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::tunnel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A row with an empty err must succeed and give want; the others must fail with exactly that text.
// Plain http passes for the loopback hosts and fails for relay.example.com, a port is kept, and a
// single trailing slash makes no difference.
TEST(Tunnel, ApiBaseTable) {
  const std::string noPath = "the relay URL must look like https://relay.example.com, with no path";
  const std::string notHTTPS = "the relay URL must be https://";
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"https://relay.example.com", "https://relay.example.com/api/ide/v1/", ""},
      {"https://relay.example.com/", "https://relay.example.com/api/ide/v1/", ""},
      {"https://relay.example.com:8443", "https://relay.example.com:8443/api/ide/v1/", ""},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000/api/ide/v1/", ""},
      {"http://localhost", "http://localhost/api/ide/v1/", ""},
      {"http://[::1]:9", "http://[::1]:9/api/ide/v1/", ""},
      {"http://relay.example.com", "", notHTTPS},
      {"ftp://relay.example.com", "", notHTTPS},
      {"https://relay.example.com/base", "", noPath},
      {"https://u:p@relay.example.com", "", noPath},
      {"https://relay.example.com/?a=1", "", noPath},
      {"https://relay.example.com/#x", "", noPath},
      {"relay.example.com", "", noPath},
  };
  for (const auto& c : cases) {
    auto r = apiBase(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err) << c.in;
    }
  }
  // This goes beyond the table because just the start of the message is fixed, not the detail that
  // follows it.
  auto bad = apiBase("https://relay example.com");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("relay URL: ")) << bad.error().Text();
}

// Whole seconds are taken up to a ceiling of 300, so "1000" gives 300 s. Whatever is not a usable
// number gives 0 s: a negative value, a word, a date, and also the 20-digit number, which does not
// fit 64 bits and is not clamped to the ceiling.
TEST(Tunnel, RetryAfterAndCode) {
  struct Case {
    std::string header;
    Duration want;
  } cases[] = {{"", 0s}, {"30", 30s}, {"1000", 300s}, {"0", 0s}, {"-5", 0s}, {"soon", 0s},
               {"Wed, 21 Oct 2015 07:28:00 GMT", 0s}, {"99999999999999999999", 0s}};
  for (const auto& c : cases) {
    http::ClientResponse r;
    // The empty row leaves the header out altogether instead of sending an empty one.
    if (!c.header.empty()) r.header.Set("Retry-After", c.header);
    EXPECT_EQ(retryAfterOf(r), c.want) << c.header;
  }
  http::ClientResponse r;
  // The code is found when "error" is an object holding it. A plain string there, or a body that
  // is not JSON, gives an empty code and no failure.
  r.body = R"({"error":{"code":"restarting"}})";
  EXPECT_EQ(relayCode(r), "restarting");
  r.body = R"({"error":"plain"})";
  EXPECT_EQ(relayCode(r), "");
  r.body = "not json";
  EXPECT_EQ(relayCode(r), "");
}


// Admits nobody. It is the default in MakeHost, and the pairing test keeps it, which shows that a
// device need not be listed to reach the pairing handler.
struct noDevices : secure::Devices {
  Result<secure::Admission> Admit(const secure::PublicKeys&, std::function<void()>) override {
    return Fail(base::New("no devices"));
  }
  std::optional<std::string> Known(std::string_view) override { return std::nullopt; }
};

// The Host receives raw pointers to api_, log_ and the clock, so it must be destroyed before the
// fixture; the tests ensure this by holding it in a local variable. The host identity is written
// in SetUp because Host::New fails on a state directory without one.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(secure::EnsureHostIdentity(dir_.path)); }

  // Reads clock_ and tweak_ once, so a test has to set both before calling it.
  std::unique_ptr<Host> MakeHost() {
    Config c;
    c.RelayURL = relay_.URL();
    c.Credential = Relay::Credential;
    c.StateDir = dir_.path;
    c.Devices = std::make_shared<noDevices>();
    // The Host calls this from its own threads while a test may be in SetCurrent, hence the lock
    // and the copy.
    c.Routes = [this] {
      base::Lock l(mu_);
      return routes_;
    };
    c.API = api_.get();
    c.Log = &log_;
    c.Now = clock_;
    // Runs after the defaults are filled in, so a test can replace any of them.
    if (tweak_) tweak_(c);
    auto h = Host::New(std::move(c));
    EXPECT_TRUE(h) << h.error().Text();
    return h ? std::move(*h) : nullptr;
  }
  void SetCurrent(std::vector<Route> r) {
    base::Lock l(mu_);
    routes_ = std::move(r);
  }
  std::vector<std::string> Lines() {
    base::Lock l(mu_);
    return lines_;
  }

  testkit::TempDir dir_{"qm-tunnel"};
  Relay relay_;
  std::unique_ptr<api::Server> api_ = api::Server::New({});
  base::Mutex mu_;
  std::vector<Route> routes_ QM_GUARDED_BY(mu_);
  std::vector<std::string> lines_ QM_GUARDED_BY(mu_);
  // Log lines arrive from the host's threads; Lines hands out a copy taken under the same lock.
  base::FuncLogger log_{[this](std::string_view l) {
    base::Lock g(mu_);
    lines_.emplace_back(l);
  }};
  const base::Clock* clock_ = nullptr;
  std::function<void(Config&)> tweak_;
};

// A Host running in a thread of the test's own, stopped at the end.
struct Running {
  // The thread starts in the constructor's body, when all members exist, and the destructor joins
  // it before they go. The Host is held by reference and must outlive this object.
  explicit Running(Host& h) : host(h) {
    auto [c, cancel] = base::WithCancel(Ctx::Background());
    stop = cancel;
    thread = std::thread([this, c = c] {
      auto r = host.Run(c);
      base::Lock l(mu);
      // A clean end is stored as an empty Error. The result is written before the event is set, so
      // a Wait that sees the event reads the final value.
      result = r ? Error() : r.error();
      ended.Set();
    });
  }
  ~Running() { Stop(); }
  // May be called more than once: tests call it early and the destructor calls it again, when the
  // thread is no longer joinable.
  void Stop() {
    stop();
    if (thread.joinable()) thread.join();
  }
  // Run's result once it ended by itself.
  std::optional<Error> Wait(Duration d = 20s) {
    // An empty optional means that Run has not ended; an optional holding an empty Error means
    // that it ended without failure.
    if (!ended.WaitFor(d)) return std::nullopt;
    base::Lock l(mu);
    return result;
  }
  Host& host;
  CancelFunc stop;
  std::thread thread;
  base::Mutex mu;
  Error result QM_GUARDED_BY(mu);
  base::Event ended;
};

// Waits for a condition that other threads bring about.
bool Eventually(const std::function<bool()>& f, Duration d = 20s) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline counts a condition that came true during the final sleep.
  return f();
}

// The config is completed step by step to show the order of the checks: first the relay URL, then
// the required members, and last the identity in the state directory. Each step must get past the
// earlier check to reach its own message.
TEST_F(HostTest, NewChecksItsConfig) {
  Config c;
  c.RelayURL = "http://relay.example.com";
  EXPECT_EQ(Host::New(c).error().Text(), "the relay URL must be https://");
  c.RelayURL = relay_.URL();
  EXPECT_EQ(Host::New(c).error().Text(), "Credential, Devices, Routes and API are required");
  c.Credential = "x";
  c.Devices = std::make_shared<noDevices>();
  c.Routes = [] { return std::vector<Route>{}; };
  c.API = api_.get();
  // The fixture's own directory already holds an identity, so a fresh one is needed to make this
  // step fail.
  testkit::TempDir empty{"qm-tunnel-empty"};
  c.StateDir = empty.path;
  auto r = Host::New(c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("remote access cannot start: ")) << r.error().Text();
}

// Lifetimes are sent as whole seconds, rounded down but never below 1: 1500 ms gives 1, and 999 ms
// gives 1 instead of 0. Exactly 10 minutes is accepted as 600, while one second more, zero and
// negative values are refused.
TEST_F(HostTest, RendezvousTable) {
  auto h = MakeHost();
  ASSERT_TRUE(h);
  struct Case {
    Duration ttl;
    int64_t sent;  // 0: refused before any call
  } cases[] = {{0s, 0}, {-1s, 0}, {10min + 1s, 0}, {10min, 600}, {1500ms, 1}, {999ms, 1}};
  size_t calls = 0;
  for (const auto& c : cases) {
    auto r = h->OpenRendezvous(Ctx::Background(), "hash-1", c.ttl);
    if (c.sent == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "a rendezvous lasts at most 10 minutes");
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    auto got = relay_.Calls("PUT", "host/rendezvous");
    // The count rises for accepted rows alone. The three refused rows come first, so a request
    // made by one of them would show here as a count above 1.
    ASSERT_EQ(got.size(), ++calls);
    auto body = json::parse(got.back()["body"].get<std::string>());
    EXPECT_EQ(body, (json{{"hash", "hash-1"}, {"ttlSeconds", c.sent}}));
    EXPECT_EQ(got.back()["auth"], "Bearer cred-1");
  }

  // The two faults are used up in order, one per request. The first answer carries a code; the
  // second has a body that is no JSON object, which shows as an empty code in the message.
  relay_.Fault({{"method", "PUT"}, {"path", "host/rendezvous"}, {"status", 409}, {"code", "taken"}});
  relay_.Fault({{"method", "PUT"}, {"path", "host/rendezvous"}, {"status", 409}, {"body", "no object"}});
  auto r = h->OpenRendezvous(Ctx::Background(), "hash-1", 1min);
  EXPECT_EQ(r.error().Text(), "PUT host/rendezvous: the relay answered 409 \"taken\"");
  r = h->OpenRendezvous(Ctx::Background(), "hash-1", 1min);
  EXPECT_EQ(r.error().Text(), "PUT host/rendezvous: the relay answered 409 \"\"");

  ASSERT_TRUE(h->CloseRendezvous(Ctx::Background()));
  EXPECT_EQ(relay_.Calls("DELETE", "host/rendezvous").size(), 1u);
}

// Both requests are sent even when the first fails, since otherwise a failed PUT would leave the
// rendezvous open. The two errors are joined with a line break, in the order of the requests.
TEST_F(HostTest, RemoveRoutesJoinsBothFailures) {
  auto h = MakeHost();
  relay_.Fault({{"method", "PUT"}, {"path", "host/routes"}, {"status", 500}, {"code", "a"}});
  relay_.Fault({{"method", "DELETE"}, {"path", "host/rendezvous"}, {"status", 500}, {"code", "b"}});
  auto r = h->RemoveRoutes(Ctx::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "PUT host/routes: the relay answered 500 \"a\"\nDELETE host/rendezvous: the relay answered 500 \"b\"");
  auto put = relay_.Calls("PUT", "host/routes");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(json::parse(put[0]["body"].get<std::string>()), (json{{"routes", json::array()}}));
  // Both faults are used up by now, so the same call succeeds.
  EXPECT_TRUE(h->RemoveRoutes(Ctx::Background()));
}

// SetRoutes sends the list it is given, here an empty one, while the config's callback returns r1.
// The running Host then puts the callback's routes, so the relay ends up with r1 and not with the
// empty list.
TEST_F(HostTest, SetRoutesPutsTheCurrentRoutesAgain) {
  auto h = MakeHost();
  SetCurrent({{"r1", "h1"}});
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  std::thread run([&, c = ctx] { EXPECT_TRUE(h->Run(c)); });
  ASSERT_TRUE(h->SetRoutes(Ctx::Background(), {}));
  auto got = relay_.AwaitCalls("PUT", "host/routes", 2);
  EXPECT_EQ(json::parse(got[0]["body"].get<std::string>()), (json{{"routes", json::array()}}));
  EXPECT_EQ(json::parse(got[1]["body"].get<std::string>()),
            (json{{"routes", json::array({{{"routeId", "r1"}, {"hash", "h1"}}})}}));
  cancel();
  run.join();
}

// The first put fails with Retry-After 30: nothing may be sent at 29.999 s, and the next
// millisecond brings the second put. That one fails with 1000, which is cut to 300 s, and the
// third succeeds. The routes are changed during each wait, which shows that they are read when
// sent and not when the put failed.
TEST_F(HostTest, AFailedRoutePutWaitsForRetryAfterAndSendsTheRoutesThen) {
  base::FakeClock fake;
  clock_ = &fake;
  auto h = MakeHost();
  SetCurrent({{"r1", "h1"}});
  struct Case {
    int retryAfter;
    Duration least;
  } cases[] = {{30, 30s}, {1000, 300s}};
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  // No control connection: its ping task would sleep on the clock too, and
  // could be the sleeper waited for below in place of the route sender.
  relay_.Fault({{"method", "GET"}, {"path", "host/control"}, {"stall", true}});
  for (const auto& c : cases)
    relay_.Fault({{"method", "PUT"}, {"path", "host/routes"}, {"status", 503}, {"retryAfter", c.retryAfter}});
  std::thread run([&, cx = ctx] { EXPECT_TRUE(h->Run(cx)); });
  h->RoutesChanged();
  // Puts seen so far. While put n waits to be repeated the route is renamed to r(n+1), so the
  // second put must carry r2 and the third r3.
  size_t n = 1;
  for (const auto& c : cases) {
    relay_.AwaitCalls("PUT", "host/routes", n);
    // The clock may move only once the sender sleeps on it; advanced earlier, the wait would start
    // from the later time and end too late for the checks below.
    ASSERT_TRUE(fake.WaitForSleepers(1));
    SetCurrent({{"r" + std::to_string(n + 1), "h"}});
    fake.Advance(c.least - 1ms);
    // This is real time: a put sent too early gets a chance to reach the journal before it is
    // counted.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(relay_.Calls("PUT", "host/routes").size(), n) << "put again before " << c.retryAfter << " s";
    fake.Advance(1ms);
    auto got = relay_.AwaitCalls("PUT", "host/routes", ++n);
    EXPECT_EQ(json::parse(got.back()["body"].get<std::string>())["routes"][0]["routeId"], "r" + std::to_string(n));
  }
  auto lines = Lines();
  // Both failed puts leave a log line.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "tunnel: sending the routes: PUT host/routes: the relay answered 503 \"\"");
  cancel();
  run.join();
}

// The journal lists requests and control messages in the order the relay saw them. The host dials,
// tells the relay whether e-mail pairing is on, and then puts its routes, even when there are
// none.
TEST_F(HostTest, AControlConnectionStartsWithTheHeaderThenEmailPairingThenRoutes) {
  tweak_ = [](Config& c) {
    c.EmailPairing = [] { return true; };
    // No e-mail tunnel is opened in this test, so the handler has nothing to do.
    c.EmailPair = [](const Ctx&, std::unique_ptr<secure::Conn>) {};
  };
  auto h = MakeHost();
  Running run(*h);
  relay_.AwaitCalls("PUT", "host/routes", 1);
  ASSERT_TRUE(Eventually([&] { return relay_.Calls("WS", "host/control").size() >= 1; }));
  // The journal is fetched after both the put and the control message have been seen; taken
  // sooner, it could lack an entry that the indexes below rely on.
  auto j = relay_.Journal();
  std::vector<std::string> order;
  for (auto& e : j) {
    if (e["method"] == "GET" && e["path"] == "host/control") {
      EXPECT_EQ(e["auth"], "Bearer cred-1");
      EXPECT_EQ(e["protocol"], "");
    }
    order.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>());
  }
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], "GET host/control");
  EXPECT_EQ(order[1], "WS host/control");
  EXPECT_EQ(order[2], "PUT host/routes");
  EXPECT_EQ(json::parse(j[1]["body"].get<std::string>()), (json{{"type", "emailPairing"}, {"on", true}}));
  EXPECT_EQ(json::parse(j[2]["body"].get<std::string>()), (json{{"routes", json::array()}}));
  EXPECT_TRUE(h->Status().first);
}

// One Host goes through all the stages in turn, so the later counts build on the earlier ones: the
// rejects grow from none to two to three, and the control connection is dialled twice in all. A
// new step in the middle shifts the numbers after it.
TEST_F(HostTest, ControlMessagesTable) {
  // Declared before the Host because the callback holds a reference to it.
  bool emailOn = false;
  tweak_ = [&](Config& c) {
    c.EmailPairing = [&] { return emailOn; };
    c.EmailPair = [](const Ctx&, std::unique_ptr<secure::Conn>) {};
  };
  auto h = MakeHost();
  Running run(*h);
  ASSERT_TRUE(Eventually([&] { return h->Status().first; }));
  // Picks the rejected tunnel names, in order, out of everything the host wrote on the control
  // connection, skipping messages such as emailPairing.
  auto rejects = [&] {
    std::vector<std::string> out;
    for (auto& e : relay_.Calls("WS", "host/control")) {
      auto m = json::parse(e["body"].get<std::string>());
      if (m["type"] == "reject") out.push_back(m["tunnel"]);
    }
    return out;
  };
  auto dials = [&] {
    size_t n = 0;
    for (auto& e : relay_.Journal())
      if (e["method"] == "GET" && e["path"].get<std::string>().starts_with("host/tunnels/")) n++;
    return n;
  };
  // 64 base64 characters decode to 48 bytes, the length a fingerprint must have, so e1 is turned
  // away because pairing is off and not for its fingerprint. "AAAA" in e2 decodes to 3 bytes.
  std::string fp = std::string(64, 'A');
  // An open with an unusable name (129 characters, a dot, or none at all) and a message of unknown
  // type are dropped without an answer. A reject is sent for a well-formed name that the host will
  // not serve.
  struct Case {
    json msg;
    bool rejected;
  } cases[] = {
      {{{"type", "open"}, {"tunnel", std::string(129, 'a')}}, false},
      {{{"type", "open"}, {"tunnel", "a.b"}}, false},
      {{{"type", "open"}}, false},
      {{{"type", "other"}, {"tunnel", "x1"}}, false},
      {{{"type", "open"}, {"tunnel", "e1"}, {"emailPair", {{"fingerprint", fp}}}}, true},      // e-mail pairing off
      {{{"type", "open"}, {"tunnel", "e2"}, {"emailPair", {{"fingerprint", "AAAA"}}}}, true},  // not 48 bytes
  };
  for (const auto& c : cases) relay_.Control({{"text", c.msg.dump()}});
  // The four silent rows are sent before e1 and e2 on the same connection, so once both rejects
  // are in, a wrong answer to an earlier row would show in the comparison below.
  ASSERT_TRUE(Eventually([&] { return rejects().size() >= 2; })) << relay_.Journal().dump() << testing::PrintToString(Lines());
  EXPECT_EQ(rejects(), (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(dials(), 0u);

  // A dial the relay never answers: a second open for it is turned away, and
  // "closed" ends the dial long before its own time-out.
  relay_.Fault({{"method", "GET"}, {"path", "host/tunnels/d1"}, {"stall", true}});
  relay_.Control({{"text", json{{"type", "open"}, {"tunnel", "d1"}}.dump()}});
  // The first dial must be under way before the second open is sent, because the repeat is refused
  // for clashing with it.
  ASSERT_TRUE(Eventually([&] { return dials() == 1; }));
  relay_.Control({{"text", json{{"type", "open"}, {"tunnel", "d1"}}.dump()}});
  ASSERT_TRUE(Eventually([&] { return rejects().size() == 3; }));
  EXPECT_EQ(rejects().back(), "d1");
  auto cancelled = std::chrono::steady_clock::now();
  relay_.Control({{"text", json{{"type", "closed"}, {"tunnel", "d1"}}.dump()}});
  ASSERT_TRUE(Eventually([&] {
    for (auto& l : Lines())
      if (l.starts_with("tunnel: dialling a tunnel: ")) return true;
    return false;
  })) << testing::PrintToString(Lines()) << relay_.Journal().dump();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 8s);
  EXPECT_TRUE(h->Status().first) << "a closed tunnel leaves the control connection alone";

  // Something that is not a text message ends the connection; the host dials again.
  relay_.Control({{"binary", "{}"}});
  ASSERT_TRUE(Eventually([&] { return relay_.Calls("GET", "host/control").size() == 2; }));
  auto lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "tunnel: the relay connection ended: the relay sent something that is not a message"),
            lines.end());
  // The new connection has to be up before it is closed with 4001, since the test also expects the
  // refusal to count as one that came after a working connection.
  ASSERT_TRUE(Eventually([&] { return h->Status().first; }));

  // 4001 ends the run with the refusal and no further dial.
  relay_.Control({{"close", 4001}});
  auto r = run.Wait();
  ASSERT_TRUE(r);
  EXPECT_TRUE(base::Is(*r, errRefused()));
  EXPECT_TRUE(h->refusedAfterWorking());
  // Still the first dial and the one after the binary message: the refusal led to no third.
  EXPECT_EQ(relay_.Calls("GET", "host/control").size(), 2u);
}

// All three faults are queued before the Host runs, so its first three dials meet them in table
// order and the fourth succeeds. The code "restarting" gives a message of its own; other refusals
// are reported by their status line.
TEST_F(HostTest, DialRefusalsTable) {
  struct Case {
    json fault;
    std::string err;
  } cases[] = {
      {{{"status", 503}, {"code", "restarting"}}, "the relay is restarting"},
      {{{"status", 503}, {"code", "other"}}, "the relay answered 503 Service Unavailable"},
      {{{"status", 429}}, "the relay answered 429 Too Many Requests"},
  };
  auto h = MakeHost();
  for (auto& c : cases) {
    json f = c.fault;
    f["method"] = "GET";
    f["path"] = "host/control";
    relay_.Fault(f);
  }
  Running run(*h);
  // A refusal may be replaced in the status before the poll sees it, so a later dial counts as
  // well: for row 0, a second GET shows that the first refusal has passed. The exact texts are
  // then checked in the log, which keeps them all.
  for (size_t i = 0; i < std::size(cases); i++)
    ASSERT_TRUE(Eventually([&] { return relay_.Calls("GET", "host/control").size() > i + 1 || h->Status().second.Text() == cases[i].err; }))
        << cases[i].err;
  ASSERT_TRUE(Eventually([&] { return h->Status().first; }));
  for (const auto& c : cases) {
    auto lines = Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "tunnel: the relay connection ended: " + c.err), lines.end()) << c.err;
  }
  // Queued before the drop, so that the redial meets it. A 401 ends the run with the same error as
  // a close with 4001.
  relay_.Fault({{"method", "GET"}, {"path", "host/control"}, {"status", 401}});
  relay_.Control({{"drop", true}});
  auto r = run.Wait();
  ASSERT_TRUE(r);
  EXPECT_TRUE(base::Is(*r, errRefused()));
}

// The relay asks for 120 s. Retry is called at 0 s and again at 119 s, and neither call may bring
// the dial forward; the last second does. Compare the next test, where Retry does cut a wait that
// the relay did not ask for.
TEST_F(HostTest, RetryAfterIsWaitedOutWhateverRetrySays) {
  base::FakeClock fake;
  clock_ = &fake;
  auto h = MakeHost();
  relay_.Fault({{"method", "GET"}, {"path", "host/control"}, {"status", 429}, {"retryAfter", 120}});
  Running run(*h);
  ASSERT_TRUE(Eventually([&] { return relay_.Calls("GET", "host/control").size() == 1; }));
  // Retry and the clock have to meet a host that is already waiting, or the test would prove
  // nothing about the wait.
  ASSERT_TRUE(fake.WaitForSleepers(1));
  h->Retry();
  fake.Advance(119s);
  h->Retry();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(relay_.Calls("GET", "host/control").size(), 1u);
  fake.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return h->Status().first; }));
  EXPECT_EQ(relay_.Calls("GET", "host/control").size(), 2u);
}

// The first Retry ends the wait after the first failure at once. The second comes with the fake
// clock unmoved, so 0 s later, and is ignored. Advancing 61 s lets the second wait run out, and
// the third dial finds no fault left.
TEST_F(HostTest, TwoRetriesWithinTenSecondsCutOneWait) {
  base::FakeClock fake;
  clock_ = &fake;
  auto h = MakeHost();
  for (int i = 0; i < 2; i++) relay_.Fault({{"method", "GET"}, {"path", "host/control"}, {"status", 500}});
  Running run(*h);
  ASSERT_TRUE(Eventually([&] { return relay_.Calls("GET", "host/control").size() == 1; }));
  ASSERT_TRUE(fake.WaitForSleepers(1));
  h->Retry();
  ASSERT_TRUE(Eventually([&] { return relay_.Calls("GET", "host/control").size() == 2; }));
  // The second wait is a new sleeper; the ignored Retry has to fall within it.
  ASSERT_TRUE(fake.WaitForSleepers(1));
  h->Retry();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(relay_.Calls("GET", "host/control").size(), 2u);
  fake.Advance(61s);
  ASSERT_TRUE(Eventually([&] { return h->Status().first; }));
}

// Devices are added while the Host is running, so the map is locked on both sides. A device counts
// as listed from the moment its ML-DSA key is in the map, and it is admitted as owner.
struct listedDevices : secure::Devices {
  base::Mutex mu;
  std::map<std::string, std::string> keys QM_GUARDED_BY(mu);  // ML-DSA to Ed25519
  Result<secure::Admission> Admit(const secure::PublicKeys& k, std::function<void()>) override {
    base::Lock l(mu);
    if (!keys.count(k.mldsa)) return Fail(base::New("not listed"));
    return secure::Admission{true, "owner", {}};
  }
  std::optional<std::string> Known(std::string_view mldsa) override {
    base::Lock l(mu);
    auto it = keys.find(std::string(mldsa));
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
};

// Carries the device fixture's TLS bytes over a device-side tunnel of the relay.
struct Bridge {
  // Each direction has its own thread, and a thread that ends closes the side it was writing to.
  // That wakes the other thread, so the end of either side brings down the whole bridge.
  Bridge(std::shared_ptr<secure::SocketRaw> fd, std::shared_ptr<http::WebSocket> ws) : fd(fd), ws(ws) {
    up = std::thread([this] {
      char buf[65536];
      for (;;) {
        auto n = this->fd->Read(buf, sizeof buf);
        // A read of 0 bytes is the end of the stream and ends the loop just as an error does.
        if (!n || *n == 0 || !this->ws->Write(Ctx::Background(), std::string_view(buf, *n), true)) break;
      }
      this->ws->Close();
    });
    down = std::thread([this] {
      char buf[65536];
      for (;;) {
        auto n = this->ws->ReadSome(Ctx::Background(), buf, sizeof buf);
        if (!n || !this->fd->Write(std::string_view(buf, *n))) break;
      }
      this->fd->Close();
    });
  }
  // Both sides are closed before the joins, because each thread may be blocked in a read that only
  // a close will end.
  ~Bridge() {
    ws->Close();
    fd->Close();
    up.join();
    down.join();
  }
  std::shared_ptr<secure::SocketRaw> fd;
  std::shared_ptr<http::WebSocket> ws;
  std::thread up, down;
};

// The host registers this hash with a route, while the device presents the token itself: r1 is put
// with hashOf("tok") and dialled with token=tok.
std::string hashOf(std::string_view token) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  return secure::testing::B64(std::string_view(reinterpret_cast<char*>(d), sizeof d), true);
}

// The frame is five header bytes followed by the JSON text. The length is passed explicitly
// because the header contains zero bytes, at which a plain C string would end.
std::string helloFrame(uint64_t id) {
  std::string j = R"({"id":)" + std::to_string(id) + R"(,"method":"hello","params":{"major":1,"minor":20,"clientVersion":"t"}})";
  return std::string("\x01\0\0\0\0", 5) + j;
}

// A device admitted as owner, its secure channel carried through the relay's
// route tunnel.
struct RemoteDevice {
  // The route r1 must already be at the relay, so tests wait for the routes to be put first. The
  // device's keys are listed before it connects, as Admit would otherwise refuse it. If the dial
  // fails, ready stays false.
  RemoteDevice(Relay& relay, listedDevices& devices) {
    auto keys = dev.Do({{"op", "keys"}});
    {
      base::Lock l(devices.mu);
      devices.keys[secure::testing::UnB64(keys["mldsa"].get<std::string>())] =
          secure::testing::UnB64(keys["ed25519"].get<std::string>());
    }
    http::WSOptions o;
    o.url = relay.URL() + "/_device/route?routeId=r1&token=tok";
    auto ws = http::WebSocket::Dial(Ctx::Background(), o);
    EXPECT_TRUE(ws) << ws.error().Text();
    if (!ws) return;
    bridge = std::make_unique<Bridge>(dev.host(), std::shared_ptr<http::WebSocket>(std::move(*ws)));
    EXPECT_TRUE(dev.Do({{"op", "connect"}}).value("connected", false));
    dev.Do({{"op", "bind"}});
    // The reply to the first "host" step is dropped; readiness is judged by the second, which must
    // name the status and the role.
    dev.Do({{"op", "host"}});
    ready = dev.Do({{"op", "host"}})["json"] == json{{"status", "ready"}, {"role", "owner"}};
  }
  void Send(uint64_t id) { dev.Do({{"op", "send"}, {"data", secure::testing::B64(helloFrame(id))}}); }
  // Records of five bytes or fewer hold no JSON and are skipped. A failed read comes back as an
  // object with "error", so a test that looks for an id or a result fails with the cause in its
  // message.
  json Next() {
    for (;;) {
      auto r = dev.Do({{"op", "read"}});
      if (!r.contains("record")) return json{{"error", r}};
      std::string rec = secure::testing::UnB64(r["record"].get<std::string>());
      if (rec.size() > 5) return json::parse(rec.substr(5), nullptr, false);
    }
  }
  json Ask(uint64_t id) {
    Send(id);
    return Next();
  }
  secure::testing::Device dev;
  // Declared after dev so that it is destroyed first: its threads are joined while the device
  // still exists.
  std::unique_ptr<Bridge> bridge;
  bool ready = false;
};

// The device makes one call, the relay drops the control connection, and the second call goes over
// the same tunnel without a new handshake. Tunnels therefore must not be tied to the control
// connection that opened them.
TEST_F(HostTest, ADeviceReachesTheRPCServerThroughATunnelThatOutlivesTheControlConnection) {
  auto devices = std::make_shared<listedDevices>();
  tweak_ = [&](Config& c) {
    c.Devices = devices;
    c.Routes = [] { return std::vector<Route>{{"r1", hashOf("tok")}}; };
  };
  auto h = MakeHost();
  Running run(*h);
  // The relay has to know r1 before the device asks for it.
  relay_.AwaitCalls("PUT", "host/routes", 1);
  // Every byte the host receives comes as a message of its own.
  relay_.Tunnels({{"split", 1}});
  RemoteDevice d(relay_, *devices);
  ASSERT_TRUE(d.ready);

  auto first = d.Ask(1);
  EXPECT_EQ(first.value("id", 0), 1) << first.dump();
  EXPECT_TRUE(first.contains("result")) << first.dump();

  relay_.Control({{"drop", true}});
  // The second dial proves that the old control connection is gone before the device calls again.
  ASSERT_TRUE(Eventually([&] { return relay_.Calls("GET", "host/control").size() >= 2; }));
  auto second = d.Ask(2);
  EXPECT_EQ(second.value("id", 0), 2) << second.dump();
  // No tunnel message from the host may be larger than 64 KiB.
  for (auto& e : relay_.Calls("TUNNEL", "host")) EXPECT_LE(e["size"].get<size_t>(), 65536u);
}

// The connection's reading thread runs the connection's work too: a remote
// connection that ends with calls under way, by the device going or by the
// host stopping, ends whole, and Run returns.
TEST_F(HostTest, ARemoteConnectionEndsCleanlyWithCallsUnderWay) {
  auto devices = std::make_shared<listedDevices>();
  tweak_ = [&](Config& c) {
    c.Devices = devices;
    c.Routes = [] { return std::vector<Route>{{"r1", hashOf("tok")}}; };
  };
  auto h = MakeHost();
  Running run(*h);
  relay_.AwaitCalls("PUT", "host/routes", 1);
  // Three devices in turn vanish with calls open. The Host must get through each round well enough
  // to admit the next device.
  for (int round = 0; round < 3; round++) {
    RemoteDevice d(relay_, *devices);
    ASSERT_TRUE(d.ready);
    EXPECT_TRUE(d.Ask(1).contains("result"));
    // Send does not read replies, so calls 2 to 5 are still open on the device's side when the
    // bridge is torn down.
    for (uint64_t id = 2; id < 6; id++) d.Send(id);
    d.bridge.reset();
  }
  // The same situation ended from the other side: here the Host is stopped while the device stays
  // connected.
  RemoteDevice last(relay_, *devices);
  ASSERT_TRUE(last.ready);
  EXPECT_TRUE(last.Ask(1).contains("result"));
  for (uint64_t id = 2; id < 6; id++) last.Send(id);
  run.Stop();
  // Stop has joined the thread, so the result must be there without any waiting.
  auto ended = run.Wait(0s);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended) << ended->Text();
}

// Stalled dials keep their places, so t1 to t40 fill the limit of 40 and t41 is rejected without
// being dialled. Tunnels that are still dialling thus count towards the limit.
TEST_F(HostTest, FortyTunnelsAtOnceAndTheNextIsTurnedAway) {
  auto h = MakeHost();
  Running run(*h);
  ASSERT_TRUE(Eventually([&] { return h->Status().first; }));
  // There is a fault for the 41st tunnel too, so that a dial made for it by mistake would stall
  // and be counted like the rest.
  for (int i = 0; i < 41; i++) relay_.Fault({{"method", "GET"}, {"path", "host/tunnels/*"}, {"stall", true}});
  for (int i = 1; i <= 41; i++)
    relay_.Control({{"text", json{{"type", "open"}, {"tunnel", "t" + std::to_string(i)}}.dump()}});
  auto rejects = [&] {
    std::vector<std::string> out;
    for (auto& e : relay_.Calls("WS", "host/control")) {
      auto m = json::parse(e["body"].get<std::string>());
      if (m["type"] == "reject") out.push_back(m["tunnel"]);
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return !rejects().empty(); }));
  EXPECT_EQ(rejects(), std::vector<std::string>{"t41"});
  size_t dials = 0;
  for (auto& e : relay_.Journal())
    if (e["method"] == "GET" && e["path"].get<std::string>().starts_with("host/tunnels/")) dials++;
  EXPECT_EQ(dials, 40u);

  // A finished dial frees its place.
  relay_.Control({{"text", json{{"type", "closed"}, {"tunnel", "t1"}}.dump()}});
  // The log line tells that t1's dial has ended. Sent before that, t42 could find all 40 places
  // still taken.
  ASSERT_TRUE(Eventually([&] {
    for (auto& l : Lines())
      if (l.starts_with("tunnel: dialling a tunnel: ")) return true;
    return false;
  }));
  relay_.Fault({{"method", "GET"}, {"path", "host/tunnels/*"}, {"stall", true}});
  relay_.Control({{"text", json{{"type", "open"}, {"tunnel", "t42"}}.dump()}});
  ASSERT_TRUE(Eventually([&] { return relay_.Calls("GET", "host/tunnels/t42").size() == 1; }));
  // t41 is still the only reject: t42 got the place that t1 gave up.
  EXPECT_EQ(rejects(), std::vector<std::string>{"t41"});
}

// Each round closes the connection with 1001 and then moves the clock in two steps: at 499 ms
// there must be no new dial, and at 499 + 1001 = 1500 ms there must be one. Three rounds show that
// the wait does not grow from one restart to the next.
TEST_F(HostTest, ARestartingRelayIsDialledAgainWithinHalfASecondToOneAndAHalf) {
  base::FakeClock fake;
  clock_ = &fake;
  auto h = MakeHost();
  Running run(*h);
  for (size_t n = 1; n <= 3; n++) {
    ASSERT_TRUE(Eventually([&] { return h->Status().first; }));
    relay_.Control({{"close", 1001}});
    // The status text describes the ended connection only after the status has changed, so it is
    // read after this wait.
    ASSERT_TRUE(Eventually([&] { return !h->Status().first; }));
    EXPECT_EQ(h->Status().second.Text(), "the relay is restarting");
    // The ping task of the connection is gone: the one sleeper is the wait.
    ASSERT_TRUE(fake.WaitForSleepers(1));
    fake.Advance(499ms);
    // Real time for a dial made too early to reach the relay; the fake clock stands still
    // meanwhile.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(relay_.Calls("GET", "host/control").size(), n) << "dialled again before 0.5 s";
    fake.Advance(1001ms);
    ASSERT_TRUE(Eventually([&] { return relay_.Calls("GET", "host/control").size() == n + 1; }))
        << "not dialled again within 1.5 s";
  }
}

// A relay that lost the connection must learn the routes and the open rendezvous anew. The host
// asks its callbacks again for both when it reconnects.
TEST_F(HostTest, AReconnectPutsTheRoutesAndTheOpenRendezvousAgain) {
  // Fixed once, so the lifetime sent on the reconnect has to be worked out from the time that is
  // left.
  auto expiry = std::chrono::system_clock::now() + 5min;
  bool rvOpen = true;
  tweak_ = [&](Config& c) {
    c.Routes = [] { return std::vector<Route>{{"r1", "h1"}}; };
    c.Rendezvous = [&] { return std::tuple{std::string("rv-hash"), base::SysTime(expiry), rvOpen}; };
  };
  auto h = MakeHost();
  Running run(*h);
  relay_.AwaitCalls("PUT", "host/routes", 1);
  relay_.AwaitCalls("PUT", "host/rendezvous", 1);
  relay_.Control({{"drop", true}});
  auto routes = relay_.AwaitCalls("PUT", "host/routes", 2);
  auto rv = relay_.AwaitCalls("PUT", "host/rendezvous", 2);
  EXPECT_EQ(json::parse(routes.back()["body"].get<std::string>()),
            (json{{"routes", json::array({{{"routeId", "r1"}, {"hash", "h1"}}})}}));
  auto body = json::parse(rv.back()["body"].get<std::string>());
  EXPECT_EQ(body["hash"], "rv-hash");
  // 5 minutes are 300 s at most, less the time the test has taken; the lower bound leaves about 20
  // s for a slow machine.
  EXPECT_GT(body["ttlSeconds"].get<int>(), 280);
  EXPECT_LE(body["ttlSeconds"].get<int>(), 300);
}


// The device offers the pairing protocol in its TLS handshake, and the tunnel goes to the Pair
// callback in place of the RPC server. The callback then stays busy after the stop, to show that
// Run does not return before its tunnels are done.
TEST_F(HostTest, APairingTunnelReachesThePairingHandlerAndRunWaitsForIt) {
  // These are declared before the Host and its runner because the handler writes to them until the
  // run has ended.
  base::Event handed, lingered;
  base::Mutex gotMu;
  std::string got;
  secure::PublicKeys peer;
  tweak_ = [&](Config& c) {
    c.Routes = [] { return std::vector<Route>{{"r1", hashOf("tok")}}; };
    // Pairing is reported as open for another 5 minutes, measured anew at each call.
    c.Pairing = [] { return std::pair{std::chrono::system_clock::now() + 5min, true}; };
    c.Pair = [&](const Ctx& ctx, std::unique_ptr<secure::Conn> conn) {
      auto ch = trust::ChannelOf(std::move(conn));
      auto m = ch->Read(ctx);
      {
        // The handler runs in a thread of the Host while the test reads both values, so they share
        // a lock.
        base::Lock l(gotMu);
        got = m ? *m : "error: " + m.error().Text();
        peer = ch->Peer();
      }
      handed.Set();
      // Still busy after the run was told to stop.
      while (!ctx.Done()) std::this_thread::sleep_for(10ms);
      // The extra 300 ms after the stop make the difference visible: a Run that did not wait would
      // return well before lingered is set.
      std::this_thread::sleep_for(300ms);
      lingered.Set();
      ch->Close();
    };
  };
  auto h = MakeHost();
  Running run(*h);
  relay_.AwaitCalls("PUT", "host/routes", 1);
  secure::testing::Device dev;
  auto keys = dev.Do({{"op", "keys"}});
  http::WSOptions o;
  o.url = relay_.URL() + "/_device/route?routeId=r1&token=tok";
  auto ws = http::WebSocket::Dial(Ctx::Background(), o);
  ASSERT_TRUE(ws) << ws.error().Text();
  Bridge bridge(dev.host(), std::shared_ptr<http::WebSocket>(std::move(*ws)));
  ASSERT_TRUE(dev.Do({{"op", "connect"}, {"alpn", {"quillmere-pair/1"}}}).value("connected", false));
  dev.Do({{"op", "bind"}, {"withKey", true}});
  EXPECT_TRUE(dev.Do({{"op", "host"}}).value("verified", false));
  dev.Do({{"op", "send"}, {"json", {{"type", "pair"}}}});
  ASSERT_TRUE(handed.WaitFor(20s));
  {
    base::Lock l(gotMu);
    EXPECT_EQ(json::parse(got, nullptr, false), (json{{"type", "pair"}})) << got;
    // The channel's peer must be the very device that connected, known by its ML-DSA key.
    EXPECT_EQ(peer.mldsa, secure::testing::UnB64(keys["mldsa"].get<std::string>()));
  }
  run.Stop();
  // Stop returns after Run has, so the event must be set already; a wait of zero allows no grace.
  EXPECT_TRUE(lingered.WaitFor(0s)) << "Run returned while a tunnel was still being served";
}

}  // namespace
}  // namespace qm::tunnel
