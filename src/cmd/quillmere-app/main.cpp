// quillmere-app: the desktop window around the host's page. It finds or starts
// the host, shows it, lives on in the tray when the window closes, hands a
// second launch's arguments to the running copy, and keeps the host running.
//
//   quillmere-app [--background] [--after=PID] [--updated=VERSION]
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/quillmere-app/appmenu.hpp"
#include "cmd/quillmere-app/badge.hpp"
#include "cmd/quillmere-app/closed.hpp"
#include "cmd/quillmere-app/hostlink.hpp"
#include "cmd/quillmere-app/keeper.hpp"
#include "cmd/quillmere-app/keeperconfirm.hpp"
#include "cmd/quillmere-app/notifier.hpp"
#include "cmd/quillmere-app/pagebridge.hpp"
#include "cmd/quillmere-app/prefs.hpp"
#include "cmd/quillmere-app/relaunch.hpp"
#include "cmd/quillmere-app/shell.hpp"
#include "cmd/quillmere-app/tray.hpp"
#include "cmd/quillmere-app/uiloop.hpp"
#include "cmd/quillmere-app/window.hpp"
#include "lib/base/closer.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/version.hpp"
#include "lib/desk/desk.hpp"
#include "lib/guard/guard.hpp"
#include "lib/hostlog/hostlog.hpp"
#include "lib/redact/redact.hpp"
#include "lib/selfupdate/swap.hpp"
#include "lib/state/state.hpp"

using namespace qm;
using namespace qm::app;

