/*
 * Drives the "remote." methods through a real RPC server with two callers, one marked as at the
 * machine and one not, against a scripted relay link and a fake clock. Requests enter through a
 * harness, reach the Service made by Register and end in FakeTunnel, whose list of calls shows
 * what was asked of the relay and in which order. The fixture gathers audit entries, opened pages
 * and disconnects beside it. Delayed steps move only when a test advances the clock, so a test can
 * look at the moment between the answer and the link going down.
 */
#include "host/account/account.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "host/api/pipe.hpp"
#include "host/api/testutil_test.hpp"
#include "host/trust/trust.hpp"
#include "host/tunnel/relay.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::account {
namespace {

using namespace std::chrono_literals;
using api::testing::Json;
using api::testing::Parse;

// The relay link, scripted: what it answers and what it was asked.
class FakeTunnel : public Tunnel {
 public:
  Result<int64_t> DeleteAccount(const Ctx&) override {
    std::lock_guard l(mu);
    calls.push_back("delete account");
    // A number unrelated to the desktops list, so a test can tell that the answer carries the
    // deletion's own count.
    return 3;
  }
  // The pure questions (this, Details and Status) leave no entry in calls, so the list holds just
  // the requests that act.
  Result<std::vector<Desktop>> Desktops(const Ctx&) override {
    std::lock_guard l(mu);
    if (desktopsErr) return Fail(desktopsErr);
    return desktops;
  }
  Result<Info> Details(const Ctx&) override {
    std::lock_guard l(mu);
    if (detailsErr) return Fail(detailsErr);
    return Info{.Email = "ann@example.com", .Desktops = static_cast<int64_t>(desktops.size())};
  }
  base::Status Disable(const Ctx&) override {
    std::lock_guard l(mu);
    calls.push_back("disable");
    // Lets a state read after the call show remote access as off, as at the machine.
    status.Enabled = false;
    return {};
  }
  Result<std::string> Enable(const Ctx&, const EnableOptions& o) override {
    std::lock_guard l(mu);
    // Noted before the error is returned, so a failed attempt counts as a call too. The fields are
    // joined by bars: no relay, no origin, join J-1 and invite I-2 give "enable ||J-1|I-2".
    calls.push_back("enable " + o.Relay + "|" + o.ClientOrigin + "|" + o.Join + "|" + o.Invite);
    if (enableErr) return Fail(enableErr);
    status.Enabled = true;
    // The verification stays in status afterwards, so the next enable finds it already pending.
    if (verifyOnEnable)
      status.Verify = Verification{.URL = "https://relay.example/verify/1", .MatchCode = "42",
                                   .Expires = {base::SysTime(std::chrono::seconds(1700000600))}};
    return std::string("a warning nobody sees");
  }
  Result<std::pair<std::string, base::SysTime>> JoinCode(const Ctx&) override {
    std::lock_guard l(mu);
    calls.push_back("join code");
    return std::pair{std::string("JOIN-1234"), base::SysTime(std::chrono::seconds(1700000000))};
  }
  base::Status RemoveDesktop(const Ctx&, const std::string& id, const std::vector<std::string>& more) override {
    std::lock_guard l(mu);
    // Writes the size of more as well, so "remove d2 +0" also shows that no further ids were
    // passed.
    calls.push_back("remove " + id + " +" + std::to_string(more.size()));
    return {};
  }
  void Retry() override {
    std::lock_guard l(mu);
    calls.push_back("retry");
  }
  RemoteStatus Status() override {
    std::lock_guard l(mu);
    return status;
  }
  base::Status Unregister(const Ctx&) override {
    std::lock_guard l(mu);
    calls.push_back("unregister");
    return {};
  }
  // Returns a copy made under the lock, because a delayed step may add to the list from its own
  // task.
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }

  std::mutex mu;
  RemoteStatus status;
  std::vector<Desktop> desktops;
  // An empty error means the matching call succeeds.
  Error desktopsErr, detailsErr, enableErr;
  bool verifyOnEnable = false;
  std::vector<std::string> calls;
};

// The order of the fields matters: the service comes after the clock, tunnel, lists and logger it
// refers to, and so is destroyed before them. The harnesses come last because they talk to it.
struct Methods : ::testing::Test {
  api::testing::Fixture fx;
  base::FakeClock clock;
  FakeTunnel tunnel;
  std::mutex mu;
  std::vector<std::string> audit, opened, lines;
  int disconnects = 0;
  base::FuncLogger log{[this](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  }};
  std::unique_ptr<Service> svc;
  std::unique_ptr<api::Harness> local, device;

