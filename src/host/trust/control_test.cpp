// "/api/remote/" over the loopback with curl, and its dispatcher on a real
// store with a scripted relay link.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "host/httpd/server.hpp"
#include "host/trust/control.hpp"
#include "host/trust/internal.hpp"
#include "lib/proctree/exec.hpp"
#include "lib/proctree/proctree.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::trust {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const secure::Identity& Machine() {
  static const secure::Identity id =
      *secure::NewIdentity(std::string(32, '\x61'), *secure::NewSigner(std::string(32, '\x62')));
  return id;
}

Device Dev(std::string id, std::string role, char key) {
  Device d{.ID = id, .Name = "Device " + id, .Role = std::move(role)};
  d.MLDSA.b = std::string(2592, key);
  d.Ed25519.b = std::string(32, key);
  d.AddedAt = Time{std::chrono::floor<std::chrono::seconds>(base::SysTime::clock::now()) - 1h};
  d.VerifiedAt = d.AddedAt;
  d.AddedBy = Shell;
  d.VerifiedBy = Shell;
  d.RouteID = "route-" + id;
  d.RouteHash = "hash-" + id;
  return d;
}

// The relay link as the dispatcher sees it.
struct fakeRemote : RemoteAccess, Accounts {
  RemoteStatus st{.Enabled = true, .Connected = true, .Relay = "https://relay.test", .ClientOrigin = "https://app.test"};
  int statusCalls = 0, enables = 0, disables = 0;
  EnableOptions last{};
  std::pair<std::string, Error> Enable(const Ctx&, const EnableOptions& o) override {
    enables++;
    last = o;
    return {"This machine is already registered with the relay, so the join code or invite was not used.", {}};
  }
  base::Status Disable(const Ctx&) override {
    disables++;
    st.Enabled = false;
    return {};
  }
  RemoteStatus Status() override {
    statusCalls++;
    return st;
  }
  Result<std::string> Account(const Ctx&) override { return std::string("ann@example.test"); }
};

// The relay as the store uses it: pairing needs one.
struct nullRelay : Relay {
  Status OpenRendezvous(const Ctx&, const std::string&, std::chrono::nanoseconds) override { return {}; }
  Status CloseRendezvous(const Ctx&) override { return {}; }
  Status SetRoutes(const Ctx&, const std::vector<Route>&) override { return {}; }
  void EmailPairingChanged() override {}
};

struct fakeDesktops : Desktops {
  std::vector<reply::Desktop> list{{.ID = "d1", .Name = "Studio", .Online = true, .Self = true},
                                   {.ID = "d2", .Name = "Laptop"}};
  Result<std::vector<reply::Desktop>> List(const Ctx&) override { return list; }
  Result<reply::Desktop> Find(const Ctx&, const std::string& id) override {
    for (const auto& d : list)
      if (d.ID == id || d.Name == id) return d;
    return Fail(base::New("no such desktop"));
  }
  Result<bool> Remove(const Ctx&, const std::string& id) override { return id == "d1"; }
  Result<reply::JoinCode> JoinCode(const Ctx&) override { return reply::JoinCode{.Code = "ABCD-1234"}; }
  Result<reply::Deletable> Deletable(const Ctx&) override { return reply::Deletable{.Email = "ann@example.test", .Desktops = 2}; }
  Result<int64_t> DeleteAccount(const Ctx&, const std::string& confirm) override {
    if (confirm != "delete") return Fail(base::New("Type delete to confirm."));
    return int64_t(2);
  }
};

struct ControlTest : ::testing::Test {
  testkit::TempDir dir{"qm-control"};
  std::unique_ptr<Store> store;
  std::shared_ptr<fakeRemote> remote = std::make_shared<fakeRemote>();
  Control c;
  // Processes counted as running in a host terminal.
  std::function<bool(pid_t)> terminal = [](pid_t) { return false; };

  void Open(bool host = true) {
    testkit::WriteFile(dir / "devices.json", ::qm::json::EncodeIndent(detail::ListData{
                                                 .Devices = {Dev("a", "owner", 'a'), Dev("b", "watch", 'b')}, .Notices = {}}));
    store = Store::Open({.dir = dir.path, .machine = "box"});
    c.store = store.get();
    c.identity = []() -> Result<secure::PublicKeys> { return Machine().Public(); };
    if (host) {
      store->SetRelay(std::make_shared<nullRelay>());
      c.remote = remote;
      c.desktops = std::make_shared<fakeDesktops>();
      c.inTerminal = [this](pid_t p) { return terminal(p); };
    }
  }
  void TearDown() override {
    if (store) store->Close();
  }
  json Do(const std::string& command, const Request& r = {}) {
    auto out = c.Do(Ctx::Background(), command, r);
    if (!out) return json{{"error", out.error().Text()}};
    return json::parse(::qm::json::Encode(*out));
  }
  std::vector<std::string> Refusals() {
    store->Audit().Close();
    std::vector<std::string> out;
    for (const auto& e : store->Audit().List("refused", "", 0).entries) out.push_back(e.DeviceID + " " + e.Target + " " + e.Outcome);
    return out;
  }
};

