// The built program, run as the user runs it: in a home of its own on the
// tests' X server and session bus, with the real host beside it (or a
// "quillmere" that exits 1), a StatusNotifier host reading its tray, and
// openbox where a close by Alt+F4 is needed.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/quillmere-app/desktop_test.hpp"
#include "cmd/quillmere-app/keeper_test.hpp"
#include "claude_code.hpp"
#include "e2e/host.hpp"
#include "lib/base/text.hpp"
#include "lib/hostcall/hostcall.hpp"
#include "lib/proctree/exec.hpp"
#include "lib/state/state.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::Desktop;
using testing::json;
using testing::Peer;
using namespace std::chrono_literals;

const std::string Built = QM_BINARY_DIR "/src/cmd/quillmere-app/quillmere-app";
const std::string Shots = QM_BINARY_DIR "/src/cmd/quillmere-app/shots";

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 20s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Ran {
  int code = -1;  // -1: killed at its limit
  std::string out;
};

void place(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::remove(to, ec);
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to);
}

// The program in a home of its own, beside the built host (which then finds
// the program beside itself) or beside a script of the test's.
struct AppHome : testing::KeptHome {
  std::string app = root + "/bin/quillmere-app";
  std::string supp = root + "/lsan.supp";
  std::vector<std::string> env;  // more NAME=value for the program, over the ones above

  explicit AppHome(std::string script = {}) : KeptHome(script) {
    if (script.empty()) place(QM_BINARY_DIR "/src/cmd/quillmere/quillmere", program);
    place(Built, app);
    // What the desktop libraries make once and keep for the process's life.
    std::ofstream(supp) << "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:_dl_init\n";
  }
  // The program with these arguments, standard error joined to standard output.
  std::vector<std::string> argv(std::vector<std::string> args) const {
    std::vector<std::string> a = {"/usr/bin/env",
                                  "HOME=" + root,
                                  "XDG_CONFIG_HOME=" + root,
                                  "XDG_DATA_HOME=" + root + "/share",
                                  "PATH=/usr/bin:/bin",
                                  "QUILLMERE_NO_OPEN=1",
                                  "LSAN_OPTIONS=suppressions=" + supp};
    a.insert(a.end(), env.begin(), env.end());
    a.insert(a.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", app});
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }
  std::unique_ptr<Child> start(std::vector<std::string> args = {}) const {
    return std::make_unique<Child>(argv(std::move(args)));
  }
  // Runs the program to its end within limit.
  Ran run(std::vector<std::string> args, std::chrono::seconds limit) const {
    auto a = argv(std::move(args));
    proctree::Exec e;
    e.cmd = proctree::Cmd(a[0], {a.begin() + 1, a.end()});
    Ran r;
    e.output = [&r](std::string_view b) {
      r.out.append(b);
      return true;
    };
    auto [ctx, cancel] = WithTimeout(Ctx::Background(), limit);
    auto res = proctree::Run(ctx, e);
    cancel();
    if (res.killed) return r;
    if (!res.err) r.code = 0;
    else if (auto* x = base::As<base::ExitError>(res.err)) r.code = x->status;
    return r;
  }
};

// Lines of a running program until one holds the text; all of them so far.
bool saw(Child& c, const std::string& text, std::string& all, std::chrono::milliseconds limit = 40s) {
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    std::string l = c.Line(left);
    if (l.empty() && std::chrono::steady_clock::now() >= end) return false;
    all += l + "\n";
    if (l.find(text) != std::string::npos) return true;
  }
}

std::string xdo(std::vector<std::string> args) {
  auto out = proctree::Output(proctree::Cmd("xdotool", std::move(args)), 20s, 1 << 16);
  return out ? std::string(base::TrimSpace(*out)) : std::string();
}
// The visible top-level windows named exactly "Quillmere".
std::string visibleWindow() { return xdo({"search", "--onlyvisible", "--name", "^Quillmere$"}); }

// The whole screen, to look at.
void shot(const std::string& name) {
  fs::create_directories(Shots);
  const std::string path = Shots + "/" + name + ".png";
  Desktop::Get().Loop().Run([&] {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* p = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (!p) return;
    gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(p);
  });
}

std::vector<std::string> labels(const json& tray) {
  std::vector<std::string> out;
  for (const auto& i : tray.value("items", json::array()))
    if (i.value("type", "") != "separator") out.push_back(i.value("label", ""));
  return out;
}

