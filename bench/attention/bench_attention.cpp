// From a posted hook to the notification on screen: a session of the host (a
// stand-in program on its terminal) turns waiting by the hook Claude Code would
// post, and the window program's host link, attention model and libnotify
// notifier carry it to a notification server on a private session bus. The
// time runs from the start of the post to the server's Notify; between rounds
// the session goes back to work and the notification is withdrawn.
//
// The baseline, in the same run, is the hook post's own answer. Goal: a p50 of
// at most 300 ms from post to Notify; the ratio is that p50 over the post's.
#include <nlohmann/json.hpp>

#include "../common/host.hpp"
#include "../common/rpc.hpp"
#include "cmd/quillmere-app/attention/attention.hpp"
#include "cmd/quillmere-app/hostlink.hpp"
#include "cmd/quillmere-app/notifier.hpp"
#include "lib/base/clock.hpp"
#include "lib/hostcall/hostcall.hpp"

namespace {

using namespace qm::bench::host;
using nlohmann::json;
namespace attention = qm::attention;

constexpr int Rounds = 20;

// The next call the notification server reports of that name.
json Call(Lines& server, const std::string& name) {
  for (;;) {
    json j = json::parse(server.Line(), nullptr, false);
    if (j.is_object() && j.value("call", "") == name) return j;
  }
}

struct Quiet : attention::Tray, attention::Badge, attention::Window, attention::Actions {
  std::atomic<int> shown{0};
  void Show(const attention::Menu&) override { ++shown; }
  void SetCount(int) override {}
  bool Focused() override { return false; }
  void Open() override {}
  void OpenSession(const std::string&) override {}
  void Pair() override {}
  void Quit() override {}
  void RestartHost() override {}
  void RestartToUpdate() override {}
  void SetStartAtSignIn(bool) override {}
};

}  // namespace

int main() {
  return Main("bench_attention", [] {
    DevNull null;
    Env plain(fs::temp_directory_path().string());
    Lines bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, plain, null.fd);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.Line().c_str(), 1);
    Env withBus(fs::temp_directory_path().string());
    Lines server({"/usr/bin/python3", QM_SOURCE_DIR "/src/cmd/quillmere-app/testdata/notify_server.py", "actions,body"},
                 withBus, null.fd);
    qm::bench::must(server.Line() == "\"ready\"", "the notification server");

    StandInHome standIn;
    auto& [home, bin, project, seen, env] = standIn;
    Host host(home, env);
    Client c(host.addr, host.token);
    std::string projectId = openProject(c, project);
    std::string session = Result(c, "sessions.start", {{"projectId", projectId}})["id"];
    auto [token, launch] = standIn.Given();
    qm::hostcall::HostTarget hooks{"http://" + host.addr + "/hook?session=" + session, token, launch};

    qm::app::uiLoop loop(false);
    qm::app::systemNotifier notifier(loop, qm::base::Discard(), [](const attention::Notice&) {});
    qm::bench::must(notifier.Up(), "asking the notification server");
    Quiet quiet;
    qm::base::FakeClock clock;
    attention::Desk desk(quiet, quiet, notifier, quiet, quiet, clock);
    qm::app::hostLink link({.dir = home.data, .version = "bench", .desk = &desk, .log = &qm::base::Discard()});
    auto [ctx, stop] = qm::base::WithCancel(qm::Ctx::Background());
    std::thread following([&, ctx = ctx] { link.run(ctx); });
    for (int i = 0; i < 1000 && (!link.client() || quiet.shown < 2); ++i) std::this_thread::sleep_for(10ms);
    qm::bench::must(link.client() != nullptr, "connecting to the host");

    auto post = [&](const json& body) {
      auto r = hooks.Post(qm::Ctx::Background(), "", body.dump());
      qm::bench::must(r && r->status < 300, "posting a hook");
    };
    const json waits = {{"hook_event_name", "PermissionRequest"}, {"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}};
    const json works = {{"hook_event_name", "PostToolUse"}, {"tool_name", "Bash"}};
    std::vector<double> answered, notified;
    for (int i = 0; i < Rounds + 2; ++i) {
      clock.Advance(std::chrono::seconds(9));  // past the spacing between notifications
      auto t0 = Clock::now();
      post(waits);
      auto t1 = Clock::now();
      Call(server, "Notify");
      auto t2 = Clock::now();
      if (i >= 2) {  // the first rounds warm the connections up
        answered.push_back(Micros(t1 - t0));
        notified.push_back(Micros(t2 - t0));
      }
      post(works);
      Call(server, "CloseNotification");
    }
    stop();
    following.join();

    const double hookP50 = Median(answered) / 1000, notifyP50 = Median(notified) / 1000;
    std::printf("post to Notify, p50 of %d: %.1f ms (p90 %.1f ms); goal at most 300 ms: %s\n", Rounds, notifyP50,
                Quantile(notified, 0.9) / 1000, notifyP50 <= 300 ? "met" : "MISSED");
    std::printf("baseline, the hook post's own answer, p50: %.1f ms\n", hookP50);
    std::printf("ratio post-to-Notify / post answered: %.2f\n", notifyP50 / hookP50);
  });
}
