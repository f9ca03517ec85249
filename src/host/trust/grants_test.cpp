// Grants from a remote owner device: the Node device on the real secure
// channel, its connection served by the RPC server as the relay would serve
// it, and a fake WebAuthn authenticator in the device making the assertions.
#include <gtest/gtest.h>

#include <thread>

#include "host/api/pipe.hpp"
#include "host/api/server.hpp"
#include "host/secure/handshake.hpp"
#include "host/secure/testdevice.hpp"
#include "host/trust/internal.hpp"
#include "host/trust/rpc.hpp"
#include "lib/base/base64.hpp"
#include "lib/base/text.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::trust {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using secure::testing::StepClock;
using secure::testing::UnB64;

// Built once from fixed seeds. The secure host, the grant handlers and Remote::Proof must all use
// this identity, as its fingerprint is part of the signed message.
const secure::Identity& Machine() {
  static const secure::Identity id =
      *secure::NewIdentity(std::string(32, '\x71'), *secure::NewSigner(std::string(32, '\x72')));
  return id;
}

// Has a port on purpose: the origin check includes it, while the relying party is the host name
// alone.
const std::string Origin = "https://app.example:8443";

// Accepts each call and does nothing, so the store can make pairing links without a network.
struct NoRelay : Relay {
  Status OpenRendezvous(const Ctx&, const std::string&, std::chrono::nanoseconds) override { return {}; }
  Status CloseRendezvous(const Ctx&) override { return {}; }
  Status SetRoutes(const Ctx&, const std::vector<Route>&) override { return {}; }
  void EmailPairingChanged() override {}
};

// The store as the handshake sees it.
struct Admitting : secure::Devices {
  // Not owned; the store has to outlive the host that holds this object.
  Store* s;
  explicit Admitting(Store* st) : s(st) {}
  // Turns the closing function of the handshake into the LiveConn object that the store expects.
  struct closing : LiveConn {
    std::function<void()> f;
    void Close() override { f(); }
  };
  Result<secure::Admission> Admit(const secure::PublicKeys& keys, std::function<void()> closer) override {
    auto c = std::make_shared<closing>();
    // Set before Admit gets the object, so that a Close from the store finds a function to call.
    c->f = std::move(closer);
    auto a = s->Admit(keys, c);
    if (!a) return Fail(a.error());
    return secure::Admission{.Verified = a->Verified, .role = a->Role, .Release = a->Release};
  }
  std::optional<std::string> Known(std::string_view mldsa) override { return s->Known(mldsa); }
};

// Like a paired and verified device, but with given keys, as the owner needs the real ones of the
// Node device. The times come from a StepClock, the kind of clock the store runs on here.
Device Listed(std::string id, std::string role, const secure::PublicKeys& k) {
  Device d{.ID = id, .Name = "Device " + id, .Role = std::move(role)};
  d.MLDSA.b = k.mldsa;
  d.Ed25519.b = k.ed25519;
  d.AddedAt = Time{StepClock().Now() - 1h};
  d.VerifiedAt = d.AddedAt;
  d.AddedBy = Shell;
  d.VerifiedBy = Shell;
  d.RouteID = "route-" + id;
  d.RouteHash = "hash-" + id;
  return d;
}

// The Node device: its keys and passkeys, then one connection of it served as
// an RPC connection of its role.
struct Remote {
  // Behind a pointer so that the destructor can end the device at a chosen moment, after both
  // threads.
  std::unique_ptr<secure::testing::Device> d = std::make_unique<secure::testing::Device>();
  secure::PublicKeys keys;
  std::unique_ptr<secure::Conn> conn;
  std::unique_ptr<api::Harness> rpc;
  std::thread up, down;
  uint64_t next = 1;