TEST_F(ControlTest, TheTerminalRule) {
  Open();
  terminal = [](pid_t p) { return p == 4242; };
  struct Case {
    const char* what;
    std::string command;
    Request req;
    std::string error;  // empty: let through
    std::string audit;  // the refusal written, if any
  } cases[] = {
      {"pair from a terminal", "pair", {.PID = 4242},
       "pairing links are not shown in Quillmere's terminals. Run this in a terminal outside Quillmere or over SSH, "
       "or pair from Settings",
       "shell pair_link ide_terminal"},
      {"pair without a pid", "pair", {}, "pairing links are not shown in Quillmere's terminals. Run this in a terminal "
       "outside Quillmere or over SSH, or pair from Settings", "shell pair_link ide_terminal"},
      {"enable with a relay", "enable", {.Relay = "https://r.test", .PID = 4242},
       "remote access is not pointed at a relay, a client origin or another account from Quillmere's terminals. Run "
       "this in a terminal outside Quillmere or over SSH, or turn it on in Settings",
       "shell enable ide_terminal"},
      {"enable with only an invite", "enable", {.Invite = "inv", .PID = 4242}, "", ""},
      {"email pairing on", "email-pairing", {.PID = 4242, .EmailPairing = "on"},
       "pairing by email is not turned on from Quillmere's terminals. Run this in a terminal outside Quillmere or "
       "over SSH, or turn it on in Settings",
       "shell email_pairing ide_terminal"},
      {"email pairing off", "email-pairing", {.PID = 4242, .EmailPairing = "off"}, "", ""},
      {"a join code, refused with no entry", "join-code", {.PID = 4242},
       "join codes are not shown in Quillmere's terminals. Run this in a terminal outside Quillmere or over SSH, or "
       "make one in Settings",
       ""},
      {"pair from outside", "pair", {.PID = 77}, "", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    int before = remote->statusCalls;
    size_t refusals = Refusals().size();
    json r = Do(k.command, k.req);
    EXPECT_EQ(r.value("error", ""), k.error) << r.dump();
    auto now = Refusals();
    if (k.audit.empty()) {
      EXPECT_EQ(now.size(), refusals);
    } else {
      ASSERT_EQ(now.size(), refusals + 1);
      EXPECT_EQ(now.front(), k.audit);
      // Refused before remote access is looked at.
      EXPECT_EQ(remote->statusCalls, before);
    }
  }
}

TEST_F(ControlTest, CommandsWithAHost) {
  Open();
  json st = Do("status");
  EXPECT_EQ(st, json::parse(R"({"status":{"enabled":true,"connected":true,"relay":"https://relay.test",
    "clientOrigin":"https://app.test","account":"ann@example.test"}})"));

  json en = Do("enable", {.Invite = "inv", .PID = 9});
  EXPECT_EQ(remote->last.Invite, "inv");
  EXPECT_EQ(en["status"]["note"], "This machine is already registered with the relay, so the join code or invite was not used.");

  json link = Do("pair", {.PID = 9});
  EXPECT_TRUE(link["link"]["url"].get<std::string>().starts_with("https://app.test")) << link.dump();
  EXPECT_FALSE(link["link"]["expires"].get<std::string>().empty());

  // Every listed device has its code when the identity loads; without it, null.
  json list = Do("list");
  ASSERT_EQ(list["devices"].size(), 2u);
  EXPECT_EQ(list["devices"][0]["safetyCode"].size(), 8u);
  c.identity = []() -> Result<secure::PublicKeys> { return Fail(base::New("no identity")); };
  json bare = Do("list");
  EXPECT_TRUE(bare["devices"][0]["safetyCode"].is_null());
  EXPECT_EQ(Do("pending")["error"], "this machine has no usable identity; run quillmere remote enable");

  EXPECT_EQ(Do("desktops")["desktops"].size(), 2u);
  EXPECT_EQ(Do("remove", {.ID = "Laptop"})["desktops"][0]["id"], "d2");
  EXPECT_EQ(Do("remove", {.Yes = true, .ID = "d1"}), json::parse(R"({"left":true})"));
  EXPECT_EQ(Do("join-code", {.PID = 9})["joinCode"]["code"], "ABCD-1234");
  EXPECT_EQ(Do("delete-account"), json::parse(R"({"deletable":{"email":"ann@example.test","desktops":2}})"));
  EXPECT_EQ(Do("delete-account", {.Yes = true, .Confirm = "delete"}), json::parse(R"({"deleted":2})"));

  EXPECT_EQ(Do("disable"), json::object());
  EXPECT_EQ(remote->disables, 1);
  EXPECT_EQ(Do("pair", {.PID = 9})["error"], "remote access is off; run quillmere remote enable");
  EXPECT_EQ(Do("frob")["error"], "no such command");

  std::vector<std::string> actions;
  store->Audit().Close();
  for (const auto& e : store->Audit().List("", "", 0).entries)
    if (e.Action == "enable" || e.Action == "disable") actions.push_back(e.Action + " " + e.DeviceID + " " + e.Outcome);
  EXPECT_EQ(actions, (std::vector<std::string>{"disable shell ok", "enable shell ok"}));
}

