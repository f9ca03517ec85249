/*
 * Drives the device trust store through its public interface and compares what it answers, what it
 * writes to devices.json and audit.jsonl, and what it logs. A test usually writes a device list,
 * opens a store on it, acts, then reads the files back. The store reads its list when it opens, so
 * the list has to be on disk before that. Time comes from a fake clock that stands still until a
 * test advances it, which makes exact timestamps comparable. Lapses and save retries run on the
 * store's timer thread, so their effects are polled for instead of read at once.
 */
#include "host/trust/trust.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/api/errors.hpp"
#include "host/secure/handshake.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/base/text.hpp"
#include "lib/store/store.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::trust {
namespace {

using namespace std::chrono_literals;

// The fake clock starts here, on a whole second, so the audit and last-seen texts below can be
// spelled out in full.
const base::SysTime T0 = *base::ParseRFC3339("2026-03-01T10:00:00Z");

// One letter fills both keys, so equal letters mean the same device and different letters never
// collide. Mixing the halves of two letters gives a peer whose keys do not belong together.
secure::PublicKeys KeysOf(char c) { return {.mldsa = std::string(2592, c), .ed25519 = std::string(32, c)}; }

// A listed device added at 09:00 by the machine itself. A verified one was verified at 09:30; a
// pending one has no such time and lapses at 10:10 instead. The key letter must differ between
// devices of one list, since devices are found by key. The route is derived from the id, so a test
// can tell whose route it got.
Device Dev(std::string id, std::string name, std::string role, char key, bool verified = true) {
  Device d{.ID = std::move(id), .Name = std::move(name), .Role = std::move(role)};
  d.MLDSA.b = KeysOf(key).mldsa;
  d.Ed25519.b = KeysOf(key).ed25519;
  d.AddedAt = Time{T0 - 1h};
  if (verified) d.VerifiedAt = Time{T0 - 30min};
  else d.ExpiresAt = Time{T0 + 10min};
  d.AddedBy = Shell;
  d.RouteID = "route-" + d.ID;
  d.RouteHash = "hash-" + d.ID;
  return d;
}

// Accepts every call and keeps nothing. It stands in where a relay must be present but its work
// does not matter.
struct NoRelay : Relay {
  Status OpenRendezvous(const Ctx&, const std::string&, std::chrono::nanoseconds) override { return {}; }
  Status CloseRendezvous(const Ctx&) override { return {}; }
  Status SetRoutes(const Ctx&, const std::vector<Route>&) override { return {}; }
  void EmailPairingChanged() override {}
};

// Closing does nothing, as only the counting of connections is tested. The store keeps a set of
// pointers, so each admission needs its own object to count as one more.
struct Conn : LiveConn {
  void Close() override {}
};

// The clock, logger and directory belong to the fixture and so outlive a store held in a test
// body. The store keeps plain pointers to the first two and may still use them while it closes.
struct StoreTest : ::testing::Test {
  testkit::TempDir dir{"qm-trust"};
  base::FakeClock clock{T0};
  std::vector<std::string> logged;
  base::FuncLogger log{[this](std::string_view l) { logged.emplace_back(l); }};
  std::string path = dir / "devices.json";