  // Fetches the keys before any connection exists, because devices.json has to list them before
  // the store opens.
  Remote() {
    json k = d->Do({{"op", "keys"}});
    keys = {.mldsa = UnB64(k["mldsa"].get<std::string>()), .ed25519 = UnB64(k["ed25519"].get<std::string>())};
  }
  json Passkey(const std::string& kind) { return d->Do({{"op", "passkey"}, {"kind", kind}}); }
  void Connect(secure::Host& host, Store& store, api::Server& srv, const std::string& role) {
    // The handshake needs both ends at once: Accept waits on this thread while the test's thread
    // drives the device through connect, bind and host.
    std::thread accept([&] {
      auto a = host.Accept(Ctx::Background(), d->host());
      // A failed assertion returns only from this lambda. Then conn stays empty, and Connect stops
      // after the join.
      ASSERT_TRUE(a) << a.error().Text();
      conn = std::move(a->conn);
    });
    json c = d->Do({{"op", "connect"}});
    EXPECT_EQ(c.value("connected", false), true) << c.dump();
    d->Do({{"op", "bind"}});
    d->Do({{"op", "host"}});
    // The join comes before conn is read, as the other thread sets it.
    accept.join();
    if (!conn) return;
    // The context names the peer by the keys proven in the handshake, so the handlers see the
    // device as their caller.
    rpc = std::make_unique<api::Harness>(srv, wire::Role(role), api::Pipe::Options{},
                                         store.Context(Ctx::Background(), conn->Peer()));
    // Carries messages from the secure channel into the RPC server. When the channel ends it
    // closes the pipe, which in turn ends the thread below.
    up = std::thread([this] {
      for (;;) {
        auto m = conn->Read(Ctx::Background());
        if (!m) break;
        rpc->pipe().Send(std::move(*m));
      }
      rpc->pipe().Close();
    });
    // Carries the server's messages back to the device, until the pipe yields nothing or a write
    // fails.
    down = std::thread([this] {
      while (auto m = rpc->pipe().Recv(60s))
        if (!conn->Write(Ctx::Background(), *m)) break;
    });
    // This first call goes through both threads, so a fault in either direction shows before the
    // test proper begins.
    EXPECT_EQ(Call("hello", {{"major", 1}, {"minor", 20}, {"clientVersion", "test"}})["result"]["role"], role);
  }
  ~Remote() {
    // Closing the connection makes the read in the first thread fail, which starts the chain of
    // endings.
    if (conn) (void)conn->Close();
    // The reader closes the pipe as it ends, which ends the writer; the pipe must
    // outlive both.
    if (up.joinable()) up.join();
    if (down.joinable()) down.join();
    rpc.reset();
    d.reset();
  }
  // One request over the channel; its response.
  json Call(const std::string& method, const json& params = json::object()) {
    uint64_t id = next++;
    // The length is given because the header has zero bytes; without it the string would end after
    // the first byte.
    std::string frame("\x01\0\0\0\0", 5);
    frame += json{{"id", id}, {"method", method}, {"params", params}}.dump();
    d->Do({{"op", "send"}, {"data", base::Base64(frame)}});
    for (;;) {
      json r = d->Do({{"op", "read"}});
      // Without a record the device's own answer is returned, so a failed assertion can print it.
      if (!r.contains("record")) return r;
      std::string got = base::FromBase64(r["record"].get<std::string>()).value_or("");
      // Frames that are too short or begin with another byte are skipped, as are messages with
      // another id further down; the loop goes on until the reply to this request arrives.
      if (got.size() < 5 || got[0] != 1) continue;
      json m = json::parse(got.substr(5), nullptr, false);
      if (m.is_object() && m.value("id", uint64_t(0)) == id) return m;
    }
  }
  // The proof of a grant, made by the device's authenticator as told.
  json Proof(const std::string& nonce, const std::string& method, std::string_view target, const std::string& role,
             json how = json::object()) {
    auto n = base::FromBase64URL(nonce);
    // Built with the host's own GrantMessage, so a refusal in a test comes from what the test
    // changed and not from a different layout. The caller can pass another method, target or role
    // than the challenge was made for.
    std::string m = GrantMessage(Machine().Fingerprint(), keys.Fingerprint(), method, target, role, n.value_or(""));
    how["op"] = "grant";
    how["message"] = base::Base64(m);
    // A test that sets an origin itself keeps it; the others get the right one.
    if (!how.contains("origin")) how["origin"] = Origin;
    json p = d->Do(how);
    // The nonce goes back as the text it came in, which is the key the store looks it up by.
    p["nonce"] = nonce;
    return p;
  }
};