TEST_F(ControlTest, WithoutAHostTheStoreStillAnswers) {
  Open(false);
  EXPECT_EQ(Do("status"), json::parse(R"({"status":{"enabled":false,"connected":false}})"));
  EXPECT_EQ(Do("list")["devices"].size(), 2u);
  EXPECT_EQ(Do("role", {.ID = "b", .Role = "owner"}), json::object());
  EXPECT_EQ(Do("list")["devices"][1]["role"], "owner");
  EXPECT_EQ(Do("email-pairing"), json::parse(R"({"emailPairing":true})")) << "empty: no change";
  EXPECT_EQ(Do("email-pairing", {.EmailPairing = "off"}), json::parse(R"({"emailPairing":false})"));
  EXPECT_EQ(Do("email-pairing", {.EmailPairing = "maybe"})["error"], "email pairing is \"on\" or \"off\"");
  json notices = Do("notices");
  ASSERT_EQ(notices["notices"].size(), 1u) << notices.dump();
  EXPECT_EQ(notices["notices"][0]["kind"], "role");
  EXPECT_EQ(Do("seen", {.IDs = {notices["notices"][0]["id"]}}), json::object());
  EXPECT_EQ(Do("notices"), json::object()) << "only the unseen";
  json rv = Do("revoke", {.ID = "a"});
  ASSERT_EQ(rv["revoked"]["removed"].size(), 1u);
  EXPECT_EQ(rv["revoked"]["removed"][0]["id"], "a");
  for (const char* cmd : {"pair", "enable", "disable", "desktops", "remove", "delete-account"})
    EXPECT_EQ(Do(cmd, {.PID = 9})["error"], "start Quillmere first: quillmere serve") << cmd;
}

TEST(ControlRecords, RepliesKeepTheirKeysInOrder) {
  reply::Info i{.ID = "d", .Name = "N", .Role = "watch", .AddedBy = "shell",
                .AddedAt = {base::SysTime{} + std::chrono::seconds(1700000000) + std::chrono::milliseconds(250)},
                .Fingerprint = "fp"};
  EXPECT_EQ(::qm::json::Encode(i),
            R"({"id":"d","name":"N","role":"watch","addedBy":"shell","safetyCode":null,"addedAt":"2023-11-14T22:13:20.25Z","fingerprint":"fp"})");
  reply::Pending p{.ID = "d", .Pending = true, .Fingerprint = "fp", .SafetyCode = {"1", "2", "3", "4", "5", "6", "7", "8"}};
  std::string pj = ::qm::json::Encode(p);
  EXPECT_TRUE(pj.ends_with(R"("fingerprint":"fp","safetyCode":["1","2","3","4","5","6","7","8"]})")) << pj;
  Reply r{.EmailPairing = false};
  EXPECT_EQ(::qm::json::Encode(r), R"({"emailPairing":false})");
}

// The endpoint's door, and who asks, over the loopback with curl.
struct Endpoint : ControlTest {
  httpd::Mux mux;
  std::unique_ptr<httpd::Server> http;
  std::thread serving;
  std::string addr;
  const std::string token = "host-token";

