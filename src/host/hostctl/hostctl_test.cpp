/*
 * Exercises the host-control calls and the daily update check without a real updater or real time.
 * RegisterUpdates puts the handlers on a test server; a harness sends calls through it, and the
 * tests then compare three things: the reply, what the scripted updater recorded, and what was
 * written to the audit list. The daily check runs on its own thread against a fake clock, so a
 * test has to see the task asleep before it moves the time. State touched from several threads is
 * held in atomics or read under a mutex.
 */
#include "host/hostctl/hostctl.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "host/api/testutil_test.hpp"
#include "lib/base/ctx.hpp"

namespace qm::hostctl {
namespace {

using namespace std::chrono_literals;
using api::testing::Json;
using api::testing::Parse;

// The scripted checkErr and FakeUpdater::Busy both take the error from here, so base::Is compares
// against the same one.
const Error& busyErr() {
  static const Error e = base::New("an update or restart is already under way");
  return e;
}

// The updater's part that host control drives, scripted.
struct FakeUpdater : Updater {
  // Guards state and calls; mutable because Now() is const and still has to lock.
  mutable std::mutex mu;
  State state{{"v1.0.39", "v1.0.38"}, {}, "idle", "", "", "", false};
  Error checkErr, installErr;
  std::vector<std::string> calls;
  std::atomic<int> checks{0};
  // Install sets the first on entry; with blockInstall it then waits for the second, which holds a
  // download open for as long as a test wants.
  base::Event installing, finishInstall;
  bool blockInstall = false;
  std::function<void(State&)> onCheck;

  State Now() const override {
    std::lock_guard g(mu);
    return state;
  }
  Error CheckAll(const Ctx&) override {
    std::lock_guard g(mu);
    calls.push_back("check");
    // A busy refusal leaves the state alone, so it can reach the client as an error of the call,
    // while a real failure shows up in the status.
    if (checkErr && !Busy(checkErr)) state.Error = checkErr.Text();
    return checkErr;
  }
  Error CheckLatest(const Ctx&) override {
    // Counted apart from calls, which records "check" for CheckAll alone. The onCheck hook below
    // runs with mu held: it may change the state it is given, but must not call back into a method
    // that locks mu.
    checks++;
    std::lock_guard g(mu);
    if (onCheck) onCheck(state);
    return checkErr;
  }
  Error Install(const Ctx& ctx, const std::string& v, bool whenIdle) override {
    installing.Set();
    if (blockInstall) {
      // Waits on the background context, so a cancelled ctx does not wake it; ctx is looked at
      // after the release, and if it has ended nothing is recorded. The lock is taken later still,
      // so Now() can answer during the wait.
      finishInstall.Wait(Ctx::Background());
      if (ctx.Done()) return base::New("the download stopped");
    }
    std::lock_guard g(mu);
    // An empty version stays visible in the record: "install " when asked for now, "install  idle"
    // with two spaces when asked for whenIdle.
    calls.push_back("install " + v + (whenIdle ? " idle" : ""));
    if (!installErr) state.Phase = "restarting";
    return installErr;
  }
  Error Restart(bool whenIdle) override {
    std::lock_guard g(mu);
    calls.push_back(whenIdle ? "restart idle" : "restart");
    return {};
  }
  void Cancel() override {
    std::lock_guard g(mu);
    calls.push_back("cancel");
  }
  bool Busy(const Error& err) const override { return base::Is(err, busyErr()); }
};

struct Fixture {
  api::testing::Fixture fx;
  std::shared_ptr<FakeUpdater> up = std::make_shared<FakeUpdater>();
  // Read anew at every Local callback, so a test can switch it between two calls.
  std::atomic<bool> local{true};
  std::atomic<int> quits{0};
  std::mutex mu;
  std::vector<std::string> audit;

