/*
 * Keeps at most one web-view window on the desktop loop and mirrors its id, focus and readiness
 * under mu_ for other threads. window() builds it, GTK and WebKit signals come back through
 * windowSignals with the View as their data, and forget() tears it down. A move or resize goes
 * through keepLater, a timer and keep() to a saveLast task. A command goes from Do straight to
 * Script, or waits in pending_ until Ready. Work that reaches the loop late carries the window's
 * serial, so it can't land in a successor.
 */
#include "cmd/quillmere-app/window.hpp"

#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>

#include "lib/base/path.hpp"
#include "lib/store/store.hpp"

namespace qm::app {

namespace {

constexpr char Background[] = "#17181b";

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A widget that is not realised has no GdkWindow yet; it then reads as having no state flags set.
GdkWindowState stateOf(GtkWidget* w) {
  GdkWindow* g = gtk_widget_get_window(w);
  return g ? gdk_window_get_state(g) : GdkWindowState(0);
}

}  // namespace

bool staysAt(std::string_view target, std::string_view page) {
  if (target == "about:blank" || target == "about:srcdoc") return true;
  if (startsWith(target, "blob:")) target.remove_prefix(5);
  return fromPage(target, page);
}

// Without a display the list is empty and *primary stays as the caller left it. primary may be
// null when only the list is wanted.
std::vector<workArea> workAreas(workArea* primary) {
  std::vector<workArea> out;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return out;
  GdkMonitor* prim = gdk_display_get_primary_monitor(d);
  int n = gdk_display_get_n_monitors(d);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    GdkRectangle r;
    gdk_monitor_get_workarea(m, &r);
    workArea a{r.x, r.y, r.width, r.height};
    out.push_back(a);
    if (primary && (m == prim || (!prim && i == 0))) *primary = a;
  }
  return out;
}

Result<std::string> webDataFolder(Logger& log) {
  std::string base;
  // A relative value counts as unset: with XDG_DATA_HOME "data" and HOME "/home/u" the folder is
  // made below "/home/u/.local/share".
  if (const char* x = getenv("XDG_DATA_HOME"); x && x[0] == '/') {
    base = x;
  } else if (const char* h = getenv("HOME"); h && h[0] == '/') {
    base = base::Join({h, ".local/share"});
  } else {
    return Fail(base::New("neither $XDG_DATA_HOME nor $HOME is set"));
  }
  std::string dir = base::Join({base, "quillmere-app"});
  if (auto s = base::MkdirAll(dir, 0700); !s) return Fail(s.error());
  if (auto s = store::KeepPrivate(dir, 0700, log, "window"); !s) return Fail(s.error());
  return dir;
}

// One made window and its view; freed when the window is destroyed.
struct appWindow::View {
  appWindow* self;
  Sender id;
  GtkWidget* win;
  WebKitWebView* view;
  WebKitUserContentManager* content;
  // The pending save's GLib source, or 0 when none is pending; a source that has fired must not be
  // removed again.
  guint timer = 0;
};

