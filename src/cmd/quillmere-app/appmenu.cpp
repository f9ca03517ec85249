/*
 * Builds the application's menubar and carries out what its items ask for. The constructor
 * registers the "app." actions on the GtkApplication with one shared handler, activated. Set posts
 * a new list of page actions to the loop, where build rebinds their keys and then swaps in a fresh
 * model from menuModel. A page action's item comes back as the "shortcut" action with the page's
 * ID as its target, and goes through the shell to the window.
 */
#include "cmd/quillmere-app/appmenu.hpp"

#include <webkit2/webkit2.h>

namespace qm::app {

namespace {

struct editCommand {
  const char* label;
  const char* command;
};
// Each group becomes a section of its own. A null label pads a group to three slots, and menuModel
// skips it.
constexpr editCommand EditCommands[][3] = {
    {{"Undo", WEBKIT_EDITING_COMMAND_UNDO}, {"Redo", WEBKIT_EDITING_COMMAND_REDO}, {nullptr, nullptr}},
    {{"Cut", WEBKIT_EDITING_COMMAND_CUT}, {"Copy", WEBKIT_EDITING_COMMAND_COPY}, {"Paste", WEBKIT_EDITING_COMMAND_PASTE}},
    {{"Select All", WEBKIT_EDITING_COMMAND_SELECT_ALL}, {nullptr, nullptr}, {nullptr, nullptr}},
};

void item(GMenu* m, const std::string& label, const char* action, const char* target = nullptr) {
  GMenuItem* i = g_menu_item_new(label.c_str(), nullptr);
  // The target is set as a value, not written into the action string, so an ID with spaces or
  // colons needs no quoting.
  if (target) g_menu_item_set_action_and_target_value(i, action, g_variant_new_string(target));
  else g_menu_item_set_detailed_action(i, action);
  g_menu_append_item(m, i);
  // The menu has copied the item's attributes, so the item can go at once.
  g_object_unref(i);
}

void pageActions(GMenu* m, const std::vector<menuAction>& actions, const char* menu) {
  for (const auto& a : actions)
    if (a.Menu == menu) item(m, a.Label, "app.shortcut", a.ID.c_str());
}

// Sections stand for the separators.
void section(GMenu* into, GMenu* s) {
  // An empty section is left out: with no "view" actions from the page, the View menu gets no
  // stray separator. Either way the caller's reference to s is used up.
  if (g_menu_model_get_n_items(G_MENU_MODEL(s)) > 0) g_menu_append_section(into, nullptr, G_MENU_MODEL(s));
  g_object_unref(s);
}

void submenu(GMenu* bar, const char* label, GMenu* m) {
  g_menu_append_submenu(bar, label, G_MENU_MODEL(m));
  g_object_unref(m);
}

// Page actions share one GAction and differ only by target, so a key must be bound to the name and
// target together: the ID "find" gives "app.shortcut::find".
std::string detailed(const std::string& id) {
  GVariant* v = g_variant_ref_sink(g_variant_new_string(id.c_str()));
  gchar* d = g_action_print_detailed_name("app.shortcut", v);
  std::string out = d;
  g_free(d);
  g_variant_unref(v);
  return out;
}

}  // namespace

// The caller owns the returned reference. section and submenu use up what they are given, which is
// why s can be reused without an unref.
GMenu* menuModel(const std::vector<menuAction>& actions) {
  GMenu* bar = g_menu_new();

  GMenu* app = g_menu_new();
  GMenu* s = g_menu_new();
  item(s, "About Quillmere", "app.about");
  section(app, s);
  s = g_menu_new();
  pageActions(s, actions, "app");
  item(s, "Pair a device...", "app.pair");
  section(app, s);
  s = g_menu_new();
  item(s, "Quit Quillmere", "app.quit");
  section(app, s);
  submenu(bar, "Quillmere", app);

  GMenu* file = g_menu_new();
  item(file, "Close Window", "app.close");
  submenu(bar, "File", file);

  GMenu* edit = g_menu_new();
  for (const auto& group : EditCommands) {
    s = g_menu_new();
    for (const auto& c : group)
      if (c.label) item(s, c.label, "app.edit", c.command);
    section(edit, s);
  }
  submenu(bar, "Edit", edit);

  GMenu* view = g_menu_new();
  s = g_menu_new();
  pageActions(s, actions, "view");
  section(view, s);
  s = g_menu_new();
  item(s, "Full Screen", "app.fullscreen");
  section(view, s);
  submenu(bar, "View", view);

  GMenu* go = g_menu_new();
  pageActions(go, actions, "go");
  submenu(bar, "Go", go);

  GMenu* window = g_menu_new();
  item(window, "Minimise", "app.minimise");
  submenu(bar, "Window", window);
  return bar;
}

appMenu::appMenu(GtkApplication* app, appWindow& win, appShell& shell, std::string version)
    : app_(app), win_(win), shell_(shell), version_(std::move(version)) {
  win_.loop().Run([this] {
    static const struct {
      const char* name;
      const GVariantType* param;
    } names[] = {{"about", nullptr}, {"pair", nullptr},       {"quit", nullptr},  {"close", nullptr},
                 {"fullscreen", nullptr}, {"minimise", nullptr}, {"edit", G_VARIANT_TYPE_STRING},
                 {"shortcut", G_VARIANT_TYPE_STRING}};
    for (const auto& n : names) {
      GSimpleAction* a = g_simple_action_new(n.name, n.param);
      // The handler holds a bare this, so the destructor has to disconnect it.
      g_signal_connect(a, "activate", G_CALLBACK(activated), this);
      g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(a));
      g_object_unref(a);
    }
    const char* quit[] = {"<Primary>q", nullptr};
    gtk_application_set_accels_for_action(app_, "app.quit", quit);
    const char* full[] = {"F11", nullptr};
    gtk_application_set_accels_for_action(app_, "app.fullscreen", full);
    build({});
  });
}

