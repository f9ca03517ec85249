// The tray icon on Linux: an Ayatana application indicator (a
// StatusNotifierItem with its menu over dbusmenu). Its two images are drawn at
// start into a private folder (0700) that serves as its icon theme; the menu's
// title is the tooltip, the label beside the icon the count.
//
// Threads: Show may be called from any thread; updates are serialised and run on
// the desktop loop. Each click runs its row's function as a task of its own,
// joined by the destructor.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quillmere-app/attention/attention.hpp"
#include "cmd/quillmere-app/uiloop.hpp"
#include "lib/base/error.hpp"
#include "lib/base/sync.hpp"
#include "lib/guard/tasks.hpp"

namespace qm::app {

inline constexpr char IdleIcon[] = "quillmere-app";
inline constexpr char WaitingIcon[] = "quillmere-app-waiting";
inline constexpr int IdleSize = 256, WaitingSize = 192;

// Draws one of the two images as a PNG of size by size pixels.
Status drawIcon(const std::string& path, int size, bool waiting);

class trayIcon : public attention::Tray {
 public:
  ~trayIcon() override;
  trayIcon(const trayIcon&) = delete;
  trayIcon& operator=(const trayIcon&) = delete;

  void Show(const attention::Menu& m) override QM_EXCLUDES(mu_);
  // The folder that holds the images.
  const std::string& ThemeFolder() const { return theme_; }

 private:
  friend Result<std::unique_ptr<trayIcon>> newTrayIcon(uiLoop& loop);
  explicit trayIcon(uiLoop& loop) : loop_(loop) {}
  GtkWidget* trayMenu(const std::vector<attention::Item>& rows);

  uiLoop& loop_;
  std::string theme_;
  guard::Tasks clicks_;
  base::Mutex mu_;
  AppIndicator* t_ = nullptr;  // on the loop's thread only
  bool waiting_ QM_GUARDED_BY(mu_) = false;
};

// Draws the images and makes the indicator, showing the idle image. Needs a
// loop with GTK.
Result<std::unique_ptr<trayIcon>> newTrayIcon(uiLoop& loop);

}  // namespace qm::app
