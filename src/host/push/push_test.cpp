/*
 * Tests the push service end to end on a fake clock, with a real device store and a fake relay
 * that records each request. A test feeds session events to the service or calls its "push."
 * methods over RPC, then counts what reached the relay, per device by endpoint. Deliveries run on
 * the service's own threads, so the tests wait for a count or for no pending push before they
 * judge. Held and retried pushes move only when a test advances the clock, after it has seen the
 * timer queue asleep on it.
 */
#include "host/push/push.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include "claude_code.hpp"
#include "host/api/pipe.hpp"
#include "host/api/testutil_test.hpp"
#include "host/claude/testutil_test.hpp"
#include "host/term/term.hpp"
#include "host/tunnel/relay.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::push {
namespace {

using namespace std::chrono_literals;
using api::testing::Json;
using api::testing::Parse;

// A test device's endpoint is this prefix plus its id, so Count(FCM + "w1") tells how often w1 was
// tried.
const std::string FCM = "https://fcm.googleapis.com/fcm/send/";

// What the relay was asked to push, with scripted answers per endpoint.
class FakeRelay : public Relay {
 public:
  // Notes the endpoint before picking an answer, so the counts are of tries, failed ones included.
  // Scripted errors for the endpoint are used up one per call from the front; once they run out,
  // the answer is whether the endpoint is in gone.
  Result<bool> Push(const Ctx&, const std::string& endpoint) override {
    std::lock_guard l(mu);
    pushed.push_back(endpoint);
    cv.notify_all();
    if (auto it = errors.find(endpoint); it != errors.end() && !it->second.empty()) {
      Error e = it->second.front();
      it->second.erase(it->second.begin());
      return Fail(e);
    }
    return gone.contains(endpoint);
  }
  Result<std::string> PushKey(const Ctx&) override {
    std::lock_guard l(mu);
    if (keyErr) return Fail(keyErr);
    return std::string("BKey");
  }
  size_t Count(const std::string& endpoint) {
    std::lock_guard l(mu);
    return std::count(pushed.begin(), pushed.end(), endpoint);
  }
  size_t Total() {
    std::lock_guard l(mu);
    return pushed.size();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> pushed;
  std::set<std::string> gone;
  // Two errors for an endpoint mean that its first two tries fail and the third goes through.
  std::map<std::string, std::vector<Error>> errors;
  Error keyErr;
};

// Builds a device verified an hour ago. Its keys are one character repeated, which KeysOf must
// build the same way for As to find the device. Without kinds the device has no subscription; with
// them, the text is stored as it stands, so a test can leave kinds out or turn them off.
trust::Device Dev(std::string id, std::string role, char key, std::optional<std::string> kinds) {
  trust::Device d{.ID = id, .Name = "Device " + id, .Role = std::move(role)};
  d.MLDSA.b = std::string(2592, key);
  d.Ed25519.b = std::string(32, key);
  // Real time, cut to whole seconds, since Open gives the store no clock; the fixture's fake clock
  // drives the push service only.
  d.AddedAt = trust::Time{std::chrono::floor<std::chrono::seconds>(base::SysTime::clock::now()) - 1h};
  d.VerifiedAt = d.AddedAt;
  d.AddedBy = trust::Shell;
  d.VerifiedBy = trust::Shell;
  if (kinds) d.Push = trust::PushSub{.Endpoint = FCM + id, .Kinds = {*kinds}};
  return d;
}

secure::PublicKeys KeysOf(char c) { return {.mldsa = std::string(2592, c), .ed25519 = std::string(32, c)}; }

// Helpers and limited are absent, which counts as wanted, so a device with these kinds takes every
// kind of session news.
const char* All = R"({"waiting":true,"finished":true,"error":true})";

// A session with a parent counts as a helper. The exit code and the stuck flag stay unset; tests
// that need them set them on the result.
proto::Session Sess(std::string id, std::string state, std::string parent = "") {
  proto::Session s;
  s.ID = std::move(id);
  s.State = std::move(state);
  s.ParentID = std::move(parent);
  return s;
}

// A real device store with an owner "own" ('o') and two watch devices "w1"
// ('a') and "w2" ('b'), the push service on a fake clock, and its methods.
struct Push : ::testing::Test {
  testkit::TempDir dir{"qm-push"};
  api::testing::Fixture fx;
  base::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> lines;
  // Lines can come from the service's sender threads while the test reads them, hence the mutex
  // here and in Lines.
  base::FuncLogger log{[this](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  }};
  std::unique_ptr<trust::Store> store;
  std::unique_ptr<DevicesOf<trust::Store>> devices;
  std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
  // Declared last so that it is destroyed first: it keeps references to devices, log and clock.
  std::unique_ptr<Service> svc;