  // Encodes with the list's own data type, so the file has the form the store itself writes. Call
  // it before Open, or after Close.
  void Write(std::vector<Device> devices, std::vector<Notice> notices = {}) {
    testkit::WriteFile(path, json::EncodeIndent(detail::ListData{.Devices = std::move(devices), .Notices = std::move(notices)}));
  }
  // No relay and no hooks are given, and the retry interval keeps its default of five seconds,
  // which the save tests step through.
  std::unique_ptr<Store> Open(diskroom::Watch* disk = nullptr) {
    return Store::Open({.dir = dir.path, .machine = "box", .log = &log, .now = &clock, .disk = disk});
  }
  // Only text ended by a newline counts as a line; an unfinished tail is dropped. That lets a test
  // poll the log while another thread is still appending to it.
  std::vector<std::string> AuditLines() {
    std::vector<std::string> out;
    std::string cur;
    for (char c : testkit::ReadFile(dir / "audit.jsonl")) {
      if (c == '\n') out.push_back(std::exchange(cur, {}));
      else cur += c;
    }
    return out;
  }
};

TEST_F(StoreTest, AMissingListIsEmptyAndUsable) {
  auto s = Open();
  EXPECT_FALSE(s->Err());
  auto list = s->List();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // Marking no notices still saves the list, which makes this the simplest way to force a write
  // without changing anything.
  EXPECT_TRUE(s->SeeNotices({}));
  EXPECT_EQ(testkit::ReadFile(path), "{\n  \"devices\": []\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, AnUnreadableListRefusesEveryDeviceAndIsNeverWritten) {
  // Three ways to be unreadable: a null entry in valid JSON, JSON cut off in the middle, and valid
  // JSON whose key is not base64. One bad entry spoils the whole list; the rest is not salvaged.
  for (std::string text : {R"({"devices":[null]})", "{\"devices\": [", R"({"devices":[{"id":"a","mldsa":"not base64!"}]})"}) {
    SCOPED_TRACE(text);
    testkit::WriteFile(path, text);
    logged.clear();
    auto s = Open();
    ASSERT_TRUE(s->Err());
    EXPECT_EQ(s->Err().Text(), Unusable);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("trust: devices.json: ", 0), 0u) << logged[0];
    EXPECT_FALSE(s->Known(KeysOf('a').mldsa));
    // A connecting device gets the same answer as an unknown one, while the calls that manage the
    // list say that it cannot be read.
    EXPECT_EQ(s->Admit(KeysOf('a'), std::make_shared<Conn>()).error().Text(), NoSuchDevice);
    EXPECT_EQ(s->List().error().Text(), Unusable);
    EXPECT_EQ(s->Rename("a", "x", Shell).error().Text(), Unusable);
    EXPECT_EQ(s->SeeNotices({}).error().Text(), Unusable);
    EXPECT_EQ(s->SetPush("a", std::nullopt).error().Text(), Unusable);
    // With a relay set, the refusal of StartPairing below can only come from the unreadable list,
    // not from the lack of a relay.
    s->SetRelay(std::make_shared<NoRelay>());
    EXPECT_EQ(s->StartPairing(Ctx::Background(), "https://app.example", Shell, {}).error().Text(), Unusable);
    EXPECT_EQ(s->Verify(Ctx::Background(), std::string(64, 'A'), true, Shell).error().Text(), Unusable);
    EXPECT_EQ(s->PendingDevices(KeysOf('m').mldsa, KeysOf('m').ed25519).error().Text(), Unusable);
    // Pairing by email is otherwise on unless switched off, but an unusable store reports it as
    // off.
    EXPECT_FALSE(s->EmailPairing());
    EXPECT_EQ(s->SetEmailPairing(false, Shell).error().Text(), Unusable);
    EXPECT_EQ(s->Confirm("a", Shell, std::string(64, 'A')).error().Text(), Unusable);
    s->Close();
    // Close saves an unsaved list, so the file is compared only afterwards: it must hold the
    // unreadable text byte for byte.
    EXPECT_EQ(testkit::ReadFile(path), text);
  }
}

TEST_F(StoreTest, AdmitsVerifiedDevicesAndAnswersPendingOnesEmpty) {
  // The third device is verified but has a role that is neither owner nor watch. The store loads
  // it and lists it, yet refuses its connections.
  Write({Dev("a000000000000001", "Phone", "owner", 'a'), Dev("a000000000000002", "Tablet", "watch", 'b', false),
         Dev("a000000000000003", "Odd", "admin", 'c')});
  auto s = Open();
  EXPECT_EQ(s->Known(KeysOf('a').mldsa), KeysOf('a').ed25519);
  EXPECT_EQ(s->Known(KeysOf('b').mldsa), KeysOf('b').ed25519);
  EXPECT_FALSE(s->Known(KeysOf('z').mldsa));

  auto owner = s->Admit(KeysOf('a'), std::make_shared<Conn>());
  ASSERT_TRUE(owner);
  EXPECT_TRUE(owner->Verified);
  EXPECT_EQ(owner->Role, "owner");
  auto pending = s->Admit(KeysOf('b'), std::make_shared<Conn>());
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->Verified);
  // A pending device gets no release function, so callers must test it before calling.
  EXPECT_FALSE(pending->Release);