  Fixture() {
    // The callbacks capture this, so the fixture must stay where it was built. SessionCount{3, 1}
    // comes back in the status as open 3 and working 1.
    RegisterUpdates(*fx.srv, "v1.0.38",
                    {.Updater = up,
                     .Sessions = [] { return SessionCount{3, 1}; },
                     .Local = [this](const Ctx&, api::Conn&) { return local.load(); },
                     .Record = [this](const Ctx&, std::string_view a, std::string_view t) {
                       // One entry is action, bar, target: "update|v1.0.39", or "update|" when no
                       // version was named.
                       std::lock_guard g(mu);
                       audit.push_back(std::string(a) + "|" + std::string(t));
                     },
                     .Quit = [this] { quits++; }});
  }
  std::vector<std::string> Audit() {
    std::lock_guard g(mu);
    return audit;
  }
};

TEST(Updates, StatusCheckInstallRestart) {
  Fixture f;
  api::Harness c(*f.fx.srv);
  c.Hello();
  // "available" is false although v1.0.39 is listed: it follows the updater's own flag and is not
  // worked out from the versions.
  EXPECT_EQ(Parse(c.Call("host.updateStatus"))["result"],
            Json::parse(R"({"current":"v1.0.38","versions":["v1.0.39","v1.0.38"],"available":false,"phase":"idle",
                            "working":1,"open":3,"local":true})"));

  // A check that fails offline is in the status, not an error of the call.
  f.up->checkErr = base::New("the download site did not answer");
  auto offline = Parse(c.Call("host.checkUpdate"));
  EXPECT_EQ(offline["result"]["error"], "the download site did not answer");

  f.up->checkErr = busyErr();
  auto busy = Parse(c.Call("host.checkUpdate"))["error"];
  EXPECT_EQ(busy["code"], "conflict");
  EXPECT_EQ(busy["message"], "an update or restart is already under way");

  // The failed install still appears in both lists at the end: the attempt is audited whatever its
  // outcome.
  f.up->installErr = base::New("the checksum did not match");
  auto bad = Parse(c.Call("host.install", R"({"version":"v1.0.39"})"))["error"];
  EXPECT_EQ(bad["code"], "unavailable");
  EXPECT_EQ(bad["message"], "the checksum did not match");
  f.up->installErr = {};
  EXPECT_EQ(Parse(c.Call("host.install", R"({"whenIdle":true})"))["result"]["phase"], "restarting");

  EXPECT_EQ(Parse(c.Call("host.restart", R"({"cancel":true})"))["result"]["current"], "v1.0.38");
  EXPECT_TRUE(Parse(c.Call("host.restart", R"({"whenIdle":true})")).contains("result"));
  // A wrongly typed parameter is refused before the updater or the audit is reached, so neither
  // list below has an entry for it.
  EXPECT_EQ(Parse(c.Call("host.restart", R"({"whenIdle":"yes"})"))["error"]["message"], "bad params");

  // Cancelling is not audited.
  EXPECT_EQ(f.Audit(), (std::vector<std::string>{"update|v1.0.39", "update|", "restart|"}));
  std::lock_guard g(f.up->mu);
  EXPECT_EQ(f.up->calls, (std::vector<std::string>{"check", "check", "install v1.0.39", "install  idle", "cancel",
                                                   "restart idle"}));
}

TEST(Updates, InstallOutlivesTheClientThatAsked) {
  Fixture f;
  f.up->blockInstall = true;
  api::Harness c(*f.fx.srv);
  c.Hello();
  // Sent without waiting for the answer, which cannot come while Install is blocked.
  c.Send(7, "host.install", "{}");
  ASSERT_TRUE(f.up->installing.WaitFor(20s));
  // The client goes away while the download runs.
  c.pipe().Close();
  // Time for the server to notice the close. Released sooner, Install could finish before a
  // cancellation arrived, and the test would pass either way.
  c.Wait(500ms);
  f.up->finishInstall.Set();
  // Had the client's leaving ended the install's context, Install would have returned before
  // recording, and the list would stay empty.
  EXPECT_TRUE(api::testing::Eventually([&] {
    std::lock_guard g(f.up->mu);
    return f.up->calls == std::vector<std::string>{"install "};
  }));
}

TEST(Updates, QuitOnlyAtTheMachineAndLater) {
  Fixture f;
  api::Harness c(*f.fx.srv);
  c.Hello();
  f.local = false;
  auto refused = Parse(c.Call("host.quit"))["error"];
  EXPECT_EQ(refused, Json::parse(R"({"code":"forbidden","message":"this can only be done on the machine itself",
                                     "reason":"at_machine"})"));
  f.local = true;
  EXPECT_EQ(Parse(c.Call("host.quit"))["result"], Json::object());
  // One entry for two calls: the refused quit left no trace.
  EXPECT_EQ(f.Audit(), (std::vector<std::string>{"quit|"}));
  f.fx.clock.Advance(299ms);
  // Real time, in which a timer that fired too early would get to run its quit.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.quits.load(), 0);
  // The server's timers read the clock before they sleep on it, so a fake
  // clock moved in between is seen late: time goes on until the quit comes.
  EXPECT_TRUE(api::testing::Eventually([&] {
    f.fx.clock.Advance(1ms);
    return f.quits.load() == 1;
  }));
}

TEST(Updates, EventReachesOwnersOnly) {
  Fixture f;
  api::Harness owner(*f.fx.srv), watcher(*f.fx.srv, "watch");
  owner.Hello();
  watcher.Hello();
  // No Local callback is given here, and the event then says local is false.
  Notify(*f.fx.srv, "v1.0.38", {.Updater = f.up});
  auto frame = owner.Next();
  ASSERT_TRUE(frame);
  auto ev = Parse(std::optional<std::string>(frame->payload));
  EXPECT_EQ(ev["event"], "host.update");
  EXPECT_EQ(ev["data"]["local"], false);
  // The watcher's next frame is its answer to a later call, not the event.
  auto answer = Parse(watcher.Call("hello", R"({"major":1,"minor":20})"));
  EXPECT_FALSE(answer.contains("event"));
  EXPECT_TRUE(watcher.TakeEvents().empty());
}

// The daily task on a fake clock: each turn is one hour of the clock.
struct DailyRun {
  // Daily runs on t from the constructor's body, after the members it uses have been built.
  base::FakeClock clock;
  FakeUpdater up;
  std::atomic<bool> allowed{true};
  std::atomic<int> asked{0};
  std::mutex mu;
  std::vector<std::string> told;
  std::pair<Ctx, CancelFunc> ctx = base::WithCancel(Ctx::Background());
  std::thread t;