// The clock and directory are declared first and so destroyed last, after the store, server and
// host that use them.
struct Grants : ::testing::Test {
  StepClock clock;
  testkit::TempDir dir{"qm-grants"};
  std::unique_ptr<Store> store;
  std::unique_ptr<api::Server> srv;
  std::unique_ptr<secure::Host> host;
  std::string origin = Origin;

  // The owner "o" is the Node device of the first connection (its keys are made on its first "keys").
  void Open(const secure::PublicKeys& owner, const json& passkey) {
    secure::PublicKeys target{.mldsa = std::string(2592, 't'), .ed25519 = std::string(32, 't')};
    auto o = Listed("o", "owner", owner);
    // Only the owner gets a passkey; the target "t" is just a listed device with made-up keys.
    o.Passkey = trust::Passkey{.ID = passkey["id"], .PublicKey = passkey["publicKey"]};
    testkit::WriteFile(dir / "devices.json",
                       ::qm::json::EncodeIndent(detail::ListData{.Devices = {o, Listed("t", "watch", target)}, .Notices = {}}));
    store = Store::Open({.dir = dir.path, .machine = "box", .relay = std::make_shared<NoRelay>(), .now = &clock});
    srv = api::Server::New({});
    HostKeys keys = [] { return std::optional(Machine().Public()); };
    Register(*srv, *store, keys);
    RegisterGrants(*srv, *store, {.Host = keys, .Origin = [this] { return origin; }});
    // The tests step this clock by minutes, so keepalive and idle are set far out of reach;
    // otherwise a step could end the connection under test.
    host = std::make_unique<secure::Host>(secure::Host::Options{
        .identity = &Machine(), .devices = std::make_shared<Admitting>(store.get()), .pairing = {},
        .timing = {.Keepalive = 1000h, .Idle = 1000h}, .bindTimeout = 30s, .clock = &clock});
  }
  void TearDown() override {
    // The Remote is a local of the test body and is gone by now, its threads joined, so nothing
    // uses the store any more.
    if (store) store->Close();
  }
  std::vector<std::string> Refusals() {
    std::vector<std::string> out;
    std::string all = testkit::ReadFile(dir / "audit.jsonl");
    for (size_t at = 0; at < all.size();) {
      size_t nl = all.find('\n', at);
      auto e = json::parse(all.substr(at, nl - at));
      at = nl + 1;
      // Target and outcome in one string, such as "devices.setRole grant_expired".
      if (e["action"] == "refused") out.push_back(e.value("target", "") + " " + e.value("outcome", ""));
    }
    return out;
  }
};

std::string bytes(const secure::Fingerprint& f) { return std::string(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()); }

const std::string Forbidden = "the confirmation was not accepted; nothing was changed";