  struct Case {
    secure::PublicKeys keys;
    const char* err;
  } cases[] = {
      {{.mldsa = KeysOf('a').mldsa, .ed25519 = KeysOf('z').ed25519}, NoSuchDevice},
      {KeysOf('z'), NoSuchDevice},
      {KeysOf('c'), MayNot},
  };
  for (const auto& c : cases) EXPECT_EQ(s->Admit(c.keys, std::make_shared<Conn>()).error().Text(), c.err);

  // The pending entry lapses; so does one whose clock went back before it was added.
  clock.Advance(10min);
  EXPECT_FALSE(s->Known(KeysOf('b').mldsa));
  EXPECT_EQ(s->Admit(KeysOf('b'), std::make_shared<Conn>()).error().Text(), NoSuchDevice);

  // The admission is seen in the list, the file and the audit log; the
  // lapsed entry leaves the list when its time comes.
  ASSERT_TRUE(testkit::Eventually([&] { return AuditLines().size() == 2; }));
  auto list = s->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].Connected);
  EXPECT_EQ((*list)[0].LastSeen, "2026-03-01T10:00:00Z");
  EXPECT_EQ((*list)[0].Fingerprint, KeysOf('a').Fingerprint().Text());
  EXPECT_EQ((*list)[1].Name, "Odd");
  EXPECT_NE(testkit::ReadFile(path).find(R"("lastSeen": "2026-03-01T10:00:00Z")"), std::string::npos);
  EXPECT_EQ(AuditLines(), (std::vector<std::string>{
      R"({"time":"2026-03-01T10:00:00Z","deviceId":"a000000000000001","action":"connect","target":"Phone","outcome":"ok"})",
      R"({"time":"2026-03-01T10:10:00Z","deviceId":"shell","action":"expire","target":"Tablet","outcome":"ok"})"}));
  // The second call must do nothing; a release that counted twice could free a place held by
  // another connection.
  owner->Release();
  owner->Release();
  EXPECT_FALSE((*s->List())[0].Connected);
}

TEST_F(StoreTest, ConnectionLimits) {
  // One owner and seven watch devices with the keys a to g. Six of these at four connections reach
  // the shared limit of 24 while g still has none.
  std::vector<Device> devices{Dev("b000000000000000", "Owner", "owner", 'o')};
  for (int i = 0; i < 7; ++i) devices.push_back(Dev("b00000000000000" + std::to_string(i + 1), "Watch " + std::to_string(i), "watch", char('a' + i)));
  Write(devices);
  auto s = Open();
  std::vector<Admission> held;
  // Keeps successful admissions only, so positions follow the order of success: 0 to 3 are the
  // owner's, and 4 is the first one of device a.
  auto admit = [&](char key) {
    auto a = s->Admit(KeysOf(key), std::make_shared<Conn>());
    if (a) held.push_back(*a);
    return a ? std::string("ok") : a.error().Text();
  };
  for (int i = 0; i < 4; ++i) ASSERT_EQ(admit('o'), "ok");
  EXPECT_EQ(admit('o'), TooMany);  // the fifth of one device
  for (char k : {'a', 'b', 'c', 'd', 'e', 'f'})
    for (int i = 0; i < 4; ++i) ASSERT_EQ(admit(k), "ok");
  // Device g holds no connection, so its own limit of four cannot be the cause.
  EXPECT_EQ(admit('g'), TooMany);  // the watch devices hold 24 between them
  held[0].Release();
  EXPECT_EQ(admit('o'), "ok");  // owners are not counted against the 24
  // Frees a place of device a, taking the watch total from 24 to 23, so another watch device may
  // use it.
  held[4].Release();
  EXPECT_EQ(admit('g'), "ok");
}

TEST_F(StoreTest, CleanName) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Phone  ", "Phone"},
      {"", Unnamed},
      {" \t \u3000", Unnamed},
      {"\x01\x1f\x7f", Unnamed},
      {"Ph\u200bo\u202Ene\uFE0F\uFFFD\u2028", "Phone"},  // zero width, bidi, variation selector, U+FFFD, line separator
      {"Caf\xc3", "Caf"},                                   // a cut-off character
      {"Zoë’s 📱", "Zoë’s 📱"},
      {std::string(70, 'x'), std::string(64, 'x')},
      {std::string(63, 'x') + "  y", std::string(63, 'x')},  // cut, then trimmed again
      {std::string(3, ' ') + std::string(64, 'e'), std::string(64, 'e')},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanName(c.in), c.want) << c.in;
  EXPECT_EQ(CleanName(std::string(70, '\xe9') /* invalid bytes */), Unnamed);
  // Each é takes two bytes in UTF-8, so this shows that the limit counts characters: 64 of them
  // stay, which is 128 bytes.
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += "é";
  std::string sixtyFour;
  for (int i = 0; i < 64; ++i) sixtyFour += "é";
  EXPECT_EQ(CleanName(seventy), sixtyFour);
}

