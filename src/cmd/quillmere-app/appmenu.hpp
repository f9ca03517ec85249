// The application menu: a GMenu menubar on the GtkApplication, shown by each
// application window. "Quillmere" (About, the page's "app" actions, "Pair a
// device...", "Quit Quillmere" Ctrl+Q), "File" ("Close Window"), "Edit" (the
// view's editing commands), "View" (the page's "view" actions, "Full Screen"
// F11), "Go" (the page's "go" actions) and "Window" ("Minimise"). A page
// action's item sends the page its "shortcut" command.
//
// The Edit items take no keys: the view handles Ctrl+C and the rest itself, and
// the page's editor needs its own Ctrl+W.
//
// Threads: Set may be called from any thread; the menu changes on the loop.
// Every click runs as a task of the shell.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "cmd/quillmere-app/bridge.hpp"
#include "cmd/quillmere-app/shell.hpp"
#include "cmd/quillmere-app/window.hpp"

namespace qm::app {

class appMenu {
 public:
  // Adds the actions to app and sets the menu with no page actions.
  appMenu(GtkApplication* app, appWindow& win, appShell& shell, std::string version);
  ~appMenu();
  appMenu(const appMenu&) = delete;
  appMenu& operator=(const appMenu&) = delete;

  // The menu anew with these page actions.
  void Set(std::vector<menuAction> actions);

 private:
  void build(const std::vector<menuAction>& actions);
  static void activated(GSimpleAction* a, GVariant* param, gpointer self);

  GtkApplication* app_;
  appWindow& win_;
  appShell& shell_;
  std::string version_;
  std::vector<std::string> accels_;  // page actions given keys last time (on the loop)
};

// The menu model itself, for the page actions given: the items' labels and
// detailed action names, in order (tests read it back).
GMenu* menuModel(const std::vector<menuAction>& actions);

}  // namespace qm::app