TEST_F(Grants, ARemoteOwnerConfirmsWithItsPasskey) {
  Remote dev;
  Open(dev.keys, dev.Passkey("p256"));
  dev.Connect(*host, *store, *srv, "owner");
  // Raw fingerprint bytes, as the signed message takes them; the verify request below sends the
  // same bytes as base64url.
  std::string target = bytes(secure::PublicKeys{.mldsa = std::string(2592, 't'), .ed25519 = std::string(32, 't')}.Fingerprint());
  // Asks for a challenge and returns its nonce. Empty arguments are left out of the request, as a
  // link may have neither target nor role.
  auto challenge = [&](const std::string& method, const std::string& id, const std::string& role) {
    json p{{"method", method}};
    if (!id.empty()) p["id"] = id;
    if (!role.empty()) p["role"] = role;
    json r = dev.Call("devices.grantChallenge", p);
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r["result"].value("nonce", "");
  };
  // The device sees one code and one text whatever went wrong, so this cannot tell the cases
  // apart. The audit lines at the end of the test do.
  auto refused = [&](const json& r, const char* why) {
    SCOPED_TRACE(why);
    EXPECT_EQ(r["error"]["code"], "forbidden") << r.dump();
    EXPECT_EQ(r["error"]["message"], Forbidden);
  };

  // A link: no proof, then a correct one, then the same proof again.
  refused(dev.Call("devices.startPairing"), "no proof");
  std::string n = challenge("devices.startPairing", "", "");
  json proof = dev.Proof(n, "devices.startPairing", "", "");
  json link = dev.Call("devices.startPairing", {{"grant", proof}});
  ASSERT_TRUE(link.contains("result")) << link.dump();
  // A search that may only match at position 0, so it tests for a prefix.
  EXPECT_EQ(link["result"]["url"].get<std::string>().rfind(Origin + "/pair#1.", 0), 0u);
  EXPECT_FALSE(link["result"]["expiresAt"].get<std::string>().empty());
  EXPECT_FALSE(link["result"]["qr"].empty());
  // The proof itself is still correct, but its nonce was erased by the call before; this is logged
  // as "grant_nonce".
  refused(dev.Call("devices.startPairing", {{"grant", proof}}), "replayed");

  // On another connection of the same device.
  n = challenge("devices.startPairing", "", "");
  {
    // Same keys and so the same device, but another connection object than the one that asked for
    // the challenge.
    api::Harness other(*srv, wire::Role("owner"), {}, store->Context(Ctx::Background(), dev.keys));
    ASSERT_TRUE(other.Hello());
    auto r = other.Call("devices.startPairing", json{{"grant", dev.Proof(n, "devices.startPairing", "", "")}}.dump());
    ASSERT_TRUE(r);
    refused(json::parse(*r), "another connection");
  }

  // Expired, another role, and what the authenticator got wrong.
  n = challenge("devices.setRole", "t", "owner");
  // Long enough for the challenge to run out; the proof is made afterwards and is correct in all
  // but time.
  clock.Advance(2min);
  refused(dev.Call("devices.setRole", {{"id", "t"}, {"role", "owner"}, {"grant", dev.Proof(n, "devices.setRole", target, "owner")}}),
          "expired");
  n = challenge("devices.setRole", "t", "owner");
  // The proof is made properly for devices.verify, but its nonce was given out for
  // devices.setRole, so the stored method does not match.
  refused(dev.Call("devices.verify", {{"fingerprint", base::Base64URL(target)}, {"yes", true},
                                      {"grant", dev.Proof(n, "devices.verify", target, "watch")}}),
          "another request");
  struct Case {
    const char* name;
    json how;
  } bad[] = {
      {"without user verification", {{"uv", false}}},
      {"for another relying party", {{"rpId", "evil.example"}}},
      {"across origins", {{"crossOrigin", true}}},
      {"from another origin", {{"origin", "https://evil.example:8443"}}},
      {"signed by another key", {{"kind", "rsa2048"}}},
  };
  for (const auto& c : bad) {
    // A new challenge for each case, since a failed proof uses up its nonce too; otherwise later
    // cases would fail for the nonce and not for their own reason. The last case signs with the
    // device's RSA key while the list holds its P-256 one.
    n = challenge("devices.setRole", "t", "owner");
    refused(dev.Call("devices.setRole", {{"id", "t"}, {"role", "owner"},
                                         {"grant", dev.Proof(n, "devices.setRole", target, "owner", c.how)}}),
            c.name);
  }
  // Index 1 is "t", which Open lists second. None of the refused requests changed its role.
  EXPECT_EQ((*store->List())[1].Role, "watch");

  // A correct promotion; browsers that leave crossOrigin out pass.
  n = challenge("devices.setRole", "t", "owner");
  json ok = dev.Call("devices.setRole", {{"id", "t"}, {"role", "owner"}, {"grant", dev.Proof(n, "devices.setRole", target, "owner")}});
  EXPECT_EQ(ok["result"], json::object()) << ok.dump();
  // Lowering needs no grant.
  ok = dev.Call("devices.setRole", {{"id", "t"}, {"role", "watch"}});
  EXPECT_EQ(ok["result"], json::object()) << ok.dump();

  // The folded refusal lines name every reason once, in order.
  std::vector<std::string> want = {
      "devices.startPairing grant_no_proof", "devices.startPairing grant_nonce", "devices.setRole grant_expired",
      "devices.verify grant_other_request", "devices.setRole grant_user_not_verified",
      "devices.setRole grant_relying_party", "devices.setRole grant_origin", "devices.setRole grant_passkey_signature"};
  auto got = Refusals();
  // Each wanted line is looked up by itself, so a repeated line does no harm.
  for (const auto& w : want) EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w;
}

