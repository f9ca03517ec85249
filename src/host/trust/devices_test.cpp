// The "devices." methods over the real "/ws" endpoint on the loopback: the
// machine's connection carries "shell", a watching one a paired device's id.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "e2e/host.hpp"
#include "host/api/serve.hpp"
#include "host/api/server.hpp"
#include "host/httpd/loopback_test.hpp"
#include "host/httpd/server.hpp"
#include "host/httpd/ws.hpp"
#include "host/trust/internal.hpp"
#include "host/trust/rpc.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/store/store.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::trust {
namespace {

using e2e::json;
using namespace std::chrono_literals;

// The identity is a function-local static, built once on the first call, so the host keys lambda
// and the assertions compare the same public keys. The seeds are fixed strings, and the
// dereference expects both constructors to succeed.
const secure::Identity& Machine() {
  static const secure::Identity id =
      *secure::NewIdentity(std::string(32, '\x71'), *secure::NewSigner(std::string(32, '\x72')));
  return id;
}

// A listed device whose keys can be rebuilt from one letter: Dev("w", "watch", 'w') has the same
// keys as the context Open() makes for the watch endpoint. It counts as already verified, by
// whoever added it.
Device Dev(std::string id, std::string role, char key, std::string by = Shell) {
  Device d{.ID = id, .Name = "Device " + id, .Role = std::move(role)};
  // The lengths are those of an ML-DSA-87 and an Ed25519 public key.
  d.MLDSA.b = std::string(2592, key);
  d.Ed25519.b = std::string(32, key);
  d.AddedAt = Time{std::chrono::floor<std::chrono::seconds>(base::SysTime::clock::now()) - 1h};
  d.VerifiedAt = d.AddedAt;
  d.AddedBy = by;
  d.VerifiedBy = by;
  d.RouteID = "route-" + id;
  d.RouteHash = "hash-" + id;
  return d;
}

// A coroutine of its own and not a coroutine lambda: the parameters are moved or copied into its
// frame, so they live as long as the connection is served, whatever becomes of the lambda that
// called it.
boost::asio::awaitable<void> serveAs(api::Server* srv, Ctx ctx, std::shared_ptr<httpd::socket> t, const char* role) {
  co_await api::ServeConn(*srv, std::move(ctx), std::move(t), wire::Role(role));
}

struct overWS : ::testing::Test {
  testkit::TempDir dir{"qm-devices"};
  std::unique_ptr<Store> store;
  std::unique_ptr<api::Server> rpc;
  // Cleared by a test while the server may be asking for the keys on another thread, hence atomic.
  std::atomic<bool> identity{true};
  // Parent of the contexts the connections run under; TearDown cancels it through the second half
  // of the pair.
  std::pair<Ctx, CancelFunc> baseCtx = base::WithCancel(Ctx::Background());
  httpd::testing::LoopbackServers servers;
  std::string machine, watch, nobody;

