/*
 * Exercises how a store admits new devices, by a one-time link or by e-mail, and how it then
 * verifies, confirms, expires or drops them. A Rig joins a store, a secure host, a recording relay
 * and a stepped clock over a temporary directory, while a Dev runs a device fixture against that
 * host and hands the accepted channel to the store on a second thread. Tests that depend on an
 * exact interleaving or on chosen keys skip the handshake and pass in-memory channels instead.
 * Results are read back from the device list, the notices, the relay's routes, devices.json and
 * audit.jsonl. Time moves when a test advances the clock, so a time-out has to be asleep before
 * the step that should end it.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "host/secure/handshake.hpp"
#include "host/secure/testdevice.hpp"
#include "host/trust/internal.hpp"
#include "host/trust/trust.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/text.hpp"
#include "lib/store/store.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::trust {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using secure::testing::StepClock;

// Static storage gives every Rig the same identity, and the host keeps a pointer to it, so it has
// to outlive them all.
const secure::Identity& Machine() {
  static const secure::Identity id =
      *secure::NewIdentity(std::string(32, '\x71'), *secure::NewSigner(std::string(32, '\x72')));
  return id;
}

// The relay as the store sees it: every call recorded; a rendezvous can be made to fail.
struct FakeRelay : Relay {
  // Guards the fields below, because the store calls the relay from serving and timer threads as
  // well as from the test's own.
  std::mutex mu;
  std::vector<std::string> calls;
  std::string digest;
  std::chrono::nanoseconds ttl{};
  std::vector<Route> routes;
  int emailChanged = 0;
  Error openFails;

  Status OpenRendezvous(const Ctx&, const std::string& d, std::chrono::nanoseconds t) override {
    std::lock_guard l(mu);
    calls.push_back("open");
    // The call is recorded before it fails, and digest and ttl keep their earlier values.
    if (openFails) return Fail(openFails);
    digest = d;
    ttl = t;
    return {};
  }
  Status CloseRendezvous(const Ctx&) override {
    std::lock_guard l(mu);
    calls.push_back("close");
    return {};
  }
  Status SetRoutes(const Ctx&, const std::vector<Route>& r) override {
    std::lock_guard l(mu);
    calls.push_back("routes");
    routes = r;
    return {};
  }
  void EmailPairingChanged() override {
    std::lock_guard l(mu);
    emailChanged++;
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  std::vector<Route> Routes() {
    std::lock_guard l(mu);
    return routes;
  }
};

// Builds a list entry whose fields all follow from i: 1 gives ID d000000000000001, route r1 and
// keys filled with byte 1, so entries with different numbers never share a key. Times are taken
// from a fresh StepClock, which relies on it starting at the same instant as the rig's clock.
Device Listed(int i, bool verified = true, std::string role = "watch") {
  Device d{.ID = base::Sprintf("d%015d", i), .Name = base::Sprintf("Device %d", i), .Role = std::move(role)};
  d.MLDSA.b = std::string(2592, char(i));
  d.Ed25519.b = std::string(32, char(i));
  d.AddedAt = Time{StepClock().Now() - 1h};
  // An unverified entry gets no ExpiresAt here; tests that want it to lapse or to survive opening
  // set one themselves.
  if (verified) d.VerifiedAt = d.AddedAt;
  d.AddedBy = Shell;
  d.RouteID = base::Sprintf("r%d", i);
  d.RouteHash = base::Sprintf("h%d", i);
  return d;
}

// Keeps empty pieces: n separators give n + 1 entries, and an empty input gives one empty string.
// Text that ends in a newline therefore yields a last empty line, which Audit skips.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep) out.emplace_back();
    else out.back() += c;
  }
  return out;
}

// The link's three parts.
struct LinkParts {
  std::string rendezvous, secret, fingerprint;
};
// Expects origin + "/pair#1." followed by rendezvous, secret and fingerprint, parted by dots. A
// wrong count is reported and gives three empty strings, so the caller goes on without indexing
// past the end.
LinkParts Parse(const std::string& url, const std::string& origin) {
  EXPECT_EQ(url.rfind(origin + "/pair#1.", 0), 0u) << url;
  // 8 is the length of "/pair#1.", so the split starts at the rendezvous.
  auto parts = Split(url.substr(origin.size() + 8), '.');
  EXPECT_EQ(parts.size(), 3u) << url;
  if (parts.size() != 3) return {};
  return {parts[0], parts[1], parts[2]};
}

// Member order matters: the store holds pointers to clock and log and its callbacks use the
// counters, so those are declared before it and destroyed after it.
struct Rig {
  StepClock clock;
  testkit::TempDir dir{"qm-pairing"};
  std::string path = dir / "devices.json";
  std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
  std::mutex logMu;
  std::vector<std::string> logged;
  // Log lines can come from several threads at once, hence the lock.
  base::FuncLogger log{[this](std::string_view l) {
    std::lock_guard g(logMu);
    logged.emplace_back(l);
  }};
  std::atomic<int> changes{0}, emailed{0};
  std::unique_ptr<Store> store;
  std::unique_ptr<secure::Host> host;

  explicit Rig(std::vector<Device> devices = {}, std::vector<Notice> notices = {}) {
    // The file is written before the store opens, since Open is what reads it. With neither
    // devices nor notices the store starts with no file at all.
    if (!devices.empty() || !notices.empty())
      testkit::WriteFile(path, ::qm::json::EncodeIndent(detail::ListData{.Devices = devices, .Notices = notices}));
    store = Store::Open({.dir = dir.path, .machine = "box", .relay = relay, .log = &log,
                         .changed = [this] { changes++; }, .emailPaired = [this] { emailed++; }, .now = &clock});
    // The host asks the store through the pairing callback whether a link is open. Keepalive and
    // idle times of 1000 hours keep them out of the way when a test steps the clock by minutes.
    host = std::make_unique<secure::Host>(secure::Host::Options{
        .identity = &Machine(), .devices = nullptr, .pairing = [this] { return store->Pairing(); },
        .timing = {.Keepalive = 1000h, .Idle = 1000h}, .bindTimeout = 30s, .clock = &clock});
  }
  // The host goes first because its pairing callback uses the store.
  ~Rig() {
    host.reset();
    store->Close();
  }
  // Opens a link as the given actor, the local shell by default. A refusal fails the test but
  // still returns empty parts rather than reading a missing link.
  LinkParts Link(const std::string& by = Shell) {
    auto l = store->StartPairing(Ctx::Background(), "https://app.example", by, Machine().Fingerprint());
    EXPECT_TRUE(l) << l.error().Text();
    return l ? Parse(l->URL, "https://app.example") : LinkParts{};
  }
  std::vector<json> Audit() {
    std::vector<json> out;
    for (auto line : Split(testkit::ReadFile(dir / "audit.jsonl"), '\n'))
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  // The audit lines with this action, without their times.
  std::vector<json> Audit(const std::string& action) {
    std::vector<json> out;
    for (auto e : Audit())
      if (e["action"] == action) {
        // The time is dropped so that whole entries can be compared with literals.
        e.erase("time");
        out.push_back(e);
      }
    return out;
  }
  // Assumes that listing succeeds; the result is dereferenced unchecked.
  std::vector<Info> Devices() { return *store->List(); }
  json File() { return json::parse(testkit::ReadFile(path)); }
};

// One device on a pairing channel: the Node fixture, the handshake and the
// store's side on a thread of their own.
struct Dev {
  // Declared first but released first too, by hand in the destructor: the serving thread uses this
  // fixture and has to be joined after the fixture is gone.
  std::unique_ptr<secure::testing::Device> d = std::make_unique<secure::testing::Device>();
  json keys;
  std::string hostEd;
  // Written by the serving thread, so read it only after Served() has joined that thread.
  std::string refused;  // the handshake's refusal, if any
  std::thread t;

  // Returns once the handshake and the key binding are done, or early if the host refused the
  // connection. With email set, the host is told the device's fingerprint beforehand and the store
  // serves the e-mail talk instead of the link talk.
  explicit Dev(Rig& r, bool email = false) {
    keys = d->Do({{"op", "keys"}});
    secure::PublicKeys pk{.mldsa = secure::testing::UnB64(keys["mldsa"].get<std::string>()),
                          .ed25519 = secure::testing::UnB64(keys["ed25519"].get<std::string>())};
    auto stated = pk.Fingerprint();
    // Accepting blocks until the device connects, and the connect below is made from the
    // constructor's thread, so the host's side needs a thread of its own.
    t = std::thread([this, &r, email, stated] {
      auto a = email ? r.host->AcceptStated(Ctx::Background(), d->host(), stated)
                     : r.host->Accept(Ctx::Background(), d->host());
      if (!a) {
        refused = a.error().Text();
        return;
      }
      auto ch = ChannelOf(std::move(a->conn));
      if (email) r.store->ServeEmailPairing(Ctx::Background(), ch);
      else r.store->ServePairing(Ctx::Background(), ch);
    });
    json c = d->Do({{"op", "connect"}, {"alpn", {"quillmere-pair/1"}}});
    // Leaves hostEd empty when no pairing channel came about; a test of a closed link expects just
    // that and looks at refused.
    if (!c.value("connected", false) || c["alpn"] != "quillmere-pair/1") return;
    d->Do({{"op", "bind"}, {"withKey", true}});
    // Takes the host's first message off the channel, so that Next() starts with the pairing
    // messages. The key kept here is what the device later computes its safety code from.
    hostEd = d->Do({{"op", "host"}})["json"].value("ed25519", "");
  }
  // Ending the fixture first closes the device's side, which lets the serving thread return;
  // joining first could wait forever. The join itself is needed because destroying a joinable
  // std::thread ends the process.
  ~Dev() {
    d.reset();
    Served();
  }
  std::string Fingerprint() const {
    return secure::PublicKeys{.mldsa = secure::testing::UnB64(keys["mldsa"].get<std::string>()),
                              .ed25519 = secure::testing::UnB64(keys["ed25519"].get<std::string>())}
        .Fingerprint()
        .Text();
  }
  void Send(const json& m) { d->Do({{"op", "send"}, {"json", m}}); }
  // The host's next message, or {"end":true} once the channel closed.
  json Next() {
    json r = d->Do({{"op", "host"}});
    return r.contains("json") ? r["json"] : r;
  }
  // Gives the host's first answer: a "pending" object if the secret was accepted, End if the
  // channel was closed instead.
  json Pair(const std::string& secret, const std::string& name = "Phone") {
    Send({{"pair", {{"secret", secret}, {"name", name}}}});
    return Next();
  }
  // Waits for the store to finish with the channel. After it, audit lines and list changes made by
  // that thread are complete; a second call does nothing.
  void Served() {
    if (t.joinable()) t.join();
  }
};

// The fixture's own reply once the channel is closed. It carries no "json" member, so Next()
// passes it through unchanged.
const json End = {{"end", true}};

TEST(Pairing, ALinkPairsOneDeviceThatIsVerifiedByItsSafetyCode) {
  Rig r({Listed(1, true, "owner")});
  LinkParts l = r.Link();
  // 22 characters of unpadded base64url carry 16 bytes; the 43 of the route token below carry 32.
  EXPECT_EQ(l.rendezvous.size(), 22u);
  EXPECT_EQ(l.secret.size(), 22u);
  EXPECT_EQ(l.fingerprint, Machine().Fingerprint().Text());
  // The digest is taken over the decoded bytes, not over the text in the link.
  EXPECT_EQ(r.relay->digest, hashOf(*base::FromBase64URL(l.rendezvous)));
  EXPECT_EQ(r.relay->ttl, 10min);
  auto [digest, until, open] = r.store->Rendezvous();
  EXPECT_TRUE(open);
  EXPECT_EQ(digest, r.relay->digest);
  // The clock has not moved since Link(), so the end can be compared exactly.
  EXPECT_EQ(until, r.clock.Now() + 10min);

  Dev dev(r);
  // The name arrives with outer spaces and a zero-width space; it is listed as "Pixel 9".
  json pending = dev.Pair(l.secret, "  Pixel\u200b 9 ");
  ASSERT_TRUE(pending.contains("pending")) << pending.dump();
  const json& p = pending["pending"];
  EXPECT_EQ(p["routeId"].get<std::string>().size(), 22u);
  EXPECT_EQ(p["routeToken"].get<std::string>().size(), 43u);
  EXPECT_EQ(p["machine"], "box");
  // The device is told the link's own end, not a fresh ten minutes from the moment it paired.
  EXPECT_EQ(p["expiresAt"], base::FormatRFC3339UTC(until));

  // The relay knows the route by its digest only.
  auto routes = r.relay->Routes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[1].ID, p["routeId"]);
  EXPECT_EQ(routes[1].Hash, hashOf(*base::FromBase64URL(p["routeToken"].get<std::string>())));
  EXPECT_FALSE(r.store->Pairing().second);  // used: one device a link

  auto list = r.Devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[1].Pending);
  EXPECT_EQ(list[1].Name, "Pixel 9");
  EXPECT_EQ(list[1].Role, "watch");
  EXPECT_EQ(list[1].AddedBy, Shell);
  // The keys already count as known while the device is still pending.
  EXPECT_EQ(r.store->Known(list[1].Keys.mldsa), list[1].Keys.ed25519);
  ASSERT_EQ(r.store->Notices().size(), 1u);
  EXPECT_EQ(r.store->Notices()[0].Kind, "pending");

  // Both screens show the same code.
  auto shown = r.store->PendingDevices(Machine().Public().mldsa, Machine().Public().ed25519);
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->size(), 1u);
  // The device works out the code from its own side, so equality shows that both ends hold the
  // same keys.
  json code = dev.d->Do({{"op", "code"}, {"hostEd25519", dev.hostEd}})["code"];
  EXPECT_EQ(json((*shown)[0].SafetyCode), code);

  // An owner device verifies it.
  auto v = r.store->Verify(Ctx::Background(), dev.Fingerprint(), true, "d000000000000001");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(dev.Next(), (json{{"verified", {{"role", "watch"}}}}));
  // The channel closes right after the "verified" message; nothing more is said on it.
  EXPECT_EQ(dev.Next(), End);
  dev.Served();
  list = r.Devices();
  EXPECT_FALSE(list[1].Pending);
  EXPECT_EQ(list[1].VerifiedBy, "d000000000000001");
  EXPECT_EQ(list[1].ExpiresAt, base::SysTime{});
  EXPECT_EQ(r.File()["notices"].size(), 2u);
  EXPECT_EQ(r.store->Notices().back().Kind, "verified");

  EXPECT_EQ(r.Audit("pair_link"), (std::vector<json>{{{"deviceId", "shell"}, {"action", "pair_link"}, {"outcome", "ok"}}}));
  EXPECT_EQ(r.Audit("pair"),
            (std::vector<json>{{{"deviceId", "shell"}, {"action", "pair"}, {"target", "Pixel 9"}, {"outcome", "ok"}}}));
  EXPECT_EQ(r.Audit("verify"), (std::vector<json>{{{"deviceId", "d000000000000001"}, {"action", "verify"},
                                                   {"target", "Pixel 9"}, {"outcome", "ok"}}}));
  // Neither the secret nor the rendezvous id reached a file or the log.
  std::string all = testkit::ReadFile(r.dir / "audit.jsonl") + testkit::ReadFile(r.path);
  for (const auto& line : r.logged) all += line;
  EXPECT_EQ(all.find(l.secret), std::string::npos);
  EXPECT_EQ(all.find(l.rendezvous), std::string::npos);
}

TEST(Pairing, StartPairingRefusals) {
  struct Case {
    const char* name;
    std::vector<Device> devices;
    std::string by;
    std::function<void(Rig&)> setup;
    std::string want;
  };
  std::vector<Device> full;
  // All 64 are verified, which is what fills the list for a new link; the e-mail refusals below
  // show that 63 verified and one unverified still leave room.
  for (int i = 1; i <= 64; i++) full.push_back(Listed(i));
  std::vector<Case> cases = {
      {"no relay", {}, Shell, [](Rig& r) { r.store->SetRelay(nullptr); }, RemoteOff},
      {"a watch device", {Listed(1)}, "d000000000000001", nullptr, MayNot},
      {"an unknown device", {}, "d000000000000009", nullptr, MayNot},
      {"64 verified", full, Shell, nullptr, Full},
      {"the relay fails", {}, Shell, [](Rig& r) { r.relay->openFails = base::New("relay: 503"); },
       "the link could not be opened: relay: 503"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.devices);
    // A nullptr setup makes an empty std::function, which tests false and is skipped.
    if (c.setup) c.setup(r);
    auto l = r.store->StartPairing(Ctx::Background(), "https://app.example", c.by, Machine().Fingerprint());
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), c.want);
    EXPECT_FALSE(r.store->Pairing().second);
    // A refused start leaves neither an open link nor an audit line behind.
    EXPECT_TRUE(r.Audit("pair_link").empty());
  }
}

TEST(Pairing, ANewLinkDropsThePendingDeviceQuietly) {
  Rig r({Listed(1)});
  LinkParts first = r.Link();
  Dev dev(r);
  ASSERT_TRUE(dev.Pair(first.secret).contains("pending"));
  LinkParts second = r.Link();
  EXPECT_NE(second.secret, first.secret);
  EXPECT_EQ(dev.Next(), End);
  dev.Served();
  EXPECT_EQ(r.Devices().size(), 1u);
  // The first device's "pending" notice goes with it, and the loop below checks that no "expire"
  // line is written: being replaced is not the same as running out.
  EXPECT_TRUE(r.store->Notices().empty());
  EXPECT_EQ(r.relay->Routes(), (std::vector<Route>{{.ID = "r1", .Hash = "h1"}}));
  for (const auto& e : r.Audit()) EXPECT_NE(e["action"], "expire") << e.dump();
  EXPECT_EQ(r.Audit("pair_link").size(), 2u);
}

// A channel whose first message was read just before the link was replaced.
struct LateChannel : Channel {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false, reading = false, closed = false;
  std::string message;
  // Records the close but wakes no reader. The test needs Read to come back later with the old
  // message, not to fail at this point.
  void Close() override {
    std::lock_guard l(mu);
    closed = true;
  }
  secure::PublicKeys Peer() const override { return {.mldsa = std::string(2592, 'x'), .ed25519 = std::string(32, 'x')}; }
  // Stops with the message in hand until the test sets released. The wait gives up the mutex, so
  // Close can run meanwhile. Later reads find the message emptied and fail.
  Result<std::string> Read(const Ctx&) override {
    std::unique_lock l(mu);
    if (!message.empty()) {
      reading = true;
      cv.notify_all();
      cv.wait(l, [&] { return released; });
      return std::exchange(message, {});
    }
    return Fail(base::New("closed"));
  }
  Status Write(const Ctx&, std::string_view) override { return {}; }
};

TEST(Pairing, TheOldSecretFindsTheLinkClosed) {
  Rig r;
  LinkParts first = r.Link();
  auto ch = std::make_shared<LateChannel>();
  ch->message = json{{"pair", {{"secret", first.secret}}}}.dump();
  std::thread serve([&] { r.store->ServePairing(Ctx::Background(), ch); });
  {
    std::unique_lock l(ch->mu);
    // Without this wait the link could be replaced before the serving thread had reached Read, and
    // the case meant here would not arise.
    ch->cv.wait(l, [&] { return ch->reading; });
  }
  // Replaces the link while the old secret is between being read and being checked.
  r.Link();
  {
    std::lock_guard l(ch->mu);
    EXPECT_TRUE(ch->closed);
    ch->released = true;
    ch->cv.notify_all();
  }
  serve.join();
  EXPECT_TRUE(r.Devices().empty());
  // The old secret was right for its own link, so the outcome is "link_closed" and not
  // "wrong_secret".
  EXPECT_EQ(r.Audit("pair"), (std::vector<json>{{{"action", "pair"}, {"outcome", "link_closed"}}}));
}

TEST(Pairing, TheFifthWrongSecretClosesTheLink) {
  Rig r;
  LinkParts l = r.Link();
  std::string wrong = base::Base64URL(std::string(16, 'w'));
  // Four bad tries leave the link open, and text that is not base64 counts like a wrong secret: 1
  // + 3 here, and the fifth below closes it.
  for (int i = 0; i < 4; i++) {
    Dev dev(r);
    EXPECT_EQ(dev.Pair(i == 0 ? "not base64!" : wrong), End);
    dev.Served();
    EXPECT_TRUE(r.store->Pairing().second);
  }
  Dev waiting(r);  // open, silent
  Dev fifth(r);
  EXPECT_EQ(fifth.Pair(wrong), End);
  // Closing the link also ends a channel that has not sent anything yet.
  EXPECT_EQ(waiting.Next(), End);
  fifth.Served();
  EXPECT_FALSE(r.store->Pairing().second);
  EXPECT_EQ(r.relay->Calls(), (std::vector<std::string>{"open", "close"}));
  // The handshake no longer offers pairing; the right secret comes too late.
  Dev late(r);
  late.Served();
  EXPECT_EQ(late.refused.rfind("secure: refused: alpn", 0), 0u) << late.refused;
  EXPECT_TRUE(r.Devices().empty());
  // Closing writes out the held-back count: the first wrong secret has a line of its own and the
  // other four share one. The Rig's destructor calls Close again, so it has to stand a second
  // call.
  r.store->Close();
  EXPECT_EQ(r.Audit("pair"), (std::vector<json>{{{"action", "pair"}, {"outcome", "wrong_secret"}},
                                                {{"action", "pair"}, {"outcome", "wrong_secret"}, {"count", 4}}}));
}

TEST(Pairing, AbortSilenceAndExpiry) {
  {
    SCOPED_TRACE("abort while pending");
    Rig r;
    LinkParts l = r.Link();
    Dev dev(r);
    ASSERT_TRUE(dev.Pair(l.secret).contains("pending"));
    // Taken now because the abort removes the device, and the audit line is expected to name it by
    // this ID.
    std::string id = r.Devices()[0].ID;
    dev.Send({{"abort", "mismatch"}});
    EXPECT_EQ(dev.Next(), (json{{"refused", json::object()}}));
    dev.Served();
    EXPECT_TRUE(r.Devices().empty());
    EXPECT_TRUE(r.relay->Routes().empty());
    EXPECT_EQ(r.Audit("refused"),
              (std::vector<json>{{{"deviceId", id}, {"action", "refused"}, {"target", "Phone"}, {"outcome", "mismatch"}}}));
  }
  {
    SCOPED_TRACE("abort once verified");
    Rig r;
    LinkParts l = r.Link();
    Dev dev(r);
    ASSERT_TRUE(dev.Pair(l.secret).contains("pending"));
    ASSERT_TRUE(r.store->Verify(Ctx::Background(), dev.Fingerprint(), true, Shell));
    EXPECT_TRUE(dev.Next().contains("verified"));
    // Too late: once verified, the device stays listed and no "refused" line is written.
    dev.Send({{"abort", "mismatch"}});
    EXPECT_EQ(dev.Next(), End);
    dev.Served();
    ASSERT_EQ(r.Devices().size(), 1u);
    EXPECT_FALSE(r.Devices()[0].Pending);
    EXPECT_TRUE(r.Audit("refused").empty());
  }
  {
    SCOPED_TRACE("ten silent seconds");
    Rig r;
    r.Link();
    Dev dev(r);
    // Advancing before the time-out is asleep could step past it, and the read would then wait for
    // a step that never comes.
    r.clock.SettleOn(10s);  // the read's time-out, the only 10-s sleeper
    r.clock.Advance(10s);
    EXPECT_EQ(dev.Next(), End);
    dev.Served();
    // A silent device costs nothing: the link stays open for another one.
    EXPECT_TRUE(r.store->Pairing().second);
    EXPECT_EQ(r.Audit().size(), 1u);  // the link's own
  }
  {
    SCOPED_TRACE("the link's expiry");
    Rig r;
    LinkParts l = r.Link();
    Dev dev(r);
    ASSERT_TRUE(dev.Pair(l.secret).contains("pending"));
    // One step: a timer thread between reading the clock and sleeping would
    // miss a second one.
    r.clock.Advance(10min);
    EXPECT_EQ(dev.Next(), End);
    dev.Served();
    // The expiry runs on a timer thread, so its audit line and relay call may come after the
    // channel has closed; hence the polling.
    EXPECT_TRUE(testkit::Eventually([&] { return !r.Audit("expire").empty(); }));
    EXPECT_TRUE(r.Devices().empty());
    EXPECT_EQ(r.Audit("expire"),
              (std::vector<json>{{{"deviceId", "shell"}, {"action", "expire"}, {"target", "Phone"}, {"outcome", "ok"}}}));
    EXPECT_TRUE(testkit::Eventually([&] { return r.relay->Routes().empty() && r.relay->Calls().size() >= 3; }));
    EXPECT_TRUE(r.File()["devices"].empty());
  }
}

TEST(Pairing, ListedDevicesLapseAtOpenAndLater) {
  auto lapsed = Listed(2, false), later = Listed(3, false);
  // One second past its end when the store opens, while the other has five minutes left.
  lapsed.ExpiresAt = Time{StepClock().Now() - 1s};
  later.ExpiresAt = Time{StepClock().Now() + 5min};
  Rig r({Listed(1), lapsed, later});
  // Three entries were written and two remain: opening itself saves the shortened list.
  EXPECT_EQ(r.File()["devices"].size(), 2u);
  EXPECT_TRUE(testkit::Eventually([&] { return r.Audit("expire").size() == 1; }));
  EXPECT_EQ(r.Audit("expire")[0]["target"], "Device 2");
  r.clock.SettleOn(5min);
  r.clock.Advance(5min);
  EXPECT_TRUE(testkit::Eventually([&] { return r.Audit("expire").size() == 2; }));
  EXPECT_EQ(r.Devices().size(), 1u);
  EXPECT_EQ(r.File()["devices"].size(), 1u);
}

TEST(Pairing, VerifyOutcomes) {
  Rig r({Listed(1)});
  EXPECT_EQ(r.store->Verify(Ctx::Background(), std::string(64, 'A'), true, Shell).error().Text(), NonePending);
  LinkParts l = r.Link();
  Dev dev(r);
  ASSERT_TRUE(dev.Pair(l.secret).contains("pending"));
  const std::string fp = dev.Fingerprint();
  // The paired device stands second, after Listed(1).
  auto pendingStill = [&] { return r.Devices().size() == 2 && r.Devices()[1].Pending; };

  // With a device pending, a fingerprint that matches none gives NotShown; with nothing pending,
  // the same call above gave NonePending.
  EXPECT_EQ(r.store->Verify(Ctx::Background(), std::string(64, 'A'), true, Shell).error().Text(), NotShown);
  EXPECT_TRUE(pendingStill());
  // Even the right fingerprint does not help a device whose role is "watch".
  EXPECT_EQ(r.store->Verify(Ctx::Background(), fp, true, "d000000000000001").error().Text(), MayNot);
  EXPECT_TRUE(pendingStill());

  // A failed save undoes the verification and closes the channel unanswered.
  store::SetFault([&](store::Op op, const std::string& p) { return op == store::Op::Rename && p == r.path ? ENOSPC : 0; });
  auto v = r.store->Verify(Ctx::Background(), fp, true, Shell);
  // Reset before the assertion below: ASSERT returns from the test on failure, and the fault
  // function would then refer to a Rig that no longer exists.
  store::SetFault(nullptr);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Text().find("no space left on device"), std::string::npos) << v.error().Text();
  EXPECT_EQ(dev.Next(), End);
  dev.Served();
  EXPECT_TRUE(pendingStill());
  // The undo restores the old end as well; the clock has not moved, so it is still ten minutes
  // from now.
  EXPECT_EQ(r.Devices()[1].ExpiresAt, r.clock.Now() + 10min);
  ASSERT_EQ(r.store->Notices().size(), 1u);
  EXPECT_EQ(r.store->Notices()[0].Kind, "pending");
  EXPECT_TRUE(r.Audit("verify").empty());

  // No: removed, and the relay forgets its route.
  auto no = r.store->Verify(Ctx::Background(), fp, false, Shell);
  ASSERT_TRUE(no);
  EXPECT_EQ(r.Devices().size(), 1u);
  EXPECT_EQ(r.relay->Routes(), (std::vector<Route>{{.ID = "r1", .Hash = "h1"}}));
  EXPECT_EQ(r.Audit("refused"),
            (std::vector<json>{{{"deviceId", "shell"}, {"action", "refused"}, {"target", "Phone"}, {"outcome", "verify_no"}}}));
}

// A channel that hands out the given messages, then waits until it is closed.
struct ScriptChannel : Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> in, out;
  bool closed = false;
  secure::PublicKeys keys;
  explicit ScriptChannel(secure::PublicKeys k, std::vector<json> msgs) : keys(std::move(k)) {
    for (const auto& m : msgs) in.push_back(m.dump());
  }
  // Wakes the waiting Read; without the notify the serving thread would never return.
  void Close() override {
    std::lock_guard l(mu);
    closed = true;
    cv.notify_all();
  }
  secure::PublicKeys Peer() const override { return keys; }
  // Hands out the messages in order, even after a close, then blocks like a quiet device until
  // Close makes it fail.
  Result<std::string> Read(const Ctx&) override {
    std::unique_lock l(mu);
    if (!in.empty()) {
      std::string m = std::move(in.front());
      in.erase(in.begin());
      return m;
    }
    cv.wait(l, [&] { return closed; });
    return Fail(base::New("closed"));
  }
  Status Write(const Ctx&, std::string_view m) override {
    std::lock_guard l(mu);
    out.emplace_back(m);
    return {};
  }
};

TEST(Pairing, WhatADeviceMayNotBring) {
  struct Case {
    const char* name;
    secure::PublicKeys keys;
    std::optional<Passkey> passkey;
    bool pairs;
    bool saveFails = false;
  };
  auto listed = Listed(1);
  secure::PublicKeys fresh{.mldsa = std::string(2592, 'f'), .ed25519 = std::string(32, 'f')};
  std::vector<Case> cases = {
      {"a listed key", {.mldsa = listed.MLDSA.b, .ed25519 = std::string(32, 'o')}, std::nullopt, false},
      {"a passkey id over 1024 bytes", fresh, Passkey{.ID = std::string(1025, 'i'), .PublicKey = "k"}, false},
      {"a passkey key over 1024 bytes", fresh, Passkey{.ID = "i", .PublicKey = std::string(1025, 'k')}, false},
      {"a passkey of 1024 bytes each", fresh, Passkey{.ID = std::string(1024, 'i'), .PublicKey = std::string(1024, 'k')},
       true},
      {"a failed save", fresh, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r({listed});
    LinkParts l = r.Link();
    json pair = {{"secret", l.secret}, {"name", "New"}};
    if (c.passkey) pair["passkey"] = {{"id", c.passkey->ID}, {"publicKey", c.passkey->PublicKey}};
    auto ch = std::make_shared<ScriptChannel>(c.keys, std::vector<json>{{{"pair", pair}}});
    if (c.saveFails)
      store::SetFault([&](store::Op op, const std::string& p) { return op == store::Op::Rename && p == r.path ? ENOSPC : 0; });
    std::thread serve([&] { r.store->ServePairing(Ctx::Background(), ch); });
    if (c.pairs) {
      // A paired device stays pending and the serving thread sits in Read, so the list is polled
      // here and the channel closed below; otherwise the join would never end.
      ASSERT_TRUE(testkit::Eventually([&] { return r.Devices().size() == 2; }));
      EXPECT_EQ(r.File()["devices"][1]["passkey"]["id"], c.passkey->ID);
      ch->Close();
    }
    serve.join();
    store::SetFault(nullptr);
    EXPECT_EQ(r.Devices().size(), c.pairs ? 2u : 1u);
    EXPECT_EQ(r.store->Notices().size(), c.pairs ? 1u : 0u);
    EXPECT_TRUE(ch->out.size() == (c.pairs ? 1u : 0u));
    // Refused keys, oversized passkeys and a failed save all share the outcome "device_list".
    EXPECT_EQ(r.Audit("pair").back()["outcome"], c.pairs ? "ok" : "device_list");
    // The link is used up only by a device that gets onto the list; after a refusal it can be
    // tried again.
    EXPECT_EQ(r.store->Pairing().second, !c.pairs);
  }
}

TEST(Pairing, BadMessagesEndTheTalkQuietly) {
  // An unknown field, a wrong type, an unknown message and an abort before pairing. The first also
  // carries a wrong secret, yet no "wrong_secret" line follows, so the shape is judged before the
  // secret.
  for (json m : {json{{"pair", {{"secret", "x"}, {"name", "a"}, {"colour", "red"}}}}, json{{"pair", 1}},
                 json{{"hello", true}}, json{{"abort", "mismatch"}}}) {
    SCOPED_TRACE(m.dump());
    Rig r;
    LinkParts l = r.Link();
    Dev dev(r);
    dev.Send(m);
    EXPECT_EQ(dev.Next(), End);
    dev.Served();
    EXPECT_TRUE(r.store->Pairing().second);
    EXPECT_TRUE(r.Audit("pair").empty());
  }
}

// ---- pairing by e-mail ----

TEST(EmailPairing, ADeviceJoinsAsWatchAndIsConfirmedAtTheMachine) {
  std::vector<Notice> notices;
  // Fills the notices to 100, n000000000000000 to n000000000000099, so that the next one has to
  // push one out.
  for (int i = 0; i < 100; i++) notices.push_back({.ID = base::Sprintf("n%015d", i), .Kind = "role", .At = Time{StepClock().Now()}});
  Rig r({Listed(1, true, "owner")}, notices);
  Dev dev(r, true);
  dev.Send({{"listed", dev.Fingerprint()}});
  EXPECT_EQ(dev.Next(), (json{{"listed", false}}));
  dev.Send({{"pair", {{"name", "Tablet"}}}});
  json pending = dev.Next();
  ASSERT_TRUE(pending.contains("pending")) << pending.dump();
  // Empty because a device that joins by e-mail has no link whose end it could run into.
  EXPECT_EQ(pending["pending"]["expiresAt"], "");
  // Follows at once, with no call to Verify. The missing comparison shows up as NeedsCode, which
  // Confirm clears below.
  EXPECT_EQ(dev.Next(), (json{{"verified", {{"role", "watch"}}}}));
  EXPECT_EQ(dev.Next(), End);
  dev.Served();
  EXPECT_EQ(r.emailed, 1);
  EXPECT_EQ(r.relay->Routes().size(), 2u);

  Info d = r.Devices()[1];
  EXPECT_FALSE(d.Pending);
  EXPECT_TRUE(d.NeedsCode);
  EXPECT_EQ(d.AddedBy, ByEmail);
  EXPECT_EQ(d.VerifiedBy, ByEmail);
  // The 101st notice pushed the oldest out.
  json file = r.File();
  ASSERT_EQ(file["notices"].size(), 100u);
  EXPECT_EQ(file["notices"][0]["id"], "n000000000000001");
  EXPECT_EQ(file["notices"][99]["kind"], "email");
  // The audit target carries the first 8 bytes of the fingerprint in hex, next to the name the
  // device chose for itself.
  std::string key = base::Hex(std::string_view(d.Keys.Fingerprint().View()).substr(0, 8));
  EXPECT_EQ(r.Audit("pair"), (std::vector<json>{{{"deviceId", "email"}, {"action", "pair"},
                                                 {"target", "Tablet (key " + key + ")"}, {"outcome", "ok"}}}));

  // Asked again, the key is listed, and the talk ends.
  {
    Dev again(r, true);
    // Asks about the first device's fingerprint, not about this channel's own key.
    again.Send({{"listed", dev.Fingerprint()}});
    EXPECT_EQ(again.Next(), (json{{"listed", true}}));
    EXPECT_EQ(again.Next(), End);
  }

  // Refused although this device is an owner and the fingerprint is right: confirming is left to
  // the machine itself.
  EXPECT_EQ(r.store->Confirm(d.ID, "d000000000000001", d.Fingerprint).error().Text(), ConfirmLocally);
  EXPECT_EQ(r.store->Confirm("d000000000000009", Shell, d.Fingerprint).error().Text(), NoSuchDevice);
  EXPECT_EQ(r.store->Confirm(d.ID, Shell, std::string(64, 'A')).error().Text(), CompareCode);
  EXPECT_TRUE(r.store->Confirm(d.ID, Shell, d.Fingerprint));
  // A repeated confirm succeeds without effect, and the audit below holds a single line.
  EXPECT_TRUE(r.store->Confirm(d.ID, Shell, d.Fingerprint));
  EXPECT_FALSE(r.Devices()[1].NeedsCode);
  EXPECT_EQ(r.Audit("confirm"),
            (std::vector<json>{{{"deviceId", "shell"}, {"action", "confirm"}, {"target", "Tablet"}, {"outcome", "ok"}}}));
}

TEST(EmailPairing, Refusals) {
  struct Case {
    const char* name;
    std::function<void(Rig&, Dev&)> talk;
    std::string outcome;
  };
  std::vector<Case> cases = {
      {"a secret", [](Rig&, Dev& d) {
         d.Send({{"pair", {{"secret", "abc"}, {"name", "x"}}}});
         EXPECT_EQ(d.Next(), End);
       }, "bad_request"},
      {"silence", [](Rig& r, Dev& d) {
         r.clock.SettleOn(10s);
         r.clock.Advance(10s);
         EXPECT_EQ(d.Next(), End);
       }, "bad_request"},
      {"switched off meanwhile", [](Rig& r, Dev& d) {
         d.Send({{"listed", std::string(64, 'A')}});
         EXPECT_EQ(d.Next(), (json{{"listed", false}}));
         // Switched off in the middle of the talk, so the store has to look at the switch again
         // when "pair" arrives and not only at the start.
         ASSERT_TRUE(r.store->SetEmailPairing(false, Shell));
         d.Send({{"pair", {{"name", "x"}}}});
         EXPECT_EQ(d.Next(), End);
       }, "email_pairing_off"},
      {"a full list", [](Rig& r, Dev& d) {
         d.Send({{"pair", {{"name", "x"}}}});
         EXPECT_EQ(d.Next(), (json{{"refused", {{"reason", "full"}}}}));
         EXPECT_EQ(d.Next(), End);
         // Only 63 are verified: a link can still be made.
         r.Link();
       }, "device_list"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Device> devices;
    if (c.outcome == "device_list")
      for (int i = 1; i <= 64; i++) devices.push_back(Listed(i, i < 64));
    // An hour left keeps the unverified device from lapsing when the store opens.
    if (!devices.empty()) devices.back().ExpiresAt = Time{StepClock().Now() + 1h};
    Rig r(devices);
    {
      // The inner scope joins the serving thread before the checks below read what it wrote.
      Dev d(r, true);
      c.talk(r, d);
    }
    auto list = r.Devices();
    EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](const Info& i) { return i.AddedBy == ByEmail; }));
    EXPECT_EQ(r.emailed, 0);
    EXPECT_EQ(r.Audit("pair"), (std::vector<json>{{{"deviceId", "email"}, {"action", "pair"}, {"outcome", c.outcome}}}));
  }
}

TEST(EmailPairing, ALinkCannotTakeTheListPastItsLimit) {
  std::vector<Device> devices;
  // One place is free, so the link can be opened; the e-mail device then takes it as number 64.
  for (int i = 1; i <= 63; i++) devices.push_back(Listed(i));
  Rig r(devices);
  LinkParts l = r.Link();
  {
    Dev byMail(r, true);
    byMail.Send({{"pair", {{"name", "Mail"}}}});
    EXPECT_TRUE(byMail.Next().contains("pending"));
  }
  Dev byLink(r);
  // The right secret is refused all the same, because the limit is checked again when a device
  // pairs and not only when the link is made.
  EXPECT_EQ(byLink.Pair(l.secret), End);
  byLink.Served();
  EXPECT_EQ(r.Devices().size(), 64u);
  EXPECT_EQ(r.Audit("pair").back(), (json{{"action", "pair"}, {"outcome", "device_list"}}));
}

TEST(EmailPairing, TheSwitch) {
  Rig r({Listed(1, true, "owner"), Listed(2)});
  EXPECT_TRUE(r.store->EmailPairing());
  struct Step {
    bool on;
    std::string by, err;
  };
  // A watch device may do neither, an owner device may switch off but not on, and the shell may
  // switch on. The repeated "off" succeeds without changing anything.
  for (const Step& s : std::vector<Step>{{false, "d000000000000002", MayNot},
                                         {false, "d000000000000001", ""},
                                         {false, "d000000000000001", ""},
                                         {true, "d000000000000001", EmailOnLocally},
                                         {true, Shell, ""}}) {
    auto st = r.store->SetEmailPairing(s.on, s.by);
    EXPECT_EQ(st ? "" : st.error().Text(), s.err);
    if (s.err.empty()) {
      EXPECT_EQ(r.store->EmailPairing(), s.on);
    }
  }
  // Five steps make two real changes, one off and one on; refusals and the repeated "off" do not
  // reach the relay.
  EXPECT_EQ(r.relay->emailChanged, 2);
  std::vector<json> want = {
      {{"deviceId", "d000000000000002"}, {"action", "refused"}, {"target", "email_pairing"}, {"outcome", "not_owner"}},
      {{"deviceId", "d000000000000001"}, {"action", "email_pairing"}, {"outcome", "off"}},
      {{"deviceId", "d000000000000001"}, {"action", "refused"}, {"target", "email_pairing"}, {"outcome", "local_only"}},
      {{"deviceId", "shell"}, {"action", "email_pairing"}, {"outcome", "on"}}};
  std::vector<json> got;
  for (auto e : r.Audit()) {
    e.erase("time");
    got.push_back(e);
  }
  EXPECT_EQ(got, want);
  // The file holds this key only while pairing by e-mail is off, so a file without it means on.
  EXPECT_FALSE(r.File().contains("emailPairingOff"));
}

}  // namespace
}  // namespace qm::trust