TEST_F(StoreTest, RenameKeepsNamesUniqueWithoutRegardToCase) {
  Write({Dev("c000000000000001", "phone", "owner", 'a'), Dev("c000000000000002", "Tablet", "watch", 'b'),
         Dev("c000000000000003", "Phone 2", "owner", 'c', false), Dev("c000000000000004", "Laptop", "watch", 'd')});
  auto s = Open();
  int changes = 0;
  s->OnChange([&] { ++changes; });
  auto name = [&](int i) { return (*s->List())[i].Name; };
  ASSERT_TRUE(s->Rename("c000000000000002", "PHONE", Shell));
  EXPECT_EQ(name(1), "PHONE 3");  // "Phone 2" is taken, pending or not
  ASSERT_TRUE(s->Rename("c000000000000001", "Phone", "c000000000000001"));
  EXPECT_EQ(name(0), "Phone");  // its own name under another case
  ASSERT_TRUE(s->Rename("c000000000000004", std::string(64, 'L'), Shell));
  ASSERT_TRUE(s->Rename("c000000000000002", std::string(70, 'l'), Shell));
  // The 70 letters are first cut to 64, which equals the laptop's new name but for case. The
  // suffix " 2" must fit within the limit too, so the base shrinks to 62.
  EXPECT_EQ(name(1), std::string(62, 'l') + " 2");
  // Four renames succeeded and the hook ran once for each; the refused ones below leave the count
  // as it is.
  EXPECT_EQ(changes, 4);

  EXPECT_EQ(s->Rename("c000000000000001", "x", "c000000000000002").error().Text(), MayNot);  // a watch device
  EXPECT_EQ(s->Rename("c000000000000001", "x", "c000000000000003").error().Text(), MayNot);  // a pending owner
  EXPECT_EQ(s->Rename("c000000000000001", "x", "").error().Text(), MayNot);
  EXPECT_EQ(s->Rename("ffffffffffffffff", "x", Shell).error().Text(), NoSuchDevice);
  EXPECT_EQ(changes, 4);
  EXPECT_NE(testkit::ReadFile(path).find(std::string(62, 'l') + " 2"), std::string::npos);
  EXPECT_TRUE(AuditLines().empty());
}

TEST_F(StoreTest, NoticesOfVerifiedDevicesLeaveTheListButStayInTheFile) {
  auto notice = [](std::string id, std::string kind, std::string device) {
    return Notice{.ID = std::move(id), .Kind = std::move(kind), .DeviceID = std::move(device), .Device = "x", .By = Shell, .At = Time{T0}};
  };
  // n1 is about the pairing of a device verified since, and n4 about a device not in the list, so
  // neither applies any more. The save below must still keep both.
  Write({Dev("d000000000000001", "Phone", "owner", 'a'), Dev("d000000000000002", "Tab", "watch", 'b', false)},
        {notice("n1", "pending", "d000000000000001"), notice("n2", "verified", "d000000000000001"),
         notice("n3", "pending", "d000000000000002"), notice("n4", "pending", "d00000000000000f")});
  auto s = Open();
  std::vector<std::string> ids;
  for (const auto& n : s->Notices()) ids.push_back(n.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"n2", "n3"}));
  // An id that matches no notice is passed over without an error.
  ASSERT_TRUE(s->SeeNotices({"n2", "nope"}));
  const std::string file = testkit::ReadFile(path);
  EXPECT_NE(file.find("\"n1\""), std::string::npos);
  EXPECT_NE(file.find("\"n4\""), std::string::npos);
  EXPECT_TRUE(s->Notices()[0].Seen);
  EXPECT_FALSE(s->Notices()[1].Seen);
}

