// Roles, revocation and disconnection on the store, with the relay a recorder.
#include <gtest/gtest.h>

#include <mutex>

#include "host/trust/internal.hpp"
#include "host/trust/trust.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/store/store.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::trust {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The fake clock starts here, and the device times in these tests are set relative to it, so
// nothing depends on the real time.
const base::SysTime T0 = *base::ParseRFC3339("2026-03-01T10:00:00Z");

// Builds a list entry without going through pairing. Both keys are filled with the one letter, so
// devices with different letters have different keys and Connect can rebuild them from the letter
// alone. The maker is used as adder and, when verified, as verifier.
Device Dev(std::string id, std::string role, char key, std::string by = Shell, bool verified = true) {
  Device d{.ID = id, .Name = "Device " + id, .Role = std::move(role)};
  d.MLDSA.b = std::string(2592, key);
  d.Ed25519.b = std::string(32, key);
  d.AddedAt = Time{T0 - 72h};
  d.AddedBy = by;
  if (verified) {
    d.VerifiedAt = Time{T0 - 72h};
    d.VerifiedBy = by;
  } else {
    // Ten minutes ahead of the clock, so a pending device has not lapsed when the store loads it.
    d.ExpiresAt = Time{T0 + 10min};
  }
  d.RouteID = "route-" + id;
  d.RouteHash = "hash-" + id;
  return d;
}

// Stands in for the relay and succeeds at each call. It notes the number of routes only, which is
// enough to tell the lists in these tests apart.
struct Recorder : Relay {
  std::mutex mu;
  std::vector<std::string> calls;
  Status OpenRendezvous(const Ctx&, const std::string&, std::chrono::nanoseconds) override {
    std::lock_guard l(mu);
    calls.push_back("open");
    return {};
  }
  Status CloseRendezvous(const Ctx&) override {
    std::lock_guard l(mu);
    calls.push_back("close");
    return {};
  }
  Status SetRoutes(const Ctx&, const std::vector<Route>& r) override {
    std::lock_guard l(mu);
    calls.push_back("routes " + std::to_string(r.size()));
    return {};
  }
  void EmailPairingChanged() override {}
  // Empties the record as it reads it, so a check sees just the calls made since the last one.
  std::vector<std::string> Take() {
    std::lock_guard l(mu);
    return std::exchange(calls, {});
  }
};

// Counts instead of setting a flag, so that closing a connection twice would show.
struct Counted : LiveConn {
  std::atomic<int> closed{0};
  void Close() override { closed++; }
};

// Gives each test its own directory, clock and relay. A test calls Open first, as the other
// helpers use the store it makes.
struct Roles : ::testing::Test {
  testkit::TempDir dir{"qm-roles"};
  base::FakeClock clock{T0};
  std::string path = dir / "devices.json";
  std::shared_ptr<Recorder> relay = std::make_shared<Recorder>();
  std::atomic<int> changes{0};
  std::unique_ptr<Store> s;

  void Open(std::vector<Device> devices) {
    // Writes the file in the store's own format, so each test also passes through the real load.
    // The name is fully qualified because json alone means nlohmann::json here.
    testkit::WriteFile(path, ::qm::json::EncodeIndent(detail::ListData{.Devices = std::move(devices), .Notices = {}}));
    s = Store::Open({.dir = dir.path, .machine = "box", .relay = relay, .changed = [this] { changes++; },
                     .now = &clock});
  }
  void TearDown() override {
    // The fault goes first: Close tries once more to save a list that is still unsaved, and that
    // write should meet no leftover fault, nor should the next test.
    store::SetFault(nullptr);
    if (s) s->Close();
  }
  // Admits the device whose keys are made of this letter. The device must be verified, as a
  // pending one gets an admission with Verified unset and is not counted as live.
  std::shared_ptr<Counted> Connect(char key) {
    auto c = std::make_shared<Counted>();
    auto a = s->Admit({.mldsa = std::string(2592, key), .ed25519 = std::string(32, key)}, c);
    EXPECT_TRUE(a && a->Verified);
    return c;
  }
  // Opens a pairing link made by the given caller, then drops the relay calls this caused so that
  // later checks see only what follows.
  std::string Link(const std::string& by) {
    auto l = s->StartPairing(Ctx::Background(), "https://app.example", by, {});
    EXPECT_TRUE(l) << l.error().Text();
    relay->Take();
    return l ? l->URL : "";
  }
  // The order is that of the list itself, which the comparisons rely on.
  std::vector<std::string> Ids() {
    std::vector<std::string> out;
    auto list = s->List();
    for (const auto& i : *list) out.push_back(i.ID);
    return out;
  }
  // "action target outcome" of each audit line with this action.
  std::vector<std::string> Audit(const std::string& action) {
    std::vector<std::string> out;
    std::string all = testkit::ReadFile(dir / "audit.jsonl");
    size_t at = 0;
    while (at < all.size()) {
      size_t nl = all.find('\n', at);
      auto e = json::parse(all.substr(at, nl - at));
      at = nl + 1;
      if (e["action"] == action)
        out.push_back(e.value("deviceId", "") + " " + e.value("target", "") + " " + e.value("outcome", ""));
    }
    return out;
  }
};

