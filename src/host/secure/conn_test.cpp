/*
 * Runs channels over real TLS against a test device and checks what arrives, what is counted and
 * when the channel ends. Open performs the handshake and builds the Conn; the device is then
 * driven by JSON commands whose replies show its side. Tests about time use a stepped clock and
 * wait for the channel's threads to settle before and after moving it, so that no real waiting
 * decides the result.
 */
#include <gtest/gtest.h>

#include <thread>

#include "host/secure/conn.hpp"
#include "host/secure/testdevice.hpp"

namespace qm::secure {
namespace {

using namespace std::chrono_literals;
using testing::B64;
using testing::StepClock;
using testing::Device;
using testing::UnB64;
using nlohmann::json;

// Built once from fixed strings, so the certificate and the signing key in HostTLS belong to the
// same identity in every test.
const Identity& HostIdentity() {
  static const Identity id = *NewIdentity(std::string(32, '\x31'), *NewSigner(std::string(32, '\x32')));
  return id;
}

tls13::Config HostTLS(std::vector<std::string> protocols) {
  tls13::Config c;
  c.certificate = HostIdentity().Der();
  c.sign = [](std::string_view m) { return pqc::Sign(HostIdentity().CertKey(), m); };
  c.protocols = std::move(protocols);
  return c;
}

// A Conn to the device over TLS; the device speaks the given protocol.
std::unique_ptr<Conn> Open(Device& dev, const base::Clock& clock, Timing timing = {},
                           std::string protocol = std::string(ProtocolRegular)) {
  // Sent without waiting for the answer: the device can connect only while this thread runs the
  // server side below, so its reply line is read after the handshake.
  dev.Send({{"op", "connect"}, {"alpn", {protocol}}});
  auto raw = std::make_shared<idleConn>(dev.host());
  auto tc = detail::serverHandshake(*raw, HostTLS({protocol}));
  json hello = dev.Line();
  // Null is returned after recording the failure, which is why callers assert on the pointer
  // before using it.
  if (!tc || !hello.value("connected", false)) {
    ADD_FAILURE() << (tc ? "" : tc.error().Text()) << hello.dump();
    return nullptr;
  }
  PublicKeys peer{UnB64(hello["mldsa"].get<std::string>()), UnB64(hello["ed25519"].get<std::string>())};
  return Conn::newConn(raw, std::move(*tc), peer, timing, clock);
}

// An empty result stands for a keepalive record; a reply without a record fails the expectation.
std::string Got(Device& dev) {
  json r = dev.Do({{"op", "read"}});
  EXPECT_TRUE(r.contains("record")) << r.dump();
  return UnB64(r.value("record", ""));
}

TEST(Conn, CarriesMessagesWithinTheLimit) {
  Device dev;
  auto c = Open(dev, base::SystemClock());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ALPN(), ProtocolRegular);
  EXPECT_EQ(c->Peer().mldsa.size(), pqc::MLDSAPublicKeyBytes);
  auto ctx = base::Ctx::Background();

  std::string big(RegularLimit, 'b');
  big.front() = 'x';
  ASSERT_TRUE(c->Write(ctx, big));
  EXPECT_EQ(Got(dev), big);
  ASSERT_TRUE(c->WriteAll(ctx, {"one", "two"}));
  EXPECT_EQ(Got(dev), "one");
  EXPECT_EQ(Got(dev), "two");
  ASSERT_TRUE(c->WriteAll(ctx, {}));
  EXPECT_EQ(Got(dev), "");
  // The messages "one" and "two" and the keepalive are each padded to 1024 bytes, hence the three.
  EXPECT_EQ(c->bytes(), int64_t(RecordSize(RegularLimit) + 3 * 1024));

  // An empty message is refused and harms nothing.
  auto empty = c->WriteAll(ctx, {"a", ""});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(base::Is(empty.error(), ErrEmptyMessage()));
  EXPECT_FALSE(c->Done().IsSet());