  Methods() {
    svc = Register(*fx.srv, Options{
        .Tunnel = &tunnel,
        .DefaultRelay = "https://relay.quillmere.example",
        .Local = trust::IsLocal,
        .Record = [this](const Ctx& ctx, std::string_view action, std::string_view target) {
          std::lock_guard g(mu);
          // A caller without a name is written as "afar"; the one at the machine shows up as
          // "shell" in the expected entries.
          audit.push_back(trust::Caller(ctx).value_or("afar") + " " + std::string(action) + "|" + std::string(target));
        },
        .Disconnect = [this] {
          std::lock_guard g(mu);
          ++disconnects;
        },
        .Log = &log,
        .OpenURL = [this](const std::string& url) -> base::Status {
          std::lock_guard g(mu);
          opened.push_back(url);
          return {};
        },
        .Clock = &clock});
    // The two harnesses share the server and the owner role. What differs is the context:
    // trust::Local marks this one as at the machine, while the device's plain context makes
    // isLocal false.
    local = std::make_unique<api::Harness>(*fx.srv, "owner", api::Pipe::Options{}, trust::Local(Ctx::Background()));
    local->Hello();
    // A paired owner device over the relay: its caller is a device id.
    device = std::make_unique<api::Harness>(*fx.srv, "owner", api::Pipe::Options{},
                                            Ctx::Background());
    device->Hello();
  }
  // The callers go first, so no new request can come in; Close then cancels and joins delayed
  // steps while the tunnel and the clock still exist. A step asleep on the fake clock would not
  // wake by itself.
  ~Methods() override {
    local.reset();
    device.reset();
    svc->Close();
  }
  std::vector<std::string> Audit() {
    std::lock_guard g(mu);
    return audit;
  }
  int Disconnects() {
    std::lock_guard g(mu);
    return disconnects;
  }
};

void ExpectAtMachine(const Json& r) {
  EXPECT_EQ(r["error"]["code"], "forbidden") << r.dump();
  EXPECT_EQ(r["error"]["message"], "this can only be done on the machine itself");
  EXPECT_EQ(r["error"]["reason"], "at_machine");
}

