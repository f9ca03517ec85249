// A test-only driver: shows the window at an address (or, with --bare, a plain
// web view in a plain window, to measure against), and takes commands on
// standard input, one a line: "open", "close", "maximise", "do <kind> [id]",
// "shot <png path>", "memory". Reports on standard output as JSON lines:
// {"started": true, "screens": [[x, y, width, height], ...]}, {"paint": ms after start} once the page first painted,
// {"message": text} for each page message, {"closed": true}, {"memory": bytes}
// (resident memory of this process and the web view's processes).
//
//   qm_app_driver --url=ADDRESS [--dir=DATA] [--web=FOLDER] [--opener=PROGRAM] [--bare]
// Without --web the web view keeps no data.
//   qm_app_driver --html=TEXT ...
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cmd/quillmere-app/pagebridge.hpp"
#include "cmd/quillmere-app/window.hpp"
#include "lib/base/ctx.hpp"
#include "lib/procstat/procstat.hpp"

using namespace qm;
using namespace qm::app;
using Json = nlohmann::json;

namespace {

// Wall clock, not a steady one: the page gives its paint time in milliseconds since the Unix
// epoch, and paintAnswer subtracts this from it.
const auto started = std::chrono::system_clock::now();
// Keeps each line whole: paint reports come from the desktop loop while main answers commands.
base::Mutex outMu;

void say(const Json& j) {
  base::Lock l(outMu);
  std::cout << j.dump() << std::endl;
}

// The value of the first --name=value, or "" when there is none, so an empty value reads the same
// as a missing one. The "=" is part of the prefix, so "web" does not match --website=x.
std::string arg(int argc, char** argv, const std::string& name) {
  std::string p = "--" + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind(p, 0) == 0) return argv[i] + p.size();
  return "";
}
bool flag(int argc, char** argv, const std::string& name) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] == "--" + name) return true;
  return false;
}

// First paint: the page's first contentful paint on the wall clock, after the
// driver started; asked every 20 ms once the page has loaded.
struct PaintWatch {
  WebKitWebView* view = nullptr;
  // Set at the first report; later loads and leftover timers then report nothing.
  bool told = false;
};
// startTime counts from timeOrigin, so the sum is a time since the epoch. 0 stands for not painted
// yet.
constexpr char PaintScript[] =
    "(() => { const p = performance.getEntriesByName('first-contentful-paint')[0];"
    " return p ? performance.timeOrigin + p.startTime : 0; })()";

void askPaint(PaintWatch* w);
void paintAnswer(GObject* o, GAsyncResult* r, gpointer p) {
  auto* w = static_cast<PaintWatch*>(p);
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(o), r, nullptr);
  // A failed evaluation gives no value and counts as 0, so it is asked again like a page that has
  // not painted.
  double at = v && jsc_value_is_number(v) ? jsc_value_to_double(v) : 0;
  if (v) g_object_unref(v);
  if (at > 0 && !w->told) {
    w->told = true;
    double start = std::chrono::duration<double, std::milli>(started.time_since_epoch()).count();
    say({{"paint", at - start}});
    return;
  }
  // A one-shot timer, set only after an answer came, so a slow page does not pile up questions. If
  // told was set meanwhile, askPaint ends the chain.
  g_timeout_add(20, [](gpointer p) -> gboolean {
    askPaint(static_cast<PaintWatch*>(p));
    return G_SOURCE_REMOVE;
  }, w);
}
void askPaint(PaintWatch* w) {
  if (w->told) return;
  webkit_web_view_evaluate_javascript(w->view, PaintScript, -1, nullptr, nullptr, nullptr, paintAnswer, w);
}
void watchPaint(WebKitWebView* view, PaintWatch* w) {
  w->view = view;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                     if (e == WEBKIT_LOAD_FINISHED) askPaint(static_cast<PaintWatch*>(p));
                   }),
                   w);
}

