#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "host/api/server.hpp"
#include "host/secure/identity.hpp"
#include "host/tunnel/host.hpp"
#include "lib/base/fd.hpp"
#include "lib/proctree/proctree.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::tunnel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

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
  auto bad = apiBase("https://relay example.com");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("relay URL: ")) << bad.error().Text();
}

TEST(Tunnel, RetryAfterAndCode) {
  struct Case {
    std::string header;
    Duration want;
  } cases[] = {{"", 0s}, {"30", 30s}, {"1000", 300s}, {"0", 0s}, {"-5", 0s}, {"soon", 0s},
               {"Wed, 21 Oct 2015 07:28:00 GMT", 0s}, {"99999999999999999999", 0s}};
  for (const auto& c : cases) {
    http::ClientResponse r;
    if (!c.header.empty()) r.header.Set("Retry-After", c.header);
    EXPECT_EQ(retryAfterOf(r), c.want) << c.header;
  }
  http::ClientResponse r;
  r.body = R"({"error":{"code":"restarting"}})";
  EXPECT_EQ(relayCode(r), "restarting");
  r.body = R"({"error":"plain"})";
  EXPECT_EQ(relayCode(r), "");
  r.body = "not json";
  EXPECT_EQ(relayCode(r), "");
}

// The stand-in relay on loopback: faults are scripted per path, the journal
// tells what the host sent.
class Relay {
 public:
  static constexpr const char* Credential = "cred-1";
  Relay() {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    base::Fd err(::open((dir_ / "err").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    std::string src = QM_SOURCE_DIR;
    auto cmd = proctree::Cmd(src + "/tests/oracle/node_modules/.bin/node", {src + "/tests/relay/relay.mjs"});
    cmd.env = std::vector<std::string>{std::string("RELAY_CREDENTIAL=") + Credential,
                                       "NODE_PATH=" + src + "/web/node_modules"};
    cmd.stdinFd = in[0];
    cmd.stdoutFd = out[1];
    cmd.stderrFd = err.get();
    auto tree = proctree::Spawn(cmd, proctree::Leader::Group);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (!tree) {
      ADD_FAILURE() << tree.error().Text();
      ::close(out[0]);
      return;
    }
    tree_ = std::move(*tree);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    auto j = json::parse(line, nullptr, false);
    if (!j.is_object()) {
      ADD_FAILURE() << "the relay did not start: " << testkit::ReadFile(dir_ / "err");
      return;
    }
    url_ = "http://127.0.0.1:" + std::to_string(j["port"].get<int>());
  }
  ~Relay() {
    ::close(stdin_);
    if (!tree_.WaitFor(10s)) tree_.End(nullptr, 5s);
  }
  const std::string& URL() const { return url_; }

  void Fault(json f) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url_ + "/_test/fault";
    req.body = f.dump();
    auto r = http::Do(Ctx::Background(), req);
    ASSERT_TRUE(r && r->status == 204);
  }
  json Journal() {
    http::ClientRequest req;
    req.url = url_ + "/_test/journal";
    auto r = http::Do(Ctx::Background(), req);
    if (!r) return json::array();
    return json::parse(r->body);
  }
  // The journal's entries for one call.
  json Calls(const std::string& method, const std::string& path) {
    json out = json::array();
    for (auto& e : Journal())
      if (e["method"] == method && e["path"] == path) out.push_back(e);
    return out;
  }
  // Waits until the relay saw n calls of one kind.
  json AwaitCalls(const std::string& method, const std::string& path, size_t n) {
    for (int i = 0; i < 400; i++) {
      auto c = Calls(method, path);
      if (c.size() >= n) return c;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "the relay saw fewer than " << n << " " << method << " " << path;
    return Calls(method, path);
  }

 private:
  testkit::TempDir dir_{"qm-relay"};
  int stdin_ = -1;
  proctree::Tree tree_;
  std::string url_;
};

struct noDevices : secure::Devices {
  Result<secure::Admission> Admit(const secure::PublicKeys&, std::function<void()>) override {
    return Fail(base::New("no devices"));
  }
  std::optional<std::string> Known(std::string_view) override { return std::nullopt; }
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(secure::EnsureHostIdentity(dir_.path)); }

  std::unique_ptr<Host> MakeHost() {
    Config c;
    c.RelayURL = relay_.URL();
    c.Credential = Relay::Credential;
    c.StateDir = dir_.path;
    c.Devices = std::make_shared<noDevices>();
    c.Routes = [this] {
      base::Lock l(mu_);
      return routes_;
    };
    c.API = api_.get();
    c.Log = &log_;
    c.Now = clock_;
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
  base::FuncLogger log_{[this](std::string_view l) {
    base::Lock g(mu_);
    lines_.emplace_back(l);
  }};
  const base::Clock* clock_ = nullptr;
};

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
  testkit::TempDir empty{"qm-tunnel-empty"};
  c.StateDir = empty.path;
  auto r = Host::New(c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("remote access cannot start: ")) << r.error().Text();
}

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
    ASSERT_EQ(got.size(), ++calls);
    auto body = json::parse(got.back()["body"].get<std::string>());
    EXPECT_EQ(body, (json{{"hash", "hash-1"}, {"ttlSeconds", c.sent}}));
    EXPECT_EQ(got.back()["auth"], "Bearer cred-1");
  }

  relay_.Fault({{"method", "PUT"}, {"path", "host/rendezvous"}, {"status", 409}, {"code", "taken"}});
  relay_.Fault({{"method", "PUT"}, {"path", "host/rendezvous"}, {"status", 409}, {"body", "no object"}});
  auto r = h->OpenRendezvous(Ctx::Background(), "hash-1", 1min);
  EXPECT_EQ(r.error().Text(), "PUT host/rendezvous: the relay answered 409 \"taken\"");
  r = h->OpenRendezvous(Ctx::Background(), "hash-1", 1min);
  EXPECT_EQ(r.error().Text(), "PUT host/rendezvous: the relay answered 409 \"\"");

  ASSERT_TRUE(h->CloseRendezvous(Ctx::Background()));
  EXPECT_EQ(relay_.Calls("DELETE", "host/rendezvous").size(), 1u);
}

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
  EXPECT_TRUE(h->RemoveRoutes(Ctx::Background()));
}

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
  for (const auto& c : cases)
    relay_.Fault({{"method", "PUT"}, {"path", "host/routes"}, {"status", 503}, {"retryAfter", c.retryAfter}});
  std::thread run([&, cx = ctx] { EXPECT_TRUE(h->Run(cx)); });
  h->RoutesChanged();
  size_t n = 1;
  for (const auto& c : cases) {
    relay_.AwaitCalls("PUT", "host/routes", n);
    ASSERT_TRUE(fake.WaitForSleepers(1));
    SetCurrent({{"r" + std::to_string(n + 1), "h"}});
    fake.Advance(c.least - 1ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(relay_.Calls("PUT", "host/routes").size(), n) << "put again before " << c.retryAfter << " s";
    fake.Advance(1ms);
    auto got = relay_.AwaitCalls("PUT", "host/routes", ++n);
    EXPECT_EQ(json::parse(got.back()["body"].get<std::string>())["routes"][0]["routeId"], "r" + std::to_string(n));
  }
  auto lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "tunnel: sending the routes: PUT host/routes: the relay answered 503 \"\"");
  cancel();
  run.join();
}

}  // namespace
}  // namespace qm::tunnel