// Each case compares the whole JSON result, so a key that should be absent fails it too: a machine
// that never registered has neither "account" nor "accountError". The status stays at its
// defaults, hence the default relay in all three.
TEST_F(Methods, GetShowsTheRelayAndTheAccount) {
  struct {
    const char* name;
    Error details;
    const char* want;
  } cases[] = {
      {"never registered", tunnel::errNotRegistered(),
       R"({"enabled":false,"connected":false,"relay":"https://relay.quillmere.example","local":true})"},
      {"a refused credential", tunnel::errRefused(),
       R"({"enabled":false,"connected":false,"relay":"https://relay.quillmere.example","local":true,
           "accountError":"the relay no longer accepts this machine's credential"})"},
      {"registered", Error{},
       R"({"enabled":false,"connected":false,"relay":"https://relay.quillmere.example","local":true,
           "account":{"email":"ann@example.com","desktops":0}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel.detailsErr = c.details;
    EXPECT_EQ(Parse(local->Call("remote.get"))["result"], Json::parse(c.want));
  }

  tunnel.status = RemoteStatus{.Enabled = true, .Connected = true, .Relay = "https://r.example",
                               .ClientOrigin = "https://app.r.example", .Error = "", .Refused = false,
                               .Verify = Verification{.URL = "https://r.example/v", .MatchCode = "17",
                                                      .Expires = {base::SysTime(std::chrono::seconds(1700000000))}},
                               .Account = "", .Note = ""};
  // Asked from afar this time, so "local" is false. The last case left detailsErr empty.
  auto r = Parse(device->Call("remote.get"))["result"];
  EXPECT_EQ(r["relay"], "https://r.example");
  EXPECT_EQ(r["local"], false);
  EXPECT_FALSE(r["clientQR"].empty());
  // The expiry is in local time, so the expected text is computed; a fixed one would hold in a
  // single time zone.
  EXPECT_EQ(r["verify"], Json({{"url", "https://r.example/v"}, {"matchCode", "17"},
                               {"expires", base::FormatRFC3339Local(base::SysTime(std::chrono::seconds(1700000000)))}}));
}

TEST_F(Methods, SetOnIsForTheMachineAndOffFromAfarWaitsHalfASecond) {
  ExpectAtMachine(Parse(device->Call("remote.set", R"({"enabled":true})")));
  EXPECT_TRUE(tunnel.Calls().empty());

  // With the link still reported as on, the false in the answer can come only from Set's own
  // correction.
  tunnel.status.Enabled = true;
  auto r = Parse(device->Call("remote.set", R"({"enabled":false})"));
  EXPECT_EQ(r["result"]["enabled"], false) << r.dump();
  // The task must be asleep before the clock moves. If the clock advanced first, the sleep would
  // start from the later time and nothing would wake it.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_TRUE(tunnel.Calls().empty());
  EXPECT_EQ(Disconnects(), 0);
  clock.Advance(LinkDownDelay);
  // The step runs on its own task, so its call is polled for. Disconnect comes before Disable, so
  // once "disable" is seen the count of disconnects is settled.
  ASSERT_TRUE(testkit::Eventually([&] { return tunnel.Calls() == std::vector<std::string>{"disable"}; }));
  EXPECT_EQ(Disconnects(), 1);

  // At the machine the link goes down before the answer.
  tunnel.status.Enabled = true;
  EXPECT_EQ(Parse(local->Call("remote.set", R"({"enabled":false})"))["result"]["enabled"], false);
  // No polling here: the step ran within the request, so its call is already on the list.
  EXPECT_EQ(tunnel.Calls(), (std::vector<std::string>{"disable", "disable"}));
  EXPECT_EQ(Disconnects(), 2);
}

TEST_F(Methods, SetOnPassesTheCodesTrimmedAndOpensTheVerificationOnce) {
  tunnel.verifyOnEnable = true;
  tunnel.status.Relay = "https://saved.example";
  // The escapes reach the service as a real tab and newline, and both codes arrive at the tunnel
  // trimmed.
  auto r = Parse(local->Call("remote.set", R"({"enabled":true,"join":" J-1 ","invite":"\tI-2\n"})"));
  EXPECT_EQ(r["result"]["verify"]["url"], "https://relay.example/verify/1") << r.dump();
  // The relay is passed on as typed, leading blank included, which is why two blanks follow
  // "enable" in the expected call.
  EXPECT_EQ(Parse(local->Call("remote.set", R"({"enabled":true,"relay":" https://other.example"})"))["result"]["enabled"],
            true);
  EXPECT_EQ(tunnel.Calls(), (std::vector<std::string>{"enable ||J-1|I-2", "enable  https://other.example|||"}));
  // Two successful enables, one opened page: the second found the verification already pending.
  EXPECT_EQ(opened, std::vector<std::string>{"https://relay.example/verify/1"});

  tunnel.enableErr = base::New("Quillmere Remote could not be reached. Check that this machine is online, then try again.");
  r = Parse(local->Call("remote.set", R"({"enabled":true})"));
  EXPECT_EQ(r["error"]["code"], "unavailable");
  EXPECT_EQ(r["error"]["message"], tunnel.enableErr.Text());
  // Two entries for three attempts, as the failed one is not audited. The first gave no relay, so
  // the saved one is named.
  EXPECT_EQ(Audit(), (std::vector<std::string>{"shell remote on|https://saved.example",
                                               "shell remote on| https://other.example"}));
}

TEST_F(Methods, RemoveDesktopFindsByIdOrNameAndThisMachineLeaves) {
  // Two names that differ only in case make the lookup by name ambiguous, and "me" stands for this
  // machine.
  tunnel.desktops = {{.ID = "d1", .Name = "Studio", .Online = true, .Self = false, .LastSeen = {}},
                     {.ID = "d2", .Name = "studio", .Online = false, .Self = false,
                      .LastSeen = base::SysTime(std::chrono::seconds(1700000000))},
                     {.ID = "me", .Name = "Laptop", .Online = true, .Self = true, .LastSeen = {}}};
  // The two desktops with a zero time have no "lastSeen" key at all; 1700000000 seconds is
  // 2023-11-14T22:13:20Z.
  EXPECT_EQ(Parse(local->Call("remote.desktops"))["result"], Json::parse(R"({"desktops":[
      {"id":"d1","name":"Studio","online":true,"self":false},
      {"id":"d2","name":"studio","online":false,"self":false,"lastSeen":"2023-11-14T22:13:20Z"},
      {"id":"me","name":"Laptop","online":true,"self":true}]})"));

  auto r = Parse(local->Call("remote.removeDesktop", R"({"id":"STUDIO"})"));
  EXPECT_EQ(r["error"]["code"], "conflict");
  EXPECT_EQ(r["error"]["message"],
            "More than one desktop is called \"STUDIO\". Name it by its id, which quillmere remote desktops shows.");
  r = Parse(local->Call("remote.removeDesktop", R"({"id":"nowhere"})"));
  EXPECT_EQ(r["error"]["code"], "not_found");
  EXPECT_EQ(r["error"]["message"], "That desktop is not on the account any more.");
  // The id is valid, so the refusal comes from the place of the caller and not from the lookup.
  ExpectAtMachine(Parse(device->Call("remote.removeDesktop", R"({"id":"d2"})")));

  EXPECT_EQ(Parse(local->Call("remote.removeDesktop", R"({"id":"d2"})"))["result"], Json::parse(R"({"left":false})"));
  // "laptop" matches "Laptop" and is this machine, so the call made is "unregister" and the answer
  // says it left.
  EXPECT_EQ(Parse(local->Call("remote.removeDesktop", R"({"id":"laptop"})"))["result"], Json::parse(R"({"left":true})"));
  EXPECT_EQ(tunnel.Calls(), (std::vector<std::string>{"remove d2 +0", "unregister"}));

  // From afar this machine leaves half a second after the answer.
  EXPECT_EQ(Parse(device->Call("remote.removeDesktop", R"({"id":""})"))["result"], Json::parse(R"({"left":true})"));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(tunnel.Calls().size(), 2u);
  clock.Advance(LinkDownDelay);
  ASSERT_TRUE(testkit::Eventually([&] { return tunnel.Calls().size() == 3; }));
  EXPECT_EQ(tunnel.Calls().back(), "unregister");
  // One for each time this machine left; removing d2 ended no connections.
  EXPECT_EQ(Disconnects(), 2);

  // The error arises while the list is fetched, before any id is compared, so even the valid "d1"
  // gives a conflict.
  tunnel.desktopsErr = tunnel::errNotRegistered();
  r = Parse(local->Call("remote.removeDesktop", R"({"id":"d1"})"));
  EXPECT_EQ(r["error"]["code"], "conflict");
  EXPECT_EQ(r["error"]["message"], "This desktop is not on a relay account. Turn remote access on first.");
  tunnel.desktopsErr = base::New("Quillmere Remote could not do that. Try again in a few minutes.");
  r = Parse(local->Call("remote.desktops"));
  EXPECT_EQ(r["error"]["code"], "unavailable");
  EXPECT_EQ(r["error"]["message"], "Quillmere Remote could not do that. Try again in a few minutes.");
}

TEST_F(Methods, DeleteAccountNeedsTheWordAndTheMachine) {
  // The word is right here, which shows that the place is checked before it.
  ExpectAtMachine(Parse(device->Call("remote.deleteAccount", R"({"confirm":"delete"})")));
  auto r = Parse(local->Call("remote.deleteAccount", R"({"confirm":"Delete"})"));
  EXPECT_EQ(r["error"]["code"], "invalid");
  EXPECT_EQ(r["error"]["message"], "Type delete to confirm.");
  EXPECT_TRUE(tunnel.Calls().empty());

  // With the right word and place, the details asked for first still stop the deletion.
  tunnel.detailsErr = tunnel::errNotRegistered();
  EXPECT_EQ(Parse(local->Call("remote.deleteAccount", R"({"confirm":"delete"})"))["error"]["code"], "conflict");
  tunnel.detailsErr = Error{};
  // The blanks are trimmed away. The 3 comes from the deletion, as the scripted list of desktops
  // is empty.
  EXPECT_EQ(Parse(local->Call("remote.deleteAccount", R"({"confirm":" delete "})"))["result"],
            Json::parse(R"({"desktops":3})"));
  // One call and one audit entry in all: the three refused attempts reached neither.
  EXPECT_EQ(tunnel.Calls(), std::vector<std::string>{"delete account"});
  EXPECT_EQ(Disconnects(), 1);
  EXPECT_EQ(Audit(), std::vector<std::string>{"shell delete account|"});
}

TEST_F(Methods, JoinCodesAreMadeAtTheMachineOnly) {
  ExpectAtMachine(Parse(device->Call("remote.joinCode")));
  auto r = Parse(local->Call("remote.joinCode"))["result"];
  EXPECT_EQ(r["code"], "JOIN-1234");
  EXPECT_EQ(r["expiresAt"], "2023-11-14T22:13:20Z");
  EXPECT_FALSE(r["qr"].empty());
  // A single entry, since the device's refused request is not recorded, and the code itself is
  // kept out of it.
  EXPECT_EQ(Audit(), std::vector<std::string>{"shell join code|"});
  // Retrying is open to a caller from afar, unlike making a code.
  EXPECT_EQ(Parse(device->Call("remote.retry"))["result"], Json::object());
  EXPECT_EQ(tunnel.Calls(), (std::vector<std::string>{"join code", "retry"}));
}

}  // namespace
}  // namespace qm::account