  // The device's keepalives are skipped but counted.
  dev.Do({{"op", "send"}, {"data", ""}});
  dev.Do({{"op", "send"}, {"data", B64("hi")}});
  auto got = c->Read(ctx);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "hi");
  // Two more small records, the device's keepalive and "hi". The refused list added nothing, not
  // even its valid "a".
  EXPECT_EQ(c->bytes(), int64_t(RecordSize(RegularLimit) + 5 * 1024));

  // One byte over is refused whole and ends the channel.
  auto over = c->WriteAll(ctx, {"fine", std::string(RegularLimit + 1, 'o')});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "secure: bad record: 1048582 bytes is over the limit of 1048581");
  EXPECT_TRUE(c->Done().IsSet());
  // The device sees the end rather than "fine", because no record of a list is sent when one of
  // them is too long.
  EXPECT_TRUE(dev.Do({{"op", "read"}}).value("end", false));
  EXPECT_FALSE(c->Write(ctx, "after"));
}

TEST(Conn, PairingChannelRefusesAnAnnouncedOversizeRecord) {
  Device dev;
  auto c = Open(dev, base::SystemClock(), {}, std::string(ProtocolPairing));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Limit(), PairingLimit);
  auto ctx = base::Ctx::Background();
  ASSERT_TRUE(c->Write(ctx, std::string(PairingLimit, 'p')));
  EXPECT_EQ(Got(dev).size(), PairingLimit);
  // The header alone says 4097: the channel closes on it, the body never read.
  std::string head = {0, 0, 0x10, 0x01};
  // The length is big-endian: 0x10 * 256 + 1 is 4097, one above the pairing limit.
  dev.Do({{"op", "raw"}, {"data", B64(head)}});
  auto got = c->Read(ctx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "secure: bad record: 4097 bytes is over the limit of 4096");
  EXPECT_TRUE(c->Done().IsSet());
  EXPECT_TRUE(dev.Do({{"op", "read"}}).value("end", false));
}

TEST(Conn, KeepalivesFollowSilenceOnly) {
  StepClock clock;
  Device dev;
  auto c = Open(dev, clock);
  ASSERT_TRUE(c);
  auto ctx = base::Ctx::Background();
  // The timers' thread and the keepalive task.
  clock.Settle(2);
  for (int i = 0; i < 6; i++) {
    // The task wakes at 30s, sees the write made at 20s and moves on to 50s, then from 50s to 70s,
    // so the six writes leave no gap that calls for a keepalive.
    clock.Advance(10s);
    clock.Settle(2);
    ASSERT_TRUE(c->Write(ctx, "tick"));
    // Records arrive in order: a keepalive before it would show here.
    EXPECT_EQ(Got(dev), "tick") << i;
  }
  EXPECT_EQ(c->bytes(), 6 * 1024);
  // The last write was at 60s, so this is 89s with 29s of silence. The task wakes late for its 70s
  // deadline, finds 1s remaining and sends only at 90s.
  clock.Advance(29s);
  clock.Settle(2);
  EXPECT_EQ(c->bytes(), 6 * 1024);
  for (int i = 1; i <= 3; i++) {
    clock.Advance(i == 1 ? 1s : 30s);
    clock.Settle(2);
    EXPECT_EQ(c->bytes(), (6 + i) * 1024) << i;
    EXPECT_EQ(Got(dev), "") << i;
  }
  EXPECT_FALSE(c->Done().IsSet());
}

