/*
 * Runs a Remote against a test relay that records requests and can be told how to answer the next
 * one that matches a method and path. Each test queues its faults first, makes the call, then
 * compares the returned text, the recorded requests and remote.json in a temporary directory.
 * Connections and e-mail waits live in background tasks, so their effects are polled for with
 * Eventually, and tests about long waits move a fake clock by hand. AccountTest starts from a
 * machine that has already registered. The last test checks the text filter alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/api/server.hpp"
#include "host/secure/identity.hpp"
#include "host/tunnel/remote.hpp"
#include "host/tunnel/testrelay.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/redact/redact.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::tunnel {
namespace {

using namespace std::chrono_literals;

// Admits nobody: these tests stop at the link between host and relay, so no device has to get
// through.
struct noDevices : secure::Devices {
  Result<secure::Admission> Admit(const secure::PublicKeys&, std::function<void()>) override {
    return Fail(base::New("no devices"));
  }
  std::optional<std::string> Known(std::string_view) override { return std::nullopt; }
};

// Measures real time even in tests that give the Remote a fake clock. The condition is looked at
// once more after the limit, so one that came true during the last 20 ms pause still counts.
bool Eventually(const std::function<bool()>& done, Duration limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// An HTTP date of a time, as a relay writes it.
std::string HTTPDate(base::SysTime t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  // Always in UTC and in whole seconds, so fractions are lost: 1444000000 becomes "Sun, 04 Oct
  // 2015 23:06:40 GMT".
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

const std::string Expired =
    "the email was not verified in time and the registration has expired. Run quillmere remote enable again";

class RemoteTest : public ::testing::Test {
 protected:
  // Can be called twice in one test. Both Remotes share the directory, so the second one starts
  // from whatever the first one saved.
  std::unique_ptr<Remote> Make(Defaults d = {}) {
    if (d.relay.empty()) d.relay = relay_.URL();
    if (d.clientOrigin.empty()) d.clientOrigin = "https://app.example.com";
    Config c;
    c.StateDir = dir_.path;
    c.Devices = std::make_shared<noDevices>();
    c.Routes = [] { return std::vector<Route>{}; };
    c.API = api_.get();
    c.Log = &log_;
    // Read when the Remote is built, so a test with a fake clock has to set clock_ before it calls
    // Make.
    c.Now = clock_;
    return Remote::NewRemote("test-desktop", std::move(c), std::move(d));
  }
  std::string File() const { return dir_.path + "/remote.json"; }
  // Parsing without exceptions: a damaged file gives a discarded value, so a comparison fails
  // instead of the test being thrown out of.
  nlohmann::json Saved() { return nlohmann::json::parse(testkit::ReadFile(File()), nullptr, false); }
  // Compares whole lines. The lock is needed because the Remote's tasks log from their own
  // threads.
  bool Logged(std::string_view line) {
    base::Lock l(mu_);
    for (const auto& s : lines_)
      if (s == line) return true;
    return false;
  }
  std::vector<std::string> Lines() {
    base::Lock l(mu_);
    return lines_;
  }
  static bool Connected(Remote& r) { return r.Status().Connected; }

  // The Remote keeps a reference to log_ and talks to relay_, so it has to go first. It does: it
  // is a local of the test body or a member of the derived fixture, and both are destroyed before
  // these members.
  testkit::TempDir dir_{"qm-remote"};
  Relay relay_;
  std::unique_ptr<api::Server> api_ = api::Server::New({});
  base::Mutex mu_;
  std::vector<std::string> lines_ QM_GUARDED_BY(mu_);
  base::FuncLogger log_{[this](std::string_view l) {
    base::Lock g(mu_);
    lines_.emplace_back(l);
  }};
  const base::Clock* clock_ = nullptr;
  Ctx ctx_ = Ctx::Background();
};

TEST_F(RemoteTest, EnableChoosesTheRelayAndKeepsWhatRuns) {
  auto r = Make();
  // No relay given or saved: the default; the relay needs no verification.
  auto w = r->Enable(ctx_, "", "", "", "");
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(*w, "");
  auto saved = Saved();
  // There is no "clientOrigin" key: the default origin is not written into the setting, and an
  // empty field is left out of the file.
  EXPECT_EQ(saved, (nlohmann::json{{"enabled", true}, {"relay", relay_.URL()}, {"credential", Relay::Credential}}));
  auto hosts = relay_.Calls("POST", "/api/v1/hosts");
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(hosts[0]["body"].get<std::string>()), (nlohmann::json{{"name", "test-desktop"}}));
  // The start call is made even though this relay wants no e-mail verified; its answer is what
  // tells the Remote to register straight away.
  EXPECT_EQ(nlohmann::json::parse(relay_.Calls("POST", "/api/v1/register/start")[0]["body"].get<std::string>()),
            (nlohmann::json{{"matchCode", true}}));
  ASSERT_TRUE(Eventually([&] { return Connected(*r); }));
  struct stat st{};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // The file holds the bearer credential, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The credential goes only to the relay, never into the log; should the
  // file's text reach the log, the redactor hides it.
  for (const auto& l : Lines()) EXPECT_EQ(l.find(Relay::Credential), std::string::npos) << l;
  EXPECT_EQ(redact::Text(testkit::ReadFile(File())).find(Relay::Credential), std::string::npos);

  // The same relay (given with a trailing "/") and a join code: the warning, and nothing else happens.
  auto dials = relay_.Calls("GET", "host/control").size();
  w = r->Enable(ctx_, relay_.URL() + "/", "", "JOIN-1", "");
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(*w, "This machine is already registered with the relay, so the join code or invite was not used.");
  EXPECT_EQ(relay_.Calls("POST", "/api/v1/hosts").size(), 1u);

  // Only a new client origin: saved, the connection kept.
  w = r->Enable(ctx_, "", "https://phone.example.com/", "", "");
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(*w, "");
  // The final slash given above is gone, since checkOrigin returns the origin without it.
  EXPECT_EQ(Saved()["clientOrigin"], "https://phone.example.com");
  EXPECT_EQ(r->Status().ClientOrigin, "https://phone.example.com");
  EXPECT_TRUE(Connected(*r));
  EXPECT_EQ(relay_.Calls("GET", "host/control").size(), dials);
  EXPECT_EQ(relay_.Calls("POST", "/api/v1/hosts").size(), 1u);

  // Another relay: a new registration there, and the connection moves.
  Relay other;
  w = r->Enable(ctx_, other.URL() + "/", "", "", "");
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(Saved()["relay"], other.URL());
  EXPECT_EQ(other.Calls("POST", "/api/v1/hosts").size(), 1u);
  // Both conditions are needed: the status says that a Host is connected, the dial count says that
  // it is connected to the new relay.
  ASSERT_TRUE(Eventually([&] { return Connected(*r) && other.Calls("GET", "host/control").size() == 1; }));
  EXPECT_EQ(r->Status().Relay, other.URL());
  // The second relay is declared after r and so is destroyed before it. Closing here ends the
  // connection while that relay still exists.
  r->Close();
}

TEST_F(RemoteTest, EnableRefusesBadInputAndSavesNothing) {
  auto r = Make();
  const std::string badOrigin = "the client origin must be https:// followed by a lower-case host";
  // Each row breaks one rule. The origin rows fail in checkOrigin; the relay rows give no origin,
  // get past it and fail when Enable builds its trial Host.
  struct Case {
    std::string relay, origin, err;
  } cases[] = {
      {"", "http://phone.example.com", badOrigin},
      {"", "https://Phone.example.com", badOrigin},
      {"", "https://phone.example.com/app", badOrigin},
      {"", "https://u@phone.example.com", badOrigin},
      {"", "https://phone.example.com?x=1", badOrigin},
      {"http://relay.example.com", "", "the relay URL must be https://"},
      {"https://relay.example.com/base", "", "the relay URL must look like https://relay.example.com, with no path"},
  };
  for (const auto& c : cases) {
    auto w = r->Enable(ctx_, c.relay, c.origin, "", "");
    ASSERT_FALSE(w) << c.relay << " " << c.origin;
    EXPECT_EQ(w.error().Text(), c.err) << c.relay << " " << c.origin;
  }
  EXPECT_FALSE(std::filesystem::exists(File()));
  // Not one request was sent, so the checks really come before the registration; otherwise the
  // relay could hold a machine that has nothing saved.
  EXPECT_TRUE(relay_.Journal().empty());
  // Loopback origins may be plain http.
  EXPECT_TRUE(Remote::checkOrigin("http://localhost:5173/"));
  EXPECT_TRUE(Remote::checkOrigin("http://127.0.0.1:8080"));
}

TEST_F(RemoteTest, RegistrationAnswers) {
  // The start column is answered before hosts is asked, so a row with a bad start does not reach
  // the second call. The retry column is what registerAgain goes by: 429, 503 and unusable answers
  // are worth another attempt, while 403 and an unexpected 200 are final.
  struct Case {
    std::string name;
    nlohmann::json start, hosts;  // faults; null: the relay's own answer
    std::string err;
    bool retry;
  } cases[] = {
      {"no credential", nullptr, {{"status", 201}, {"body", "{}"}},
       "the relay registered this desktop but sent no credential", true},
      {"200 is a refusal", nullptr, {{"status", 200}, {"body", R"({"token":"t-1"})"}},
       "the relay would not register this machine (200): ", false},
      {"refusal text", nullptr, {{"status", 403}, {"body", "{\"error\":\"closed\\u0007 today\"}"}},
       "the relay would not register this machine (403): closed today", false},
      {"start 503", {{"status", 503}}, nullptr,
       "the relay would not start a registration (503): Service Unavailable", true},
      {"start 429", {{"status", 429}, {"code", "slow down"}}, nullptr,
       "the relay would not start a registration (429): slow down", true},
      {"start 403", {{"status", 403}}, nullptr, "the relay would not start a registration (403): Forbidden", false},
      {"page with a space", {{"status", 201}, {"body", R"({"code":"c","verifyUrl":"https://relay.example.com/a b"})"}},
       nullptr, "the relay started a registration but sent back no usable code or page", true},
      {"plain http page", {{"status", 201}, {"body", R"({"code":"c","verifyUrl":"http://relay.example.com/v"})"}},
       nullptr, "the relay started a registration but sent back no usable code or page", true},
      {"no code", {{"status", 201}, {"body", R"({"verifyUrl":"https://relay.example.com/v"})"}}, nullptr,
       "the relay started a registration but sent back no usable code or page", true},
      {"unreadable start", {{"status", 201}, {"body", "<html>"}}, nullptr,
       "the relay would not start a registration (201): the relay's answer could not be read", true},
  };
  auto r = Make();
  // One Remote serves all rows. A failed Enable saves nothing and starts nothing, so each row
  // begins from the same state.
  for (const auto& c : cases) {
    if (!c.start.is_null()) {
      auto f = c.start;
      f["method"] = "POST";
      f["path"] = "/api/v1/register/start";
      relay_.Fault(f);
    }
    if (!c.hosts.is_null()) {
      auto f = c.hosts;
      f["method"] = "POST";
      f["path"] = "/api/v1/hosts";
      relay_.Fault(f);
    }
    auto w = r->Enable(ctx_, "", "", "", "");
    ASSERT_FALSE(w) << c.name;
    EXPECT_EQ(w.error().Text(), c.err) << c.name;
    EXPECT_EQ(worthRetrying(w.error()), c.retry) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(File()));
  EXPECT_FALSE(r->Status().Enabled);

  // No answer at all is worth another try.
  auto gone = registerMachine(ctx_, "http://127.0.0.1:1", "m", "", "", "");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Text().starts_with("registering with the relay: ")) << gone.error().Text();
  EXPECT_TRUE(worthRetrying(gone.error()));
}

TEST_F(RemoteTest, VerificationTimeComesFromTheRelaysClock) {
  // The relay's clock is years behind ours: only its own Date gives the wait.
  const auto relayNow = base::SysTime(std::chrono::seconds(1444000000));
  // Rows are the relay's expiry as seen from its own clock, whether it sends a Date, and the wait
  // expected. An expiry 10 minutes ahead is taken as it is; 48 hours, a past time and a missing
  // Date all come out as 15 minutes.
  struct Case {
    Duration ahead;
    bool date;
    Duration want;
  } cases[] = {{10min, true, 10min}, {48h, true, 15min}, {-1min, true, 15min}, {10min, false, 15min}};
  for (const auto& c : cases) {
    nlohmann::json body = {{"code", "reg-9"},
                           {"verifyUrl", "https://relay.example.com/verify?x=1"},
                           {"expiresAt", base::FormatRFC3339UTC(relayNow + c.ahead)},
                           {"matchCode", "ABCD1234"}};
    nlohmann::json f = {{"method", "POST"}, {"path", "/api/v1/register/start"}, {"status", 201}, {"body", body.dump()}};
    // A null date makes the relay leave the header out, which is different from not setting the
    // field.
    f["date"] = c.date ? nlohmann::json(HTTPDate(relayNow)) : nlohmann::json(nullptr);
    relay_.Fault(f);
    auto v = startVerification(ctx_, relay_.URL(), base::SystemClock());
    ASSERT_TRUE(v) << v.error().Text();
    ASSERT_TRUE(v->rec);
    // The real clock is passed in and lies years after expiresAt, so a wait worked out from our
    // own time would be negative.
    EXPECT_EQ(v->ttl, c.want) << c.ahead.count();
    EXPECT_EQ(v->rec->Code, "reg-9");
  }
  // The relay needs no verification.
  auto none = startVerification(ctx_, relay_.URL(), base::SystemClock());
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->rec);

  // Outer spaces and hyphens are dropped, then exactly eight upper-case letters or digits must
  // remain: "AB-CD-12-34" becomes "ABCD1234" and is shown as "ABCD-1234". Lower case, a space
  // inside or a wrong length gives an empty text, so no code is shown.
  struct Code {
    std::string in, want;
  } codes[] = {{" ABCD1234 ", "ABCD-1234"}, {"ABCD-1234", "ABCD-1234"}, {"AB-CD-12-34", "ABCD-1234"},
               {"abcd1234", ""},           {"ABCD123", ""},           {"ABCD12345", ""},
               {"ABCD 1234", ""},          {"", ""}};
  for (const auto& c : codes) EXPECT_EQ(formatMatchCode(c.in), c.want) << c.in;
}

TEST_F(RemoteTest, PollsUntilTheRelayDecides) {
  base::FakeClock clock;
  // Queues the faults in order, one per poll, and runs awaitVerified in a thread because it sleeps
  // on the fake clock. The loop moves that clock by one polling interval whenever someone sleeps
  // on it, so no real seconds pass. The thread is joined before its result is read.
  auto poll = [&](std::vector<nlohmann::json> faults) {
    for (auto f : faults) {
      f["method"] = "GET";
      f["path"] = "/api/v1/register/status";
      relay_.Fault(f);
    }
    base::Status out;
    base::Event done;
    std::thread t([&] {
      out = awaitVerified(ctx_, relay_.URL(), "reg-1", clock);
      done.Set();
    });
    while (!done.WaitFor(10ms)) {
      if (clock.Sleepers() > 0) clock.Advance(2s);
    }
    t.join();
    return out;
  };
  // A 500 and an unreadable answer are waited out; the third poll finds the address verified.
  relay_.Set("verify", {{"verified", true}});
  auto ok = poll({{{"status", 500}}, {{"status", 200}, {"body", "nope"}}});
  EXPECT_TRUE(ok) << ok.error().Text();
  // Two faults used up and one answer of the relay's own make three polls.
  EXPECT_EQ(relay_.Calls("GET", "/api/v1/register/status").size(), 3u);
  // The registration code is the bearer here, because the machine has no credential yet.
  EXPECT_EQ(relay_.Calls("GET", "/api/v1/register/status")[0]["auth"], "Bearer reg-1");
  for (int status : {401, 404, 410}) {
    // The 500 comes first so that the final status arrives on a later poll, showing that a passing
    // error does not hide the decisive one.
    auto gone = poll({{{"status", 500}}, {{"status", status}}});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().Text(), "the relay no longer has this registration. Run quillmere remote enable again");
  }
}

TEST_F(RemoteTest, AnEmailVerifiedOnTheRelaysPageTurnsRemoteAccessOn) {
  relay_.Set("verify", {{"on", true}});
  auto r = Make();
  auto before = std::chrono::system_clock::now();
  auto w = r->Enable(ctx_, "", "", "", "");
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(*w, "");
  // Enable has succeeded, yet nothing is saved: the setting is written only once the relay has
  // issued a credential.
  EXPECT_FALSE(std::filesystem::exists(File()));
  auto st = r->Status();
  ASSERT_TRUE(st.Verify);
  EXPECT_EQ(st.Verify->URL.substr(0, 17), "http://127.0.0.1:");
  EXPECT_EQ(st.Verify->MatchCode, "ABCD-1234");
  // The relay gives the registration about 600 s. The margin of 10 s on either side takes in dates
  // cut to whole seconds and the time the calls take.
  EXPECT_GT(st.Verify->Expires, before + 590s);
  EXPECT_LT(st.Verify->Expires, before + 610s);
  // The saved relay is still empty, so this address comes from the pending verification.
  EXPECT_EQ(st.Relay, relay_.URL());
  EXPECT_FALSE(st.Enabled);
  // Asking again while it waits starts nothing new.
  ASSERT_TRUE(r->Enable(ctx_, "", "", "", ""));
  EXPECT_EQ(relay_.Calls("POST", "/api/v1/register/start").size(), 1u);

  relay_.Set("verify", {{"verified", true}});
  // The real clock runs here, so the next poll may be about 2 s away; the default limit of
  // Eventually leaves room for it.
  ASSERT_TRUE(Eventually([&] { return Connected(*r); }));
  st = r->Status();
  EXPECT_TRUE(st.Enabled);
  // Holds as soon as the connection is up, because the task drops the pending record before it
  // runs the new Host.
  EXPECT_FALSE(st.Verify);
  EXPECT_EQ(Saved()["credential"], Relay::Credential);
  EXPECT_EQ(Saved()["enabled"], true);
  auto hosts = relay_.Calls("POST", "/api/v1/hosts");
  ASSERT_EQ(hosts.size(), 1u);
  // The verified registration is named by its code, which ties the new machine to the e-mail
  // address.
  EXPECT_EQ(nlohmann::json::parse(hosts[0]["body"].get<std::string>()),
            (nlohmann::json{{"name", "test-desktop"}, {"verificationCode", "reg-1"}}));
}

TEST_F(RemoteTest, AnEmailNotVerifiedInTimeLeavesTheSettingAlone) {
  // One second is shorter than the polling interval, so it is the deadline that ends the wait, not
  // an answer of the relay.
  relay_.Set("verify", {{"on", true}, {"ttlSeconds", 1}});
  auto r = Make();
  ASSERT_TRUE(r->Enable(ctx_, "", "", "", ""));
  ASSERT_TRUE(Eventually([&] { return r->Status().Error == Expired; }, 10s)) << r->Status().Error;
  EXPECT_FALSE(r->Status().Verify);
  EXPECT_FALSE(std::filesystem::exists(File()));
  EXPECT_TRUE(relay_.Calls("POST", "/api/v1/hosts").empty());
  // Turning remote access on clears it.
  relay_.Set("verify", {{"on", false}});
  ASSERT_TRUE(r->Enable(ctx_, "", "", "", ""));
  // The old message is cleared by cancelWait in the second Enable; it would not show anyway once
  // access is on, since Status uses it only while the setting is off.
  EXPECT_EQ(r->Status().Error, "");
}

TEST_F(RemoteTest, ARefusedWorkingCredentialIsRenewedOnceAnHour) {
  base::FakeClock clock;
  clock_ = &clock;
  auto r = Make();
  // Nothing is saved yet, so Start succeeds without connecting; it only ties later connections to
  // ctx_.
  ASSERT_TRUE(r->Start(ctx_));
  ASSERT_TRUE(r->Enable(ctx_, "", "", "", ""));
  ASSERT_TRUE(Eventually([&] { return Connected(*r); }));

  // The relay stops taking the credential; the first registration again fails in a way worth retrying.
  relay_.Fault({{"method", "POST"}, {"path", "/api/v1/hosts"}, {"status", 503}});
  // Ends the working connection in the way that makes the Host count as refused, which is what
  // sets off the re-registration.
  relay_.Control({{"close", 4001}});
  // The first registration and the failed renewal make two.
  ASSERT_TRUE(Eventually([&] { return relay_.Calls("POST", "/api/v1/hosts").size() == 2; }));
  EXPECT_TRUE(Logged("tunnel: the relay no longer accepts this machine's credential; registering again"));
  ASSERT_TRUE(Eventually([&] {
    for (const auto& l : Lines())
      if (l.starts_with("tunnel: registering again: the relay would not register this machine (503)")) return true;
    return false;
  }));
  // Waits 30 s before the next attempt.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // The sleeper was awaited first; time moved before the pause began would not count towards it.
  // At 29 of 30 s nothing may happen, and the short real sleep gives a premature attempt the
  // chance to show itself. The last second then brings the third registration.
  clock.Advance(29s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(relay_.Calls("POST", "/api/v1/hosts").size(), 2u);
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return relay_.Calls("POST", "/api/v1/hosts").size() == 3; }));
  ASSERT_TRUE(Eventually([&] { return Connected(*r); }));
  EXPECT_EQ(Saved()["credential"], Relay::Credential);

  // Refused again within the hour: only the log line.
  relay_.Control({{"close", 4001}});
  // The fake clock has not moved since the renewal, so its age is zero and the hourly limit
  // applies.
  ASSERT_TRUE(Eventually([&] {
    return Logged(
        "tunnel: the relay refused the credential this machine registered for by itself; turn remote access off and "
        "on to register again");
  }));
  auto st = r->Status();
  // The refused Host is still held after its Run has ended, which is why Status can report its
  // error.
  EXPECT_TRUE(st.Refused);
  EXPECT_EQ(st.Error, "the relay no longer accepts this machine's credential");
  EXPECT_EQ(relay_.Calls("POST", "/api/v1/hosts").size(), 3u);

  // Off after a refusal: the credential goes.
  ASSERT_TRUE(r->Disable(ctx_));
  // The relay address survives but the credential does not, so the next Enable registers with the
  // same relay afresh.
  EXPECT_EQ(Saved(), (nlohmann::json{{"enabled", false}, {"relay", relay_.URL()}, {"credential", ""}}));
  r->Close();
}

TEST_F(RemoteTest, DisableKeepsAWorkingCredentialAndTakesTheRoutesAway) {
  auto r = Make();
  ASSERT_TRUE(r->Enable(ctx_, "", "", "", ""));
  ASSERT_TRUE(Eventually([&] { return Connected(*r); }));
  // Waits for the routes sent on connecting, then takes their number, so the request counted after
  // Disable can only be the removal.
  auto puts = relay_.AwaitCalls("PUT", "host/routes", 1).size();
  ASSERT_TRUE(r->Disable(ctx_));
  EXPECT_EQ(Saved(), (nlohmann::json{{"enabled", false}, {"relay", relay_.URL()}, {"credential", Relay::Credential}}));
  auto routes = relay_.Calls("PUT", "host/routes");
  ASSERT_EQ(routes.size(), puts + 1);
  // The routes are taken away by sending an empty list, not by a delete call.
  EXPECT_EQ(nlohmann::json::parse(routes.back()["body"].get<std::string>()), (nlohmann::json{{"routes", nlohmann::json::array()}}));
  EXPECT_EQ(relay_.Calls("DELETE", "host/rendezvous").size(), 1u);
  EXPECT_FALSE(r->running());
  // Starting again on the saved credential registers nothing new.
  auto again = Make();
  // Reads the credential that the first Remote left in the file, so the number of registrations
  // stays at one.
  ASSERT_TRUE(again->Enable(ctx_, "", "", "", ""));
  EXPECT_EQ(relay_.Calls("POST", "/api/v1/hosts").size(), 1u);
  ASSERT_TRUE(Eventually([&] { return Connected(*again); }));
}

TEST_F(RemoteTest, ADamagedFileIsHeldAndKept) {
  testkit::WriteFile(File(), "{\"enabled\": tru");
  auto r = Make();
  auto s = r->Start(ctx_);
  ASSERT_FALSE(s);
  // The name appears twice because the load error already contains it and Start puts it in front
  // again; Status below shows the load error as it is.
  EXPECT_EQ(s.error().Text(), "remote.json: remote.json is damaged");
  auto w = r->Enable(ctx_, "", "", "", "");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "remote.json: remote.json is damaged");
  EXPECT_EQ(r->Status().Error, "remote.json is damaged");
  // Succeeds without writing. Saving here would replace the damaged text with an empty setting,
  // and the user could no longer repair it.
  EXPECT_TRUE(r->Disable(ctx_));
  EXPECT_EQ(testkit::ReadFile(File()), "{\"enabled\": tru");
  EXPECT_TRUE(relay_.Journal().empty());
}

// The relay account's calls on a registered machine.
class AccountTest : public RemoteTest {
 protected:
  // Registers at once, as the relay asks for no verification, but does not wait for the
  // connection; a test that needs it up has to wait by itself.
  void SetUp() override {
    remote_ = Make();
    ASSERT_TRUE(remote_->Enable(ctx_, "", "", "", ""));
  }
  void Answer(const std::string& method, const std::string& path, nlohmann::json f) {
    f["method"] = method;
    f["path"] = path;
    relay_.Fault(f);
  }
  std::unique_ptr<Remote> remote_;
};

TEST_F(AccountTest, RelayAnswersAsTheUserSeesThem) {
  std::string name(400, 'n');
  // A line break inside the long name: dropping it leaves 399 characters, of which 300 are kept.
  name[10] = '\n';
  relay_.Set("account", {{"email", "me@example.com\u200b"},
                         {"hosts",
                          {{{"id", "h/1"}, {"name", name}, {"online", true}, {"self", true},
                            {"lastSeen", "2026-01-02T03:04:05Z"}},
                           {{"id", "h2"}, {"name", "Other"}, {"online", false}, {"self", false}}}}});
  auto d = remote_->Desktops(ctx_);
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0].ID, "h/1");
  EXPECT_EQ((*d)[0].Name, std::string(300, 'n'));
  EXPECT_TRUE((*d)[0].Online && (*d)[0].Self);
  EXPECT_EQ((*d)[0].LastSeen, *base::ParseRFC3339("2026-01-02T03:04:05Z"));
  // A desktop for which the relay sends no "lastSeen" gets the zero time, not an error.
  EXPECT_EQ((*d)[1].LastSeen, base::SysTime{});

  auto info = remote_->Details(ctx_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Email, "me@example.com");
  EXPECT_EQ(info->Desktops, 2);
  auto email = remote_->Account(ctx_);
  ASSERT_TRUE(email);
  EXPECT_EQ(*email, "me@example.com");
  // An account without an address is an ordinary case and is given as words that can be shown.
  relay_.Set("account", {{"email", ""}});
  EXPECT_EQ(*remote_->Account(ctx_), "no email address");

  // Removing: the id as one path segment and the cascade always sent.
  ASSERT_TRUE(remote_->RemoveDesktop(ctx_, "h/1"));
  // The slash in the id is escaped, so "h/1" stays one segment and cannot reach another path.
  auto del = relay_.Calls("DELETE", "/api/v1/host/hosts/h%2F1");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0]["body"], R"({"cascade":[]})");
  EXPECT_EQ(del[0]["auth"], std::string("Bearer ") + Relay::Credential);
  auto missing = remote_->RemoveDesktop(ctx_, "h9", {"h2"});
  ASSERT_FALSE(missing);
  // Compared as an error value, not as text, because callers tell this case apart by identity.
  EXPECT_EQ(missing.error(), errNoSuchDesktop());
  EXPECT_EQ(relay_.Calls("DELETE", "/api/v1/host/hosts/h9")[0]["body"], R"({"cascade":["h2"]})");
  Answer("DELETE", "/api/v1/host/hosts/h2", {{"status", 403}, {"body", R"({"error":"only the owner\r\n may"})"}});
  auto refused = remote_->RemoveDesktop(ctx_, "h2");
  ASSERT_FALSE(refused);
  auto* rf = base::As<refusal>(refused.error());
  ASSERT_TRUE(rf);
  EXPECT_EQ(rf->status, 403);
  // The relay's own words are passed on with the line break removed; the 500 below carries none,
  // so a general sentence is shown instead.
  EXPECT_EQ(rf->text, "only the owner may");
  Answer("DELETE", "/api/v1/host/hosts/h2", {{"status", 500}});
  EXPECT_EQ(remote_->RemoveDesktop(ctx_, "h2").error().Text(),
            "Quillmere Remote could not do that. Try again in a few minutes.");

  struct Case {
    std::string name;
    nlohmann::json fault;
    std::string err;
  } joins[] = {
      {"401", {{"status", 401}}, "the relay no longer accepts this machine's credential"},
      {"unreadable", {{"status", 201}, {"body", "{"}},
       "Quillmere could not read Quillmere Remote's answer. Check for a Quillmere update, then try again."},
      {"empty code", {{"status", 201}, {"body", R"({"code":"\u0007"})"}},
       "Quillmere could not read Quillmere Remote's answer. Check for a Quillmere update, then try again."},
  };
  for (const auto& c : joins) {
    Answer("POST", "/api/v1/host/pairings", c.fault);
    auto j = remote_->JoinCode(ctx_);
    ASSERT_FALSE(j) << c.name;
    EXPECT_EQ(j.error().Text(), c.err) << c.name;
  }
  // All faults are used up, so this call gets the relay's normal answer.
  auto j = remote_->JoinCode(ctx_);
  ASSERT_TRUE(j) << j.error().Text();
  EXPECT_EQ(j->code, "JOIN-7Q2K");
  EXPECT_GT(j->expires, std::chrono::system_clock::now());
  EXPECT_EQ(relay_.Calls("POST", "/api/v1/host/pairings").back()["body"], R"({"kind":"host"})");
}

TEST_F(AccountTest, DesktopsAreReadLikeAnyRecord) {
  const std::string unreadable =
      "Quillmere could not read Quillmere Remote's answer. Check for a Quillmere update, then try again.";
  // Key case does not matter, unknown fields are skipped along with anything nested in them, and
  // null leaves a field at its zero value, so a null desktop has an empty id. One value of the
  // wrong type, or text after the object, makes the whole answer unreadable rather than a partial
  // list.
  struct Case {
    std::string body;
    std::vector<std::string> ids;  // empty with err
    std::string err;
  } cases[] = {
      {R"({"HOSTS":[{"ID":"a","Name":"A","extra":{"x":[1,{"id":"no"}]},"online":null,"lastSeen":null}],"more":[{}]})",
       {"a"}, ""},
      {R"({"hosts":[null,{"id":"b"}]})", {"", "b"}, ""},
      {R"({"hosts":null})", {}, ""},
      {R"({"hosts":[{"id":5}]})", {}, unreadable},
      {R"({"hosts":[{"online":"yes"}]})", {}, unreadable},
      {R"({"hosts":[{"lastSeen":""}]})", {}, unreadable},
      {R"({"hosts":[{"name":["x"]}]})", {}, unreadable},
      {R"({"hosts":{"id":"a"}})", {}, unreadable},
      {R"({"hosts":"none"})", {}, unreadable},
      {R"([])", {}, unreadable},
      {R"({"hosts":[]} {})", {}, unreadable},
  };
  for (const auto& c : cases) {
    Answer("GET", "/api/v1/host/devices", {{"status", 200}, {"body", c.body}});
    auto d = remote_->Desktops(ctx_);
    if (!c.err.empty()) {
      ASSERT_FALSE(d) << c.body;
      EXPECT_EQ(d.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(d) << c.body << ": " << d.error().Text();
    std::vector<std::string> ids;
    for (const auto& e : *d) ids.push_back(e.ID);
    EXPECT_EQ(ids, c.ids) << c.body;
  }
}

TEST_F(AccountTest, LeavingForgetsTheRegistration) {
  // A relay that no longer knows the credential still lets the machine forget it.
  Answer("DELETE", "/api/v1/host/account", {{"status", 401}});
  auto n = remote_->DeleteAccount(ctx_);
  ASSERT_TRUE(n) << n.error().Text();
  // Zero because the relay did not say how many desktops went; the local registration is forgotten
  // all the same.
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(Saved(), (nlohmann::json{{"enabled", false}, {"relay", relay_.URL()}, {"credential", ""}}));
  EXPECT_FALSE(remote_->running());
  EXPECT_EQ(remote_->Details(ctx_).error(), errNotRegistered());
  // Unregistering with nothing registered forgets without asking.
  EXPECT_TRUE(remote_->Unregister(ctx_));

  ASSERT_TRUE(remote_->Enable(ctx_, "", "", "", ""));
  relay_.Set("account", {{"hosts", {{{"id", "a"}}, {{"id", "b"}}}}});
  Answer("DELETE", "/api/v1/host/account", {{"status", 503}});
  EXPECT_FALSE(remote_->DeleteAccount(ctx_));
  // A 503 leaves it open whether the account is gone, so the credential is kept and the deletion
  // can be asked for again.
  EXPECT_EQ(Saved()["credential"], Relay::Credential);
  n = remote_->DeleteAccount(ctx_);
  ASSERT_TRUE(n) << n.error().Text();
  // The two desktops set on the relay above.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Saved()["credential"], "");

  // Off, the account's address is not asked for, its details still are.
  ASSERT_TRUE(remote_->Enable(ctx_, "", "", "", ""));
  ASSERT_TRUE(remote_->Disable(ctx_));
  EXPECT_EQ(remote_->Account(ctx_).error(), errNotEnabled());
  auto before = relay_.Calls("GET", "/api/v1/host/account").size();
  // Details needs only the saved credential, which a plain Disable keeps, so it works with no Host
  // running.
  EXPECT_TRUE(remote_->Details(ctx_));
  EXPECT_EQ(relay_.Calls("GET", "/api/v1/host/account").size(), before + 1);
  ASSERT_TRUE(remote_->Unregister(ctx_));
  // One for the whole test: the earlier Unregister had no credential and sent nothing.
  EXPECT_EQ(relay_.Calls("DELETE", "/api/v1/host").size(), 1u);
  EXPECT_EQ(Saved()["credential"], "");
}

TEST_F(AccountTest, PushesThroughTheRunningConnection) {
  auto key = remote_->PushKey(ctx_);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(*key, "BRelayKey");
  auto gone = remote_->Push(ctx_, "https://push.example.com/sub/1");
  ASSERT_TRUE(gone) << gone.error().Text();
  // False means that the push service still has the subscription; true tells the caller to forget
  // it.
  EXPECT_FALSE(*gone);
  auto sent = relay_.Calls("POST", "host/push");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], R"({"endpoint":"https://push.example.com/sub/1"})");
  EXPECT_EQ(sent[0]["auth"], std::string("Bearer ") + Relay::Credential);
  Answer("POST", "host/push", {{"status", 200}, {"body", R"({"gone":true})"}});
  EXPECT_TRUE(*remote_->Push(ctx_, "e"));

  // The temporary column says whether a delivery may be tried again: 429, 502 and 503 pass by
  // themselves, while 400 and 404 would give the same answer each time.
  struct Case {
    int status;
    std::string err;
    bool temporary;
  } cases[] = {
      {503, "the relay could not send the notification (status 503); try again later", true},
      {429, "the relay could not send the notification (status 429); try again later", true},
      {502, "the push service did not take the notification; try again later", true},
      {400, "the relay does not send to this browser's push service; turn push off and on again on that device", false},
      {404, "the relay does not send push notifications", false},
  };
  for (const auto& c : cases) {
    Answer("POST", "host/push", {{"status", c.status}});
    auto p = remote_->Push(ctx_, "e");
    ASSERT_FALSE(p) << c.status;
    EXPECT_EQ(p.error().Text(), c.err);
    EXPECT_EQ(Temporary(p.error()), c.temporary) << c.status;
  }
  Answer("GET", "host/push", {{"status", 404}});
  key = remote_->PushKey(ctx_);
  ASSERT_TRUE(key);
  // A relay without push is no error when asked for its key: the empty key says so. The same 404
  // for a delivery is an error, as in the table above.
  EXPECT_EQ(*key, "");

  // Off: no key and no error; a push is refused.
  ASSERT_TRUE(remote_->Disable(ctx_));
  key = remote_->PushKey(ctx_);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "");
  EXPECT_EQ(remote_->Push(ctx_, "e").error(), errNotEnabled());
}

TEST_F(RemoteTest, SavedAndPing) {
  // Qualified because the fixture has a Saved of its own, which reads the raw file. With no file
  // the answer is off, on the default relay passed in.
  auto s = tunnel::Saved(dir_.path, {"https://relay.example.com", ""});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(s->enabled);
  EXPECT_EQ(s->relay, "https://relay.example.com");
  testkit::WriteFile(File(), R"({"enabled":true,"relay":"https://other.example.com","credential":"c"})");
  s = tunnel::Saved(dir_.path, {"https://relay.example.com", ""});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->relay, "https://other.example.com");
  testkit::WriteFile(File(), "[");
  EXPECT_FALSE(tunnel::Saved(dir_.path, {}));

  // The relay's clock 90 s ahead of ours; a fake clock keeps the round trip at zero.
  base::FakeClock clock;
  relay_.Fault({{"method", "GET"}, {"path", "/healthz"}, {"status", 200}, {"date", HTTPDate(clock.Now() + 90s)}});
  auto p = Ping(ctx_, relay_.URL() + "/", clock);
  EXPECT_FALSE(p.err) << p.err.Text();
  ASSERT_TRUE(p.offset);
  // With no time passing during the call, the offset is just the relay's Date minus our time, so
  // it comes out exact.
  EXPECT_EQ(*p.offset, 90s);
  EXPECT_EQ(relay_.Calls("GET", "/healthz").size(), 1u);
  EXPECT_EQ(relay_.Calls("GET", "/healthz")[0]["auth"], "");

  relay_.Fault({{"method", "GET"}, {"path", "/healthz"}, {"status", 200}, {"date", nullptr}, {"delay", 150}});
  p = Ping(ctx_, relay_.URL(), base::SystemClock());
  // The round trip is reported even though the answer had no Date; only the offset is missing and
  // the error says why.
  EXPECT_GE(p.rtt, 150ms);
  EXPECT_FALSE(p.offset);
  EXPECT_EQ(p.err.Text(),
            R"(it sent no time: parsing time "" as "Mon Jan _2 15:04:05 2006": cannot parse "" as "Mon")");

  relay_.Fault({{"method", "GET"}, {"path", "/healthz"}, {"status", 503}});
  p = Ping(ctx_, relay_.URL(), base::SystemClock());
  EXPECT_EQ(p.err.Text(), "it answered 503 Service Unavailable");
  // An answer other than success gives no round trip, however long it took.
  EXPECT_EQ(p.rtt, Duration::zero());
}

TEST(Printable, DropsWhatCannotBeShown) {
  // Characters that cannot be shown are removed without a space in their place, so "tab\there"
  // closes up. Of an escape sequence only the escape character goes and the rest stays as plain
  // text. A byte that is not valid UTF-8 is replaced by U+FFFD instead of being dropped.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"tab\there", "tabhere"},
      {"line\r\nbreak", "linebreak"},
      {"esc\x1b[31mred", "esc[31mred"},
      {"zero\u200bwidth", "zerowidth"},
      {"nb\u00a0space", "nbspace"},
      {"Grüße, 東京 ✓", "Grüße, 東京 ✓"},
      {"bad \xff byte", "bad \uFFFD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.want) << c.in;
  // The limit counts characters, not bytes: each "é" takes two bytes in UTF-8, so 400 of them are
  // cut to 300 characters, which is 600 bytes. Counting bytes would keep only 150.
  std::string many;
  for (int i = 0; i < 400; i++) many += "é";
  std::string cut;
  for (int i = 0; i < 300; i++) cut += "é";
  EXPECT_EQ(printable(many), cut);
}

}  // namespace
}  // namespace qm::tunnel