namespace {

// Stands in for the tray when the indicator cannot be made.
struct noTray : attention::Tray {
  // Does nothing, so the desk model can hold a tray reference in either case and needs no check
  // for a missing one.
  void Show(const attention::Menu&) override {}
};

// What the toolkit's signals reach.
struct handlers {
  // Plain pointers, not owned; the signals are disconnected before the shell and the window go
  // away.
  appShell* shell = nullptr;
  appWindow* win = nullptr;
};

// Runs in the copy that is already open, with the arguments of the later launch; the 0 returned
// becomes that launch's exit status.
int onCommandLine(GApplication*, GApplicationCommandLine* cl, gpointer p) {
  auto* h = static_cast<handlers*>(p);
  // Only a second launch arrives here: the first one's own arguments were read
  // at start.
  gchar** argv = g_application_command_line_get_arguments(cl, nullptr);
  bool background = false;
  for (gchar** a = argv; a && *a; ++a)
    if (std::string_view(*a) == "--background") background = true;
  g_strfreev(argv);
  if (!background) h->shell->Go("opening the window", [w = h->win] { w->Open(); });
  return 0;
}

void onActivate(GApplication*, gpointer p) {
  auto* h = static_cast<handlers*>(p);
  if (!h->win->IsOpen()) h->shell->Go("opening the window", [w = h->win] { w->Open(); });
}

// GLib's and the toolkit's own messages go through the redacting log as well.
GLogWriterOutput glibLog(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer p) {
  const char* domain = nullptr;
  for (gsize i = 0; i < n; ++i)
    if (std::string_view(fields[i].key) == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
  // Keeps GLib's usual filter, for instance for debug messages nobody asked for; a dropped message
  // still counts as handled, so GLib does not print it elsewhere.
  if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
  gchar* line = g_log_writer_format_fields(level, fields, n, FALSE);
  static_cast<Logger*>(p)->Print(line);
  g_free(line);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

int main(int argc, char** argv) {
  auto logger = std::make_shared<hostlog::LineLogger>(redact::Writer(hostlog::Stderr()), "");
  guard::SetLogger(logger);
  Logger& log = *logger;
  // GLib takes a writer just once per process, and it is set before the display is opened so that
  // the toolkit's start messages go through it as well.
  g_log_set_writer_func(glibLog, logger.get(), nullptr);

  const appArgs args = readArgs(std::vector<std::string>(argv + 1, argv + argc));
  const std::string version(base::Version());
  auto exe = desk::Executable();
  // An empty path means the program could not find itself; the steps below that need the host
  // program check for it.
  const std::string self = exe ? *exe : std::string();

  // Comes before the single-instance registration: if the copy named by --after were still
  // registered, this one would hand its arguments over and end.
  waitExit(args.after, AfterLimit);

  selfupdate::Sweep(self);
  // A failure here is logged and the start goes on.
  if (!self.empty())
    if (Error e = selfupdate::Finish(desk::HostProgram(self))) log.Printf("finishing the host's update: %v", e);

  // After this block either page holds the host's address or noHost says why there is none. dir
  // stays empty just when the data folder is unknown, which later leaves out the link and the
  // keeper.
  std::string dir, page;
  Error noHost;
  if (auto d = state::Dir(); !d) {
    noHost = d.error();
  } else {
    dir = *d;
    if (self.empty()) {
      noHost = base::New("cannot find executable path");
    } else if (auto p = openHost(dir, OpenHostLimit, desk::HostProgram(self))) {
      page = *p;
    } else {
      noHost = p.error();
    }
  }
  // A background start has no window in which to show the reason, so it ends with 1. A normal
  // start goes on and shows the reason as a page.
  if (args.background && noHost) {
    log.Printf("quillmere-app: %v", noHost);
    return 1;
  }

  // Placement needs the X11 backend; elsewhere the window still opens.
  gdk_set_allowed_backends("x11,*");
  // GDK's choice of backend counts only before the display is opened, so the loop must be made
  // after the call above.
  uiLoop loop(true);
  if (!loop.Gtk()) {
    log.Print("quillmere-app: cannot open the display");
    return 1;
  }

  GError* busErr = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &busErr);
  // The text is copied before the error is freed, because the registration and the badge service
  // use it later.
  const std::string busText = busErr ? busErr->message : "";
  if (busErr) g_error_free(busErr);

  // The single-instance rule: a second launch hands its arguments over and ends.
  GtkApplication* app = nullptr;
  bool second = false;
  // Run returns after the function has finished on the loop, so app and second can be read right
  // after it.
  loop.Run([&] {
    g_set_prgname("quillmere-app");
    g_set_application_name("Quillmere");
    // The menubar and dialogs match the page's dark background.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    // With this flag GApplication passes a second launch's arguments to the first copy as its
    // "command-line" signal.
    GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    if (!bus) {
      log.Printf("single instance: %s; running on its own", busText);
      flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
    }
    app = gtk_application_new(AppID, flags);
    GError* err = nullptr;
    if (!g_application_register(G_APPLICATION(app), nullptr, &err)) {
      log.Printf("single instance: %s; running on its own", err ? err->message : "not registered");
      if (err) g_error_free(err);
      g_object_unref(app);
      // The second try is not unique, so it claims no name on the bus and becomes a first instance
      // of its own.
      app = gtk_application_new(AppID, GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE));
      g_application_register(G_APPLICATION(app), nullptr, nullptr);
    }
    // Remote means that another process already owns the application's name.
    second = g_application_get_is_remote(G_APPLICATION(app));
  });
  if (second) {
    int status = 0;
    loop.Run([&] {
      // For a remote instance this sends the arguments to the first copy and returns the status
      // that copy answers with.
      status = g_application_run(G_APPLICATION(app), argc, argv);
      g_object_unref(app);
    });
    if (bus) g_object_unref(bus);
    return status;
  }
  // Keeps the application in use while no window is open; the matching release comes at the end of
  // main.
  loop.Run([&] { g_application_hold(G_APPLICATION(app)); });
  // Last to go, after the window that belongs to it.
  base::Defer dropApp([&] { loop.Run([&] { g_object_unref(app); }); });
  // Declared before the badge, which uses the connection, and so run after the badge is gone.
  base::Defer dropBus([&] {
    if (bus) g_object_unref(bus);
  });

  base::Event quitNow;
  // These stay empty until further down but are declared before the window, whose callbacks refer
  // to them. The callbacks therefore test for null, and at the end the window is destroyed before
  // the pointers are.
  std::unique_ptr<appShell> shell;
  std::unique_ptr<pageBridge> bridge;
  std::unique_ptr<stillRunning> told;
  std::unique_ptr<attention::Desk> deskModel;
  dockBadge badge(bus, log);

  // Exactly one of url and html is filled: the host's page when there is one, otherwise the page
  // that explains its absence.
  appWindow win({
      .loop = &loop,
      .app = app,
      .dir = dir,
      .url = page.empty() ? std::string() : desk::AppURL(page),
      .html = page.empty() ? noHostPage(noHost.Text(), !dir.empty()) : std::string(),
      .webData = [&] {
        auto w = webDataFolder(log);
        if (!w) log.Printf("window: %v", w.error());
        return w ? *w : std::string();
      }(),
      .log = &log,
      .opened = [&badge] { badge.again(); },
      .closed =
          [&] {
            // told is made after the shell, so a set told also means that shell may be used. The
            // argument is true when the program is quitting or the host left its quit marker.
            if (told) told->closed(shell->quitting() || (!dir.empty() && Quit(dir)));
          },
      .message =
          [&](Sender s, std::string text, std::optional<std::string> origin) {
            if (bridge) bridge->onMessage(s, std::move(text), std::move(origin));
          },
      .outside = [&log](const std::string& a) { openURL("xdg-open", a, log); },
  });
  keptWindow kept(win);

  systemNotifier notifier(loop, log, [&](const attention::Notice& n) {
    // The notifier exists before the desk model does, so a click in between is dropped.
    if (deskModel) deskModel->Clicked(n);
  });
  optionalService notifications(
      "notifications",
      [&]() -> Status {
        if (!notifier.Up()) return Fail(base::New("no notification server answers on the session bus"));
        return {};
      },
      {}, log);
  optionalService dock(
      "badge",
      [&]() -> Status {
        if (!bus) return Fail(base::New(busText));
        return {};
      },
      {}, log);

  auto prefs = newPrefsFile(dir);
  // Quitting does not tear anything down here: the job posted to the loop sets the event that main
  // waits for, and main then does the rest in order.
  shell = std::make_unique<appShell>(win, log, [&loop, &quitNow] { loop.Post([&quitNow] { quitNow.Set(); }); });

  // running is asked at each use and not stored now, because the notification service is started
  // further down.
  told = newStillRunning(dir, "the tray", notifier, [&] { return notifications.running(); }, log);

  std::unique_ptr<attention::Tray> tray;
  if (auto t = newTrayIcon(loop)) {
    std::string icon = (*t)->ThemeFolder() + "/" + IdleIcon + ".png";
    loop.Run([&] { gtk_window_set_default_icon_from_file(icon.c_str(), nullptr); });
    tray = std::move(*t);
  } else {
    // A missing tray does not stop the program.
    log.Printf("tray: %v", t.error());
    tray = std::make_unique<noTray>();
  }
  deskModel = std::make_unique<attention::Desk>(*tray, badge, notifier, win, *shell);

  relaunch::selfRestart restarter(self, [&] { shell->quit(); });
  relaunch::Updater updater(
      version, args.updated, kept, [&](bool on) { deskModel->SetRestartPending(on); }, restarter);
  // The updater needs the shell for restarting and the shell needs the updater, so the shell gets
  // it afterwards.
  shell->setUpdater(&updater);
  std::unique_ptr<hostLink> link;
  if (!dir.empty()) {
    link = std::make_unique<hostLink>(hostLink::Options{
        .dir = dir,
        .version = version,
        .desk = deskModel.get(),
        .log = &log,
        .hostVersion = [&updater](const std::string& v) { updater.HostVersion(v); },
    });
    shell->setLink(link.get());
  }

  deskModel->SetPrefs(prefs.load());

  std::unique_ptr<hostKeeper> keeper;
  // Depends on the data folder alone, not on a host being found: with no host at the start, the
  // keeper can still start one and send the window to it.
  if (!dir.empty()) {
    keeper = std::make_unique<hostKeeper>(hostKeeper::Options{
        .dir = dir,
        .window = &kept,
        .notify = [&notifier](const attention::Notice& n) { notifier.Notify(n); },
        .offer = [&](bool on) { deskModel->SetHung(on); },
        .confirm = [&loop](const std::string& m) { return confirm(loop, m); },
        .quitApp = [&] { shell->quit(); },
        .hostProgram = desk::HostProgram(self),
    });
    shell->setKeeper(keeper.get());
  }

  appMenu menu(app, win, *shell, version);
  // From here on the window's messages reach the bridge; those that came earlier were dropped by
  // the null test in the window's callback.
  bridge = std::make_unique<pageBridge>(pageBridge::Deps{
      .window = &win,
      .desk = deskModel.get(),
      .prefs = prefs,
      .notifier = &notifier,
      .notifying = [&] { return notifications.running(); },
      .menu = [&menu](std::vector<menuAction> a) { menu.Set(std::move(a)); },
      .opener = "xdg-open",
      .log = &log,
  });
  handlers h{shell.get(), &win};
  // Connected once everything the handlers use is built, so a second launch cannot reach a
  // half-made shell.
  loop.Run([&] {
    g_signal_connect(app, "command-line", G_CALLBACK(onCommandLine), &h);
    g_signal_connect(app, "activate", G_CALLBACK(onActivate), &h);
  });
  if (!args.background) win.Open();

  // The application runs from here.
  notifications.ServiceStartup();
  dock.ServiceStartup();
  log.Print("quillmere-app: started in the tray");
  badge.start();
  shell->Go("placing the window", [&win] { win.fit(); });
  // One context serves the three long-running jobs below, so a single cancel ends them all.
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  if (!dir.empty()) {
    shell->Go("following Quillmere", [&link, ctx] { link->run(ctx); });
    shell->Go("keeping Quillmere running", [&shell, ctx] { shell->keepHost(ctx); });
    shell->Go("following updates", [&shell, ctx] { shell->followUpdate(ctx); });
  }

  // main sleeps here while the loop and the shell's jobs do the work.
  quitNow.Wait(Ctx::Background());

  // The jobs are told to end before the shell that runs them is closed.
  cancel();
  shell->Close();
  loop.Run([&] {
    // Matches by the data pointer and so removes both handlers at once; h is a local and must not
    // be reached after main returns.
    g_signal_handlers_disconnect_by_data(app, &h);
    g_application_release(G_APPLICATION(app));
  });
  // The bridge refers to the menu, which is declared after the bridge's pointer and would be
  // destroyed first, so the bridge is dropped by hand.
  bridge.reset();
  keeper.reset();
  link.reset();
  // The services stop in the reverse of the order they were started in.
  dock.ServiceShutdown();
  notifications.ServiceShutdown();
  return 0;
}