// No host runs: the program starts one and shows its page, puts its rows in the
// tray and, ticked there, turns start at sign-in on with "--background". A
// second launch hands itself over and ends; it opens and focuses the first
// one's closed window, unless it carries "--background".
TEST(App, StartsTheHostAndHandsASecondLaunchOver) {
  auto& desktop = Desktop::Get();
  (void)desktop;
  Child wm({"openbox", "--sm-disable"});
  ASSERT_TRUE(eventually([] {
    auto out = proctree::Output(proctree::Cmd("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}), 20s, 1 << 16);
    return out && out->find("window id") != std::string::npos;
  }, 30s)) << "openbox did not start";
  auto tray = Peer("tray_host.py");
  AppHome home;
  auto app = home.start();
  std::string out;
  ASSERT_TRUE(saw(*app, "quillmere-app: started in the tray", out)) << out;
  EXPECT_NE(out.find("notifications: "), std::string::npos) << "no notification server runs here:\n" << out;
  EXPECT_NE(out.find("; carrying on without them"), std::string::npos) << out;

  ASSERT_TRUE(eventually([&] { return bool(state::ReadHost(home.data)); }, 40s)) << "no host.json";
  auto info = state::ReadHost(home.data);
  ASSERT_TRUE(info && info->PID > 0);
  std::string cmdline = slurp("/proc/" + std::to_string(info->PID) + "/cmdline");
  EXPECT_EQ(cmdline, home.program + '\0' + "serve" + '\0');
  EXPECT_TRUE(eventually([] { return !visibleWindow().empty(); })) << "no window";

  // The tray: the baseline rows, then start at sign-in once the host answered.
  json seen = tray->Until([](const json& t) {
    auto l = labels(t);
    return std::find(l.begin(), l.end(), "Start at sign-in") != l.end();
  }, 40s);
  EXPECT_EQ(labels(seen), (std::vector<std::string>{"Open Quillmere", "Pair a device", "Start at sign-in",
                                                    "Quit Quillmere"}))
      << seen.dump();
  EXPECT_EQ(seen.value("icon", ""), "quillmere-app");
  tray->Say("click Start at sign-in");
  const std::string entry = home.root + "/autostart/dev.quillmere.Quillmere.desktop";
  EXPECT_TRUE(eventually([&] { return slurp(entry).find(home.app + " --background") != std::string::npos; }, 30s))
      << slurp(entry);
  std::this_thread::sleep_for(4s);  // the page paints
  shot("app-window");
  xdo({"key", "F10"});  // opens the menubar's first menu
  std::this_thread::sleep_for(1s);
  shot("app-menu");
  xdo({"key", "Escape"});

  // Closed by the window manager, the window is gone and the program stays.
  std::string win = visibleWindow();
  ASSERT_FALSE(win.empty());
  xdo({"windowactivate", "--sync", win.substr(0, win.find('\n'))});
  xdo({"key", "--clearmodifiers", "alt+F4"});
  EXPECT_TRUE(eventually([] { return visibleWindow().empty(); })) << "the window did not close";

  Ran quiet = home.run({"--background"}, 60s);
  EXPECT_EQ(quiet.code, 0) << quiet.out;
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(visibleWindow(), "") << "a second launch with --background opened the window";

  Ran again = home.run({}, 60s);
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_EQ(again.out.find("started in the tray"), std::string::npos) << "the second launch ran on its own";
  ASSERT_TRUE(eventually([] { return !visibleWindow().empty(); })) << "the second launch opened no window";
  EXPECT_TRUE(eventually([] { return xdo({"getactivewindow", "getwindowname"}) == "Quillmere"; }))
      << "the window is not focused";
}

// "--background" while the host cannot start: the error, exit status 1 after
// the 20 s wait for the host, and nothing in the tray. "--after=" with no
// number waits for nothing.
TEST(App, InTheBackgroundAHostThatCannotStartEndsTheProgram) {
  Desktop::Get();
  auto tray = Peer("tray_host.py");
  AppHome home("#!/bin/sh\nexit 1\n");
  Ran r = home.run({"--background", "--after=abc"}, 25s);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("Quillmere did not start; run \"quillmere serve\" in a terminal to see why"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("started in the tray"), std::string::npos) << r.out;
  EXPECT_TRUE(tray->Next(1s).is_null()) << "a tray item was shown";
}

// "--after=" holds the start back while that process runs: the host is not
// even asked for. Once the process has ended the program goes on at once, far
// before the wait's limit.
TEST(App, AfterWaitsForTheProcessToEnd) {
  Desktop::Get();
  auto sleeper = std::make_unique<Child>(std::vector<std::string>{"sleep", "60"});
  ASSERT_GT(sleeper->Pid(), 0);
  AppHome home("#!/bin/sh\n: > \"$(dirname \"$0\")/asked\"\nexit 1\n");
  const std::string asked = home.root + "/bin/asked";
  auto app = home.start({"--background", "--after=" + std::to_string(sleeper->Pid())});
  EXPECT_EQ(app->Line(3s), "") << "the program went on while the process ran";
  EXPECT_FALSE(fs::exists(asked)) << "the host was asked for while the process ran";

  sleeper.reset();  // killed and reaped: a zombie would still count as running
  EXPECT_TRUE(eventually([&] { return fs::exists(asked); }, 15s)) << "the program did not go on once the process ended";
}

// Without "--background" the window explains a host that cannot start; while
// no host client is live, "Quit Quillmere" in the tray ends the program at once.
TEST(App, WithoutAHostTheWindowExplainsAndQuitEndsAtOnce) {
  Desktop::Get();
  auto tray = Peer("tray_host.py");
  AppHome home("#!/bin/sh\nexit 1\n");
  Ran r;
  std::thread running([&] { r = home.run({}, 120s); });
  json seen = tray->Until([](const json& t) {
    auto l = labels(t);
    return std::find(l.begin(), l.end(), "Quit Quillmere") != l.end();
  }, 60s);
  EXPECT_FALSE(labels(seen).empty()) << "no tray item";
  EXPECT_TRUE(eventually([] { return !visibleWindow().empty(); })) << "no window";
  std::this_thread::sleep_for(2s);  // the page paints
  shot("app-no-host");
  const auto clicked = std::chrono::steady_clock::now();
  tray->Say("click Quit Quillmere");
  running.join();
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_LT(std::chrono::steady_clock::now() - clicked, 30s) << "the program did not quit at once";
  EXPECT_NE(r.out.find("quillmere-app: started in the tray"), std::string::npos) << r.out;
}

// Without a session bus there is no single-instance rule, tray host or
// notification server: the program says so and runs on its own, with the host.
TEST(App, WithoutASessionBusItRunsOnItsOwn) {
  Desktop::Get();
  AppHome home;
  home.env = {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + home.root + "/no-bus"};
  auto app = home.start();
  std::string out;
  ASSERT_TRUE(saw(*app, "quillmere-app: started in the tray", out)) << out;
  EXPECT_NE(out.find("single instance: "), std::string::npos) << out;
  EXPECT_NE(out.find("; running on its own"), std::string::npos) << out;
  EXPECT_NE(out.find("badge: "), std::string::npos) << out;
  EXPECT_TRUE(eventually([] { return !visibleWindow().empty(); })) << "no window";
  EXPECT_TRUE(saw(*app, "tray: connected to the host", out)) << out;
}

std::string envOf(pid_t pid, const std::string& name) {
  std::string all = slurp("/proc/" + std::to_string(pid) + "/environ");
  std::stringstream ss(all);
  for (std::string e; std::getline(ss, e, '\0');)
    if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
  return "";
}

// In the tray only: a session starts waiting, the notification says so, and its
// click opens the window at that session, whose terminal the page then sizes to
// the window.
TEST(App, ANotificationOpensItsSession) {
  Desktop::Get();
  auto notes = Peer("notify_server.py", {"actions,body"});
  AppHome home;
  harness::WriteStandIn(home.root + "/bin", {{"STANDIN_CLAUDE_SIGNED_IN", "true"}, {"STANDIN_CLAUDE_STAY", "1"}});
  home.env = {"PATH=" + home.root + "/bin:/usr/bin:/bin"};
  auto app = home.start({"--background"});
  std::string out;
  ASSERT_TRUE(saw(*app, "tray: connected to the host", out)) << out;
  EXPECT_EQ(visibleWindow(), "");
  auto info = state::ReadHost(home.data);
  ASSERT_TRUE(info);
  e2e::Client web(info->Addr, info->Token);
  const std::string project = home.root + "/project";
  fs::create_directories(project);
  const std::string projectID = web.Result("projects.open", {{"path", project}}).value("id", "");
  ASSERT_FALSE(projectID.empty());
  json s = web.Result("sessions.start", {{"projectId", projectID}, {"prompt", "fix it"}, {"cols", 80}, {"rows", 24}});
  const std::string id = s.value("id", "");
  hostcall::HostTarget hooks;
  hooks.url = "http://" + info->Addr + "/hook?session=" + id;
  for (int i = 0; i < 200 && hooks.token.empty(); ++i) {
    hooks.token = envOf(s.value("pid", 0), "QUILLMERE_HOOK_TOKEN");
    hooks.launch = envOf(s.value("pid", 0), "QUILLMERE_LAUNCH");
    if (hooks.token.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(hooks.token.empty());
  auto waited = hooks.Post(Ctx::Background(), "",
                           json({{"hook_event_name", "PermissionRequest"},
                                 {"tool_name", "Bash"},
                                 {"tool_input", {{"command", "ls"}}}})
                               .dump());
  ASSERT_TRUE(waited) << waited.error().Text();

  json shown = notes->Until([](const json& c) { return c.value("call", "") == "Notify"; }, 30s);
  ASSERT_EQ(shown.value("call", ""), "Notify") << shown.dump();
  notes->Say("invoke " + shown["id"].dump() + " default");
  EXPECT_TRUE(eventually([] { return !visibleWindow().empty(); }, 30s)) << "the click opened no window";

  // The session's terminal as an attaching client sees it.
  std::string termID;
  for (const auto& x : web.Result("sessions.list").value("sessions", json::array()))
    if (x.value("id", "") == id) termID = x.value("termId", "");
  ASSERT_FALSE(termID.empty());
  json term;
  auto sized = [&] {
    term = web.Result("term.attach", {{"id", termID}}).value("terminal", json::object());
    return term.value("cols", 80) != 80 || term.value("rows", 24) != 24;
  };
  EXPECT_TRUE(eventually([&] {
    if (sized()) return true;
    std::this_thread::sleep_for(900ms);
    return false;
  }, 60s)) << "the page did not size the session's terminal: " << term.dump();
  shot("app-session");
}

}  // namespace
}  // namespace qm::app