// Each handler gets its View as user data, so forget() has to disconnect them before it deletes
// the View. The event handlers return FALSE to let GTK go on with its own handling.
struct windowSignals {
  static gboolean configure(GtkWidget*, GdkEvent*, gpointer p) {
    auto* v = static_cast<appWindow::View*>(p);
    v->self->keepLater(v);
    return FALSE;
  }
  static gboolean state(GtkWidget*, GdkEventWindowState*, gpointer p) {
    auto* v = static_cast<appWindow::View*>(p);
    v->self->focusChanged(v);
    v->self->keepLater(v);
    return FALSE;
  }
  static void active(GObject*, GParamSpec*, gpointer p) {
    auto* v = static_cast<appWindow::View*>(p);
    v->self->focusChanged(v);
  }
  // Connected to both "map" and "unmap": focusChanged reads the state afresh, so one handler
  // serves both.
  static void mapped(GtkWidget*, gpointer p) { active(nullptr, nullptr, p); }
  // Saves the place while the window is still mapped, which keep() requires. FALSE then lets GTK
  // destroy the window, and that leads to destroyed() and forget().
  static gboolean deleting(GtkWidget*, GdkEvent*, gpointer p) {
    auto* v = static_cast<appWindow::View*>(p);
    v->self->keep(v);
    return FALSE;
  }
  static void destroyed(GtkWidget*, gpointer p) {
    auto* v = static_cast<appWindow::View*>(p);
    v->self->forget(v);
  }
  static void message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer p) {
    auto* v = static_cast<appWindow::View*>(p);
    JSCValue* val = webkit_javascript_result_get_js_value(r);
    if (!val || !jsc_value_is_string(val) || !v->self->o_.message) return;
    // The script context that carries messages is kept for the process's life
    // rather than made and torn down again around each message.
    static JSCContext* held = nullptr;
    if (!held) held = JSC_CONTEXT(g_object_ref(jsc_value_get_context(val)));
    char* text = jsc_value_to_string(val);
    std::string t = text ? text : "";
    g_free(text);
    // The origin is taken from the view itself and not from the message, so the page's text has no
    // say in it.
    const char* uri = webkit_web_view_get_uri(v->view);
    std::optional<std::string> origin;
    if (uri) origin = uri;
    v->self->o_.message(v->id, std::move(t), std::move(origin));
  }
  static gboolean decide(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer p) {
    auto* v = static_cast<appWindow::View*>(p);
    // FALSE leaves response decisions to WebKit's default; the navigation cast below fits only the
    // other decision types.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    std::string target = uri ? uri : "";
    // A new window is refused even when its target has the page's origin. Such a target isn't
    // passed to the browser either, as that needs an address that does not stay.
    bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (!newWindow && v->self->stays(target)) {
      webkit_policy_decision_use(d);
      return TRUE;
    }
    webkit_policy_decision_ignore(d);
    // Only what the user asked for goes to the browser, never a page's own redirect.
    if ((newWindow || webkit_navigation_action_is_user_gesture(nav)) && !v->self->stays(target) &&
        v->self->o_.outside) {
      if (auto a = webAddress(target)) v->self->o_.outside(*a);
    }
    return TRUE;
  }
  static gboolean permission(WebKitWebView*, WebKitPermissionRequest* r, gpointer) {
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(r) || WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(r) ||
        WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(r) || WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(r)) {
      webkit_permission_request_deny(r);
      return TRUE;
    }
    return FALSE;
  }
  static gboolean timer(gpointer p) {
    auto* v = static_cast<appWindow::View*>(p);
    // Returning G_SOURCE_REMOVE ends this source, so its id is cleared first; otherwise keepLater
    // or forget would try to remove a source that is gone.
    v->timer = 0;
    v->self->keep(v);
    return G_SOURCE_REMOVE;
  }
};

appWindow::appWindow(Options o) : o_(std::move(o)) {
  kept_ = {keptPath(o_.dir, WindowFile), geometry{}};
  if (!o_.log) o_.log = &base::Discard();
  url_ = o_.url;
  html_ = o_.html;
}

appWindow::~appWindow() {
  // Destroying the window runs forget() within this call, so closing_ must be set before it to
  // keep closed from being told. The tasks are joined afterwards, since a running save still uses
  // this object.
  o_.loop->Run([this] {
    closing_ = true;
    if (view_) gtk_widget_destroy(view_->win);
    if (web_) g_object_unref(web_);
    web_ = nullptr;
  });
  tasks_.Close();
}

// Returns the open view, or makes one; the flag tells which. Must run on the loop. The new window
// is not shown here, that is left to Open().
std::pair<appWindow::View*, bool> appWindow::window() {
  std::string url, html;
  {
    base::Lock l(mu_);
    url = url_;
    html = html_;
  }
  if (view_) return {view_, false};

  // The web context is made once and reused by later windows, until the destructor releases it.
  if (!web_) {
    WebKitWebsiteDataManager* data;
    if (o_.webData.empty()) {
      data = webkit_website_data_manager_new_ephemeral();
    } else {
      std::string d = base::Join({o_.webData, "data"}), c = base::Join({o_.webData, "cache"});
      data = webkit_website_data_manager_new("base-data-directory", d.c_str(), "base-cache-directory", c.c_str(),
                                             nullptr);
    }
    web_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  }

  workArea primary;
  auto areas = workAreas(&primary);
  // With no usable place the size from place() still applies, but the position is left to centring
  // below.
  placed p = place(lastPlace(), areas, primary);

  GtkWidget* win = o_.app ? gtk_application_window_new(o_.app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Quillmere");
  // A screen smaller than the minimum still takes the whole window.
  GdkGeometry hints{};
  hints.min_width = std::min(MinWidth, p.g.Width);
  hints.min_height = std::min(MinHeight, p.g.Height);
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(GTK_WINDOW(win), p.g.Width, p.g.Height);
  if (p.usable) gtk_window_move(GTK_WINDOW(win), p.g.X, p.g.Y);
  else gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  if (p.g.Maximised) gtk_window_maximize(GTK_WINDOW(win));

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, (std::string("window { background-color: ") + Background + "; }").c_str(), -1,
                                  nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  auto* v = new View{this, ++serial_, win, nullptr, webkit_user_content_manager_new()};
  // Connected before the handler is registered, so no message can arrive unheard. The signal's
  // detail and the registered name must be the same word.
  g_signal_connect(v->content, "script-message-received::external", G_CALLBACK(windowSignals::message), v);
  webkit_user_content_manager_register_script_message_handler(v->content, "external");
  v->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_, "user-content-manager", v->content, nullptr));
  GdkRGBA bg;
  gdk_rgba_parse(&bg, Background);
  webkit_web_view_set_background_color(v->view, &bg);
  g_signal_connect(v->view, "decide-policy", G_CALLBACK(windowSignals::decide), v);
  g_signal_connect(v->view, "permission-request", G_CALLBACK(windowSignals::permission), v);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(v->view));

  g_signal_connect(win, "configure-event", G_CALLBACK(windowSignals::configure), v);
  g_signal_connect(win, "window-state-event", G_CALLBACK(windowSignals::state), v);
  g_signal_connect(win, "notify::is-active", G_CALLBACK(windowSignals::active), v);
  g_signal_connect(win, "map", G_CALLBACK(windowSignals::mapped), v);
  g_signal_connect(win, "unmap", G_CALLBACK(windowSignals::mapped), v);
  g_signal_connect(win, "delete-event", G_CALLBACK(windowSignals::deleting), v);
  g_signal_connect(win, "destroy", G_CALLBACK(windowSignals::destroyed), v);
  view_ = v;
  load(v, url, html);

  std::string now;
  {
    base::Lock l(mu_);
    w_ = v->id;
    ready_ = false;
    now = url_;
  }
  if (!now.empty() && now != url) load(v, now, "");
  return {v, true};
}