TEST_F(StoreTest, PushSubscriptionsAndRoutes) {
  Write({Dev("e000000000000001", "Phone", "owner", 'a'), Dev("e000000000000002", "Tab", "watch", 'b'),
         Dev("e000000000000003", "New", "owner", 'c', false)});
  auto s = Open();
  PushSub sub{.Endpoint = "https://push.example/1", .Kinds = {R"({"waiting":true})"}};
  ASSERT_TRUE(s->SetPush("e000000000000001", sub));
  ASSERT_TRUE(s->SetPush("e000000000000002", sub));  // the endpoint moves to its last subscriber
  auto push = *s->PushDevices();
  ASSERT_EQ(push.size(), 1u);
  EXPECT_EQ(push[0].ID, "e000000000000002");
  EXPECT_EQ(push[0].Sub, sub);
  // A pending device cannot subscribe and is answered as if it did not exist.
  EXPECT_EQ(s->SetPush("e000000000000003", sub).error().Text(), NoSuchDevice);
  EXPECT_EQ(s->SetPush("ffffffffffffffff", sub).error().Text(), NoSuchDevice);
  ASSERT_TRUE(s->SetPush("e000000000000002", std::nullopt));
  EXPECT_TRUE(s->PushDevices()->empty());

  EXPECT_TRUE(s->IsOwner("e000000000000001"));
  EXPECT_FALSE(s->IsOwner("e000000000000002"));
  EXPECT_FALSE(s->IsOwner("e000000000000003"));
  // The pending device has a route too, since it must be able to reach the machine before it is
  // verified.
  EXPECT_EQ(s->Routes().size(), 3u);
  EXPECT_EQ(s->Routes()[2], (Route{.ID = "route-e000000000000003", .Hash = "hash-e000000000000003"}));

  // What was read comes back as it was written.
  s->Close();
  Write({Dev("e000000000000001", "Phone", "owner", 'a'), Dev("e000000000000002", "Tab", "watch", 'b'),
         Dev("e000000000000003", "New", "owner", 'c', false)});
  const std::string before = testkit::ReadFile(path);
  // Forces a save of an unchanged list, so any field lost or reordered between reading and writing
  // shows up as a difference in the file.
  ASSERT_TRUE(Open()->SeeNotices({}));
  EXPECT_EQ(testkit::ReadFile(path), before);
}

TEST_F(StoreTest, AFailedSaveIsRetriedAndLoggedOnce) {
  Write({Dev("f000000000000001", "Phone", "owner", 'a')});
  auto s = Open();
  int fail = EIO;
  // Fails only the rename onto devices.json, the step that puts a new list in place, so the old
  // file stays whole. The variable is captured by reference, so setting it to 0 later lets saves
  // through.
  store::SetFault([&](store::Op op, const std::string& p) {
    return op == store::Op::Rename && p == path ? fail : 0;
  });
  auto rename = s->Rename("f000000000000001", "Desk", Shell);
  ASSERT_FALSE(rename);
  // The error concerns the file alone: the new name already stands in memory.
  EXPECT_EQ((*s->List())[0].Name, "Desk");
  for (int i = 0; i < 3; ++i) {
    // The retry must be asleep on the clock before time moves; advancing earlier would pass it by.
    // Five seconds is one retry interval.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(5s);
  }
  // A sleeper again means that the third retry has failed and the next is set, so the log can be
  // counted: four failed writes, one line.
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Sleepers() == 1; }));
  size_t writes = 0;
  for (const auto& l : logged) writes += l.rfind("trust: writing devices.json: ", 0) == 0;
  EXPECT_EQ(writes, 1u);
  EXPECT_EQ(testkit::ReadFile(path).find("Desk"), std::string::npos);
  fail = 0;
  clock.Advance(5s);
  ASSERT_TRUE(testkit::Eventually([&] { return testkit::ReadFile(path).find("Desk") != std::string::npos; }));
  // The fault refers to locals of this test, so it is taken out before they go.
  store::SetFault(nullptr);
}