TEST(Conn, PeerSilenceCutsTheStream) {
  StepClock clock;
  Device dev;
  // A keepalive interval this long leaves the watchdog as the only thing that can act in the test.
  auto c = Open(dev, clock, {.Keepalive = 1000h});
  ASSERT_TRUE(c);
  Result<std::string> got;
  std::thread reader([&] { got = c->Read(base::Ctx::Background()); });
  // Waits for the read's watchdog to be armed; moving the clock earlier would shift the moment it
  // is due.
  clock.SettleOn(90s);
  clock.Advance(89s);
  clock.Settle(2);
  EXPECT_FALSE(c->Done().IsSet());
  clock.Advance(1s);
  reader.join();
  EXPECT_FALSE(got);
  EXPECT_TRUE(c->Done().IsSet());
}

// The timers' thread sleeps until the earliest action it knows of and is
// woken only for an earlier one; an action armed for later than that, even
// after the earlier one was stopped, still runs when due.
TEST(Timers, EachActionRunsWhenDueWhateverOrderItWasArmedIn) {
  StepClock clock;
  Timers t(clock);
  base::Event stopped, earlier, later;
  uint64_t id = t.Arm(2s, [&] { stopped.Set(); });
  clock.SettleOn(2s);
  EXPECT_TRUE(t.Stop(id));
  // Not earlier than the 2s the thread still sleeps towards, so it does not wake it; the 1s action
  // below does.
  t.Arm(3s, [&] { later.Set(); });
  t.Arm(1s, [&] { earlier.Set(); });
  clock.SettleOn(1s);
  clock.Advance(1s);
  EXPECT_TRUE(earlier.WaitFor(20s));
  EXPECT_FALSE(later.IsSet());
  clock.Advance(2s);
  EXPECT_TRUE(later.WaitFor(20s));
  EXPECT_FALSE(stopped.IsSet());
}

TEST(Conn, ClosingRunsHooksOnceAndEndsTimers) {
  StepClock clock;
  Device dev;
  auto c = Open(dev, clock, {.Keepalive = 1000h});
  ASSERT_TRUE(c);
  std::vector<std::string> ran;
  c->whenClosed([&] { ran.push_back("first"); });
  base::Event hooked;
  c->whenClosed([&] {
    ran.push_back("second");
    hooked.Set();
  });
  base::Event fired;
  c->after(1h, [&] { fired.Set(); });
  // Runs on the keepalive task and closes the channel from there, so "age" is recorded before both
  // hooks.
  c->after(2h, [&] { ran.push_back("age"); c->Close(); });
  clock.SettleOn(1h);
  clock.Advance(1h);
  EXPECT_TRUE(fired.WaitFor(20s));
  clock.Settle(2);
  EXPECT_FALSE(c->Done().IsSet());
  clock.Advance(1h);
  // Set by the last hook, so waiting for it also orders the other thread's writes to ran before
  // the comparison below.
  ASSERT_TRUE(hooked.WaitFor(20s));
  EXPECT_TRUE(c->Done().IsSet());
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(ran, (std::vector<std::string>{"age", "first", "second"}));
  // Once closed: hooks run at once, timers arm nothing.
  c->whenClosed([&] { ran.push_back("late"); });
  EXPECT_EQ(ran.back(), "late");
  c->after(1s, [&] { ran.push_back("never"); });
  clock.Advance(1s);
  EXPECT_TRUE(dev.Do({{"op", "read"}}).value("end", false));
  EXPECT_EQ(ran.back(), "late");
}

TEST(Conn, ByteCeilingCloses) {
  Device dev;
  auto c = Open(dev, base::SystemClock());
  ASSERT_TRUE(c);
  c->setMaxBytes(3 * 1024);
  auto ctx = base::Ctx::Background();
  // Two records make 2048 bytes, under the ceiling. The device's record brings the total to
  // exactly 3072, which closes the channel yet still delivers "c".
  ASSERT_TRUE(c->WriteAll(ctx, {"a", "b"}));
  EXPECT_FALSE(c->Done().IsSet());
  dev.Do({{"op", "send"}, {"data", B64("c")}});
  auto got = c->Read(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "c");
  EXPECT_TRUE(c->Done().IsSet());
}

}  // namespace
}  // namespace qm::secure