  // The order matters: devices.json is written before the store opens, and the store exists before
  // the server, whose callbacks and handlers refer to it. One endpoint is served per kind of
  // caller, and the addresses go to machine, watch and nobody.
  void Open(std::vector<Device> devices, std::vector<Notice> notices = {}) {
    testkit::WriteFile(dir / "devices.json",
                       ::qm::json::EncodeIndent(detail::ListData{.Devices = std::move(devices), .Notices = std::move(notices)}));
    store = Store::Open({.dir = dir.path, .machine = "box"});
    api::Options o;
    // Holds the bare store pointer. The store is declared before rpc, so the server is destroyed
    // first.
    o.onForbidden = [s = store.get()](std::string_view role, std::string_view method) { s->Forbidden(role, method); };
    rpc = api::Server::New(std::move(o));
    HostKeys keys = [this]() -> std::optional<secure::PublicKeys> {
      // No identity means no safety code can be worked out; the first test switches to this while
      // it runs.
      if (!identity) return std::nullopt;
      return Machine().Public();
    };
    Register(*rpc, *store, keys);
    // The origin is empty on purpose, so that devices.startPairing at the machine ends in the
    // "remote access is off" answer.
    RegisterGrants(*rpc, *store, {.Host = keys, .Origin = [] { return std::string(); }});
    api::Server* srv = rpc.get();
    machine = servers.Serve(httpd::ServeHTTP(*rpc), Local(baseCtx.first));
    auto as = [&](Ctx ctx, const char* role) {
      httpd::WSOptions w;
      w.token = rpc->Token();
      // The context handed in by the endpoint is ignored for the captured one, as only the
      // captured one tells which device is calling.
      w.serve = [srv, ctx, role](Ctx, std::shared_ptr<httpd::socket> s) { return serveAs(srv, ctx, std::move(s), role); };
      return servers.Serve(httpd::ServeHTTP(std::move(w)), baseCtx.first);
    };
    // The watch device "w" (keys of 'w'), as the relay tunnel would name it.
    watch = as(store->Context(baseCtx.first, {.mldsa = std::string(2592, 'w'), .ed25519 = std::string(32, 'w')}), "watch");
    // The role "owner" passes the role check, but this context names no caller, so a handler that
    // asks who is calling has to refuse.
    nobody = as(baseCtx.first, "owner");
  }
  void TearDown() override {
    // The fault callback of a test captures by reference, so it is removed before anything else
    // goes.
    store::SetFault(nullptr);
    baseCtx.second();
    servers.Close();
    if (rpc) {
      // Cancelling and closing only start the end of the connections. The store is closed after
      // the server reports none left, since their handlers use it.
      EXPECT_TRUE(testkit::Eventually([&] { return !rpc->Connected().IsSet(); }));
    }
    if (store) store->Close();
  }
  std::vector<json> Audit(const std::string& action) {
    std::vector<json> out;
    std::string all = testkit::ReadFile(dir / "audit.jsonl");
    for (size_t at = 0; at < all.size();) {
      size_t nl = all.find('\n', at);
      auto e = json::parse(all.substr(at, nl - at));
      at = nl + 1;
      // The time differs from run to run; without it the entries can be compared whole.
      e.erase("time");
      if (e["action"] == action) out.push_back(e);
    }
    return out;
  }
};

TEST_F(overWS, TheListAsTheMachineAndAsAWatchDeviceSees) {
  // Seen is set here but is not in the JSON expected below. The notices are compared whole, so the
  // test also holds that the flag is not sent.
  Notice seen{.ID = "n1", .Kind = "role", .DeviceID = "o", .Device = "Device o", .By = Shell,
              .At = Time{*base::ParseRFC3339("2026-03-01T10:00:00Z")}, .Seen = true};
  Open({Dev("o", "owner", 'o'), Dev("w", "watch", 'w', ByEmail)}, {seen});
  e2e::Client shell(machine, rpc->Token());
  ASSERT_TRUE(shell.Ok());
  json list = shell.Result("devices.list");
  EXPECT_EQ(list["self"], "shell");
  EXPECT_EQ(list["emailPairing"], true);
  EXPECT_EQ(list["notices"], json::parse(R"([{"id":"n1","kind":"role","deviceId":"o","device":"Device o",
      "by":"shell","at":"2026-03-01T10:00:00Z"}])"));
  ASSERT_EQ(list["devices"].size(), 2u);
  const json& w = list["devices"][1];
  // The machine's keys come first and the device's second, ML-DSA before Ed25519 in each pair.
  auto code = secure::SafetyCode(Machine().Public().mldsa, Machine().Public().ed25519, std::string(2592, 'w'),
                                 std::string(32, 'w'));
  EXPECT_EQ(w["safetyCode"], json(std::vector<std::string>(code.begin(), code.end())));
  EXPECT_EQ(w["needsCode"], true);
  // The device built here was added by Shell and not by e-mail, yet the fingerprint has to match,
  // as it depends on the keys.
  EXPECT_EQ(w["fingerprint"], fingerprintOf(Dev("w", "watch", 'w')));
  EXPECT_FALSE(w.contains("pending"));
  EXPECT_FALSE(w.contains("lastSeen"));

  // Without the machine's keys the list still answers, with an empty array in place of each safety
  // code.
  identity = false;
  json bare = shell.Result("devices.list");
  for (const auto& d : bare["devices"]) EXPECT_EQ(d["safetyCode"], json::array());

  e2e::Client phone(watch, rpc->Token());
  ASSERT_TRUE(phone.Ok());
  EXPECT_EQ(phone.Result("devices.list")["self"], "w");

  e2e::Client stranger(nobody, rpc->Token());
  ASSERT_TRUE(stranger.Ok());
  e2e::ExpectError(stranger.Call("devices.list"), "forbidden", "this connection has no device", "", "no caller");
}

TEST_F(overWS, AWatchDeviceIsRefusedForItsRoleAndTheRefusalsFold) {
  Open({Dev("w", "watch", 'w')});
  e2e::Client phone(watch, rpc->Token());
  ASSERT_TRUE(phone.Ok());
  // Even renaming itself is refused to a watch device.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(phone.Call("devices.rename", {{"id", "w"}, {"name", "x"}})["error"]["code"], "forbidden");
  // The refusal reaches the log through onForbidden, and the entry may come later than the reply,
  // so the test waits for it.
  ASSERT_TRUE(testkit::Eventually([&] { return !Audit("refused").empty(); }));
  // Three refused calls, one entry: equal refusals are folded.
  EXPECT_EQ(Audit("refused"), std::vector<json>{json({{"action", "refused"}, {"target", "devices.rename"},
                                                      {"outcome", "role_watch"}})});
}