std::vector<std::string> idsOf(const std::vector<Info>& infos) {
  std::vector<std::string> out;
  for (const auto& i : infos) out.push_back(i.ID);
  return out;
}

TEST_F(Roles, RevocationFollowsWhatTheDeviceBroughtInOnce) {
  // a verified b and d; b verified c and added d: d is reached twice.
  auto d = Dev("d", "watch", 'd', "a");
  // Dev set both fields to "a"; now b is the adder and a the verifier, which gives d its two
  // paths.
  d.AddedBy = "b";
  Open({Dev("a", "watch", 'a'), Dev("b", "watch", 'b', "a"), Dev("c", "watch", 'c', "b"), d, Dev("e", "watch", 'e')});
  auto ca = Connect('a');
  auto cc = Connect('c');
  relay->Take();
  Revoked r = s->Revoke("a", Shell);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  // Removing a queues b and d, in list order. Removing b then queues c, and d a second time, so
  // the walk goes a, b, d, c and skips the last d.
  EXPECT_EQ(idsOf(r.Removed), (std::vector<std::string>{"a", "b", "d", "c"}));
  EXPECT_EQ(Ids(), std::vector<std::string>{"e"});
  EXPECT_EQ(ca->closed, 1);
  EXPECT_EQ(cc->closed, 1);
  EXPECT_EQ(Audit("revoke"), (std::vector<std::string>{"shell Device a ok", "shell Device b ok", "shell Device d ok",
                                                       "shell Device c ok"}));
  // Only e is left, hence one route.
  EXPECT_EQ(relay->Take(), std::vector<std::string>{"routes 1"});  // nothing cancelled: the rendezvous stays
  // Only the machine or a verified owner revokes; what is gone stays gone.
  EXPECT_EQ(s->Revoke("e", "e").Err.Text(), MayNot);
  EXPECT_EQ(s->Revoke("a", Shell).Err.Text(), NoSuchDevice);
}

TEST_F(Roles, RevokingAnOwnerTakesEveryPendingDeviceAndTheLink) {
  Open({Dev("o", "owner", 'o'), Dev("p", "owner", 'p'), Dev("q", "owner", 'q'), Dev("x", "watch", 'x', Shell, false),
        Dev("y", "watch", 'y', "p", false)});
  Revoked r = s->Revoke("o", "p");
  ASSERT_FALSE(r.Err);
  // The pending x and y are gone as well, but Removed names only devices reached by the walk;
  // those cancelled along with an owner are not in it.
  EXPECT_EQ(idsOf(r.Removed), std::vector<std::string>{"o"});
  EXPECT_EQ(Ids(), (std::vector<std::string>{"p", "q"}));
  // Without o, x and y, the routes of p and q remain.
  EXPECT_EQ(relay->Take(), (std::vector<std::string>{"close", "routes 2"}));
  // Whoever made the link.
  Link("p");
  r = s->Revoke("q", Shell);
  ASSERT_FALSE(r.Err);
  EXPECT_FALSE(s->Pairing().second);
  EXPECT_EQ(relay->Take(), (std::vector<std::string>{"close", "routes 1"}));
  EXPECT_EQ(Audit("revoke"), (std::vector<std::string>{"p Device o ok", "shell Device q ok"}));
}

