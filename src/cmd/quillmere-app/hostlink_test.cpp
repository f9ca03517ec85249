// The window program's attention end to end: the real host with stand-in
// Claude Code sessions moved by the hooks they would post, followed by the host
// link into the model, drawn on the real tray, badge and notifications, read
// back by a StatusNotifier host, a launcher listener and a notification server
// on a private session bus and X server.
#include "cmd/quillmere-app/hostlink.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "claude_code.hpp"
#include "cmd/quillmere-app/badge.hpp"
#include "cmd/quillmere-app/desktop_test.hpp"
#include "cmd/quillmere-app/notifier.hpp"
#include "cmd/quillmere-app/tray.hpp"
#include "e2e/host.hpp"
#include "lib/base/clock.hpp"
#include "lib/hostcall/hostcall.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using testing::Desktop;
using testing::json;
using testing::Peer;
using namespace std::chrono_literals;

struct Recorded : attention::Actions {
  base::Mutex mu;
  std::vector<std::string> calls QM_GUARDED_BY(mu);
  base::Event any;
  void note(std::string c) {
    base::Lock l(mu);
    calls.push_back(std::move(c));
    any.Set();
  }
  void Open() override { note("open"); }
  void OpenSession(const std::string& id) override { note("open " + id); }
  void Pair() override { note("pair"); }
  void Quit() override { note("quit"); }
  void RestartHost() override { note("restart host"); }
  void RestartToUpdate() override { note("restart to update"); }
  void SetStartAtSignIn(bool on) override { note(on ? "autostart on" : "autostart off"); }
};

struct Window : attention::Window {
  std::atomic<bool> focused{false};
  bool Focused() override { return focused; }
};

std::string envOf(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::stringstream ss(all);
  for (std::string e; std::getline(ss, e, '\0');)
    if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
  return "";
}

// The host, the peers and the program's side, with the host link following.
struct Rig {
  Desktop& desktop = Desktop::Get();
  std::unique_ptr<testing::Child> notes = Peer("notify_server.py", {"actions,body"});
  std::unique_ptr<testing::Child> trayHost = Peer("tray_host.py");
  std::unique_ptr<testing::Child> launcher = Peer("launcher_listener.py", {"100000"});
  e2e::Home home;
  std::string project = home.root + "/project";
  std::unique_ptr<e2e::Host> host;
  std::unique_ptr<e2e::Client> web;
  std::string projectID;

  base::Mutex logMu;
  std::vector<std::string> logged QM_GUARDED_BY(logMu);
  base::FuncLogger log{[this](std::string_view l) {
    base::Lock g(logMu);
    logged.emplace_back(l);
  }};
  base::FakeClock clock;
  Recorded actions;
  Window window;
  std::unique_ptr<attention::Desk> desk;
  std::unique_ptr<systemNotifier> notifier;
  std::unique_ptr<trayIcon> tray;
  GDBusConnection* bus = nullptr;
  std::unique_ptr<dockBadge> badge;
  std::unique_ptr<hostLink> link;
  Ctx ctx = Ctx::Background();
  CancelFunc stop;
  std::thread following;

  Rig() {
    fs::create_directories(home.root + "/bin");
    fs::create_directories(project);
    harness::WriteStandIn(home.root + "/bin", {{"STANDIN_CLAUDE_SIGNED_IN", "true"}, {"STANDIN_CLAUDE_STAY", "1"}});
    startHost();
    notifier = std::make_unique<systemNotifier>(desktop.Loop(), log, [this](const attention::Notice& n) { desk->Clicked(n); });
    auto t = newTrayIcon(desktop.Loop());
    EXPECT_TRUE(t) << t.error().Text();
    tray = std::move(*t);
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    badge = std::make_unique<dockBadge>(bus, log);
    badge->start();
    desk = std::make_unique<attention::Desk>(*tray, *badge, *notifier, window, actions, clock);
    link = std::make_unique<hostLink>(hostLink::Options{.dir = home.data, .version = "test", .desk = desk.get(), .log = &log});
  }
  ~Rig() {
    stop();
    if (following.joinable()) following.join();
    link.reset();
    desk.reset();
    badge.reset();
    if (bus) g_object_unref(bus);
    tray.reset();
    notifier.reset();
  }
  void startHost() {
    host = std::make_unique<e2e::Host>(home, e2e::HostOptions{.env = {{"PATH", home.root + "/bin:/usr/bin:/bin"}}});
    ASSERT_FALSE(host->addr.empty());
    web = std::make_unique<e2e::Client>(*host);
    projectID = web->Result("projects.open", {{"path", project}}).value("id", "");
    ASSERT_FALSE(projectID.empty()) << host->Stderr();
  }
  void follow() {
    auto [c, cancel] = WithCancel(Ctx::Background());
    ctx = c;
    stop = cancel;
    following = std::thread([this] { link->run(ctx); });
  }