TEST_F(Grants, ChallengeLimitsAndRSAPasskeys) {
  Remote dev;
  Open(dev.keys, dev.Passkey("rsa2048"));
  dev.Connect(*host, *store, *srv, "owner");
  // Eight unanswered challenges are allowed to one device, and the ninth is refused.
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(dev.Call("devices.grantChallenge", {{"method", "devices.startPairing"}}).contains("result"));
  json ninth = dev.Call("devices.grantChallenge", {{"method", "devices.startPairing"}});
  EXPECT_EQ(ninth["error"]["code"], "unavailable");
  EXPECT_EQ(ninth["error"]["message"], TooMany);
  // Once the eight have expired, the next request clears them out and is accepted.
  clock.Advance(2min);
  json n = dev.Call("devices.grantChallenge", {{"method", "devices.startPairing"}});
  ASSERT_TRUE(n.contains("result")) << n.dump();
  // The RSA kind has to be named to match the listed key, so this goes through the PKCS #1 branch
  // of the verifier.
  json link = dev.Call("devices.startPairing", {{"grant", dev.Proof(n["result"]["nonce"], "devices.startPairing", "", "", {{"kind", "rsa2048"}})}});
  EXPECT_TRUE(link.contains("result")) << link.dump();

  struct Case {
    json params;
    std::string code, message;
  } cases[] = {
      {{{"method", "devices.startPairing"}, {"role", "owner"}}, "invalid", "a link has no target or role"},
      {{{"method", "devices.verify"}, {"id", "t"}, {"role", "owner"}}, "invalid", "that role cannot be given here"},
      {{{"method", "devices.setRole"}, {"id", "gone"}, {"role", "owner"}}, "not_found", NoSuchDevice},
      {{{"method", "devices.rename"}}, "invalid", "that method takes no grant"},
  };
  // The owner has a passkey and a free place, so each refusal comes from the request itself: a
  // link with a role, a verification as owner, an unknown device, and a method that takes no
  // grant.
  for (const auto& c : cases) {
    json r = dev.Call("devices.grantChallenge", c.params);
    EXPECT_EQ(r["error"]["code"], c.code) << c.params.dump();
    EXPECT_EQ(r["error"]["message"], c.message) << c.params.dump();
  }
}

TEST_F(Grants, AShortRSAPasskeyIsRefused) {
  Remote dev;
  Open(dev.keys, dev.Passkey("rsa1024"));
  dev.Connect(*host, *store, *srv, "owner");
  // The challenge is still given, because the key is not examined until a proof arrives.
  json n = dev.Call("devices.grantChallenge", {{"method", "devices.startPairing"}});
  json r = dev.Call("devices.startPairing", {{"grant", dev.Proof(n["result"]["nonce"], "devices.startPairing", "", "", {{"kind", "rsa1024"}})}});
  EXPECT_EQ(r["error"]["message"], Forbidden) << r.dump();
  // The whole list is compared: one refusal, for the key's length and not for its signature.
  EXPECT_EQ(Refusals(), std::vector<std::string>{"devices.startPairing grant_passkey_key"});
}

TEST_F(Grants, AWatchDeviceIsRefusedTheGrantMethods) {
  Remote dev;
  Open(dev.keys, dev.Passkey("p256"));
  // Done before connecting, so that the stored role and the role the connection is served with are
  // both "watch".
  ASSERT_TRUE(store->SetRole("o", "watch", Shell, ""));
  dev.Connect(*host, *store, *srv, "watch");
  json r = dev.Call("devices.grantChallenge", {{"method", "devices.startPairing"}});
  EXPECT_EQ(r["error"]["code"], "forbidden") << r.dump();
  // The connection itself goes on working, and the list still knows the device as "o".
  EXPECT_EQ(dev.Call("devices.list")["result"]["self"], "o");
}

}  // namespace
}  // namespace qm::trust