void appWindow::load(View* v, const std::string& url, const std::string& html) {
  if (!url.empty()) webkit_web_view_load_uri(v->view, url.c_str());
  else webkit_web_view_load_html(v->view, html.c_str(), nullptr);
}

// Reads the file once and without holding mu_. The second check keeps a place that was recorded
// during the read from being overwritten by the older one on disk. A width of 0 means no place is
// known.
geometry appWindow::lastPlace() {
  {
    base::Lock l(mu_);
    if (lastRead_ || last_.Width != 0) return last_;
  }
  geometry g = kept_.load();
  base::Lock l(mu_);
  if (!lastRead_ && last_.Width == 0) last_ = g;
  lastRead_ = true;
  return last_;
}

void appWindow::Open() {
  bool made = false;
  o_.loop->Run([&] {
    auto [v, m] = window();
    made = m;
    GtkWindow* w = GTK_WINDOW(v->win);
    if (stateOf(v->win) & GDK_WINDOW_STATE_ICONIFIED) gtk_window_deiconify(w);
    gtk_widget_show_all(v->win);
    gtk_window_present(w);
  });
  // Called after Run has returned, outside the loop's job and without mu_ held.
  if (made && o_.opened) o_.opened();
}

bool appWindow::IsOpen() {
  base::Lock l(mu_);
  return w_ != 0;
}

bool appWindow::Focused() {
  base::Lock l(mu_);
  return w_ != 0 && focused_;
}

Sender appWindow::current() {
  base::Lock l(mu_);
  return w_;
}

// Signals can arrive while the window is still being built or after another took over; the id
// check keeps them from changing focused_.
void appWindow::focusChanged(View* v) {
  bool f = gtk_widget_get_visible(v->win) && gtk_widget_get_mapped(v->win) &&
           !(stateOf(v->win) & GDK_WINDOW_STATE_ICONIFIED) && gtk_window_is_active(GTK_WINDOW(v->win));
  base::Lock l(mu_);
  if (w_ == v->id) focused_ = f;
}

std::string appWindow::page() {
  base::Lock l(mu_);
  return url_;
}

bool appWindow::stays(const std::string& target) {
  std::string p = page();
  // With no address the no-host page is shown, loaded without a base address, which WebKit treats
  // as "about:blank".
  if (p.empty()) return target == "about:blank";
  return staysAt(target, p);
}

void appWindow::SetURL(const std::string& address) {
  {
    base::Lock l(mu_);
    if (address == url_) return;
    url_ = address;
    html_.clear();
    // With no window there is nothing to load into; window() picks up url_ when it makes one.
    if (w_ == 0) return;
    ready_ = false;
  }
  o_.loop->Post([this, address] {
    // The job runs later, so view_ is looked at again: the window may have closed since. An empty
    // address loads nothing and leaves the shown page as it is.
    if (view_ && !address.empty()) load(view_, address, "");
  });
}

// Open() returns once the window exists, but the page in it may still be loading. The ready check
// and the queueing share one hold of mu_, so Ready can't slip between them and leave the command
// stranded.
void appWindow::Do(const std::string& kind, const std::string& id) {
  Open();
  Sender to;
  {
    base::Lock l(mu_);
    if (w_ == 0) return;
    if (!ready_) {
      pending_ = waiting(std::move(pending_), kind, id, url_);
      return;
    }
    to = w_;
  }
  Script(to, pageEvent(EventCommand, json::Encode(command{kind, id})));
}