  explicit DailyRun(DailyOptions o = {}) {
    o.clock = &clock;
    t = std::thread([this, o] {
      // The count goes up once a turn, also when the answer is no, which is how turn() knows that
      // a turn has happened.
      Daily(ctx.first, up, [this] { asked++; return allowed.load(); },
            [this](const std::string& v) {
              std::lock_guard g(mu);
              told.push_back(v);
            },
            o);
    });
  }
  ~DailyRun() {
    // Cancel before joining: the task runs until its context ends, so the join would otherwise
    // hang.
    ctx.second();
    t.join();
  }
  // Moves the clock on once the task sleeps, and waits for the turn that follows.
  void turn(std::chrono::nanoseconds d) {
    int before = asked.load();
    // Moving the clock before the task sleeps would start its wait from the later time, and the
    // turn would not come.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(d);
    // Exactly one more: even a jump of 25 hours makes a single turn, not 25.
    ASSERT_TRUE(api::testing::Eventually([&] { return asked.load() == before + 1; }));
    ASSERT_TRUE(clock.WaitForSleepers(1));  // the turn is over
  }
  std::vector<std::string> Told() {
    std::lock_guard g(mu);
    return told;
  }
};

TEST(Daily, OffChecksNothingAndNewerReleasesAreToldOnce) {
  {
    DailyRun off;
    off.allowed = false;
    off.turn(60s);
    // More than a day on, when a check would be due if checking were allowed.
    off.turn(25h);
    EXPECT_EQ(off.up.checks.load(), 0);
  }
  DailyRun d;
  std::string latest = "v1.0.39";
  d.up.onCheck = [&latest](Updater::State& s) {
    s.Available = true;
    s.Latest = latest;
  };
  d.turn(60s);  // the first turn checks
  d.turn(1h);   // within a day: no check
  EXPECT_EQ(d.up.checks.load(), 1);
  d.turn(24h);  // a day later: checked again, the same release is not told again
  EXPECT_EQ(d.up.checks.load(), 2);
  EXPECT_EQ(d.Told(), (std::vector<std::string>{"v1.0.39"}));
  {
    // CheckLatest holds this lock while the hook reads latest on the task's thread.
    std::lock_guard g(d.up.mu);
    latest = "v1.0.40";
  }
  d.turn(24h);
  EXPECT_EQ(d.Told(), (std::vector<std::string>{"v1.0.39", "v1.0.40"}));
}

TEST(Daily, NotAReleaseOrSwitchedOffReturnsAtOnce) {
  for (DailyOptions o : {DailyOptions{.released = false}, DailyOptions{.off = true}}) {
    FakeUpdater up;
    base::FakeClock clock;
    o.clock = &clock;
    // Neither the clock moves nor the context ends, so a Daily that went to sleep would overrun
    // the five seconds. The null callback is fine because nothing is ever told.
    EXPECT_TRUE(testkit::FinishesWithin(5s, [&] { Daily(Ctx::Background(), up, [] { return true; }, nullptr, o); }));
    EXPECT_EQ(up.checks.load(), 0);
  }
}

TEST(Daily, TheModuleRunsItUntilItCloses) {
  auto up = std::make_shared<FakeUpdater>();
  base::FakeClock clock;
  auto m = Service::New({.version = "v1.0.38", .updates = Updates{.Updater = up}, .allowed = [] { return true; },
                         .daily = {.clock = &clock}});
  // The service started the task by itself; from here the steps are those of DailyRun::turn.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(60s);
  ASSERT_TRUE(api::testing::Eventually([&] { return up->checks.load() == 1; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Closing ends the hour's wait at once.
  EXPECT_TRUE(testkit::FinishesWithin(5s, [&] { m->Close(); }));
  // Far enough for another check, had the task outlived Close.
  clock.Advance(25h);
  EXPECT_EQ(up->checks.load(), 1);
}

}  // namespace
}  // namespace qm::hostctl