appMenu::~appMenu() {
  win_.loop().Run([this] {
    // These names repeat the constructor's table; an action added there must be added here too.
    for (const char* n : {"about", "pair", "quit", "close", "fullscreen", "minimise", "edit", "shortcut"}) {
      // Disconnecting comes before removal because something else may still hold the action, and
      // it must not call into a destroyed object.
      if (GAction* a = g_action_map_lookup_action(G_ACTION_MAP(app_), n)) g_signal_handlers_disconnect_by_data(a, this);
      g_action_map_remove_action(G_ACTION_MAP(app_), n);
    }
  });
}

void appMenu::Set(std::vector<menuAction> actions) {
  win_.loop().Post([this, actions = std::move(actions)] { build(actions); });
}

void appMenu::build(const std::vector<menuAction>& actions) {
  const char* none[] = {nullptr};
  // The application keeps keys apart from the menu model. Without this step an action the page has
  // dropped would still answer to its old key.
  for (const auto& d : accels_) gtk_application_set_accels_for_action(app_, d.c_str(), none);
  accels_.clear();
  for (const auto& a : actions) {
    // menuModel places page actions in these three menus only, so an action naming another menu
    // gets neither an item nor a key.
    if (a.Accel.empty() || (a.Menu != "app" && a.Menu != "view" && a.Menu != "go")) continue;
    std::string keys = gtkAccel(a.Accel);
    guint key = 0;
    GdkModifierType mods{};
    if (!keys.empty()) gtk_accelerator_parse(keys.c_str(), &key, &mods);
    // The parser leaves key at 0 for text it cannot read. Such an action keeps its menu item but
    // has no key.
    if (key == 0) continue;
    const char* list[] = {keys.c_str(), nullptr};
    std::string d = detailed(a.ID);
    gtk_application_set_accels_for_action(app_, d.c_str(), list);
    accels_.push_back(d);
  }
  GMenu* m = menuModel(actions);
  gtk_application_set_menubar(app_, G_MENU_MODEL(m));
  g_object_unref(m);
}

void appMenu::activated(GSimpleAction* a, GVariant* param, gpointer p) {
  auto* self = static_cast<appMenu*>(p);
  const std::string name = g_action_get_name(G_ACTION(a));
  appShell& shell = self->shell_;
  // This can be null. The first four branches do without a window, and the !w test guards the ones
  // after them.
  GtkWindow* w = self->win_.windowOf(self->win_.current());
  if (name == "pair") {
    shell.Go("pairing a device", [&shell] { shell.Pair(); });
  } else if (name == "quit") {
    shell.Go("quitting", [&shell] { shell.Quit(); });
  } else if (name == "shortcut" && param) {
    // Copied because the variant belongs to the signal emission, which the task may outlast.
    std::string id = g_variant_get_string(param, nullptr);
    appWindow& win = self->win_;
    shell.Go("running a menu shortcut", [&win, id] { win.Do("shortcut", id); });
  } else if (name == "about") {
    const std::string about = "Quillmere " + self->version_;
    gtk_show_about_dialog(w, "program-name", "Quillmere", "version", self->version_.c_str(), "comments",
                          about.c_str(), "logo-icon-name", "quillmere-app", nullptr);
  } else if (!w) {
    return;
  } else if (name == "close") {
    gtk_window_close(w);
  } else if (name == "minimise") {
    gtk_window_iconify(w);
  } else if (name == "fullscreen") {
    // The state is read from the GdkWindow, so a change made by the window manager counts too.
    // Before the widget is realized there is none, and the window is asked to go full screen.
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
    if (g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN)) gtk_window_unfullscreen(w);
    else gtk_window_fullscreen(w);
  } else if (name == "edit" && param) {
    if (GtkWidget* v = self->win_.viewOf(self->win_.current()))
      webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(v), g_variant_get_string(param, nullptr));
  }
}

}  // namespace qm::app