void appWindow::Ready(Sender s) {
  std::vector<command> q;
  {
    base::Lock l(mu_);
    // A late message from a closed window must not mark the present one ready; 0 would otherwise
    // match w_ when none is open.
    if (s != w_ || s == 0) return;
    ready_ = true;
    q = std::move(pending_);
    pending_.clear();
  }
  for (const auto& c : q) Script(s, pageEvent(EventCommand, json::Encode(c)));
}

void appWindow::Script(Sender s, std::string js) {
  o_.loop->Post([this, s, js = std::move(js)] {
    // Checked when the job runs and not when it is posted: a window closed and reopened in between
    // has a new serial, and the script is dropped.
    if (!view_ || view_->id != s) return;
    webkit_web_view_evaluate_javascript(view_->view, js.c_str(), gssize(js.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

GtkWindow* appWindow::windowOf(Sender s) { return view_ && view_->id == s ? GTK_WINDOW(view_->win) : nullptr; }

GtkWidget* appWindow::viewOf(Sender s) { return view_ && view_->id == s ? GTK_WIDGET(view_->view) : nullptr; }

void appWindow::fit() {
  o_.loop->Run([this] {
    if (!view_ || (stateOf(view_->win) & GDK_WINDOW_STATE_MAXIMIZED)) return;
    GtkWindow* w = GTK_WINDOW(view_->win);
    geometry now;
    gtk_window_get_position(w, &now.X, &now.Y);
    gtk_window_get_size(w, &now.Width, &now.Height);
    workArea primary;
    auto areas = workAreas(&primary);
    placed p = place(now, areas, primary);
    // Nothing is moved when the window already fits, so no needless move or resize is asked for.
    if (!p.usable || (p.g.X == now.X && p.g.Y == now.Y && p.g.Width == now.Width && p.g.Height == now.Height)) return;
    gtk_window_move(w, p.g.X, p.g.Y);
    gtk_window_resize(w, p.g.Width, p.g.Height);
  });
}

// Each call restarts the wait, so a drag yields one save: events at 0, 400 and 900 ms lead to a
// single keep() at about 1900 ms.
void appWindow::keepLater(View* v) {
  if (v->timer) g_source_remove(v->timer);
  v->timer = g_timeout_add(KeepAfterMs, windowSignals::timer, v);
}

// Records the place in last_ and hands the writing to a task, so the loop doesn't wait for the
// disk. Minimised, fullscreen and unmapped windows are skipped, so the last recorded place stands.
void appWindow::keep(View* v) {
  if (v != view_) return;
  auto st = stateOf(v->win);
  if (st & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_FULLSCREEN)) return;
  if (!gtk_widget_get_mapped(v->win)) return;
  geometry g;
  if (st & GDK_WINDOW_STATE_MAXIMIZED) {
    // A maximised window's own size is not recorded: the last known place is kept with the flag
    // added, so there is a normal size to return to.
    g = lastPlace();
    g.Maximised = true;
  } else {
    gtk_window_get_position(GTK_WINDOW(v->win), &g.X, &g.Y);
    gtk_window_get_size(GTK_WINDOW(v->win), &g.Width, &g.Height);
    if (g.Width == 0) return;
  }
  {
    base::Lock l(mu_);
    // From here on the file is out of date, so lastPlace() must not read it over this place.
    lastRead_ = true;
    if (g == last_) return;
    last_ = g;
  }
  if (kept_.path.empty()) return;
  tasks_.Go("keeping the window's place", [this] { saveLast(); });
}

void appWindow::saveLast() {
  // Held over the whole write, while mu_ is held just for the copy. Since last_ is read after this
  // lock is taken, two queued saves for places A and then B both end with B on disk, whichever
  // runs first.
  base::Lock s(saving_);
  geometry g;
  {
    base::Lock l(mu_);
    g = last_;
  }
  if (auto r = kept_.save(g); !r) o_.log->Printf("window place: %v", r.error());
}

// Runs from the window's "destroy" signal. The timer and the signal handlers hold v, so they go
// before it is deleted. The unref gives back the reference window() got when it made the content
// manager.
void appWindow::forget(View* v) {
  if (v->timer) g_source_remove(v->timer);
  g_signal_handlers_disconnect_by_data(v->content, v);
  g_signal_handlers_disconnect_by_data(v->view, v);
  g_signal_handlers_disconnect_by_data(v->win, v);
  g_object_unref(v->content);
  if (view_ == v) view_ = nullptr;
  {
    base::Lock l(mu_);
    // Clearing the queue drops commands that were still waiting, so they are not delivered to a
    // later window.
    if (w_ == v->id) {
      w_ = 0;
      ready_ = false;
      focused_ = false;
      pending_.clear();
    }
  }
  delete v;
  if (!closing_ && o_.closed) tasks_.Go("telling the window closed", o_.closed);
}

}  // namespace qm::app