  // The device file must be written before the store opens, as the store takes its devices from
  // there. Opening again replaces the store while the old service still refers to it, so the old
  // service has to be closed first, which Reset does.
  void Open(std::vector<trust::Device> list) {
    testkit::WriteFile(dir / "devices.json", json::EncodeIndent(trust::detail::ListData{.Devices = std::move(list), .Notices = {}}));
    store = trust::Store::Open({.dir = dir.path, .machine = "box"});
    ASSERT_FALSE(store->Err());
    devices = std::make_unique<DevicesOf<trust::Store>>(*store);
    svc = Service::New(*devices, &log, &clock);
    svc->SetRelay(relay);
    Register(*fx.srv, *svc);
  }
  void OpenAll(const char* kinds = All) {
    Open({Dev("own", "owner", 'o', kinds), Dev("w1", "watch", 'a', kinds), Dev("w2", "watch", 'b', kinds)});
  }
  // The service closes before the store because its senders may still call the store. The null
  // checks let Reset run before the first Open.
  void TearDown() override {
    if (svc) svc->Close();
    if (store) store->Close();
  }
  // A fresh relay and RPC server for the next case of a table; Open makes the rest.
  void Reset() {
    TearDown();
    relay = std::make_shared<FakeRelay>();
    // Open registers the "push." methods on the server each time, so every case needs a server
    // that doesn't have them yet. The fake clock and the logged lines are not reset and carry over
    // between cases.
    fx.srv = api::Server::New([&] {
      api::Options o;
      o.clock = &fx.clock;
      o.pool = &fx.pool;
      return o;
    }());
  }
  // The context of a call from the paired device that holds these keys: 'o' is own, 'a' is w1 and
  // 'b' is w2.
  Ctx As(char key) { return store->Context(Ctx::Background(), KeysOf(key)); }
  // Waits until no delivery is pending, so the fake clock can move on.
  void Settle() { ASSERT_TRUE(testkit::Eventually([&] { return svc->PendingForTest() == 0; })); }
  // Waits until the service's timer queue sleeps on the fake clock, a delay
  // or a retry pause being due.
  void Sleeping() { ASSERT_TRUE(clock.WaitForSleepers(1)); }
  std::vector<std::string> Lines() {
    std::lock_guard g(mu);
    return lines;
  }
};

TEST_F(Push, WaitingPushesAtOnceThenSpacesTheNextByAMinute) {
  struct {
    const char* name;
    bool stillWaiting;
    size_t want;
  } cases[] = {{"a session still waits", true, 2}, {"nothing waits any more", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Open({Dev("w1", "watch", 'a', R"({"waiting":true,"finished":false,"error":false})")});
    // An event that isn't news sends nothing. The sessions s2 further down show that a session
    // first seen as waiting is news as well.
    svc->Observe("session.changed", Sess("s1", "working"));
    EXPECT_EQ(relay->Total(), 0u);
    svc->Observe("session.changed", Sess("s1", "waiting"));
    ASSERT_TRUE(testkit::Eventually([&] { return relay->Total() == 1; }));
    Settle();

    // The first push went at 0 s, so the one for s2, asked for at 10 s, is due at 60 s: still held
    // at 10 + 49 = 59 s, sent one second later.
    clock.Advance(10s);
    svc->Observe("session.changed", Sess("s2", "waiting"));
    Sleeping();
    EXPECT_EQ(relay->Total(), 1u);
    clock.Advance(49s);
    Sleeping();
    EXPECT_EQ(relay->Total(), 1u);
    if (!c.stillWaiting) {
      // Both sessions must stop waiting. The held push is checked again when it comes due, and
      // with no session left to tell of it is dropped, so the total stays 1.
      svc->Observe("session.changed", Sess("s1", "working"));
      svc->Observe("session.changed", Sess("s2", "idle"));
    }
    clock.Advance(1s);
    Settle();
    EXPECT_EQ(relay->Total(), c.want);
  }
}

// Spaced-out pushes hold every listed device back; one that subscribes then
// has nothing pending and is told at once.
TEST_F(Push, ADeviceSubscribingWhileTheOthersWaitIsToldAtOnce) {
  Open({Dev("own", "owner", 'o', All), Dev("w1", "watch", 'a', std::nullopt)});
  svc->Observe("session.changed", Sess("s1", "waiting"));
  ASSERT_TRUE(testkit::Eventually([&] { return relay->Total() == 1; }));
  Settle();
  clock.Advance(10s);
  svc->Observe("session.changed", Sess("s2", "waiting"));
  Sleeping();
  // Here own is the only listed device and already has a waiting push pending, the state in which
  // the service remembers that every listed device is busy. That memory must go when the list
  // changes, or w1 would miss the news below.
  svc->Observe("session.changed", Sess("s3", "waiting"));

  ASSERT_TRUE(svc->Subscribe(As('a'), {.Endpoint = FCM + "w1", .Kinds = {.Waiting = true}}));
  svc->Observe("session.changed", Sess("s4", "waiting"));
  ASSERT_TRUE(testkit::Eventually([&] { return relay->Count(FCM + "w1") == 1; }));
  EXPECT_EQ(relay->Count(FCM + "own"), 1u);
  // At 10 + 50 = 60 s own gets a single push for s2, s3 and s4 together, while w1 was told of s4
  // already and gets nothing more.
  clock.Advance(50s);
  Settle();
  EXPECT_EQ(relay->Count(FCM + "own"), 2u);
  EXPECT_EQ(relay->Count(FCM + "w1"), 1u);
}

// A spaced-out push of finished turns goes when any session it covers is still
// finished, including one that finished again while the push waited.
TEST_F(Push, AWaitingFinishedPushCoversEverySessionThatFinishedMeanwhile) {
  Open({Dev("w1", "watch", 'a', R"({"waiting":false,"finished":true,"error":false})")});
  for (const char* id : {"s1", "s2"}) svc->Observe("session.changed", Sess(id, "working"));
  svc->Observe("session.changed", Sess("s1", "finished"));
  ASSERT_TRUE(testkit::Eventually([&] { return relay->Total() == 1; }));
  Settle();

  // The push for s2 is held from 10 s to 60 s. In that time s1 finishes a second time and joins
  // it.
  clock.Advance(10s);
  svc->Observe("session.changed", Sess("s2", "finished"));
  Sleeping();
  svc->Observe("session.changed", Sess("s1", "working"));
  svc->Observe("session.changed", Sess("s1", "finished"));
  // Now s2 no longer justifies the push and only s1 does. If the push covered just the session
  // that started it, it would be dropped and the total would stay 1.
  svc->Observe("session.changed", Sess("s2", "working"));
  clock.Advance(50s);
  Settle();
  EXPECT_EQ(relay->Total(), 2u);
}

TEST_F(Push, ASessionOnScreenSparesWhoSeesIt) {
  OpenAll();
  // A local window (an owner) shows s1: nobody hears of it.
  {
    api::Harness local(*fx.srv, "owner", {}, trust::Local(Ctx::Background()));
    local.Hello();
    EXPECT_EQ(Parse(local.Call("push.showing", R"({"sessions":["s1"]})"))["result"], Json::object());
    svc->Observe("session.changed", Sess("s1", "waiting"));
    // Nothing is pending afterwards, so a total of 0 means the news was dropped and not merely
    // held for later.
    Settle();
    EXPECT_EQ(relay->Total(), 0u);
  }
  // The window closed: its viewer goes.
  svc->Observe("session.changed", Sess("s1", "working"));
  // The service may learn of the closed connection a little later, so each round makes s1 wait
  // anew. Going back to working makes the next waiting a change of state again.
  ASSERT_TRUE(testkit::Eventually([&] {
    svc->Observe("session.changed", Sess("s1", "waiting"));
    svc->Observe("session.changed", Sess("s1", "working"));
    return relay->Total() > 0;
  }));
}

// What a watch device shows counts for that device alone, unlike a local window, which spares
// everyone.
TEST_F(Push, AWatchDeviceShowingASessionIsOnlyItselfSpared) {
  OpenAll();
  api::Harness w1(*fx.srv, "watch", {}, As('a'));
  w1.Hello();
  // Only the first 64 ids count, and an id of 129 bytes is dropped.
  Json ids = Json::array();
  ids.push_back(std::string(129, 'x'));
  // With the long id in front this makes 100 ids. Whether or not the dropped id uses up one of the
  // 64 places, s5 is kept and s70 is not.
  for (int i = 0; i < 99; i++) ids.push_back("s" + std::to_string(i));
  EXPECT_EQ(Parse(w1.Call("push.showing", Json{{"sessions", ids}}.dump()))["result"], Json::object());
  svc->Observe("session.changed", Sess("s5", "waiting"));
  ASSERT_TRUE(testkit::Eventually([&] { return relay->Total() == 2; }));
  EXPECT_EQ(relay->Count(FCM + "w1"), 0u);
  EXPECT_EQ(relay->Count(FCM + "w2"), 1u);
  EXPECT_EQ(relay->Count(FCM + "own"), 1u);

  // s70 lies past the 64 kept: w1 hears of it (after its minute).
  svc->Observe("session.changed", Sess("s70", "waiting"));
  // The devices own and w2 were pushed a moment ago, so their news of s70 is held for the minute
  // and keeps the timer queue asleep on the clock.
  Sleeping();
  clock.Advance(60s);
  ASSERT_TRUE(testkit::Eventually([&] { return relay->Count(FCM + "w1") == 1; }));
}

// A focused window that shows no session delays session news by 30 s for everyone, and the news is
// checked again at the end of the delay. Failures skip the delay.
TEST_F(Push, FocusHoldsSessionNewsButNotFailures) {
  OpenAll();
  api::Harness local(*fx.srv, "owner", {}, trust::Local(Ctx::Background()));
  local.Hello();
  Parse(local.Call("push.showing", R"({"sessions":[],"focused":true})"));

  svc->Observe("session.changed", Sess("s1", "waiting"));
  Sleeping();
  // An exit without a code is no failure, so the three pushes expected below are those for s3, one
  // to each device.
  svc->Observe("session.changed", Sess("s2", "exited"));
  proto::Session failed = Sess("s3", "exited");
  failed.ExitCode = 1;
  svc->Observe("session.changed", failed);
  ASSERT_TRUE(testkit::Eventually([&] { return relay->Total() == 3; }));  // the failure, to each device

  // The waiting push was held 30 s; s1 no longer waits, so it is dropped.
  svc->Observe("session.changed", Sess("s1", "working"));
  clock.Advance(30s);
  Settle();
  EXPECT_EQ(relay->Total(), 3u);

  // The dropped push starts no minute of spacing, and the failures were another kind, so only the
  // focus delay applies: observed at 30 s, held at 59 s, sent to the three devices at 60 s.
  svc->Observe("session.changed", Sess("s4", "waiting"));
  Sleeping();
  clock.Advance(29s);
  Sleeping();
  EXPECT_EQ(relay->Total(), 3u);
  clock.Advance(1s);
  ASSERT_TRUE(testkit::Eventually([&] { return relay->Total() == 6; }));
}

TEST_F(Push, HelperNewsWaitsTwentySecondsAndFollowsTheKinds) {
  struct {
    const char* kinds;
    // Either kind is enough: the first row is wanted through finished although helpers is off, the
    // second through the absent helpers. Only the last row has both turned off.
    bool wanted;
  } cases[] = {
      {R"({"waiting":false,"finished":true,"error":false,"helpers":false})", true},
      {R"({"waiting":false,"finished":false,"error":false})", true},  // helpers absent: wanted
      {R"({"waiting":false,"finished":false,"error":false,"helpers":false})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kinds);
    Reset();
    Open({Dev("w1", "watch", 'a', c.kinds)});
    svc->Observe("session.changed", Sess("h1", "working", "parent"));
    svc->Observe("session.changed", Sess("h1", "finished", "parent"));
    // Unwanted news never becomes pending, so this settles without moving the clock.
    if (!c.wanted) {
      Settle();
      EXPECT_EQ(relay->Total(), 0u);
      continue;
    }
    Sleeping();
    clock.Advance(19s);
    Sleeping();
    EXPECT_EQ(relay->Total(), 0u);
    clock.Advance(1s);
    ASSERT_TRUE(testkit::Eventually([&] { return relay->Total() == 1; }));
  }
}

TEST_F(Push, OnlyAnExitOfItsOwnWithACodeIsAFailure) {
  Open({Dev("w1", "watch", 'a', R"({"waiting":false,"finished":false,"error":true})")});
  // Ended by the user: no failure.
  svc->Observe("session.changed", Sess("s1", "working"));
  // The code is non-zero and the device wants errors; it is the Ended flag that keeps this from
  // being a failure.
  svc->Observe("session.exited", proto::SessionExited{.ID = "s1", .ExitCode = 143, .Ended = true});
  // Exited by itself with code 1: one failure, though both events say so.
  proto::Session s2 = Sess("s2", "exited");
  s2.ExitCode = 1;
  svc->Observe("session.changed", Sess("s2", "working"));
  svc->Observe("session.changed", s2);
  // The same exit again, told by the other event. The session already counts as exited, so it must
  // not be reported twice.
  svc->Observe("session.exited", proto::SessionExited{.ID = "s2", .ExitCode = 1});
  ASSERT_TRUE(testkit::Eventually([&] { return relay->Total() == 1; }));
  Settle();
  // Two minutes run past the spacing, so a second push held back by it would show up in the total.
  clock.Advance(120s);
  Settle();
  EXPECT_EQ(relay->Total(), 1u);
}

TEST_F(Push, StuckForLongCountsAsWaitingAndEmailPairingTellsOwnersOnly) {
  OpenAll();
  svc->EmailPaired();
  ASSERT_TRUE(testkit::Eventually([&] { return relay->Total() == 1; }));
  EXPECT_EQ(relay->Count(FCM + "own"), 1u);

  proto::Session stuck = Sess("s1", "working");
  // The state stays "working"; the flag alone makes the session count as waiting.
  stuck.StuckLong = true;
  svc->Observe("session.changed", Sess("s1", "working"));
  svc->Observe("session.changed", stuck);
  // One e-mail push plus one waiting push to each of the three devices makes 4. The e-mail push to
  // own does not delay its waiting push, since spacing is kept per kind.
  ASSERT_TRUE(testkit::Eventually([&] { return relay->Total() == 4; }));
}

// The store hands out one list until its devices change: each kind of change
// must reach the very next notification and listing, after both had read it.
TEST_F(Push, EveryChangeToTheDevicesReachesTheNextNotification) {
  using Change = std::function<void(Push&)>;
  // With kinds(false) a device keeps its subscription but doesn't want waiting news. Rows that use
  // it expect the device in the listing and not among the pushed.
  auto kinds = [](bool waiting) { return proto::PushKinds{.Waiting = waiting, .Finished = true, .Error = true}; };
  struct {
    const char* name;
    Change change;
    bool emailPaired;  // the news that follows: e-mail pairing, else a session waiting
    // A multiset because several sender threads deliver at once and the order of devices is not
    // fixed; the listing has a fixed order and is compared as it comes.
    std::multiset<std::string> pushed;
    std::vector<std::string> listed;  // "id name" as "push.status" shows them
  } cases[] = {
      {"subscribing",
       [](Push& t) { ASSERT_TRUE(t.svc->Subscribe(t.As('b'), {.Endpoint = FCM + "w2", .Kinds = {.Waiting = true}})); },
       false, {FCM + "own", FCM + "w1", FCM + "w2"}, {"own Device own", "w1 Device w1", "w2 Device w2"}},
      {"unsubscribing", [](Push& t) { ASSERT_TRUE(t.svc->Unsubscribe(t.As('a'))); }, false, {FCM + "own"},
       {"own Device own"}},
      {"an endpoint taken over by another device",
       [&](Push& t) { ASSERT_TRUE(t.svc->Subscribe(t.As('b'), {.Endpoint = FCM + "w1", .Kinds = kinds(false)})); },
       false, {FCM + "own"}, {"own Device own", "w2 Device w2"}},
      {"new kinds",
       [&](Push& t) { ASSERT_TRUE(t.svc->Set(trust::Local(Ctx::Background()), {.ID = "w1", .Kinds = kinds(false)})); },
       false, {FCM + "own"}, {"own Device own", "w1 Device w1"}},
      {"renaming", [](Push& t) { ASSERT_TRUE(t.store->Rename("w1", "Kitchen", trust::Shell)); }, false,
       {FCM + "own", FCM + "w1"}, {"own Device own", "w1 Kitchen"}},
      {"revoking", [](Push& t) { EXPECT_FALSE(t.store->Revoke("w1", trust::Shell).Err); }, false, {FCM + "own"},
       {"own Device own"}},
      {"verifying a pending device",
       [](Push& t) {
         // Verifying goes by fingerprint, which the test gets from the store's own listing of the
         // pending device.
         auto list = t.store->List();
         ASSERT_TRUE(list);
         auto p = std::find_if(list->begin(), list->end(), [](const trust::Info& i) { return i.Pending; });
         ASSERT_NE(p, list->end());
         ASSERT_TRUE(t.store->Verify(Ctx::Background(), p->Fingerprint, true, trust::Shell));
       },
       false, {FCM + "own", FCM + "p", FCM + "w1"}, {"own Device own", "w1 Device w1", "p Device p"}},
      {"making a watch device an owner", [](Push& t) { ASSERT_TRUE(t.store->SetRole("w1", "owner", trust::Shell, "")); },
       true, {FCM + "own", FCM + "w1"}, {"own Device own", "w1 Device w1"}},
      {"making the owner a watch device", [](Push& t) { ASSERT_TRUE(t.store->SetRole("own", "watch", trust::Shell, "")); },
       true, {}, {"own Device own", "w1 Device w1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // A device still waiting for approval, though it has a subscription already. It was added an
    // hour ago, so an expiry 2 h after that leaves it another hour; until it is verified it must
    // be neither pushed to nor listed.
    trust::Device pending = Dev("p", "watch", 'p', All);
    pending.VerifiedAt = {};
    pending.VerifiedBy.clear();
    pending.ExpiresAt = trust::Time{pending.AddedAt.t + 2h};
    // The device w2 starts without a subscription, so that rows can give it one, either its own or
    // the endpoint of w1.
    Open({Dev("own", "owner", 'o', All), Dev("w1", "watch", 'a', All), Dev("w2", "watch", 'b', std::nullopt),
          pending});
    int session = 0;
    // Each call uses a new session id, so the news is never a repeat of a state the service knows.
    // Settling makes the relay's record complete before it is read.
    auto news = [&] {
      if (c.emailPaired) svc->EmailPaired();
      else svc->Observe("session.changed", Sess("s" + std::to_string(++session), "waiting"));
      Settle();
    };
    news();  // both the store's list and the service's view of it are now in use
    ASSERT_TRUE(svc->Status(trust::Local(Ctx::Background())));
    // Within the minute the second news would be held, and the settling in news would wait on a
    // clock that nobody moves.
    clock.Advance(61s);  // past the spacing of the first pushes
    const size_t before = relay->Total();

    c.change(*this);
    // Nothing may read the device list between the change and this news, or that read could
    // refresh a stale list and hide the mistake looked for here.
    news();
    std::multiset<std::string> pushed;
    {
      std::lock_guard l(relay->mu);
      pushed.insert(relay->pushed.begin() + ptrdiff_t(before), relay->pushed.end());
    }
    EXPECT_EQ(pushed, c.pushed);
    auto st = svc->Status(trust::Local(Ctx::Background()));
    ASSERT_TRUE(st);
    std::vector<std::string> listed;
    for (const auto& d : st->Devices) listed.push_back(d.ID + " " + d.Name);
    EXPECT_EQ(listed, c.listed);
  }
}

TEST_F(Push, SubscribeTakesOnlyPushEndpoints) {
  Open({Dev("w1", "watch", 'a', std::nullopt)});
  api::Harness w1(*fx.srv, "watch", {}, As('a'));
  w1.Hello();
  // Each breaks one rule: characters, scheme, user, port, length or host. The long one is 27 bytes
  // of prefix plus 998, which is 1025 and one over the limit. Known names inside a longer label,
  // before another domain, after a backslash or with an escaped dot do not count as known hosts.
  const std::string refused[] = {
      "https://fcm.googleapis.com/a b",
      "https://fcm.googleapis.com/\xc3\xa9",
      "http://fcm.googleapis.com/x",
      "https://user@fcm.googleapis.com/x",
      "https://fcm.googleapis.com:8443/x",
      "https://fcm.googleapis.com:/x",
      "https://fcm.googleapis.com/" + std::string(1025 - 27, 'x'),
      "https://evilfcm.googleapis.com/x",
      "https://fcm.googleapis.com.evil.example/x",
      "https:fcm.googleapis.com/x",
      "https://example.com/x",
      "https://evil.example\\.fcm.googleapis.com/x",
      "https://fcm%2egoogleapis.com/x",
  };
  for (const auto& e : refused) {
    SCOPED_TRACE(e);
    // The kinds are an empty object, which is acceptable, so the refusal can only be about the
    // endpoint.
    auto r = Parse(w1.Call("push.subscribe", Json{{"endpoint", e}, {"kinds", Json::object()}}.dump()));
    EXPECT_EQ(r["error"]["code"], "invalid");
    EXPECT_EQ(r["error"]["message"], "that is not a push endpoint");
  }
  // Port 443 may be spelled out, subdomains of some services count, and the last one is exactly
  // 1024 bytes.
  const std::string taken[] = {
      "https://fcm.googleapis.com/fcm/send/abc",
      "https://fcm.googleapis.com:443/x",
      "https://web.push.apple.com/x",
      "https://wns2-by3p.notify.windows.com/w/?token=x",
      "https://updates.push.services.mozilla.com/wpush/v2/x",
      "https://android.googleapis.com/gcm/send/x",
      "https://fcm.googleapis.com/" + std::string(1024 - 27, 'x'),
  };
  for (const auto& e : taken) {
    SCOPED_TRACE(e);
    auto r = Parse(w1.Call("push.subscribe", Json{{"endpoint", e}, {"kinds", Json::parse(All)}}.dump()));
    EXPECT_EQ(r["result"], Json::object()) << r.dump();
    // Each subscription replaces the one before, so there is still one device, now with the new
    // endpoint.
    auto devs = *store->PushDevices();
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(devs[0].Sub.Endpoint, e);
  }

  api::Harness local(*fx.srv, "owner", {}, trust::Local(Ctx::Background()));
  local.Hello();
  // A local window is no paired device and has nowhere to keep a subscription, so even a good
  // endpoint is refused.
  for (const char* m : {"push.subscribe", "push.unsubscribe"}) {
    auto r = Parse(local.Call(m, Json{{"endpoint", taken[0]}}.dump()));
    EXPECT_EQ(r["error"]["code"], "forbidden") << m;
    EXPECT_EQ(r["error"]["message"], "only a paired device takes push notifications") << m;
  }
  EXPECT_EQ(Parse(w1.Call("push.unsubscribe"))["result"], Json::object());
  EXPECT_TRUE(store->PushDevices()->empty());
}

TEST_F(Push, StatusShowsAbsentKindsAsTrueAndSetKeepsTheEndpoint) {
  // Three cases for the listing: own leaves out helpers and limited, which are shown as true; w1
  // has them off, which must stay false; w2 has no subscription and is not listed.
  Open({Dev("own", "owner", 'o', R"({"waiting":true,"finished":false,"error":false})"),
        Dev("w1", "watch", 'a', R"({"waiting":false,"finished":true,"error":false,"helpers":false,"limited":false})"),
        Dev("w2", "watch", 'b', std::nullopt)});
  api::Harness w1(*fx.srv, "watch", {}, As('a'));
  w1.Hello();
  auto st = Parse(w1.Call("push.status"))["result"];
  EXPECT_EQ(st, Json::parse(R"({"key":"BKey","self":"w1","devices":[
      {"id":"own","name":"Device own","kinds":{"waiting":true,"finished":false,"error":false,"helpers":true,"limited":true}},
      {"id":"w1","name":"Device w1","kinds":{"waiting":false,"finished":true,"error":false,"helpers":false,"limited":false}}]})"));

  // A watch device changes only its own notifications.
  auto r = Parse(w1.Call("push.set", R"({"id":"own","kinds":{"waiting":false}})"));
  EXPECT_EQ(r["error"]["code"], "forbidden");
  EXPECT_EQ(r["error"]["message"], "a watch-only device can only change its own notifications");
  EXPECT_EQ(r["error"]["reason"], "watch_only");
  // The caller is checked before the target: w2 has no subscription, yet a watch device hears
  // "forbidden", while the owner below hears "not_found" for the same id.
  r = Parse(w1.Call("push.set", R"({"id":"w2","kinds":{"waiting":false}})"));
  EXPECT_EQ(r["error"]["code"], "forbidden");

  api::Harness own(*fx.srv, "owner", {}, As('o'));
  own.Hello();
  r = Parse(own.Call("push.set", R"({"id":"w2","kinds":{"waiting":true}})"));
  EXPECT_EQ(r["error"]["code"], "not_found");
  EXPECT_EQ(r["error"]["message"], "that device has not turned on push notifications");
  EXPECT_EQ(Parse(own.Call("push.set", R"({"id":"w1","kinds":{"waiting":true,"finished":false,"error":true}})"))["result"],
            Json::object());
  auto devs = *store->PushDevices();
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(devs[1].Sub.Endpoint, FCM + "w1");
  // The stored kinds are what the caller sent; helpers and limited are filled in only when shown.
  // Both sides are parsed so that spacing and key order don't matter.
  EXPECT_EQ(Json::parse(devs[1].Sub.Kinds.text), Json::parse(R"({"waiting":true,"finished":false,"error":true})"));

  // A relay that cannot give its key: logged, and the key is empty.
  relay->keyErr = base::New("the relay could not be reached");
  EXPECT_EQ(Parse(own.Call("push.status"))["result"]["key"], "");
  EXPECT_EQ(Lines().back(), "push: the relay could not be reached");
  // The local window has no self.
  api::Harness local(*fx.srv, "owner", {}, trust::Local(Ctx::Background()));
  local.Hello();
  EXPECT_EQ(Parse(local.Call("push.status"))["result"]["self"], "");
}

TEST_F(Push, AGoneSubscriptionIsRemovedAndLogged) {
  OpenAll();
  relay->gone.insert(FCM + "w1");
  svc->Observe("session.changed", Sess("s1", "waiting"));
  ASSERT_TRUE(testkit::Eventually([&] { return relay->Total() == 3; }));
  // The relay counts a try before the service has handled the answer. Waiting for the delivery to
  // end gives the removal and its log line time to happen.
  Settle();
  EXPECT_EQ(Lines(), std::vector<std::string>{"push: " + std::string(Ended)});
  api::Harness own(*fx.srv, "owner", {}, As('o'));
  own.Hello();
  auto devices = Parse(own.Call("push.status"))["result"]["devices"];
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]["id"], "own");
  EXPECT_EQ(devices[1]["id"], "w2");
}

// The pauses double from 5 s, so w1 is tried at 0 s, 5 s and 15 s. An error not marked retryable
// ends the delivery at once.
TEST_F(Push, TemporaryFailuresAreRetriedAndOthersLoggedOnce) {
  Open({Dev("w1", "watch", 'a', All), Dev("w2", "watch", 'b', All)});
  relay->errors[FCM + "w1"] = {retryable(base::New("the relay could not be reached; check this machine's connection "
                                                   "and try again")),
                               retryable(base::New("the push service did not take the notification; try again later"))};
  relay->errors[FCM + "w2"] = {base::New("the relay does not send push notifications")};
  svc->Observe("session.changed", Sess("s1", "waiting"));
  ASSERT_TRUE(testkit::Eventually([&] { return relay->Total() == 2; }));
  Sleeping();  // w1 waits 5 s before trying again
  clock.Advance(5s);
  ASSERT_TRUE(testkit::Eventually([&] { return relay->Count(FCM + "w1") == 2; }));
  Sleeping();  // then 10 s
  clock.Advance(9s);
  Sleeping();
  EXPECT_EQ(relay->Count(FCM + "w1"), 2u);
  clock.Advance(1s);
  ASSERT_TRUE(testkit::Eventually([&] { return relay->Count(FCM + "w1") == 3; }));
  Settle();
  EXPECT_EQ(relay->Count(FCM + "w2"), 1u);
  // The line is the one for w2; the failures of w1 were temporary and ended in a push that went
  // through, so they leave no trace.
  EXPECT_EQ(Lines(), std::vector<std::string>{"push: the relay does not send push notifications"});

  // With remote access off nothing is retried or logged.
  relay->errors[FCM + "w1"] = {tunnel::errNotEnabled()};
  relay->errors[FCM + "w2"] = {tunnel::errNotEnabled()};
  // This moves the clock from 15 s to 75 s, a full minute after the last push to w1, so both
  // devices are tried at once.
  clock.Advance(60s);
  svc->Observe("session.changed", Sess("s2", "waiting"));
  // Three tries for w1 and one for w2 so far, plus one each now. A retry would stay pending, as
  // the clock stands still, and the settling below would fail.
  ASSERT_TRUE(testkit::Eventually([&] { return relay->Total() == 6; }));
  Settle();
  EXPECT_EQ(Lines().size(), 1u);
}

// An owner may test the same device again after 5 s, while all watch connections together get one
// test a minute.
TEST_F(Push, TestsAreSpacedPerDeviceAndForWatchConnections) {
  OpenAll();
  api::Harness own(*fx.srv, "owner", {}, As('o'));
  own.Hello();
  api::Harness w1(*fx.srv, "watch", {}, As('a'));
  w1.Hello();
  api::Harness w2(*fx.srv, "watch", {}, As('b'));
  w2.Hello();
  const std::string soon = "a test was sent a moment ago; try again in a minute";

  EXPECT_EQ(Parse(own.Call("push.test", R"({"id":"own"})"))["result"], Json::object());
  clock.Advance(3s);
  EXPECT_EQ(Parse(own.Call("push.test", R"({"id":"own"})"))["error"]["message"], soon);
  // At 5 s after the first test it works again, so the refused call at 3 s did not restart the
  // wait.
  clock.Advance(2s);
  EXPECT_EQ(Parse(own.Call("push.test", R"({"id":"own"})"))["result"], Json::object());

  EXPECT_EQ(Parse(w1.Call("push.test", R"({"id":"w1"})"))["result"], Json::object());
  clock.Advance(30s);
  // No test was sent to w2 yet; it is refused because of the one w1 asked for 30 s earlier.
  auto r = Parse(w2.Call("push.test", R"({"id":"w2"})"));
  EXPECT_EQ(r["error"]["code"], "unavailable");
  EXPECT_EQ(r["error"]["message"], soon);
  // An owner is not held by the watch devices' minute.
  EXPECT_EQ(Parse(own.Call("push.test", R"({"id":"w2"})"))["result"], Json::object());
  // Two tests to own and one each to w1 and w2. The refused calls never reached the relay.
  EXPECT_EQ(relay->Total(), 4u);

  // A send error reaches the caller; without a relay there is nothing to send with.
  clock.Advance(60s);
  relay->errors[FCM + "w1"] = {base::New("the relay does not send push notifications")};
  r = Parse(own.Call("push.test", R"({"id":"w1"})"));
  EXPECT_EQ(r["error"]["message"], "the relay does not send push notifications");
  svc->SetRelay(nullptr);
  // Moves past the spacing, so the refusal below comes from the missing relay and not from the
  // last test.
  clock.Advance(60s);
  r = Parse(own.Call("push.test", R"({"id":"w1"})"));
  EXPECT_EQ(r["error"]["code"], "unavailable");
  EXPECT_EQ(r["error"]["message"], "remote access is off");
}

// A session of the stand-in Claude Code on a real terminal, its events going
// to the service as the host wires them: the hooks it posts make it wait and
// finish, and ending it is no failure.
TEST_F(Push, HooksOfARunningSessionPushWaitingAndFinished) {
  OpenAll();
  namespace ct = claude::testing;
  testkit::TempDir work{"qm-push-work"};
  ct::FakeProjects projects;
  projects.Add("p1", work.path);
  ct::FakeTeam team;
  ct::FakeMemory memory;
  ct::FakeStatus status;
  ct::FakeProviders providers;
  term::Manager terms;
  auto terminals = claude::TerminalsOf(terms);
  claude::Options o;
  o.stateDir = dir / "claude";
  o.projects = &projects;
  o.program = harness::WriteStandIn(work.path, {{"STANDIN_CLAUDE_STAY", "1"}});
  o.terminals = terminals.get();
  o.team = &team;
  o.memory = &memory;
  o.status = &status;
  o.providers = &providers;
  o.platform = "linux";
  o.endpoint = "http://127.0.0.1:4100/hook";
  o.self = "/opt/quillmere/quillmere";
  o.hostEnv = claude::Env{"PATH=/usr/bin:/bin", "HOME=" + dir.path};
  o.changed = [this](const proto::Session& s) { svc->Observe("session.changed", s); };
  o.exited = [this](const proto::SessionExited& x) { svc->Observe("session.exited", x); };
  // The state directory must exist before the manager is made, and this must come before the
  // options are moved away.
  std::filesystem::create_directories(o.stateDir);
  auto made = claude::Manager::New(std::move(o));
  ASSERT_TRUE(made) << made.error().Text();
  auto m = std::move(*made);
  // Stops the manager and then the terminals however the test ends, a failed assertion included.
  // As the last of these objects it is destroyed first, while the fakes and the service its
  // callbacks use still exist.
  struct Stop {
    claude::Manager& m;
    term::Manager& terms;
    ~Stop() {
      m.Stop();
      terms.CloseAll();
    }
  } stop{*m, terms};

  proto::SessionStartParams p;
  p.ProjectID = "p1";
  auto started = m->Start(Ctx::Background(), p);
  ASSERT_TRUE(started) << started.error().Text();
  const std::string id = started->ID;
  std::string launch;
  // The hooks below must carry the launch id, which the session may not have yet when Start
  // returns.
  ASSERT_TRUE(testkit::Eventually([&] {
    for (const auto& s : m->List())
      if (s.ID == id) launch = s.LaunchID;
    return !launch.empty();
  }));
  auto hook = [&](Json event) {
    auto req = ct::hookRequest("session=" + id, event.dump(), m->HookToken(), launch);
    EXPECT_LT(m->Hook(req).status, 300) << event.dump();
  };
  // Empty when the session is no longer listed, which the end of the test accepts as well as
  // "exited".
  auto state = [&] {
    for (const auto& s : m->List())
      if (s.ID == id) return s.State;
    return std::string();
  };
  hook({{"hook_event_name", "SessionStart"}, {"source", "startup"}});
  hook({{"hook_event_name", "UserPromptSubmit"}, {"prompt", "hi"}});
  EXPECT_EQ(relay->Total(), 0u);

  hook({{"hook_event_name", "PreToolUse"}, {"tool_name", "AskUserQuestion"}});
  EXPECT_EQ(state(), "waiting");
  ASSERT_TRUE(testkit::Eventually([&] { return relay->Total() == 3; }));  // each device at once
  Settle();

  // The answered question lets the turn go on and Stop ends it. Finished is another kind than
  // waiting, so its pushes go out although the clock has not moved since the first three.
  hook({{"hook_event_name", "PostToolUse"}, {"tool_name", "AskUserQuestion"}});
  hook({{"hook_event_name", "Stop"}});
  EXPECT_EQ(state(), "finished");
  ASSERT_TRUE(testkit::Eventually([&] { return relay->Total() == 6; }));
  Settle();

  // Ended by the user: the exit is no failure, whatever its code.
  ASSERT_TRUE(m->End(id));
  ASSERT_TRUE(testkit::Eventually([&] { return state().empty() || state() == "exited"; }));
  clock.Advance(120s);
  Settle();
  EXPECT_EQ(relay->Total(), 6u);
  // One push for waiting and one for finished; the ending added none, even after two minutes.
  EXPECT_EQ(relay->Count(FCM + "own"), 2u);
}

// Absent helpers and limited count as wanted, an absent waiting does not. E-mail pairing is wanted
// whatever the kinds say; that only owners hear of it is decided elsewhere. Text that does not
// decode gives the default kinds instead of an error.
TEST(Endpoints, StoredKindsAndWants) {
  proto::PushKinds none = KindsOf({R"({"waiting":false,"finished":false,"error":false})"});
  EXPECT_FALSE(Wants(none, kindWaiting));
  EXPECT_TRUE(Wants(none, kindHelperDone));
  EXPECT_TRUE(Wants(none, kindLimited));
  EXPECT_TRUE(Wants(none, kindEmailPaired));
  EXPECT_FALSE(Wants(KindsOf({R"({"limited":false})"}), kindLimited));
  EXPECT_EQ(KindsOf({"not json"}), proto::PushKinds{});
}

}  // namespace
}  // namespace qm::push
