/*
 * Draws the two tray pictures into a temporary folder, creates the app indicator that looks them
 * up there by name, and updates its picture, title, label and menu on each Show. Calls on the
 * indicator go through the UI loop's Run, while the user's choices run as tasks of clicks_. The
 * folder must last as long as the indicator, so the destructor removes it last.
 */
#include "cmd/quillmere-app/tray.hpp"

#include <cairo.h>

#include <cmath>

#include "lib/base/gofmt.hpp"
#include "lib/gitx/temp.hpp"

namespace qm::app {

namespace {

// What one menu item needs when chosen. It owns a copy of the row's function, since the rows
// passed to Show may be gone by the time of the click.
struct Click {
  guard::Tasks* tasks;
  std::function<void()> fn;
};

// Hands the choice to a task, so that a slow one does not hold up the toolkit's signal handler.
void clicked(GtkMenuItem*, gpointer p) {
  auto* c = static_cast<Click*>(p);
  c->tasks->Go("choosing from the tray", c->fn);
}

}  // namespace

// A dark rounded square with a chevron of dots, ending in a cyan dot (idle) or
// an amber triangle (waiting).
Status drawIcon(const std::string& path, int size, bool waiting) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  // The picture is laid out on a grid of 16 units: at size 32, u is 2, the corner radius r is 6,
  // and the chevron's tip at {8, 8} lands on pixel 16, 16.
  const double u = size / 16.0, r = 3 * u;
  // Starts without a current point, so no stray line leads to the first arc. Cairo joins the four
  // corner arcs with the straight edges by itself.
  cairo_new_sub_path(cr);
  cairo_arc(cr, size - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, size - r, size - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, size - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.12, 0.13, 0.16);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.85, 0.87, 0.9);
  const double dots[][2] = {{4, 4}, {6, 6}, {8, 8}, {6, 10}, {4, 12}};
  for (const auto& d : dots) {
    cairo_arc(cr, d[0] * u, d[1] * u, 0.8 * u, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  if (waiting) {
    cairo_set_source_rgb(cr, 1.0, 0.7, 0.1);
    cairo_move_to(cr, 12 * u, 9 * u);
    cairo_line_to(cr, 14.5 * u, 13.5 * u);
    cairo_line_to(cr, 9.5 * u, 13.5 * u);
    cairo_close_path(cr);
  } else {
    cairo_set_source_rgb(cr, 0.1, 0.8, 0.9);
    cairo_arc(cr, 12 * u, 12 * u, 1.6 * u, 0, 2 * M_PI);
  }
  // Fills whichever shape the branch above left as the path.
  cairo_fill(cr);
  cairo_destroy(cr);
  // Also reports a surface that could not be created, as cairo then returns one in an error state,
  // not null.
  cairo_status_t st = cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS) return Fail(base::Errorf("drawing %s: %s", path, cairo_status_to_string(st)));
  return {};
}

Result<std::unique_ptr<trayIcon>> newTrayIcon(uiLoop& loop) {
  if (!loop.Gtk()) return Fail(base::New("the tray needs a display"));
  std::unique_ptr<trayIcon> t(new trayIcon(loop));
  auto dir = gitx::makeTemp("quillmere-app-icons-");
  if (!dir) return Fail(dir.error());
  // Stored before drawing, so that when drawIcon fails the destructor of t removes the folder.
  t->theme_ = *dir;
  if (auto s = drawIcon(t->theme_ + "/" + IdleIcon + ".png", IdleSize, false); !s) return Fail(s.error());
  if (auto s = drawIcon(t->theme_ + "/" + WaitingIcon + ".png", WaitingSize, true); !s) return Fail(s.error());
  loop.Run([&] {
    // Without a StatusNotifier host the indicator falls back to a status icon,
    // and its search for the folder among the theme's paths reads past the end
    // of the list unless it finds it: so it is there from the start.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), t->theme_.c_str());
    t->t_ = app_indicator_new_with_path("quillmere-app", IdleIcon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                        t->theme_.c_str());
    app_indicator_set_title(t->t_, "Quillmere");
    app_indicator_set_status(t->t_, APP_INDICATOR_STATUS_ACTIVE);
  });
  return t;
}

trayIcon::~trayIcon() {
  // The indicator is released first, then Close joins the choices still running, and only then
  // does the folder go.
  loop_.Run([this] {
    if (t_) g_object_unref(t_);
    t_ = nullptr;
  });
  clicks_.Close();
  if (!theme_.empty()) (void)gitx::dropTemp(theme_);
}

GtkWidget* trayIcon::trayMenu(const std::vector<attention::Item>& rows) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& row : rows) {
    GtkWidget* item = nullptr;
    switch (row.Kind) {
      case attention::ItemKind::Separator:
        item = gtk_separator_menu_item_new();
        break;
      case attention::ItemKind::Checkbox:
        item = gtk_check_menu_item_new_with_label(row.Label.c_str());
        // Ticked before the click is connected: setting it emits "activate".
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), row.Checked);
        break;
      case attention::ItemKind::Label:
        item = gtk_menu_item_new_with_label(row.Label.c_str());
        gtk_widget_set_sensitive(item, false);
        break;
      case attention::ItemKind::Plain:
        // A label without mnemonics: dbusmenu gets its underscores doubled.
        item = gtk_menu_item_new_with_label(row.Label.c_str());
        break;
    }
    // Separators and labels get no handler even if Choose is set, and an empty Choose is never
    // connected, as calling it would throw.
    if (row.Choose && row.Kind != attention::ItemKind::Separator && row.Kind != attention::ItemKind::Label) {
      // The Click belongs to the signal's closure, whose notify function deletes it when the
      // handler goes away with its item.
      g_signal_connect_data(
          item, "activate", G_CALLBACK(clicked), new Click{&clicks_, row.Choose},
          [](gpointer p, GClosure*) { delete static_cast<Click*>(p); }, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  // GTK 3 widgets start hidden, so without this the rows would not appear.
  gtk_widget_show_all(menu);
  return menu;
}

void trayIcon::Show(const attention::Menu& m) {
  // Held across Run, so that concurrent calls cannot leave waiting_ and the picture on show
  // disagreeing.
  base::Lock l(mu_);
  const bool waiting = m.Waiting > 0;
  const bool switchImage = waiting != waiting_;
  waiting_ = waiting;
  loop_.Run([&] {
    // The picture changes only when waiting flips: a count going from 0 to 2 switches it, from 2
    // to 3 changes just the label.
    if (switchImage) app_indicator_set_icon_full(t_, waiting ? WaitingIcon : IdleIcon, m.Tooltip.c_str());
    app_indicator_set_title(t_, m.Tooltip.c_str());
    const std::string label = waiting ? std::to_string(m.Waiting) : "";
    app_indicator_set_label(t_, label.c_str(), "");
    // The menu is built anew on each call, so ticks and labels come from m and not from the
    // earlier menu.
    app_indicator_set_menu(t_, GTK_MENU(trayMenu(m.Items)));
  });
}

}  // namespace qm::app
