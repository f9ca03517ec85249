// The web-view window on a private X server with a window manager (openbox):
// its place on screens of several sizes (xrandr monitors, read back with
// xwininfo), what it keeps of that place, and the page bridge end to end with
// a test page that posts what it is told to, an xdg-open stand-in that records
// its arguments, and the folder dialog driven with xdotool.
#include "cmd/quillmere-app/window.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "cmd/quillmere-app/closed.hpp"
#include "cmd/quillmere-app/desktop_test.hpp"
#include "cmd/quillmere-app/pagebridge.hpp"
#include "cmd/quillmere-app/shell.hpp"
#include "cmd/quillmere-app/desk/client.hpp"
#include "e2e/host.hpp"
#include "lib/proctree/exec.hpp"

// Fontconfig's caches, the script engine's per-thread data and what libraries
// make as they load live until the process ends. The file chooser, closed while
// it still reads its folder, drops a name it made with g_strconcat (none of
// this program's code calls it).
// The desktop libraries are built without frame pointers: only the slow
// unwinder finds where their allocations came from, so that the suppressions
// above match. It makes every allocation slow, so only the window's own tests
// (each run alone, by name) take it; the program's other tests keep the fast one.
extern "C" __attribute__((no_sanitize("address", "undefined"))) const char* __asan_default_options() {
  // Called before the sanitizer is ready: raw system calls, no library calls,
  // no checked memory access.
  static char cmd[4096];
  long fd = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  long n = fd < 0 ? 0 : ::syscall(SYS_read, fd, cmd, sizeof cmd - 1);
  if (fd >= 0) ::syscall(SYS_close, fd);
  static const char want[] = "--gtest_filter=Window.";
  for (long i = 0; n > 0 && i + long(sizeof want) - 1 <= n; ++i) {
    long j = 0;
    while (want[j] != 0 && cmd[i + j] == want[j]) ++j;
    if (want[j] == 0) return "fast_unwind_on_malloc=0";
  }
  return "";
}
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:_dl_init\nleak:g_strconcat\n";
}

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::Desktop;
using testing::json;
using testing::Peer;
using namespace std::chrono_literals;

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string run(std::vector<std::string> argv) {
  std::string prog = argv[0];
  argv.erase(argv.begin());
  auto out = proctree::Output(proctree::Cmd(prog, argv), 20s, 1 << 20);
  return out ? *out : "";
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (f()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

struct Monitor {
  std::string name;
  workArea at;
};

// The desktop of these tests: one large X screen, openbox managing it, and one
// application registered on the session bus.
struct Screen {
  Desktop& desktop = Desktop::Get("3840x1600x24");
  static Screen& Get() {
    static Screen s;
    return s;
  }
  std::unique_ptr<Child> wm;
  GtkApplication* app = nullptr;

  Screen() {
    wm = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"});
    EXPECT_TRUE(eventually([] {
      return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos;
    }, 30s)) << "openbox did not start";
    desktop.Loop().Run([&] {
      app = gtk_application_new("org.quillmere.windowtest", G_APPLICATION_NON_UNIQUE);
      GError* err = nullptr;
      EXPECT_TRUE(g_application_register(G_APPLICATION(app), nullptr, &err)) << (err ? err->message : "");
      g_application_hold(G_APPLICATION(app));
    });
  }

  // Replaces the screen's monitors; the first takes the screen's output.
  void Set(const std::vector<Monitor>& ms) {
    std::string list = run({"xrandr", "--listmonitors"});
    std::regex name(R"(^\s*\d+: [+*]*(\S+) )");
    std::vector<std::string> old;
    for (std::sregex_iterator it(list.begin(), list.end(), name), end; it != end; ++it) {
      std::string n = (*it)[1];
      if (n != "screen") old.push_back(n);
    }
    for (const auto& n : old) run({"xrandr", "--delmonitor", n});
    for (size_t i = 0; i < ms.size(); ++i) {
      const auto& m = ms[i];
      std::string geo = std::to_string(m.at.Width) + "/300x" + std::to_string(m.at.Height) + "/200+" +
                        std::to_string(m.at.X) + "+" + std::to_string(m.at.Y);
      run({"xrandr", "--setmonitor", m.name, geo, i == 0 ? "screen" : "none"});
    }
    std::vector<workArea> want;
    for (const auto& m : ms) want.push_back(m.at);
    std::vector<workArea> now;
    EXPECT_TRUE(eventually([&] {
      desktop.Loop().Run([&] { now = workAreas(nullptr); });
      return now == want;
    })) << "the toolkit sees " << now.size() << " screens";
  }
};

// Where the window's frame is and how large its page is, as the X server says.
struct Seen {
  int x = 0, y = 0, width = 0, height = 0;
};
Seen onScreen() {
  Seen s;
  std::string client = run({"xwininfo", "-name", "Quillmere"});
  auto num = [&](const char* what) {
    std::smatch m;
    if (!std::regex_search(client, m, std::regex(std::string(what) + R"(:\s+(-?\d+))"))) return 0;
    return std::stoi(m[1]);
  };
  // The frame the window manager put around the page's window starts where the
  // page's window starts within it.
  s.x = num("Absolute upper-left X") - num("Relative upper-left X");
  s.y = num("Absolute upper-left Y") - num("Relative upper-left Y");
  s.width = num("Width");
  s.height = num("Height");
  return s;
}

// The whole screen as a PNG, for a look at what a test saw.
void shot(Desktop& d, const std::string& path) {
  d.Loop().Run([&] {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* p = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (!p) return;
    gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(p);
  });
}

struct Notes : attention::Notifier {
  base::Mutex mu;
  std::vector<attention::Notice> shown QM_GUARDED_BY(mu);
  void Notify(const attention::Notice& n) override {
    base::Lock l(mu);
    shown.push_back(n);
  }
  void Withdraw() override {}
  size_t count() {
    base::Lock l(mu);
    return shown.size();
  }
};

// A data folder, the window over it and the bridge; the page server when asked.
struct Rig {
  Screen& screen = Screen::Get();
  std::string dir = [] {
    char t[] = "/tmp/qm-window-XXXXXX";
    return std::string(mkdtemp(t));
  }();
  std::string calls = dir + "/xdg-open.calls";
  std::string opener = dir + "/xdg-open";
  std::unique_ptr<Child> pages;
  std::string address;
  Notes notes;
  base::FuncLogger log{[this](std::string_view l) {
    base::Lock g(logMu);
    logged.emplace_back(l);
  }};
  base::Mutex logMu;
  std::vector<std::string> logged QM_GUARDED_BY(logMu);
  std::unique_ptr<stillRunning> still;
  std::atomic<int> closings{0}, openings{0};
  std::unique_ptr<appWindow> win;
  std::unique_ptr<pageBridge> bridge;

  explicit Rig(bool withPage = true, std::string html = "") {
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" << calls << "'\n";
    chmod(opener.c_str(), 0755);
    if (withPage) {
      pages = Peer("page_server.py");
      address = "http://127.0.0.1:" + std::to_string(pages->Next().value("port", 0)) + "/?window=app";
    }
    still = newStillRunning(dir, "the tray", notes, [] { return true; }, log);
    make(withPage ? address : "", html);
  }
  ~Rig() {
    bridge.reset();
    win.reset();
    fs::remove_all(dir);
  }
  void make(const std::string& url, const std::string& html = "") {
    bridge.reset();
    win = std::make_unique<appWindow>(appWindow::Options{
        .loop = &screen.desktop.Loop(),
        .app = screen.app,
        .dir = dir,
        .url = url,
        .html = html,
        .webData = dir + "/web",
        .log = &log,
        .opened = [this] { ++openings; },
        .closed =
            [this] {
              still->closed(false);
              ++closings;
            },
        .message = [this](Sender s, std::string t,
                          std::optional<std::string> o) { bridge->onMessage(s, std::move(t), std::move(o)); },
        .outside = [this](const std::string& a) { openURL(opener, a, log); },
    });
    bridge = std::make_unique<pageBridge>(pageBridge::Deps{
        .window = win.get(),
        .desk = nullptr,
        .prefs = newPrefsFile(dir),
        .notifier = &notes,
        .notifying = [] { return true; },
        .menu = {},
        .opener = opener,
        .log = &log,
    });
  }
  // Tells the page to do something.
  void page(const json& job) { pages->Say(job.dump()); }
  void post(const std::string& text) { page({{"post", text}}); }
  json seen(const std::string& what, std::chrono::milliseconds limit = 10s) {
    return pages->Until([&](const json& j) { return j.value("seen", "") == what; }, limit);
  }
  // The posted messages so far have been carried out.
  void settle() {
    post("quillmere:notifyTest");
    size_t n = notes.count();
    EXPECT_TRUE(eventually([&] { return notes.count() > n; })) << "the page's messages stopped arriving";
    bridge->DrainForTest();
  }
  std::vector<std::string> opened() {
    std::ifstream in(calls);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Runs fn with the open window on the loop.
  void onWindow(const std::function<void(GtkWindow*)>& fn) {
    screen.desktop.Loop().Run([&] {
      if (GtkWindow* w = win->windowOf(win->current())) fn(w);
    });
  }
  void close() {
    int n = closings;
    onWindow([](GtkWindow* w) { gtk_window_close(w); });
    EXPECT_TRUE(eventually([&] { return closings > n; })) << "the window did not close";
  }
};

TEST(Window, PlacedOnTheScreensAndKept) {
  Screen& s = Screen::Get();
  s.Set({{"big", {0, 0, 2560, 1415}}});
  Rig r(false, "<p>no host</p>");
  r.win->Open();
  ASSERT_TRUE(r.win->IsOpen());
  EXPECT_EQ(r.openings, 1);
  Seen at;
  EXPECT_TRUE(eventually([&] {
    at = onScreen();
    return at.width == 1440 && at.height == 900 && at.x == 560 && at.y == 257;
  })) << at.x << "," << at.y << " " << at.width << "x" << at.height;

  // The place is kept a second after the window settles.
  const std::string file = r.dir + "/app-window.json";
  EXPECT_TRUE(eventually([&] { return fs::exists(file); }, 5s));
  auto kept = json::parse(slurp(file), nullptr, false);
  EXPECT_EQ(kept, json::parse(R"({"X":560,"Y":257,"Width":1440,"Height":900})")) << slurp(file);

  // Maximised and closed: the earlier bounds, maximised; the next window starts so.
  r.onWindow([](GtkWindow* w) { gtk_window_maximize(w); });
  EXPECT_TRUE(eventually([&] {
    bool m = false;
    r.onWindow([&](GtkWindow* w) { m = gtk_window_is_maximized(w); });
    return m;
  }));
  r.close();
  EXPECT_FALSE(r.win->IsOpen());
  EXPECT_TRUE(eventually([&] {
    return json::parse(slurp(file), nullptr, false) ==
           json::parse(R"({"X":560,"Y":257,"Width":1440,"Height":900,"Maximised":true})");
  })) << slurp(file);
  EXPECT_EQ(r.notes.count(), 1u) << "the first close tells the window program still runs";

  r.make("", "<p>no host</p>");
  r.win->Open();
  EXPECT_TRUE(eventually([&] {
    bool m = false;
    r.onWindow([&](GtkWindow* w) { m = gtk_window_is_maximized(w); });
    return m;
  })) << "the next window starts maximised";
  r.onWindow([](GtkWindow* w) { gtk_window_unmaximize(w); });
  EXPECT_TRUE(eventually([&] {
    Seen a = onScreen();
    return a.width == 1440 && a.x == 560;
  })) << "unmaximised, it takes its kept bounds";

  // A minimised window's close writes nothing.
  EXPECT_TRUE(eventually([&] {
    auto j = json::parse(slurp(file), nullptr, false);
    return j.is_object() && !j.contains("Maximised");
  }));
  fs::remove(file);
  r.onWindow([](GtkWindow* w) { gtk_window_iconify(w); });
  EXPECT_TRUE(eventually([&] {
    bool iconified = false;
    r.onWindow([&](GtkWindow* w) {
      iconified = gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(w))) & GDK_WINDOW_STATE_ICONIFIED;
    });
    return iconified;
  }));
  EXPECT_FALSE(r.win->Focused());
  r.close();
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(fs::exists(file)) << slurp(file);
  EXPECT_EQ(r.notes.count(), 1u) << "the second close shows nothing";
  base::Lock l(r.logMu);
  EXPECT_TRUE(r.logged.empty()) << r.logged[0];
}

// One screen's size a process: the toolkit follows a change of the screen's
// one monitor, not a series of them.
void placedOn(workArea area, Seen want) {
  Screen::Get().Set({{"only", area}});
  Rig r(false, "<p>no host</p>");
  r.win->Open();
  Seen at;
  EXPECT_TRUE(eventually([&] {
    at = onScreen();
    return at.x == want.x && at.y == want.y && at.width == want.width && at.height == want.height;
  })) << area.Width << "x" << area.Height << ": " << at.x << "," << at.y << " " << at.width << "x" << at.height;
}
TEST(Window, NineTenthsOfASmallScreen) { placedOn({0, 0, 1280, 775}, {64, 39, 1152, 697}); }
TEST(Window, AScreenUnderTheMinimum) { placedOn({0, 0, 600, 400}, {0, 0, 600, 400}); }

TEST(Window, PageMessages) {
  Screen::Get().Set({{"one", {0, 0, 1920, 1080}}});
  Rig r;
  r.win->Open();
  ASSERT_EQ(r.seen("loaded").value("detail", ""), r.address);
  const std::string prefs = r.dir + "/app-notifications.json";

  r.post("quillmere:notify:{}");
  r.settle();
  EXPECT_EQ(json::parse(slurp(prefs), nullptr, false),
            json::parse(R"({"notify":true,"finished":false,"helpers":true,"names":false})"));
  r.post(R"(quillmere:notify:{"names":true})");
  r.post("quillmere:notify:[1]");
  r.settle();
  EXPECT_EQ(json::parse(slurp(prefs), nullptr, false),
            json::parse(R"({"notify":true,"finished":false,"helpers":true,"names":true})"))
      << "only names changes, and the array is dropped";

  for (const char* bad : {R"("file:///etc/passwd")", R"("https://user@example.com/")", R"("https://example.com/a b")",
                          R"("https://example.com/a;touch /tmp/x")", R"x("javascript:alert(1)")x"})
    r.post(std::string("quillmere:open:") + bad);
  r.settle();
  EXPECT_TRUE(r.opened().empty()) << r.opened()[0];
  r.post(R"(quillmere:open:"https://example.com/x")");
  EXPECT_TRUE(eventually([&] { return r.opened().size() == 2; }));
  EXPECT_EQ(r.opened(), (std::vector<std::string>{"1", "https://example.com/x"}));

  // The view keeps to the page's origin; a new window goes to the browser, a
  // page's own navigation elsewhere goes nowhere.
  for (std::string target : {"", "_blank"}) {
    r.page({{"run", "document.body.innerHTML = '<a href=\"https://example.com/clicked" + target + "\" target=\"" +
                        target + "\" style=\"display:block;height:100vh\">x</a>'; seen('link', 1)"}});
    r.seen("link");
    size_t n = r.opened().size() + 2;
    std::string out = run({"xdotool", "search", "--onlyvisible", "--name", "^Quillmere$"});
    run({"xdotool", "mousemove", "--window", out.substr(0, out.find('\n')), "300", "300", "click", "1"});
    EXPECT_TRUE(eventually([&] { return r.opened().size() == n; })) << "a click on a link" << target;
    EXPECT_EQ(r.opened().back(), "https://example.com/clicked" + target);
  }
  r.page({{"run", "window.open('https://example.com/unasked')"}});
  r.page({{"run", "location.href = 'http://127.0.0.1:9/elsewhere'"}});
  r.settle();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(r.opened().size(), 6u) << "what the page did by itself went nowhere";
  r.settle();  // the page is still there and posting

  // Permission requests are refused.
  r.page({{"run",
           "navigator.geolocation.getCurrentPosition(() => seen('geo', 'granted'), (e) => seen('geo', e.code));"}});
  EXPECT_EQ(r.seen("geo").value("detail", 0), 1) << "PERMISSION_DENIED";
  r.page({{"run", "Notification.requestPermission().then((p) => seen('notifications', p))"}});
  EXPECT_EQ(r.seen("notifications").value("detail", ""), "denied");
}

TEST(Window, CommandsWaitForTheReadyPage) {
  Screen::Get().Set({{"one", {0, 0, 1920, 1080}}});
  Rig r;
  r.win->Do("session", "a");
  r.win->Do("quit");
  r.win->Do("session", "b");
  ASSERT_TRUE(r.win->IsOpen()) << "a command opens the window";
  r.seen("loaded");
  r.post("quillmere:ready");
  EXPECT_EQ(r.seen("command").value("detail", json()), json::parse(R"({"kind":"quit"})"));
  EXPECT_EQ(r.seen("command").value("detail", json()), json::parse(R"({"kind":"session","id":"b"})"));
  r.win->Do("shortcut", "files.new");
  EXPECT_EQ(r.seen("command").value("detail", json()), json::parse(R"({"kind":"shortcut","id":"files.new"})"));

  // Another address makes the page not ready again; the page there says ready.
  const std::string again = r.address + "&again=1";
  r.win->SetURL(again);
  EXPECT_EQ(r.seen("loaded").value("detail", ""), again);
  r.win->Do("pair");
  r.post("quillmere:ready");
  EXPECT_EQ(r.seen("command").value("detail", json()), json::parse(R"({"kind":"pair"})"));
}

TEST(Window, NoHostPageDropsCommands) {
  Screen::Get().Set({{"one", {0, 0, 1920, 1080}}});
  Rig r(true, "<p>Quillmere did not start</p>");
  // The rig's window shows the page server; this one starts without a host.
  std::string address = r.address;
  r.make("", "<p>Quillmere did not start</p>");
  r.win->Do("session", "a");
  EXPECT_TRUE(r.win->IsOpen());
  r.win->SetURL(address);
  r.seen("loaded");
  r.post("quillmere:ready");
  r.win->Do("pair");
  EXPECT_EQ(r.seen("command").value("detail", json()), json::parse(R"({"kind":"pair"})"))
      << "the command given to the no-host page was dropped";
}

// "Quit Quillmere" while a host client is live goes to the page, which asks the
// user and ends the host; without one the program quits at once.
TEST(Window, QuitGoesToTheConnectedPage) {
  Screen::Get().Set({{"one", {0, 0, 1920, 1080}}});
  Rig r;
  std::atomic<int> quits{0};
  appShell shell(*r.win, r.log, [&] { ++quits; });
  shell.Quit();
  EXPECT_EQ(quits, 1) << "no host link";
  EXPECT_TRUE(shell.quitting());

  e2e::Home home;
  e2e::Host host(home);
  ASSERT_FALSE(host.addr.empty());
  struct : attention::Tray {
    void Show(const attention::Menu&) override {}
  } tray;
  struct : attention::Badge {
    void SetCount(int) override {}
  } badge;
  attention::Desk desk(tray, badge, r.notes, *r.win, shell);
  hostLink link({.dir = home.data, .version = "test", .desk = &desk, .log = &r.log});
  shell.setLink(&link);
  shell.Quit();
  EXPECT_EQ(quits, 2) << "a link without a live client";
  EXPECT_FALSE(r.win->IsOpen());

  auto [ctx, cancel] = WithCancel(Ctx::Background());
  std::thread following([&, ctx] { link.run(ctx); });
  EXPECT_TRUE(eventually([&] { return link.client() != nullptr; }, 30s)) << "the link did not connect";
  shell.Quit();
  EXPECT_TRUE(r.win->IsOpen()) << "the window opens for the page's question";
  r.seen("loaded");
  r.post("quillmere:ready");
  EXPECT_EQ(r.seen("command").value("detail", json()), json::parse(R"({"kind":"quit"})"));
  EXPECT_EQ(quits, 2);
  cancel();
  following.join();
}

TEST(Window, FolderDialog) {
  Screen::Get().Set({{"one", {0, 0, 1920, 1080}}});
  Rig r;
  r.win->Open();
  r.seen("loaded");
  auto dialog = [&] {
    std::string id;
    EXPECT_TRUE(eventually([&] {
      std::string out = run({"xdotool", "search", "--name", "Choose a project folder"});
      id = out.substr(0, out.find('\n'));
      return !id.empty();
    })) << "no dialog";
    run({"xdotool", "windowactivate", "--sync", id});
    std::this_thread::sleep_for(300ms);
    return id;
  };
  // Escape cancels: an answer with no key at all.
  r.post("quillmere:chooseFolder");
  dialog();
  run({"xdotool", "key", "Escape"});
  EXPECT_EQ(r.seen("folder").value("detail", json(1)), json::object());

  // A second request while none is open gets its own dialog and answer.
  r.post("quillmere:chooseFolder");
  dialog();
  run({"xdotool", "key", "Escape"});
  EXPECT_EQ(r.seen("folder").value("detail", json(1)), json::object());

  // A path typed into the location bar; with the trailing "/" and nothing
  // inside to complete, no completion popup takes the Return.
  const std::string picked = r.dir + "/picked project";
  fs::create_directories(picked);
  r.post("quillmere:chooseFolder");
  std::string id = dialog();
  // Keys sent while the location bar is still being made can be lost on a
  // loaded machine: the path is typed again, over what is there, until taken.
  json got;
  for (int i = 0; i < 4 && got.is_null(); ++i) {
    run({"xdotool", "windowactivate", "--sync", id});
    run({"xdotool", "key", "ctrl+l"});
    std::this_thread::sleep_for(500ms);
    run({"xdotool", "key", "ctrl+a"});
    run({"xdotool", "type", "--delay", "30", picked + "/"});
    std::this_thread::sleep_for(700ms);
    run({"xdotool", "key", "Return"});
    got = r.seen("folder", 5s);
  }
  ASSERT_TRUE(got.is_object()) << "the typed path was never taken";
  EXPECT_EQ(got.value("detail", json(1)), json({{"path", picked}}));
}

}  // namespace
}  // namespace qm::app

namespace qm::app {
namespace {

// The real host's page in the window: it connects (its content rules and
// crypto.subtle hold on the loopback address), tells its notification choices
// and says it is ready, and the command given before that reaches it.
TEST(Window, TheHostsPage) {
  Screen& s = Screen::Get();
  s.Set({{"one", {0, 0, 1920, 1080}}});
  e2e::Home home;
  const std::string project = home.root + "/demo-project";
  fs::create_directories(project);
  std::ofstream(project + "/README.md") << "# Demo\n";
  e2e::Host host(home);
  ASSERT_FALSE(host.addr.empty());
  e2e::Client web(host);
  ASSERT_FALSE(web.Result("projects.open", {{"path", project}}).value("id", "").empty());

  Rig r(false);
  base::Mutex mu;
  std::vector<std::string> messages;
  r.bridge.reset();
  r.win.reset();
  // Record what the page posts on its way to the bridge.
  r.win = std::make_unique<appWindow>(appWindow::Options{
      .loop = &r.screen.desktop.Loop(),
      .app = r.screen.app,
      .dir = home.data,
      .url = desk::AppURL("http://" + host.addr + "/#token=" + host.token),
      .html = "",
      .webData = r.dir + "/web",
      .log = &r.log,
      .opened = {},
      .closed = {},
      .message =
          [&](Sender from, std::string t, std::optional<std::string> o) {
            {
              base::Lock l(mu);
              messages.push_back(t);
            }
            r.bridge->onMessage(from, std::move(t), std::move(o));
          },
      .outside = {},
  });
  r.bridge = std::make_unique<pageBridge>(pageBridge::Deps{.window = r.win.get(),
                                                           .desk = nullptr,
                                                           .prefs = newPrefsFile(home.data),
                                                           .notifier = &r.notes,
                                                           .notifying = [] { return true; },
                                                           .menu = {},
                                                           .opener = r.opener,
                                                           .log = &r.log});
  r.win->Do("pair");
  auto said = [&](const std::string& m) {
    base::Lock l(mu);
    return std::find(messages.begin(), messages.end(), m) != messages.end();
  };
  EXPECT_TRUE(eventually([&] { return said("quillmere:ready"); }, 60s)) << host.Stderr();
  EXPECT_TRUE(eventually([&] { return fs::exists(home.data + "/app-notifications.json"); }));
  EXPECT_EQ(json::parse(slurp(home.data + "/app-notifications.json"), nullptr, false),
            json::parse(R"({"notify":true,"finished":false,"helpers":true,"names":false})"));
  std::this_thread::sleep_for(3s);
  shot(s.desktop, QM_BINARY_DIR "/window-host-page.png");
}

}  // namespace
}  // namespace qm::app
