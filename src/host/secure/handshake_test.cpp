/*
 * Runs handshakes between a Host and a scripted device and checks what each end sees: roles,
 * channel limits, refusals and slots, and last the two signatures of a grant. Accept returns only
 * when the handshake is over, so HostSide runs it on a second thread while the test has the device
 * take its steps through JSON commands. A Rig joins the stepped clock, the fake device list and
 * the Host; pairing and timing must be set before Make, which copies them into the Host's options.
 * The host's result may be read only after Wait has joined that thread.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "host/secure/handshake.hpp"
#include "host/secure/testdevice.hpp"
#include "lib/base/text.hpp"

namespace qm::secure {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::B64;
using testing::Device;
using testing::StepClock;
using testing::UnB64;

// Built once from fixed seeds, so every test sees the same host keys. It is static because
// Host::Options keeps a bare pointer to it, which must stay good as long as a Host lives.
const Identity& HostIdentity() {
  static const Identity id = *NewIdentity(std::string(32, '\x41'), *NewSigner(std::string(32, '\x42')));
  return id;
}

struct Entry {
  std::string ed25519;
  bool verified = true;
  Role role = "owner";
};

// The device list as the trust store would keep it.
struct FakeDevices : Devices {
  // Admit and Known run on HostSide's thread while the test's thread may be in Add, so the list is
  // touched only under this lock.
  std::mutex mu;
  std::map<std::string, Entry> list;
  int released = 0;
  std::vector<std::function<void()>> closers;
  base::Event asked;  // Known was called

  // Looks the device up by its ML-DSA key alone; the Ed25519 key it presents is not compared here.
  // The release function takes mu itself, so it must not run while mu is held, and it keeps a bare
  // this, so the list must outlive the admission.
  Result<Admission> Admit(const PublicKeys& keys, std::function<void()> closer) override {
    std::lock_guard l(mu);
    auto it = list.find(keys.mldsa);
    if (it == list.end()) return Fail(base::New("not listed"));
    closers.push_back(std::move(closer));
    return Admission{it->second.verified, it->second.role, [this] {
                       std::lock_guard l(mu);
                       released++;
                     }};
  }
  std::optional<std::string> Known(std::string_view mldsa) override {
    asked.Set();
    std::lock_guard l(mu);
    auto it = list.find(std::string(mldsa));
    if (it == list.end()) return std::nullopt;
    return it->second.ed25519;
  }
  // Stores the device's own Ed25519 key over whatever the entry held, so a caller may leave that
  // field empty. Keys arrive as base64 and are kept as raw bytes, the form Admit and Known look
  // up. Without an entry the device is a verified owner.
  void Add(const json& keys, Entry e = {}) {
    std::lock_guard l(mu);
    e.ed25519 = UnB64(keys["ed25519"].get<std::string>());
    list[UnB64(keys["mldsa"].get<std::string>())] = e;
  }
};

// The host is declared last and so destroyed first, while the clock it points to still exists. A
// Rig must stay where it is after Make for the same reason.
struct Rig {
  StepClock clock;
  std::shared_ptr<FakeDevices> devices = std::make_shared<FakeDevices>();
  std::function<std::pair<base::SysTime, bool>()> pairing;
  Timing timing;
  std::unique_ptr<Host> host;
  void Make() {
    // The empty braces leave bindTimeout at 0, which means 10 s; the late binding case counts on
    // that.
    host = std::make_unique<Host>(Host::Options{&HostIdentity(), devices, pairing, timing, {}, &clock});
  }
};

// Runs the host's side on a thread of its own while the test speaks for the device.
struct HostSide {
  Result<Accepted> result = Fail(base::New("not run"));
  std::thread t;
  // The fingerprint is copied before the thread starts, so the caller's pointer need only last
  // through the constructor. The thread holds this and the Host by reference: neither may move or
  // go before it is joined.
  HostSide(Host& h, std::shared_ptr<RawStream> raw, const Fingerprint* stated = nullptr) {
    std::optional<Fingerprint> s;
    if (stated) s = *stated;
    t = std::thread([&h, raw, s, this] {
      result = s ? h.AcceptStated(base::Ctx::Background(), raw, *s) : h.Accept(base::Ctx::Background(), raw);
    });
  }
  Result<Accepted>& Wait() {
    if (t.joinable()) t.join();
    return result;
  }
  // Joins even when a failed ASSERT leaves the test early; destroying a std::thread that is still
  // joinable would end the whole process.
  ~HostSide() { Wait(); }
};

std::string HostEd() { return base::Base64URL(HostIdentity().Public().ed25519); }

// Makes the same regular channel twice and ends it once by age and once by bytes. In the bytes run
// the clock stands still, so age cannot be what ends it.
TEST(Accept, VerifiedOwnerGetsItsRoleAndTheChannelEndsAtItsLimits) {
  for (const char* limit : {"age", "bytes"}) {
    SCOPED_TRACE(limit);
    Rig rig;
    rig.timing = {.Keepalive = 1000h, .MaxAge = 2h, .MaxBytes = std::string(limit) == "bytes" ? 3 * 1024 : 0};
    rig.Make();
    Device dev;
    json keys = dev.Do({{"op", "keys"}});
    rig.devices->Add(keys);
    HostSide side(*rig.host, dev.host());
    ASSERT_TRUE(dev.Do({{"op", "connect"}}).value("connected", false));
    dev.Do({{"op", "bind"}});
    json hb = dev.Do({{"op", "host"}, {"key", HostEd()}});
    EXPECT_TRUE(hb.value("verified", false)) << hb.dump();
    // On a regular channel the device checks the host's binding with a key it already has, so the
    // binding must not state one. The pairing test below expects the opposite.
    EXPECT_FALSE(hb["json"].contains("ed25519"));
    EXPECT_EQ(dev.Do({{"op", "host"}})["json"], (json{{"status", "ready"}, {"role", "owner"}}));
    auto& r = side.Wait();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->role, "owner");
    Conn& c = *r->conn;
    EXPECT_EQ(c.Peer().mldsa, UnB64(keys["mldsa"].get<std::string>()));
    EXPECT_EQ(c.Peer().ed25519, UnB64(keys["ed25519"].get<std::string>()));
    auto ctx = base::Ctx::Background();
    // What the device sends with its binding's flight is not lost.
    dev.Do({{"op", "send"}, {"data", B64("first")}});
    EXPECT_EQ(*c.Read(ctx), "first");
    ASSERT_TRUE(c.Write(ctx, "one"));
    if (std::string(limit) == "age") {
      // The host's timers, the channel's and its keepalive task.
      rig.clock.Settle(3);
      // Stops at 1:59:59, where the channel must still be open; the last second brings it to
      // exactly 2 h, where it must end.
      rig.clock.Advance(2h - 1s);
      rig.clock.Settle(3);
      EXPECT_FALSE(c.Done().IsSet());
      rig.clock.Advance(1s);
      EXPECT_TRUE(c.Done().WaitFor(20s));
    } else {
      EXPECT_FALSE(c.Done().IsSet());
      // The payloads so far, "first", "one" and "two", come to 11 bytes, yet this write meets the
      // limit of 3072: more than payload is counted. The write itself still succeeds, and the
      // channel has ended by the time it returns, so no wait is needed as it is for age.
      ASSERT_TRUE(c.Write(ctx, "two"));
      EXPECT_TRUE(c.Done().IsSet());
    }
    r->conn.reset();
    // The channel had already ended at its limit before it was destroyed; the count of 1 shows
    // that both together release the admission once.
    EXPECT_EQ(rig.devices->released, 1);
  }
}

// One refused handshake: what the device does, what the host answers.
struct Refused {
  const char* name;
  std::function<void(Rig&)> setup;
  std::function<void(Rig&, Device&, const json& keys)> device;
  // A text ending in ": " is compared as a prefix only, for a cause whose wording may vary.
  std::string text;
  // Whether the refusal must name the device's ML-DSA key. It is false for the cases that fail
  // before the host has accepted a certificate.
  bool claimed;
  bool stated = false;
};

TEST(Accept, Refusals) {
  // Only makes the Host. A case that needs its device in the list adds it in its device step, once
  // the keys are known.
  auto listed = [](Rig& r) { r.Make(); };
  auto connect = [](Device& d, json alpn) { return d.Do({{"op", "connect"}, {"alpn", alpn}}); };
  std::vector<Refused> cases = {
      {"no common protocol", listed,
       [&](Rig& r, Device& d, const json& k) {
         // Listed, so that the missing protocol is the one thing left to refuse.
         r.devices->Add(k);
         // The client may count itself connected before the host's check answers.
         connect(d, json::array());
       },
       "secure: refused: alpn: protocol \"\"", false},
      {"no device certificate", listed,
       [&](Rig&, Device& d, const json&) { d.Do({{"op", "connect"}, {"key", "none"}}); },
       "secure: refused: certificate: 0 certificates", false},
      {"an unlisted key", listed,
       [&](Rig&, Device& d, const json&) { connect(d, {"quillmere/1"}); },
       "secure: refused: unknown_key", true},
      {"a key in a regular binding", listed,
       [&](Rig& r, Device& d, const json& k) {
         r.devices->Add(k);
         ASSERT_TRUE(connect(d, {"quillmere/1"}).value("connected", false));
         d.Do({{"op", "bind"}, {"withKey", true}});
       },
       "secure: refused: binding: secure: bad binding: it carries a key", true},
      {"a wrong signature", listed,
       [&](Rig& r, Device& d, const json& k) {
         r.devices->Add(k);
         ASSERT_TRUE(connect(d, {"quillmere/1"}).value("connected", false));
         d.Do({{"op", "bind"}, {"badSig", true}});
       },
       "secure: refused: binding: secure: bad binding: wrong signature", true},
      {"a binding 11 s late", listed,
       [&](Rig& r, Device& d, const json& k) {
         r.devices->Add(k);
         ASSERT_TRUE(connect(d, {"quillmere/1"}).value("connected", false));
         // Past the key's proof; where exactly the cut lands may vary, the reason not.
         ASSERT_TRUE(r.devices->asked.WaitFor(20s));
         // The binding limit is 10 s, so a step of 11 s passes it, and the binding sent afterwards
         // comes too late.
         r.clock.SettleOn(10s);
         r.clock.Advance(11s);
         d.Do({{"op", "read"}});
         d.Do({{"op", "bind"}});
       },
       "secure: refused: timeout: ", true},
      {"a stated key off by one byte", listed,
       [&](Rig&, Device& d, const json&) {
         // No pairing link is set up in this case, yet the pairing protocol is agreed: with stated
         // keys the host offers it without one.
         ASSERT_TRUE(connect(d, {"quillmere-pair/1"}).value("connected", false));
         d.Do({{"op", "bind"}, {"withKey", true}});
       },
       "secure: refused: stated_key", true, true},
      {"the link closed before the pairing began",
       [](Rig& r) {
         auto calls = std::make_shared<int>(0);
         // The first call says the link is open and later ones that it is closed, so it closes
         // between the TLS handshake and the start of pairing. The counter is shared because the
         // function is copied into the Host's options, and each copy must go on with the same
         // count.
         r.pairing = [&r, calls] { return std::pair{r.clock.Now() + 1h, (*calls)++ == 0}; };
         r.Make();
       },
       [&](Rig&, Device& d, const json&) {
         ASSERT_TRUE(connect(d, {"quillmere-pair/1"}).value("connected", false));
         d.Do({{"op", "bind"}, {"withKey", true}});
       },
       "secure: refused: no_pairing", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.setup(rig);
    Device dev;
    json keys = dev.Do({{"op", "keys"}});
    std::optional<Fingerprint> stated;
    if (c.stated) {
      PublicKeys k{UnB64(keys["mldsa"].get<std::string>()), UnB64(keys["ed25519"].get<std::string>())};
      stated = k.Fingerprint();
      // Flips one bit of byte 47 and leaves the 47 bytes before it equal, so a comparison that
      // stopped short of it would wrongly accept the key.
      stated->bytes[47] ^= 1;
    }
    HostSide side(*rig.host, dev.host(), stated ? &*stated : nullptr);
    c.device(rig, dev, keys);
    auto& r = side.Wait();
    ASSERT_FALSE(r);
    if (c.text.ends_with(": "))
      EXPECT_TRUE(r.error().Text().starts_with(c.text)) << r.error().Text();
    else
      EXPECT_EQ(r.error().Text(), c.text);
    auto* ref = RefusalOf(r.error());
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->Claimed, c.claimed ? UnB64(keys["mldsa"].get<std::string>()) : "");
    // The stream is closed: the device sees its end.
    json last = dev.Do({{"op", "read"}});
    EXPECT_FALSE(last.contains("record")) << last.dump();
  }
}

// A pending device completes the handshake and can verify the host's binding before it hears its
// status. Accept then fails with ErrNotVerified, which is not a Refusal.
TEST(Accept, PendingDeviceHearsSoAndIsTurnedAway) {
  Rig rig;
  rig.Make();
  Device dev;
  json keys = dev.Do({{"op", "keys"}});
  rig.devices->Add(keys, {.ed25519 = "", .verified = false, .role = ""});
  HostSide side(*rig.host, dev.host());
  ASSERT_TRUE(dev.Do({{"op", "connect"}}).value("connected", false));
  dev.Do({{"op", "bind"}});
  json hb = dev.Do({{"op", "host"}, {"key", HostEd()}});
  EXPECT_TRUE(hb.value("verified", false)) << hb.dump();
  EXPECT_EQ(dev.Do({{"op", "host"}})["json"], (json{{"status", "pending"}}));
  auto& r = side.Wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNotVerified()));
  EXPECT_FALSE(RefusalOf(r.error()));
  // Admit had succeeded, so its release must run although no channel was handed out.
  EXPECT_EQ(rig.devices->released, 1);
  EXPECT_TRUE(dev.Do({{"op", "read"}}).value("end", false));
}

// A stream whose peer never speaks: its handshake holds a slot, and says when
// it waits for the client's hello.
struct StallRaw : RawStream {
  SocketRaw s;
  base::Event reading;
  explicit StallRaw(int fd) : s(fd) {}
  Result<size_t> Read(char* buf, size_t n) override {
    reading.Set();
    return s.Read(buf, n);
  }
  Status Write(std::string_view b) override { return s.Write(b); }
  void Close() override { s.Close(); }
};
// Keeps one end of a socket pair silent and gives the other to the host. The silent end must stay
// open for the stall to last, since closing it would end the host's read.
struct Stall {
  int peer;
  std::shared_ptr<StallRaw> raw;
  Stall() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer = sv[1];
    raw = std::make_shared<StallRaw>(sv[0]);
  }
  ~Stall() { ::close(peer); }
};

TEST(Accept, SlotsAreBoundedWithoutWaiting) {
  Rig rig;
  rig.pairing = [&rig] { return std::pair{rig.clock.Now() + 1h, true}; };
  rig.Make();
  {
    // A ninth handshake while eight stall: closed at once, no TLS said.
    std::vector<std::unique_ptr<Stall>> stalls;
    std::vector<std::unique_ptr<HostSide>> sides;
    for (int i = 0; i < 8; i++) {
      stalls.push_back(std::make_unique<Stall>());
      sides.push_back(std::make_unique<HostSide>(*rig.host, stalls.back()->raw));
    }
    // Every stalled handshake must hold its slot before the ninth starts, or the ninth could take
    // one of the eight.
    for (auto& s : stalls) ASSERT_TRUE(s->raw->reading.WaitFor(20s));
    Device dev;
    HostSide ninth(*rig.host, dev.host());
    auto& r = ninth.Wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "secure: refused: busy");
    json hello = dev.Do({{"op", "connect"}});
    EXPECT_FALSE(hello.value("connected", false)) << hello.dump();
    // Ends the host's reads, so that the eight handshakes fail and their threads can be joined.
    for (auto& s : stalls) ::shutdown(s->peer, SHUT_RDWR);
    for (auto& s : sides) EXPECT_EQ(RefusalOf(s->Wait().error())->Reason, Reason::Handshake);
  }
  // Two pairing channels open; a third is refused after its TLS handshake.
  std::vector<std::unique_ptr<Device>> devs;
  std::vector<std::unique_ptr<Conn>> open;
  for (int i = 0; i < 3; i++) {
    devs.push_back(std::make_unique<Device>());
    Device& d = *devs.back();
    HostSide side(*rig.host, d.host());
    ASSERT_TRUE(d.Do({{"op", "connect"}, {"alpn", {"quillmere-pair/1"}}}).value("connected", false));
    d.Do({{"op", "bind"}, {"withKey", true}});
    auto& r = side.Wait();
    if (i < 2) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->role, "");
      EXPECT_EQ(r->conn->ALPN(), ProtocolPairing);
      json hb = d.Do({{"op", "host"}});
      EXPECT_TRUE(hb.value("verified", false)) << hb.dump();
      EXPECT_EQ(hb["json"].value("ed25519", ""), HostEd());
      // Moved out because the result goes with side at the end of this round; the channel would
      // close with it and give its slot back before the third attempt.
      open.push_back(std::move(r->conn));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "secure: refused: busy");
      // This refusal comes after the device has shown its certificate, so unlike the ninth
      // handshake above it names the key.
      EXPECT_FALSE(RefusalOf(r.error())->Claimed.empty());
    }
  }
  // A closed pairing channel gives its slots back.
  open.clear();
  Device again;
  HostSide side(*rig.host, again.host());
  ASSERT_TRUE(again.Do({{"op", "connect"}, {"alpn", {"quillmere-pair/1"}}}).value("connected", false));
  again.Do({{"op", "bind"}, {"withKey", true}});
  EXPECT_TRUE(side.Wait());
}

// Starts from a pair of good signatures and spoils one thing at a time: an Ed25519 key cut to 31
// bytes, one flipped bit in its signature, and an ML-DSA signature made under the context "ctx"
// where a grant needs an empty one.
TEST(VerifyGrant, NeedsBothSignatures) {
  auto mk = *pqc::MLDSAFromSeed(std::string(32, '\x51'));
  auto ed = *NewSigner(std::string(32, '\x52'));
  std::string msg = "grant";
  std::string ms = *pqc::Sign(mk, msg);
  std::string es = *ed->SignBinding(msg);
  std::string wrongEs = es;
  wrongEs[5] ^= 1;
  EXPECT_TRUE(VerifyGrant(mk.pub, ed->Public(), msg, ms, es));
  EXPECT_FALSE(VerifyGrant(mk.pub, ed->Public().substr(0, 31), msg, ms, es));
  EXPECT_FALSE(VerifyGrant(mk.pub, ed->Public(), msg, ms, wrongEs));
  EXPECT_FALSE(VerifyGrant(mk.pub, ed->Public(), msg, *pqc::Sign(mk, msg, "ctx"), es));
}

}  // namespace
}  // namespace qm::secure