  void Serve() {
    Open();
    mux.Handle("/api/remote/", c.Handler(token));
    http = std::make_unique<httpd::Server>(httpd::Options{}, mux.AsHandler());
    auto l = httpd::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    addr = l->Addr();
    serving = std::thread([h = http.get(), l = std::move(*l)]() mutable { (void)h->Serve(std::move(l)); });
  }
  void TearDown() override {
    if (http) http->Close();
    if (serving.joinable()) serving.join();
    ControlTest::TearDown();
  }
  // curl's status line, headers and body, run by sh (which can stand for a host terminal).
  struct Answer {
    int status = 0;
    std::string headers, body;
    pid_t shell = 0;
  };
  Answer Curl(const std::string& command, const std::vector<std::string>& extra) {
    std::string args;
    for (const auto& e : extra) args += " '" + e + "'";
    testkit::TempDir out{"qm-curl"};
    auto t = proctree::Start(proctree::Cmd(
        "/bin/sh", {"-c", "curl -s -D " + (out / "h") + " -o " + (out / "b") + args + " http://" +
                              addr + "/api/remote/" + command}));
    EXPECT_TRUE(t);
    Answer a;
    if (!t) return a;
    a.shell = t->Pid();
    (void)t->WaitFor(30s);
    a.headers = testkit::ReadFile(out / "h");
    a.body = testkit::ReadFile(out / "b");
    if (a.headers.size() > 12) a.status = std::stoi(a.headers.substr(9, 3));
    return a;
  }
};

TEST_F(Endpoint, TheDoor) {
  Serve();
  const std::string auth = "Authorization: Bearer " + token;
  struct Case {
    const char* what;
    std::string command;
    std::vector<std::string> args;
    int status;
    std::string body;
  } cases[] = {
      {"an origin, with the right token", "status", {"-H", auth, "-H", "Origin: http://x", "-d", "{}"}, 403, "forbidden\n"},
      {"a wrong token", "status", {"-H", "Authorization: Bearer nope", "-d", "{}"}, 403, "forbidden\n"},
      {"no token", "status", {"-d", "{}"}, 403, "forbidden\n"},
      {"a GET", "status", {"-H", auth}, 400, "bad request\n"},
      {"an empty body", "status", {"-H", auth, "-X", "POST"}, 400, "bad request\n"},
      {"a body that is no request", "status", {"-H", auth, "-d", "[1]"}, 400, "bad request\n"},
      {"an unknown command", "frob", {"-H", auth, "-d", "{}"}, 200, "{\"error\":\"no such command\"}\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto a = Curl(k.command, k.args);
    EXPECT_EQ(a.status, k.status) << a.headers;
    EXPECT_EQ(a.body, k.body);
    if (k.status == 200) {
      EXPECT_NE(a.headers.find("Cache-Control: no-store"), std::string::npos) << a.headers;
    }
  }
  // 65 KiB is past the limit.
  testkit::WriteFile(dir / "big.json", "{\"invite\":\"" + std::string(65 << 10, 'x') + "\"}");
  auto big = Curl("status", {"-H", auth, "--data-binary", "@" + (dir / "big.json")});
  EXPECT_EQ(big.status, 400);
}

TEST_F(Endpoint, WhoAsksIsTheProcessAtTheOtherEnd) {
  Serve();
  // This test stands for a host terminal: curl, run by a shell it starts,
  // descends from it, while the stated pid (1) does not.
  pid_t terminalShell = -1;
  std::mutex mu;
  terminal = [&](pid_t p) {
    std::lock_guard l(mu);
    auto parents = proctree::Parents();
    for (int hops = 0; parents && p > 1 && hops < 64; hops++) {
      if (p == terminalShell) return true;
      auto it = parents->find(p);
      if (it == parents->end()) break;
      p = it->second;
    }
    return false;
  };
  const std::string auth = "Authorization: Bearer " + token;
  {
    std::lock_guard l(mu);
    terminalShell = ::getpid();  // everything this test starts descends from it
  }
  auto inside = Curl("pair", {"-H", auth, "-d", "{\"pid\":1}"});
  EXPECT_EQ(json::parse(inside.body)["error"],
            "pairing links are not shown in Quillmere's terminals. Run this in a terminal outside Quillmere or over "
            "SSH, or pair from Settings");
  EXPECT_EQ(Refusals(), std::vector<std::string>{"shell pair_link ide_terminal"});
  {
    std::lock_guard l(mu);
    terminalShell = -1;
  }
  auto outside = Curl("pair", {"-H", auth, "-d", "{\"pid\":1}"});
  EXPECT_TRUE(json::parse(outside.body).contains("link")) << outside.body;
}

}  // namespace
}  // namespace qm::trust