TEST_F(overWS, RevokeSetRoleAndGrantsAtTheMachine) {
  // The device "w" was added by "o", which decides what revoking "o" takes along further down.
  Open({Dev("o", "owner", 'o'), Dev("m", "watch", 'm', ByEmail), Dev("w", "watch", 'w', "o")});
  e2e::Client shell(machine, rpc->Token());
  ASSERT_TRUE(shell.Ok());
  e2e::ExpectError(shell.Call("devices.grantChallenge", {{"method", "devices.setRole"}, {"id", "m"}, {"role", "owner"}}),
                   "invalid", "this machine needs no confirmation", "", "the machine's challenge");
  e2e::ExpectError(shell.Call("devices.setRole", {{"id", "m"}, {"role", "owner"}}), "forbidden", CompareCode, "",
                   "an e-mail device without its fingerprint");
  EXPECT_EQ(shell.Result("devices.setRole", {{"id", "m"}, {"role", "owner"},
                                             {"fingerprint", fingerprintOf(Dev("m", "watch", 'm'))}}),
            json::object());
  e2e::ExpectError(shell.Call("devices.setRole", {{"id", "gone"}, {"role", "owner"}}), "not_found", NoSuchDevice, "",
                   "an unknown device");
  // The machine needs no grant, so this call passes the confirmation and stops at the empty
  // origin.
  e2e::ExpectError(shell.Call("devices.startPairing"), "unavailable",
                   "remote access is off. Turn it on in Settings > Remote and account, then pair", "",
                   "pairing with remote access off");
  // The star is outside the base64url alphabet, so decoding fails before the store is asked. The
  // next call has a well-formed fingerprint and gets as far as the store.
  e2e::ExpectError(shell.Call("devices.verify", {{"fingerprint", "not*base64"}, {"yes", true}}), "invalid",
                   "bad fingerprint", "", "a bad fingerprint");
  e2e::ExpectError(shell.Call("devices.verify", {{"fingerprint", fingerprintOf(Dev("x", "watch", 'x'))}, {"yes", true}}),
                   "not_found", NonePending, "", "nothing pending");
  e2e::ExpectError(shell.Call("devices.rename", {{"id", 5}}), "invalid", "bad params", "", "bad params");

  json r = shell.Result("devices.revoke", {{"id", "o"}});
  // Two devices go: "o" itself, and "w", which "o" had added.
  ASSERT_EQ(r["removed"].size(), 2u) << r.dump();
  EXPECT_EQ(r["removed"][1]["id"], "w");
  EXPECT_EQ(r["warning"], "Sessions and processes it started keep running, and what it did is not undone.");
  EXPECT_FALSE(r.contains("notSaved"));

  // Fails just the rename onto devices.json, with EIO; 0 lets other operations through. The
  // revocation is still answered with a result, and notSaved tells that the file was not replaced.
  store::SetFault([&](store::Op op, const std::string& p) {
    return op == store::Op::Rename && p == dir / "devices.json" ? EIO : 0;
  });
  r = shell.Result("devices.revoke", {{"id", "m"}});
  EXPECT_EQ(r["notSaved"], true);
  EXPECT_EQ(r["removed"][0]["id"], "m");
}

TEST_F(overWS, TheAuditLogListedAndDownloaded) {
  Open({});
  for (int i = 0; i < 600; ++i) store->Audit().Write({.DeviceID = Shell, .Action = "key_set", .Target = std::to_string(i), .Outcome = "ok"});
  e2e::Client shell(machine, rpc->Token());
  ASSERT_TRUE(shell.Ok());
  json l = shell.Result("devices.audit", {{"limit", 3000}});
  // A limit of 3000 over 600 entries gives 500, the most one reply holds. The first is the last
  // one written, number 599.
  ASSERT_EQ(l["entries"].size(), 500u);
  EXPECT_EQ(l["entries"][0]["target"], "599");
  EXPECT_EQ(shell.Result("devices.audit", {{"limit", 2}})["entries"].size(), 2u);
  json d = shell.Result("devices.auditDownload");
  // The reply only names a stream. Its bytes have to equal the log file, beyond the 500 entries a
  // listing stops at.
  auto got = shell.Drain(d["stream"].get<uint32_t>());
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.bytes, testkit::ReadFile(dir / "audit.jsonl"));
}

}  // namespace
}  // namespace qm::trust
