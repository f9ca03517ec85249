// Remote access in the built host against the stand-in relay and the Node
// device: a device paired by link, verified and made an Owner reaches the RPC
// server through the relay as an owner; the start-up wiring's notices and a
// relay link that cannot start; the remote command in a real terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host.hpp"
#include "host/secure/testdevice.hpp"
#include "host/trust/records.hpp"
#include "host/tunnel/testrelay.hpp"
#include "lib/http/client.hpp"
#include "lib/json/record.hpp"
#include "lib/proctree/exec.hpp"
#include "lib/qrcode/qrcode.hpp"
#include "lib/testkit/qr.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::e2e {
namespace {

namespace fs = std::filesystem;
using secure::testing::B64;
using secure::testing::UnB64;

const std::string Program = std::string(QM_BINARY_DIR) + "/src/cmd/quillmere/quillmere";

// One command of "/api/remote/", as the remote command posts it.
json Control(const Host& h, const std::string& command, const json& body = json::object()) {
  http::ClientRequest r;
  r.method = "POST";
  r.url = "http://" + h.addr + "/api/remote/" + command;
  r.header.Set("Authorization", "Bearer " + h.token);
  r.body = body.dump();
  r.timeout = 60s;
  auto a = http::Do(Ctx::Background(), r);
  if (!a) {
    ADD_FAILURE() << command << ": " << a.error().Text();
    return nullptr;
  }
  EXPECT_EQ(a->status, 200) << command << ": " << a->body;
  return json::parse(a->body, nullptr, false);
}

// Remote access turned on against the stand-in relay, connected.
void Enable(const Host& h, const tunnel::Relay& relay) {
  json on = Control(h, "enable", {{"relay", relay.URL()}, {"pid", ::getpid()}});
  ASSERT_TRUE(on.is_object() && on.contains("status")) << on.dump();
  ASSERT_TRUE(on["status"].value("enabled", false)) << on.dump();
  ASSERT_TRUE(testkit::Eventually([&] { return Control(h, "status")["status"].value("connected", false); }, 20s))
      << Control(h, "status").dump();
}

// One request over the device's channel, and its answer (events and
// keepalives on the way are passed over).
json Over(secure::testing::Device& d, uint64_t id, const std::string& method, const json& params = json::object()) {
  json req = {{"id", id}, {"method", method}, {"params", params}};
  d.Do({{"op", "send"}, {"data", B64(std::string("\x01\0\0\0\0", 5) + req.dump())}});
  for (;;) {
    json r = d.Do({{"op", "read"}});
    if (!r.contains("record")) return {{"ended", r}};
    std::string rec = UnB64(r["record"].get<std::string>());
    if (rec.size() <= 5) continue;
    json m = json::parse(rec.substr(5), nullptr, false);
    if (m.is_object() && m.contains("id") && m["id"] == id) return m;
  }
}

// The link's rendezvous id and secret: "<origin>/pair#1.<rendezvous>.<secret>.<fingerprint>".
std::pair<std::string, std::string> LinkParts(const std::string& url) {
  auto at = url.find("/pair#1.");
  if (at == std::string::npos) return {};
  std::string rest = url.substr(at + 8);
  auto a = rest.find('.'), b = rest.find('.', a + 1);
  if (a == std::string::npos || b == std::string::npos) return {};
  return {rest.substr(0, a), rest.substr(a + 1, b - a - 1)};
}

std::vector<json> Lines(const std::string& path) {
  std::vector<json> out;
  std::istringstream in(Slurp(path));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
  return out;
}

TEST(RemoteAccess, AnOwnerDevicePairedByLinkWorksLikeALocalClientThroughTheRelay) {
  Home home;
  const std::string repo = home.root + "/repo";
  fs::create_directories(repo);
  ASSERT_EQ(RunProgram({"git", "init", "-q", repo}), 0);
  tunnel::Relay relay;
  Host host(home);
  ASSERT_FALSE(host.addr.empty());
  Client local(host);
  ASSERT_TRUE(local.Ok());
  const std::string project = local.Result("projects.open", {{"path", repo}}).value("id", "");
  ASSERT_FALSE(project.empty());
  Enable(host, relay);

  // The link opens a rendezvous the device finds the machine by.
  json paired = Control(host, "pair", {{"pid", ::getpid()}});
  ASSERT_TRUE(paired.contains("link")) << paired.dump();
  auto [rendezvous, secret] = LinkParts(paired["link"]["url"].get<std::string>());
  ASSERT_FALSE(secret.empty()) << paired.dump();

  secure::testing::Device dev;
  dev.Do({{"op", "keys"}});
  json c = dev.Do({{"op", "connect"}, {"alpn", {"quillmere-pair/1"}},
                   {"url", relay.URL() + "/_device/rendezvous?id=" + rendezvous}});
  ASSERT_TRUE(c.value("connected", false)) << c.dump();
  ASSERT_EQ(c["alpn"], "quillmere-pair/1");
  dev.Do({{"op", "bind"}, {"withKey", true}});
  json hostBinding = dev.Do({{"op", "host"}});
  ASSERT_TRUE(hostBinding.value("verified", false)) << hostBinding.dump();
  dev.Do({{"op", "send"}, {"json", {{"pair", {{"secret", secret}, {"name", "Pixel"}}}}}});
  json pending = dev.Do({{"op", "host"}})["json"];
  ASSERT_TRUE(pending.contains("pending")) << pending.dump();
  const std::string routeID = pending["pending"]["routeId"], routeToken = pending["pending"]["routeToken"];

  // Clients only hear that the list changed.
  json changed = local.WaitEvent("device.changed");
  EXPECT_EQ(changed, (json{{"id", ""}, {"name", ""}, {"role", ""}, {"addedBy", ""}, {"addedAt", ""},
                           {"safetyCode", json::array()}, {"fingerprint", ""}}));

  // Both sides show the same code; the machine verifies, then promotes.
  json waiting = Control(host, "pending");
  ASSERT_EQ(waiting["pending"].size(), 1u) << waiting.dump();
  const json& p = waiting["pending"][0];
  EXPECT_EQ(p["safetyCode"],
            dev.Do({{"op", "code"}, {"hostEd25519", hostBinding["json"]["ed25519"]}})["code"]);
  const std::string deviceID = p["id"];
  json verified = Control(host, "verify", {{"fingerprint", p["fingerprint"]}, {"yes", true}});
  ASSERT_FALSE(verified.contains("error")) << verified.dump();
  EXPECT_EQ(dev.Do({{"op", "host"}})["json"], (json{{"verified", {{"role", "watch"}}}}));
  EXPECT_EQ(Control(host, "role", {{"id", deviceID}, {"role", "owner"}}), json::object());

  // Its own route brings it back as an owner.
  ASSERT_TRUE(testkit::Eventually([&] {
    for (auto& e : relay.Calls("PUT", "host/routes"))
      if (e["body"].get<std::string>().find(routeID) != std::string::npos) return true;
    return false;
  }));
  c = dev.Do({{"op", "connect"}, {"url", relay.URL() + "/_device/route?routeId=" + routeID + "&token=" + routeToken}});
  ASSERT_TRUE(c.value("connected", false)) << c.dump();
  dev.Do({{"op", "bind"}});
  dev.Do({{"op", "host"}});
  EXPECT_EQ(dev.Do({{"op", "host"}})["json"], (json{{"status", "ready"}, {"role", "owner"}}));

  json hello = Over(dev, 1, "hello", {{"major", 1}, {"minor", 20}, {"clientVersion", "device"}});
  EXPECT_EQ(hello["result"].value("role", ""), "owner") << hello.dump();
  json there = Over(dev, 2, "projects.list");
  ASSERT_TRUE(there.contains("result")) << there.dump();
  EXPECT_EQ(there["result"], local.Result("projects.list"));

  // What it does is recorded under its own id.
  json asked = Over(dev, 3, "team.setSpawnAsk", {{"projectId", project}, {"ask", false}});
  ASSERT_TRUE(asked.contains("result")) << asked.dump();
  bool found = false;
  for (const auto& e : Lines(home.data + "/audit.jsonl"))
    if (e.value("action", "") == "spawn_unasked") {
      found = true;
      EXPECT_EQ(e.value("deviceId", ""), deviceID) << e.dump();
    }
  EXPECT_TRUE(found) << Slurp(home.data + "/audit.jsonl");
  dev.Do({{"op", "end"}});
}

TEST(RemoteAccess, ClientsAreToldWhileTheRelayCannotBeReached) {
  Home home;
  tunnel::Relay relay;
  Host host(home);
  ASSERT_FALSE(host.addr.empty());
  Enable(host, relay);
  Client c(host);
  ASSERT_TRUE(c.Ok());
  c.Want({"host.notice"});

  // The connection drops and the next six dials fail: with the dials' back-off
  // that is offline for more than two periods of the watcher.
  for (int i = 0; i < 6; i++) relay.Fault({{"method", "GET"}, {"path", "host/control"}, {"status", 500}});
  relay.Control({{"drop", true}});
  EXPECT_EQ(c.WaitEvent("host.notice", 30s), (json{{"kind", "offline"}, {"message", "unreachable"}}));
  json n;
  do n = c.WaitEvent("host.notice", 60s);
  while (n == json{{"kind", "offline"}, {"message", "unreachable"}});
  EXPECT_EQ(n, (json{{"kind", "offline"}, {"message", ""}}));
  EXPECT_TRUE(Control(host, "status")["status"].value("connected", false));
  // Once back, nothing more: the next tick passes quietly.
  std::this_thread::sleep_for(6s);
  c.Result("sessions.list");  // reads what came meanwhile
  EXPECT_TRUE(c.Pending().empty());
}

// A device list with one notice not yet seen.
void WriteNotice(const std::string& dataDir) {
  fs::create_directories(dataDir);
  auto at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 1h;
  trust::Device d{.ID = "0123456789abcdef", .Name = "Tablet", .Role = "owner"};
  d.MLDSA.b = std::string(2592, 't');
  d.Ed25519.b = std::string(32, 't');
  d.AddedAt = d.VerifiedAt = trust::Time{at};
  d.AddedBy = d.VerifiedBy = "shell";
  trust::Notice n{.ID = "n1", .Kind = "verified", .DeviceID = d.ID, .Device = d.Name, .By = "shell",
                  .At = trust::Time{at}};
  testkit::WriteFile(dataDir + "/devices.json",
                     ::qm::json::EncodeIndent(trust::detail::ListData{.Devices = {d}, .Notices = {n}}));
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

TEST(RemoteAccess, AtStartUp) {
  Home home;
  WriteNotice(home.data);
  testkit::WriteFile(home.data + "/remote.json", "{\"enabled\": tru");
  const std::string told = "\"Tablet\" was verified (by shell) (quillmere remote notices --seen to acknowledge)";
  {
    // A link that cannot start leaves the host serving, and says why.
    Host host(home);
    ASSERT_FALSE(host.addr.empty());
    json st = Control(host, "status");
    EXPECT_NE(st["status"].value("error", "").find("remote.json"), std::string::npos) << st.dump();
    EXPECT_FALSE(st["status"].value("enabled", true));
    EXPECT_EQ(Count(host.Stderr(), "(quillmere remote notices --seen to acknowledge)"), 1u) << host.Stderr();
    EXPECT_EQ(Count(host.Stderr(), told), 1u) << host.Stderr();
    EXPECT_EQ(host.Stop(), 0);
  }
  {
    Host host(home);
    ASSERT_FALSE(host.addr.empty());
    EXPECT_EQ(Count(host.Stderr(), told), 1u) << "told again at the next start until seen: " << host.Stderr();
    EXPECT_EQ(Control(host, "seen", {{"ids", {"n1"}}}), json::object());
    EXPECT_EQ(host.Stop(), 0);
  }
  Host host(home);
  ASSERT_FALSE(host.addr.empty());
  EXPECT_EQ(Count(host.Stderr(), "(quillmere remote notices --seen to acknowledge)"), 0u) << host.Stderr();
}

// A tmux server of the test's own: the remote command run in a real terminal,
// its exit code written to a file when it ends.
class Tmux {
 public:
  explicit Tmux(const Home& home) : home_(home) {}
  ~Tmux() { Do({"kill-server"}); }
  std::string Do(std::vector<std::string> args) {
    args.insert(args.begin(), {"-L", sock_ + "-" + std::to_string(runs_)});
    auto r = proctree::Output(proctree::Cmd("tmux", args), 20s, 1 << 20);
    return r ? *r : std::string();
  }
  // Runs "quillmere remote <args>" in a fresh window of 200 by 80, on a server
  // of its own (a server told to end may still take a new session with it).
  void Run(const std::string& args) {
    Do({"kill-server"});
    runs_++;
    std::error_code ec;
    fs::remove(done(), ec);
    Do({"new-session", "-d", "-x", "200", "-y", "80",
        "env -i HOME=" + home_.root + " XDG_CONFIG_HOME=" + home_.root + " PATH=/usr/bin:/bin TERM=xterm " + Program +
            " remote " + args + "; echo rc=$? > " + done() + "; sleep 60"});
  }
  // The screen with wrapped lines joined and no trailing blanks.
  std::string Screen() {
    std::istringstream in(Do({"capture-pane", "-p", "-J"}));
    std::string out;
    for (std::string l; std::getline(in, l);) {
      while (!l.empty() && l.back() == ' ') l.pop_back();
      out += l + "\n";
    }
    return out;
  }
  bool Shows(const std::string& text) {
    return testkit::Eventually([&] { return Screen().find(text) != std::string::npos; }, 30s);
  }
  void Type(const std::string& text) {
    Do({"send-keys", "-l", text});
    Do({"send-keys", "Enter"});
  }
  // The command's exit code once it ended, or -1.
  int Ended() {
    if (!testkit::Eventually([&] { return fs::exists(done()); }, 60s)) return -1;
    std::string t = Slurp(done());
    return t.starts_with("rc=") ? std::atoi(t.c_str() + 3) : -1;
  }

 private:
  std::string done() const { return home_.root + "/done"; }
  const Home& home_;
  const std::string sock_ = "qm-remote-access-" + std::to_string(::getpid());
  int runs_ = 0;
};

// The remote command through a pipe: its exit code and standard output.
std::pair<int, std::string> Piped(const Home& home, const std::vector<std::string>& args) {
  std::vector<std::string> a{"remote"};
  a.insert(a.end(), args.begin(), args.end());
  auto cmd = proctree::Cmd(Program, a);
  cmd.env = std::vector<std::string>{"HOME=" + home.root, "XDG_CONFIG_HOME=" + home.root, "PATH=/usr/bin:/bin"};
  std::string out;
  auto [ctx, stop] = base::WithTimeout(Ctx::Background(), 60s);
  auto r = proctree::Run(ctx, {.cmd = cmd, .input = {}, .output = [&](std::string_view b) { return out.append(b), true; },
                               .errors = [](std::string_view) {}});
  stop();
  int code = -1;
  if (auto* x = base::As<base::ExitError>(r.err)) code = x->status;
  else if (!r.err) code = 0;
  return {code, out};
}

bool IsBlockLine(const std::string& l) {
  return l.starts_with("\u2588") || l.starts_with("\u2580") || l.starts_with("\u2584");
}

TEST(RemoteAccess, TheCommandInATerminal) {
  Home home;
  tunnel::Relay relay;
  relay.Set("verify", {{"on", true}, {"verified", false}});
  relay.Set("account", {{"email", "ann@example.test"},
                        {"hosts", {{{"id", "h1"}, {"name", "box"}, {"online", true}, {"self", true}}}}});
  Host host(home);
  ASSERT_FALSE(host.addr.empty());
  Tmux t(home);

  // Turned on through the e-mail verification the relay asks for.
  t.Run("enable --relay " + relay.URL());
  ASSERT_TRUE(t.Shows("Enter this confirmation code on the page that opens: ABCD-1234")) << t.Screen();
  relay.Set("verify", {{"verified", true}});
  ASSERT_EQ(t.Ended(), 0) << t.Screen();
  EXPECT_NE(t.Screen().find("Email verified.\nRemote access is on, connected to " + relay.URL()), std::string::npos)
      << t.Screen();

  // The link drawn as a code that reads back as the link; none through a pipe.
  t.Run("pair");
  ASSERT_EQ(t.Ended(), 0) << t.Screen();
  std::vector<std::string> drawn;
  std::string url;
  {
    std::istringstream in(t.Screen());
    for (std::string l; std::getline(in, l);) {
      if (IsBlockLine(l)) drawn.push_back(l);
      if (l.find("/pair#1.") != std::string::npos) url = l;
    }
  }
  ASSERT_FALSE(url.empty()) << t.Screen();
  auto rows = qrcode::Rows(url);
  ASSERT_TRUE(rows);
  const size_t side = rows->size() + 8;
  EXPECT_EQ(drawn.size(), (side + 1) / 2) << t.Screen();
  auto modules = testkit::QRModules(drawn);
  for (const auto& m : modules) EXPECT_EQ(m.size(), side);
  modules.resize(side);
  testkit::TempDir dir("qm-remote-qr");
  EXPECT_EQ(testkit::ReadQR(modules, dir.path), url + "\n");
  auto [code, out] = Piped(home, {"pair"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("/pair#1."), std::string::npos) << out;
  EXPECT_EQ(out.find("\u2588"), std::string::npos) << out;

  // The account goes only for the word itself.
  struct Case {
    const char* typed;
    const char* said;
    size_t deletes;
  };
  for (const Case& c : {Case{"Delete", "Nothing was deleted.", 0}, Case{" delete ", "The account is deleted", 1}}) {
    SCOPED_TRACE(c.typed);
    t.Run("delete-account");
    ASSERT_TRUE(t.Shows("Type delete to delete the account:")) << t.Screen() << Slurp(home.root + "/done");
    EXPECT_NE(t.Screen().find("for ann@example.test"), std::string::npos) << t.Screen();
    t.Type(c.typed);
    EXPECT_EQ(t.Ended(), 0) << t.Screen();
    EXPECT_NE(t.Screen().find(c.said), std::string::npos) << t.Screen();
    EXPECT_EQ(relay.Calls("DELETE", "/api/v1/host/account").size(), c.deletes);
  }
}

}  // namespace
}  // namespace qm::e2e