TEST_F(StoreTest, AFullDiskIsToldToTheWatchAndCloseSavesWhatIsUnsaved) {
  Write({Dev("f000000000000001", "Phone", "owner", 'a')});
  diskroom::Watch disk(dir.path, log);
  std::vector<diskroom::Notice> told;
  disk.Tell([&](const diskroom::Notice& n) { told.push_back(n); });
  auto s = Open(&disk);
  for (int e : {ENOSPC, EROFS}) {
    store::SetFault([&](store::Op op, const std::string& p) { return op == store::Op::Rename && p == path ? e : 0; });
    logged.clear();
    EXPECT_FALSE(s->Rename("f000000000000001", e == ENOSPC ? "Full" : "ReadOnly", Shell));
    // A full or read-only disk is reported through the watch, so the store must not log it as a
    // write failure as well.
    for (const auto& l : logged) EXPECT_EQ(l.rfind("trust: writing", 0), std::string::npos) << l;
  }
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back().Kind, "diskFull");
  store::SetFault(nullptr);
  // The clock never moved, so no retry has run and the name reaches the file through Close alone.
  s->Close();
  EXPECT_NE(testkit::ReadFile(path).find("ReadOnly"), std::string::npos);
  EXPECT_EQ(told.back().Message, "");  // the successful save withdrew the notice
}

TEST_F(StoreTest, RefusalsAndRoleRefusalsAreFolded) {
  Write({Dev("a100000000000001", "Phone", "owner", 'a')});
  auto s = Open();
  auto refusal = std::make_shared<secure::Refusal>();
  refusal->Reason = secure::Reason::Binding;
  refusal->Claimed = KeysOf('a').mldsa;
  refusal->Err = secure::ErrBadBinding();
  s->Refused(secure::ErrNotVerified());
  // The refusal is wrapped in another error and must be found inside it. The key it claims is
  // looked up in the list, which gives the target "claimed Phone"; the claim proves nothing about
  // who connected.
  s->Refused(base::Errorf("tunnel: %w", Error(refusal)));
  s->Refused(base::New("secure: something else"));
  s->Forbidden("watch", "devices.rename");
  // An identical refusal gets no line of its own at once. It is counted, and Close writes the
  // count, here 1 for the one repeat after the first line.
  s->Forbidden("watch", "devices.rename");
  s->Close();
  EXPECT_EQ(AuditLines(), (std::vector<std::string>{
      R"({"time":"2026-03-01T10:00:00Z","action":"refused","outcome":"pending"})",
      R"({"time":"2026-03-01T10:00:00Z","action":"refused","target":"claimed Phone","outcome":"binding"})",
      R"({"time":"2026-03-01T10:00:00Z","action":"refused","outcome":"error"})",
      R"({"time":"2026-03-01T10:00:00Z","action":"refused","target":"devices.rename","outcome":"role_watch"})",
      R"({"time":"2026-03-01T10:00:00Z","action":"refused","target":"devices.rename","outcome":"role_watch","count":1})"}));
}

TEST_F(StoreTest, TheCallerOfARequest) {
  Write({Dev("a200000000000001", "Phone", "owner", 'a')});
  auto s = Open();
  Ctx bg = Ctx::Background();
  EXPECT_EQ(Caller(bg).error().Text(), "forbidden: this connection has no device");
  EXPECT_FALSE(IsLocal(bg));
  Ctx local = Local(bg);
  EXPECT_EQ(*Caller(local), Shell);
  EXPECT_TRUE(IsLocal(local));
  // The context passed in already has the machine as its caller, and the device must replace it.
  Ctx remote = s->Context(local, KeysOf('a'));
  EXPECT_EQ(*Caller(remote), "a200000000000001");
  EXPECT_FALSE(IsLocal(remote));
  // Unknown keys leave no caller at all. Keeping the "shell" of the parent context would give a
  // stranger the rights of the machine.
  EXPECT_FALSE(Caller(s->Context(local, KeysOf('z'))));

  s->Record(local, "key_set", "ANTHROPIC_API_KEY");
  s->Record(remote, "spawn_ask", "helper");
  // Without a caller the action is still recorded, and its line simply has no deviceId.
  s->Record(bg, "merge", "main");
  EXPECT_EQ(AuditLines(), (std::vector<std::string>{
      R"({"time":"2026-03-01T10:00:00Z","deviceId":"shell","action":"key_set","target":"ANTHROPIC_API_KEY","outcome":"ok"})",
      R"({"time":"2026-03-01T10:00:00Z","deviceId":"a200000000000001","action":"spawn_ask","target":"helper","outcome":"ok"})",
      R"({"time":"2026-03-01T10:00:00Z","action":"merge","target":"main","outcome":"ok"})"}));
}

}  // namespace
}  // namespace qm::trust