// Takes the root window, so the picture shows the whole screen and not the driver's window alone.
// It uses GDK, so call it on the desktop loop.
void shot(const std::string& path) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* p = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!p) return;
  gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(p);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string url = arg(argc, argv, "url"), html = arg(argc, argv, "html");
  const bool bare = flag(argc, argv, "bare");
  uiLoop loop(true);
  if (!loop.Gtk()) {
    say({{"error", "no display"}});
    return 1;
  }
  // Log lines go to standard error, which leaves standard output to the JSON lines.
  base::FuncLogger log([](std::string_view l) { std::cerr << l << std::endl; });
  PaintWatch paint;
  GtkWidget* plain = nullptr;
  GtkApplication* app = nullptr;
  std::unique_ptr<appWindow> win;
  std::unique_ptr<pageBridge> bridge;

  if (bare) {
    loop.Run([&] {
      plain = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_default_size(GTK_WINDOW(plain), DefaultWidth, DefaultHeight);
      // The same kind of website data as the window's: in the given folder, or
      // nowhere.
      std::string web = arg(argc, argv, "web");
      WebKitWebsiteDataManager* data =
          web.empty() ? webkit_website_data_manager_new_ephemeral()
                      : webkit_website_data_manager_new("base-data-directory", (web + "/data").c_str(),
                                                        "base-cache-directory", (web + "/cache").c_str(), nullptr);
      WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
      // The context holds its own reference to the data manager, as the view does to the context
      // below, so both local ones are dropped.
      g_object_unref(data);
      auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(ctx));
      g_object_unref(ctx);
      gtk_container_add(GTK_CONTAINER(plain), GTK_WIDGET(view));
      // Connected before the load starts, so its end cannot be missed.
      watchPaint(view, &paint);
      webkit_web_view_load_uri(view, url.c_str());
      gtk_widget_show_all(plain);
    });
  } else {
    loop.Run([&] {
      // Non-unique, so a second driver runs on its own instead of handing over to the first.
      app = gtk_application_new("org.quillmere.windowdriver", G_APPLICATION_NON_UNIQUE);
      // Registering emits the startup signal, which GTK expects before windows join the
      // application.
      g_application_register(G_APPLICATION(app), nullptr, nullptr);
      g_application_hold(G_APPLICATION(app));
    });
    std::string opener = arg(argc, argv, "opener");
    win = std::make_unique<appWindow>(appWindow::Options{
        .loop = &loop,
        .app = app,
        .dir = arg(argc, argv, "dir"),
        .url = url,
        .html = html,
        .webData = arg(argc, argv, "web"),
        .log = &log,
        .opened = {},
        .closed = [] { say({{"closed", true}}); },
        .message =
            [&](Sender s, std::string t, std::optional<std::string> o) {
              say({{"message", t}});
              bridge->onMessage(s, std::move(t), std::move(o));
            },
        .outside = [&log, opener](const std::string& a) { openURL(opener.empty() ? "xdg-open" : opener, a, log); },
    });
    // The message callback above goes through bridge, so it has to be set before Open brings up a
    // page that can send.
    bridge = std::make_unique<pageBridge>(pageBridge::Deps{.window = win.get(),
                                                           .desk = nullptr,
                                                           .prefs = newPrefsFile(arg(argc, argv, "dir")),
                                                           .notifier = nullptr,
                                                           .notifying = {},
                                                           .menu = {},
                                                           .opener = opener.empty() ? "xdg-open" : opener,
                                                           .log = &log});
    win->Open();
    loop.Run([&] {
      if (GtkWidget* v = win->viewOf(win->current())) watchPaint(WEBKIT_WEB_VIEW(v), &paint);
    });
  }
  Json screens = Json::array();
  loop.Run([&] {
    for (const auto& a : workAreas(nullptr)) screens.push_back({a.X, a.Y, a.Width, a.Height});
  });
  say({{"started", true}, {"screens", screens}});

  // Finds the window inside the loop call, so fn gets the one current at that moment, or is not
  // called when there is none.
  auto onWindow = [&](const std::function<void(GtkWindow*)>& fn) {
    loop.Run([&] {
      GtkWindow* w = bare ? GTK_WINDOW(plain) : win->windowOf(win->current());
      if (w) fn(w);
    });
  };
  // Ends when standard input closes, and the driver then quits. Lines that match no command are
  // ignored, as are "open" and "do" with --bare.
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "open" && win) {
      win->Open();
    } else if (line == "close") {
      onWindow([](GtkWindow* w) { gtk_window_close(w); });
    } else if (line == "maximise") {
      onWindow([](GtkWindow* w) { gtk_window_maximize(w); });
    } else if (line.rfind("do ", 0) == 0 && win) {
      // Splits at the first space only: "do open a b" gives kind "open" and id "a b". Without a
      // space, find returns npos, so kind is the whole rest and id stays empty.
      std::string rest = line.substr(3), kind = rest.substr(0, rest.find(' ')), id;
      if (rest.find(' ') != std::string::npos) id = rest.substr(rest.find(' ') + 1);
      win->Do(kind, id);
    } else if (line.rfind("shot ", 0) == 0) {
      std::string path = line.substr(5);
      loop.Run([&] { shot(path); });
      say({{"shot", path}});
    } else if (line == "memory") {
      say({{"memory", procstat::TreeMemory(getpid())}});
    }
  }
  // The bridge keeps a plain pointer to the window, so it goes first.
  bridge.reset();
  win.reset();
  loop.Run([&] {
    if (plain) gtk_widget_destroy(plain);
    if (app) g_object_unref(app);
  });
  return 0;
}
