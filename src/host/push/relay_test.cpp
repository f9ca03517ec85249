// Push against the stand-in relay (tests/relay/relay.mjs): the key and the
// pushes travel its "host/push" interface, and its scripted answers play the
// push service's "gone" and a relay that is briefly down.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/api/pipe.hpp"
#include "host/api/testutil_test.hpp"
#include "host/push/push.hpp"
#include "host/tunnel/relay.hpp"
#include "host/tunnel/testrelay.hpp"
#include "lib/http/client.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::push {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using api::testing::Parse;

constexpr const char* Credential = tunnel::Relay::Credential;

// The relay's "host/push" as the relay link speaks it: the credential as the
// bearer, no answer and 429 or 5xx worth a retry.
class HostPush : public Relay {
 public:
  // The path is appended as is, so the base must come without a trailing slash.
  explicit HostPush(std::string base) : url_(std::move(base) + "/api/ide/v1/host/push") {}
  Result<bool> Push(const Ctx& ctx, const std::string& endpoint) override {
    auto r = tunnel::send(ctx, "POST", url_, Credential, Json{{"endpoint", endpoint}}.dump(), 15s);
    // With no answer there is no status to judge by, so the failure is always marked as worth a
    // retry.
    if (!r) return Fail(retryable(base::New("the relay could not be reached; check this machine's connection and try again")));
    // Integer division accepts the whole 2xx range. The result is true only when the subscription
    // has ended; an object without "gone" reads as false, a plain delivery.
    if (r->status / 100 == 2) return Json::parse(r->body, nullptr, false).value("gone", false);
    Error e = base::New("the relay could not send the notification (status " + std::to_string(r->status) +
                        "); try again later");
    // A 503 or 429 leaves here marked for retry, while a 404 falls through to the unmarked error
    // below.
    if (r->status == 429 || r->status >= 500) return Fail(retryable(e));
    return Fail(e);
  }
  // Unlike in Push, a transport error is passed on as it is, without the retry mark.
  Result<std::string> PushKey(const Ctx& ctx) override {
    auto r = tunnel::send(ctx, "GET", url_, Credential, std::nullopt, 15s);
    if (!r) return Fail(r.error());
    return Json::parse(r->body, nullptr, false).value("vapidPublicKey", "");
  }

 private:
  std::string url_;
};

// Builds a device whose keys are one character repeated to the lengths of ML-DSA-87 and Ed25519
// public keys. A caller can thus act as this device by repeating the same character. The id also
// ends the endpoint, so "p1" gives ".../send/p1", which the test expects in the pushed body.
trust::Device Phone(std::string id, char key) {
  trust::Device d{.ID = id, .Name = "Phone " + id, .Role = "watch"};
  d.MLDSA.b = std::string(2592, key);
  d.Ed25519.b = std::string(32, key);
  d.AddedAt = trust::Time{std::chrono::floor<std::chrono::seconds>(base::SysTime::clock::now()) - 1h};
  d.VerifiedAt = d.AddedAt;
  d.AddedBy = d.VerifiedBy = trust::Shell;
  d.Push = trust::PushSub{.Endpoint = "https://fcm.googleapis.com/fcm/send/" + id,
                          .Kinds = {R"({"waiting":true,"finished":true,"error":true})"}};
  return d;
}

proto::Session Waiting(std::string id) {
  proto::Session s;
  s.ID = std::move(id);
  s.State = "waiting";
  return s;
}

// Runs three deliveries through one service and one relay. The call count is cumulative, so the
// phases depend on their order: 1 after the plain push, 3 after the failed one and its retry, 4
// after the "gone" answer.
TEST(StandInRelay, KeysPushesGoneAndRetries) {
  tunnel::Relay relay;
  ASSERT_FALSE(relay.URL().empty());
  auto pushes = [&] { return relay.Calls("POST", "host/push"); };
  testkit::TempDir dir{"qm-push"};
  // The device list has to be on disk before the store opens this directory.
  testkit::WriteFile(dir / "devices.json",
                     json::EncodeIndent(trust::detail::ListData{.Devices = {Phone("p1", 'a')}, .Notices = {}}));
  auto store = trust::Store::Open({.dir = dir.path, .machine = "box"});
  DevicesOf<trust::Store> devices(*store);
  std::mutex mu;
  std::vector<std::string> lines;
  // The lock lets the service log from another thread while the test reads the lines.
  base::FuncLogger log([&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  });
  // Time moves only when the test advances it, so the retry delay takes no real waiting.
  base::FakeClock clock;
  api::testing::Fixture fx;
  auto svc = Service::New(devices, &log, &clock);
  svc->SetRelay(std::make_shared<HostPush>(relay.URL()));
  Register(*fx.srv, *svc);
  // The context carries the same repeated 'a' keys as p1 in the device file, which ties this
  // connection to that device.
  api::Harness phone(*fx.srv, "watch", {}, store->Context(Ctx::Background(), {.mldsa = std::string(2592, 'a'),
                                                                              .ed25519 = std::string(32, 'a')}));
  phone.Hello();
  EXPECT_EQ(Parse(phone.Call("push.status"))["result"]["key"], "BRelayKey");

  // A push: the endpoint, with the credential.
  svc->Observe("session.changed", Waiting("s1"));
  ASSERT_TRUE(testkit::Eventually([&] { return pushes().size() == 1; }));
  auto first = pushes()[0];
  EXPECT_EQ(first["auth"], std::string("Bearer ") + Credential);
  EXPECT_EQ(Json::parse(first["body"].get<std::string>()), Json({{"endpoint", "https://fcm.googleapis.com/fcm/send/p1"}}));
  // Each phase ends with nothing pending, so the fault scripted next can only meet the push it is
  // meant for.
  ASSERT_TRUE(testkit::Eventually([&] { return svc->PendingForTest() == 0; }));

  // The relay is down once: tried again 5 s later.
  relay.Fault({{"method", "POST"}, {"path", "host/push"}, {"status", 503}});
  clock.Advance(60s);
  svc->Observe("session.changed", Waiting("s2"));
  ASSERT_TRUE(testkit::Eventually([&] { return pushes().size() == 2; }));
  // The retry must already be sleeping before the clock moves. Advancing sooner could start its 5
  // s from the later time, and the third call would never come.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(5s);
  ASSERT_TRUE(testkit::Eventually([&] { return pushes().size() == 3; }));
  ASSERT_TRUE(testkit::Eventually([&] { return svc->PendingForTest() == 0; }));

  // The push service says the subscription ended: it is removed and logged.
  relay.Fault({{"method", "POST"}, {"path", "host/push"}, {"status", 200}, {"body", {{"gone", true}}}});
  clock.Advance(60s);
  svc->Observe("session.changed", Waiting("s3"));
  // "Gone" arrives with status 200, so it is a final answer and not a failure: one more call, 3 +
  // 1 = 4, and no retry left pending.
  ASSERT_TRUE(testkit::Eventually([&] { return svc->PendingForTest() == 0 && pushes().size() == 4; }));
  EXPECT_TRUE(store->PushDevices()->empty());
  {
    std::lock_guard g(mu);
    // Comparing the whole list also shows that the earlier 503 and its successful retry logged
    // nothing.
    EXPECT_EQ(lines, std::vector<std::string>{"push: " + std::string(Ended)});
  }
  EXPECT_TRUE(Parse(phone.Call("push.status"))["result"]["devices"].empty());
  // The service goes first because it reaches the store through the devices adapter.
  svc->Close();
  store->Close();
}

}  // namespace
}  // namespace qm::push