  struct Session {
    std::string id;
    hostcall::HostTarget hooks;
  };
  Session start(const std::string& name) {
    json s = web->Result("sessions.start", {{"projectId", projectID}, {"prompt", name}, {"cols", 80}, {"rows", 24}});
    Session out{s.value("id", ""), {}};
    pid_t pid = s.value("pid", 0);
    EXPECT_GT(pid, 0) << s.dump();
    out.hooks.url = "http://" + host->addr + "/hook?session=" + out.id;
    // The stand-in has the session's environment once it runs.
    for (int i = 0; i < 200 && out.hooks.token.empty(); ++i) {
      out.hooks.token = envOf(pid, "QUILLMERE_HOOK_TOKEN");
      out.hooks.launch = envOf(pid, "QUILLMERE_LAUNCH");
      if (out.hooks.token.empty()) std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(out.hooks.token.empty()) << "the session's environment has no hook token";
    return out;
  }
  void hook(const Session& s, const json& body) {
    auto r = s.hooks.Post(Ctx::Background(), "", body.dump());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_LT(r->status, 300) << body.dump();
  }
  void wait(const Session& s) {
    hook(s, {{"hook_event_name", "PermissionRequest"}, {"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}});
  }
  void work(const Session& s) { hook(s, {{"hook_event_name", "PostToolUse"}, {"tool_name", "Bash"}}); }

  // The tray once it shows this title (the last state read when it never does).
  json trayTitled(const std::string& title, std::chrono::milliseconds limit = 20s) {
    return trayHost->Until([&](const json& s) { return s.value("title", "") == title; }, limit);
  }
  // The badge once it carries this count.
  bool badged(int n) {
    json want = {{"count", n}, {"count-visible", n != 0}};
    return launcher->Until([&](const json& u) { return u["props"] == want; }, 20s)["props"] == want;
  }
  std::vector<std::string> labels(const json& tray) {
    std::vector<std::string> out;
    for (const auto& r : tray["items"]) out.push_back(r["type"] == "separator" ? "-" : r["label"].get<std::string>());
    return out;
  }
};

struct Quiet : attention::Tray, attention::Badge, attention::Notifier {
  std::atomic<int> shown{0};
  void Show(const attention::Menu&) override { ++shown; }
  void SetCount(int) override {}
  void Notify(const attention::Notice&) override {}
  void Withdraw() override {}
};

// A host that cannot be reached, or an address that would send the token
// elsewhere: one "tray: " line without the token, and the model is not told of
// a connection.
TEST(HostLink, FailedConnectionsAreLoggedOnce) {
  struct Case {
    std::string page, line;
  } cases[] = {
      {"http://127.0.0.1:1/#token=secret-token", "tray: connecting to Quillmere: "},
      {"http://localhost:1/#token=secret-token", "tray: localhost:1 is not on this machine, and the token goes nowhere else"},
      {"http://127.0.0.1:1/#token=", "tray: Quillmere's address has no token"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> logged;
    base::FuncLogger log([&](std::string_view l) { logged.emplace_back(l); });
    Quiet quiet;
    Window window;
    Recorded actions;
    attention::Desk desk(quiet, quiet, quiet, window, actions);
    hostLink link({.dir = "/nonexistent", .version = "test", .desk = &desk, .log = &log});
    const int before = quiet.shown;
    link.follow(Ctx::Background(), c.page);
    ASSERT_EQ(logged.size(), 1u) << c.page;
    EXPECT_TRUE(logged[0].starts_with(c.line)) << logged[0];
    EXPECT_EQ(logged[0].find("secret-token"), std::string::npos) << logged[0];
    EXPECT_EQ(quiet.shown, before) << "no connection, so nothing to draw: " << c.page;
    EXPECT_EQ(link.client(), nullptr);
  }
}

// The first list is the baseline: two waiting show in the tray and on the badge
// with no notification. Two more turning waiting bring exactly one, which a
// click opens and which is withdrawn once both have left; the next one, past
// the spacing, takes its place; names go into the text when asked for; a
// focused window gets none while the tray and the badge still move.
TEST(Attention, FollowsTheHostIntoTheTrayBadgeAndNotifications) {
  Rig r;
  auto a = r.start("first task"), b = r.start("second task");
  r.wait(a);
  r.wait(b);
  r.link->setAutostart(true);  // no host followed yet: nothing to ask
  r.follow();

  // Start at sign-in shows once the host has said whether it is on.
  json tray = r.trayHost->Until([&](const json& t) {
    return t.value("title", "") == "Quillmere: 2 sessions need you" && t["items"].size() == 10;
  }, 20s);
  EXPECT_EQ(tray["label"], "2");
  EXPECT_EQ(tray["icon"], "quillmere-app-waiting");
  EXPECT_EQ(r.labels(tray), (std::vector<std::string>{"Open Quillmere", "-", "Needs you", "first task", "second task",
                                                       "-", "Pair a device", "Start at sign-in", "-",
                                                       "Quit Quillmere"}))
      << tray.dump();
  EXPECT_TRUE(r.badged(2));
  EXPECT_EQ(tray["items"][7].value("checked", true), false);
  r.link->setAutostart(true);
  json ticked = r.trayHost->Until([](const json& t) { return t["items"].size() == 10 && t["items"][7].value("checked", false); });
  EXPECT_EQ(ticked["items"][7]["label"], "Start at sign-in") << "the host's answer ticks the box";

  auto c = r.start("third task"), d = r.start("fourth task");
  r.wait(c);
  r.wait(d);
  json shown = r.notes->Next(20s);
  EXPECT_EQ(shown["call"], "Notify") << "the baseline raised nothing, the first change one";
  EXPECT_EQ(shown["summary"], "Quillmere");
  EXPECT_EQ(shown["body"], "Something needs you");
  EXPECT_EQ(shown["replaces"], 0);
  EXPECT_TRUE(r.badged(4));

  // Each hook is a list of its own: the notification names the first, and
  // stands for the second too.
  r.notes->Say("invoke " + shown["id"].dump() + " default");
  EXPECT_EQ(r.notes->Line(), "\"invoked\"");
  ASSERT_TRUE(r.actions.any.WaitFor(10s));
  {
    base::Lock l(r.actions.mu);
    EXPECT_EQ(r.actions.calls, std::vector<std::string>{"open " + c.id});
  }

  r.work(c);
  EXPECT_TRUE(r.badged(3));
  r.work(d);
  EXPECT_TRUE(r.badged(2));
  EXPECT_EQ(r.notes->Next(20s), json({{"call", "CloseNotification"}, {"id", shown["id"]}}))
      << "no other call came between: one Notify for both, withdrawn once both left";

  r.desk->SetPrefs({.Notify = true, .Finished = false, .Helpers = true, .Names = true});
  r.clock.Advance(9s);
  r.wait(c);
  json again = r.notes->Next(20s);
  EXPECT_EQ(again["call"], "Notify");
  EXPECT_EQ(again["body"], "third task is waiting");
  r.clock.Advance(9s);
  r.wait(d);
  json next = r.notes->Next(20s);
  EXPECT_EQ(next["replaces"], again["id"]) << "the one on screen is replaced, not joined by another";
  EXPECT_EQ(next["body"], "fourth task is waiting");

  r.clock.Advance(9s);
  r.window.focused = true;
  auto e = r.start("fifth task");
  r.wait(e);
  EXPECT_TRUE(r.badged(5));
  EXPECT_EQ(r.labels(r.trayTitled("Quillmere: 5 sessions need you"))[7], "fifth task");
  r.window.focused = false;
  auto f = r.start("sixth task");
  r.wait(f);
  json sixth = r.notes->Next(20s);
  EXPECT_EQ(sixth["body"], "sixth task is waiting") << "nothing was shown while the window had the focus";
  EXPECT_EQ(sixth["replaces"], next["id"]);

  base::Lock l(r.logMu);
  EXPECT_EQ(r.logged, std::vector<std::string>{"tray: connected to the host"});
}

// A killed host: the tray says so with the reduced menu and the badge drops to
// 0; once a host answers again the link reconnects, and its first list is a
// baseline that raises nothing.
TEST(Attention, KilledHostThenTheReconnectIsABaseline) {
  Rig r;
  auto a = r.start("first task");
  r.wait(a);
  r.follow();
  r.trayTitled("Quillmere: a session needs you");
  EXPECT_TRUE(r.badged(1));

  r.web.reset();
  r.host->Kill();
  json down = r.trayTitled("Quillmere is not running: starting it again");
  EXPECT_EQ(r.labels(down), (std::vector<std::string>{"Open Quillmere", "-", "Quillmere is not running: starting it again",
                                                       "-", "Quit Quillmere"}));
  EXPECT_EQ(down["label"], "");
  EXPECT_TRUE(r.badged(0));

  // The next host finds a session that is out of usage: it needs the user, but
  // only as the baseline of the new connection.
  {
    std::ofstream f(r.home.data + "/sessions.json");
    auto resets = std::chrono::duration_cast<std::chrono::seconds>(
                      (std::chrono::system_clock::now() + std::chrono::hours(3)).time_since_epoch())
                      .count();
    f << json::array({{{"id", "limited1"}, {"conversationId", "limited1"}, {"projectId", r.projectID},
                       {"checkout", r.project}, {"name", "out of usage"}, {"state", ""}, {"stateSince", ""},
                       {"background", 0}, {"startedBy", "user"}, {"launchId", ""},
                       {"limit", {{"reason", "rate_limit"}, {"resetsAt", resets}}}}})
             .dump();
  }
  r.startHost();
  json back = r.trayTitled("Quillmere: a session needs you", 30s);
  EXPECT_EQ(r.labels(back)[3], "out of usage") << back.dump();
  EXPECT_TRUE(r.badged(1));
  EXPECT_TRUE(r.notes->Line(1s).empty()) << "the first list after reconnecting raised a notification";

  base::Lock l(r.logMu);
  ASSERT_GE(r.logged.size(), 2u);
  EXPECT_EQ(r.logged.front(), "tray: connected to the host");
  EXPECT_EQ(r.logged.back(), "tray: connected to the host");
  for (const auto& line : r.logged) {
    EXPECT_TRUE(line.starts_with("tray: ")) << line;
    EXPECT_EQ(line.find(r.host->token), std::string::npos) << "a log line carries the token: " << line;
  }
}

}  // namespace
}  // namespace qm::app
