// The one web-view window (a GtkApplicationWindow holding a WebKitWebView),
// made on demand and forgotten when it closes: the host's page (or the no-host
// page until the host is reached), its place on the screens kept in
// "app-window.json", and the page's side of the bridge: the "external" message
// handler, scripts run in the page, and the commands that wait until the page
// says it is ready.
//
// The view never leaves the host's origin: navigations of any frame and new
// windows to another origin are refused, outside web addresses handed to the
// browser, so the view's address is the origin of every message it posts.
// Permission requests for the camera, the microphone, the location,
// notifications and media devices are refused.
//
// Threads: the public operations may be called from any thread; GTK and WebKit
// are touched only on the desktop loop (making runs there, one window at a
// time). IsOpen, Focused and page read state mirrored under mu_, so they never
// wait for the loop. Saves of the place run as tasks, joined by the destructor.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/quillmere-app/attention/attention.hpp"
#include "cmd/quillmere-app/bridge.hpp"
#include "cmd/quillmere-app/geometry.hpp"
#include "cmd/quillmere-app/prefs.hpp"
#include "cmd/quillmere-app/uiloop.hpp"
#include "lib/base/log.hpp"
#include "lib/base/sync.hpp"
#include "lib/guard/tasks.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace qm::app {

// How long after the last move or resize the place is saved.
inline constexpr int KeepAfterMs = 1000;

// Which window posted a message: the serial of a made window (never 0).
using Sender = uint64_t;

class appWindow : public attention::Window {
 public:
  struct Options {
    uiLoop* loop = nullptr;
    GtkApplication* app = nullptr;  // none: a plain toplevel (tests)
    std::string dir;                // the data folder; empty when unknown
    std::string url;                // the page address; empty while the host is not reached
    std::string html;               // the no-host page, shown while url is empty
    std::string webData;            // the web view's own folder (0700); empty: nothing kept
    Logger* log = nullptr;
    std::function<void()> opened;   // a new window was made and opened
    std::function<void()> closed;   // the window closed (as the task "telling the window closed")
    // A page posted text; origin is the view's address, none when it has none.
    // Runs on the loop: it must not wait for the loop.
    std::function<void(Sender, std::string text, std::optional<std::string> origin)> message;
    // An outside web address the view was kept from, checked by webAddress.
    std::function<void(const std::string&)> outside;
  };
  explicit appWindow(Options o);
  // Destroys the window without telling closed; joins the saves.
  ~appWindow() override;
  appWindow(const appWindow&) = delete;
  appWindow& operator=(const appWindow&) = delete;

  // Makes the window when needed, un-minimises, shows and focuses it.
  void Open() QM_EXCLUDES(mu_);
  bool IsOpen() QM_EXCLUDES(mu_);
  // Open, visible, not minimised and focused.
  bool Focused() override QM_EXCLUDES(mu_);
  // Shows the host's page at this address (its page then is not ready again).
  void SetURL(const std::string& address) QM_EXCLUDES(mu_);
  std::string page() QM_EXCLUDES(mu_);

  // A command for the page: opens the window; delivered at once when the page
  // is ready, else queued (the newest of each kind) until it is.
  void Do(const std::string& kind, const std::string& id = "") QM_EXCLUDES(mu_);
  // The page in the sender's window said it is ready: the queue is delivered.
  void Ready(Sender s) QM_EXCLUDES(mu_);
  // Runs the script in the sender's page when that window is still open.
  void Script(Sender s, std::string js);
  // Puts the open window on the present screens.
  void fit() QM_EXCLUDES(mu_);

  uiLoop& loop() { return *o_.loop; }
  // On the loop: the sender's window, or null when it is gone.
  GtkWindow* windowOf(Sender s);
  // On the loop: the sender's web view, or null when it is gone.
  GtkWidget* viewOf(Sender s);
  // The open window's serial; 0 when none.
  Sender current() QM_EXCLUDES(mu_);

 private:
  struct View;
  std::pair<View*, bool> window() QM_EXCLUDES(mu_);
  geometry lastPlace() QM_EXCLUDES(mu_);
  void keepLater(View* v);
  void keep(View* v) QM_EXCLUDES(mu_);
  void forget(View* v) QM_EXCLUDES(mu_);
  void focusChanged(View* v) QM_EXCLUDES(mu_);
  void load(View* v, const std::string& url, const std::string& html);
  bool stays(const std::string& target) QM_EXCLUDES(mu_);
  void saveLast() QM_EXCLUDES(mu_, saving_);

  friend struct windowSignals;

  Options o_;
  keptFile<geometry> kept_;
  guard::Tasks tasks_;
  base::Mutex saving_ QM_ACQUIRED_BEFORE(mu_);  // one save at a time, always of the latest place

  // On the loop's thread only.
  View* view_ = nullptr;
  WebKitWebContext* web_ = nullptr;
  Sender serial_ = 0;
  bool closing_ = false;

  base::Mutex mu_;
  std::string url_ QM_GUARDED_BY(mu_);
  std::string html_ QM_GUARDED_BY(mu_);
  Sender w_ QM_GUARDED_BY(mu_) = 0;
  bool focused_ QM_GUARDED_BY(mu_) = false;
  bool ready_ QM_GUARDED_BY(mu_) = false;
  std::vector<command> pending_ QM_GUARDED_BY(mu_);
  geometry last_ QM_GUARDED_BY(mu_);
  bool lastRead_ QM_GUARDED_BY(mu_) = false;
};

// Whether a navigation to target keeps the view at the page's origin: the same
// scheme, host and port, a blob of that origin, or "about:blank" and
// "about:srcdoc", which take their parent's.
bool staysAt(std::string_view target, std::string_view page);

// The screens' work areas and the primary one's (the first when none is
// marked). On the loop.
std::vector<workArea> workAreas(workArea* primary);

// The folder for the web view's own data: "quillmere-app" in the user's data
// folder ($XDG_DATA_HOME when absolute, else ~/.local/share), made private.
Result<std::string> webDataFolder(Logger& log);

}  // namespace qm::app