TEST_F(Roles, OthersAreWhatCameInSinceTheRevokedDeviceFirstConnected) {
  auto seen = Dev("s", "owner", 's');
  // The mark the others are measured against. Those left at 72 hours before T0 are older than this
  // and must not be reported.
  seen.FirstSeen = Time{T0 - 24h};
  auto added = Dev("n", "watch", 'n');
  added.AddedAt = Time{T0 - 2h};
  added.VerifiedAt = Time{T0 - 2h};
  auto raised = Dev("r", "owner", 'r');
  raised.RoleRaisedAt = Time{T0 - 24h};  // the same second counts
  Open({Dev("never", "watch", 'v'), seen, Dev("old", "watch", 'o'), added, raised});
  Revoked r = s->Revoke("s", Shell);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(idsOf(r.Others), (std::vector<std::string>{"n", "r"}));
  // This device has no FirstSeen, so there is no moment to measure from and nothing is reported,
  // although n and r are still listed.
  EXPECT_TRUE(s->Revoke("never", Shell).Others.empty());
}

TEST_F(Roles, AFailedRevocationSaveStillClosesAndIsReported) {
  Open({Dev("a", "watch", 'a'), Dev("b", "watch", 'b')});
  auto c = Connect('a');
  // Fails only the rename onto devices.json, the step that puts a new list in place. Other files,
  // the audit log among them, are written as usual.
  store::SetFault([&](store::Op op, const std::string& p) { return op == store::Op::Rename && p == path ? EIO : 0; });
  Revoked r = s->Revoke("a", Shell);
  EXPECT_EQ(r.Err.Text(), NotSaved);
  // The removal holds in memory despite the error, so the connection is closed and the device is
  // off the list.
  EXPECT_EQ(idsOf(r.Removed), std::vector<std::string>{"a"});
  EXPECT_EQ(c->closed, 1);
  EXPECT_EQ(Ids(), std::vector<std::string>{"b"});
  EXPECT_EQ(Audit("revoke"), std::vector<std::string>{"shell Device a not_saved"});
  // A restart before the retry saved brings the device back.
  s->Close();
  s = Store::Open({.dir = dir.path, .machine = "box", .now = &clock});
  EXPECT_EQ(Ids(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Roles, SetRole) {
  auto mailed = [] {
    auto d = Dev("m", "watch", 'm', ByEmail);
    return d;
  };
  // Worked out from the same keys the store will load, so it matches what SetRole computes for m.
  std::string mailFP = fingerprintOf(mailed());
  struct Case {
    const char* name;
    std::string id, role, by, fingerprint;
    std::string err;   // empty: it changes
    bool same = false;  // nothing changes and nothing closes
  } cases[] = {
      {"the same role", "w", "watch", Shell, "", "", true},
      {"an unknown role", "w", "admin", Shell, "", MayNot},
      {"a watch caller", "w", "owner", "w", "", MayNot},
      {"a pending target", "p", "owner", Shell, "", NoSuchDevice},
      {"an e-mail device from a device", "m", "owner", "o", mailFP, OwnerLocally},
      {"an e-mail device without its fingerprint", "m", "owner", Shell, "", CompareCode},
      {"an e-mail device with another fingerprint", "m", "owner", Shell, fingerprintOf(Dev("w", "watch", 'w')),
       CompareCode},
      {"an e-mail device compared at the machine", "m", "owner", Shell, mailFP, ""},
      {"a promotion by an owner", "w", "owner", "o", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly written list, because a successful case changes the file.
    Open({Dev("o", "owner", 'o'), Dev("w", "watch", 'w'), mailed(), Dev("p", "watch", 'p', Shell, false)});
    std::string before = testkit::ReadFile(path);
    // IDs double as key letters, so this connects the target itself. The pending p cannot be
    // admitted as verified, so w is connected in its place.
    auto conn = Connect(c.id == "p" ? 'w' : c.id[0]);
    Status st = s->SetRole(c.id, c.role, c.by, c.fingerprint);
    if (!c.err.empty() || c.same) {
      if (!c.err.empty()) EXPECT_EQ(st.error().Text(), c.err);
      else EXPECT_TRUE(st);
      EXPECT_EQ(conn->closed, 0);
      EXPECT_TRUE(Audit("role").empty());
    } else {
      ASSERT_TRUE(st) << st.error().Text();
      // The connection was admitted under the old role, so a change has to close it.
      EXPECT_EQ(conn->closed, 1);
      auto list = *s->List();
      auto it = std::find_if(list.begin(), list.end(), [&](const Info& i) { return i.ID == c.id; });
      EXPECT_EQ(it->Role, c.role);
      // For m this shows that the promotion recorded the comparison; w did not come by e-mail and
      // never needed one.
      EXPECT_FALSE(it->NeedsCode);
      EXPECT_EQ(Audit("role"), std::vector<std::string>{c.by + " Device " + c.id + " owner"});
      auto notices = s->Notices();
      ASSERT_FALSE(notices.empty());
      EXPECT_EQ(notices.back().Kind, "role");
      EXPECT_EQ(notices.back().By, c.by);
    }
    s->Close();
    s.reset();
    // The audit log is appended to, so without this the next case would count the lines of this
    // one.
    std::filesystem::remove(dir / "audit.jsonl");
  }
}

TEST_F(Roles, ADemotionCancelsTheDevicesLinkAndWhatItAdded) {
  Open({Dev("o", "owner", 'o'), Dev("q", "owner", 'q'), Dev("x", "watch", 'x', "o", false),
        Dev("y", "watch", 'y', "q", false)});
  ASSERT_TRUE(s->SetRole("o", "watch", Shell, ""));
  // Only x goes, as o added it. The demoted o keeps its place, and y belongs to q.
  EXPECT_EQ(Ids(), (std::vector<std::string>{"o", "q", "y"}));
  // The remaining pending device counts too: o, q and y make three routes.
  EXPECT_EQ(relay->Take(), (std::vector<std::string>{"close", "routes 3"}));

  Link("q");
  ASSERT_TRUE(s->SetRole("q", "watch", Shell, ""));
  EXPECT_FALSE(s->Pairing().second);
  // This time both the link and y go, since q made them, which leaves o and q.
  EXPECT_EQ(relay->Take(), (std::vector<std::string>{"close", "routes 2"}));

  // A link someone else made stays.
  ASSERT_TRUE(s->SetRole("o", "owner", Shell, ""));
  Link(Shell);
  ASSERT_TRUE(s->SetRole("o", "watch", Shell, ""));
  EXPECT_TRUE(s->Pairing().second);
  // Nothing was cancelled, so the demotion has no reason to call the relay.
  EXPECT_TRUE(relay->Take().empty());
}

TEST_F(Roles, AFailedPromotionSaveIsUndoneAndAFailedDemotionStands) {
  Open({Dev("o", "owner", 'o'), Dev("w", "watch", 'w')});
  store::SetFault([&](store::Op op, const std::string& p) { return op == store::Op::Rename && p == path ? EIO : 0; });
  EXPECT_FALSE(s->SetRole("w", "owner", Shell, ""));
  EXPECT_FALSE(s->SetRole("o", "watch", Shell, ""));
  auto list = *s->List();
  // o is lowered although the save failed, while w in the next line is back at the role it had.
  EXPECT_EQ(list[0].Role, "watch");
  EXPECT_EQ(list[1].Role, "watch");
  // The notice of the promotion was taken back with it, and a demotion writes none.
  EXPECT_TRUE(s->Notices().empty());
  EXPECT_TRUE(Audit("role").empty());
}

TEST_F(Roles, DisconnectClosesEverythingAndForgetsNothing) {
  Open({Dev("o", "owner", 'o'), Dev("w", "watch", 'w')});
  auto a = Connect('o');
  auto b = Connect('w');
  Link("o");
  // Read after the connections, because Admit itself saves the times a device was seen.
  std::string before = testkit::ReadFile(path);
  int changed = changes;
  s->Disconnect(Ctx::Background());
  EXPECT_EQ(a->closed + b->closed, 2);
  EXPECT_FALSE(s->Pairing().second);
  // The relay is told of no routes, though both devices are still listed.
  EXPECT_EQ(relay->Take(), (std::vector<std::string>{"close", "routes 0"}));
  EXPECT_EQ(testkit::ReadFile(path), before);
  EXPECT_EQ(changes, changed);
  // The device was not forgotten, so it can come straight back.
  auto again = Connect('w');
  EXPECT_EQ(again->closed, 0);
}

}  // namespace
}  // namespace qm::trust
