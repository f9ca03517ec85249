/*
 * Checks argument reading, the wait for a process, the no-host page, optional services,
 * accelerator texts and the menu bar's model. The wait is tried on real child processes, which the
 * test must reap itself because an unreaped child still counts as present. The menu bar is
 * flattened by itemsOf into plain strings, so that one comparison covers its submenus, their order
 * and their sections.
 */
#include "cmd/quillmere-app/shell.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cmd/quillmere-app/appmenu.hpp"

namespace qm::app {
namespace {

using namespace std::chrono_literals;

// Besides plain values, the cases pin down that "--background" must match exactly, that the last
// of a repeated argument wins even when it is malformed ("--after=5" then "--after=x" gives 0),
// and that unknown words such as "serve" change nothing.
TEST(Shell, ReadArgs) {
  struct Case {
    std::vector<std::string> args;
    bool background;
    pid_t after;
    std::string updated;
  } cases[] = {
      {{}, false, 0, ""},
      {{"--background"}, true, 0, ""},
      {{"--background=1", "-background", "background"}, false, 0, ""},
      {{"--after=4242"}, false, 4242, ""},
      {{"--after=abc"}, false, 0, ""},
      {{"--after=12x"}, false, 0, ""},
      {{"--after="}, false, 0, ""},
      {{"--after=-1"}, false, 0, ""},
      {{"--after=99999999999"}, false, 0, ""},
      {{"--after=5", "--after=7"}, false, 7, ""},
      {{"--after=5", "--after=x"}, false, 0, ""},
      {{"--updated=v1.0.39", "--after=12", "--background"}, true, 12, "v1.0.39"},
      {{"--updated=v1", "--updated=v2", "serve"}, false, 0, "v2"},
  };
  for (const auto& c : cases) {
    auto a = readArgs(c.args);
    std::string shown;
    for (const auto& s : c.args) shown += s + " ";
    EXPECT_EQ(a.background, c.background) << shown;
    EXPECT_EQ(a.after, c.after) << shown;
    EXPECT_EQ(a.updated, c.updated) << shown;
  }
}

// The only clock check here is that a wait ends early or at its limit, never
// how fast anything runs.
TEST(Shell, WaitExit) {
  auto timed = [](pid_t pid, base::Duration limit) {
    auto start = std::chrono::steady_clock::now();
    waitExit(pid, limit);
    return std::chrono::steady_clock::now() - start;
  };
  // 0 and -1 would address process groups, which always exist.
  EXPECT_LT(timed(0, 20s), 5s);
  // The bound of 5 s lies well below the limit of 20 s, so passing means that waitExit returned
  // early and did not run out its limit.
  EXPECT_LT(timed(-1, 20s), 5s);

  pid_t gone = fork();
  // _exit leaves the child without running the exit handlers and buffer flushes it inherited from
  // the test process.
  if (gone == 0) _exit(0);
  // Reaping is what makes the pid vanish. Without it kill(pid, 0) would go on succeeding and the
  // wait below would last its full 20 s.
  waitpid(gone, nullptr, 0);
  EXPECT_LT(timed(gone, 20s), 5s) << "an ended process passes at once";

  pid_t sleeper = fork();
  if (sleeper == 0) {
    execlp("sleep", "sleep", "60", nullptr);
    // Reached only when execlp fails; it keeps the child from running on through the rest of the
    // test.
    _exit(127);
  }
  // The sleeper lasts 60 s, so a wait of 500 ms can end only through its limit. The process stays
  // alive for the next part.
  auto held = timed(sleeper, 500ms);
  EXPECT_GE(held, 500ms);
  EXPECT_LT(held, 10s) << "a process that goes on delays only up to the limit";

  // Ended while waited for: the wait stops soon after, far before its limit.
  std::thread ender([sleeper] {
    // The delay gives the main thread time to enter waitExit, so the process is normally seen
    // alive before it is killed.
    std::this_thread::sleep_for(300ms);
    kill(sleeper, SIGKILL);
    // The kill alone leaves a zombie that still answers signal 0; the wait on the main thread ends
    // once this call has reaped it.
    waitpid(sleeper, nullptr, 0);
  });
  EXPECT_LT(timed(sleeper, 60s), 20s);
  ender.join();
}

TEST(Shell, NoHostPage) {
  // The text holds all five characters that escapeHTML replaces, so the expected paragraph below
  // covers each of its cases.
  const std::string err = "could not start Quillmere: <b>\"x\" & 'y'</b>";
  const std::string trying = noHostPage(err, true);
  EXPECT_NE(trying.find("<h1 style=\"font-size:18px;font-weight:600;margin:0 0 12px\">Quillmere did not start</h1>"),
            std::string::npos);
  EXPECT_NE(trying.find("<p style=\"margin:0 0 12px\">could not start Quillmere: &lt;b&gt;&#34;x&#34; &amp; &#39;y&#39;"
                        "&lt;/b&gt;</p>"),
            std::string::npos)
      << trying;
  // The page's own markup has no bare b tag, so a hit here could only come from the error text.
  EXPECT_EQ(trying.find("<b>"), std::string::npos);
  EXPECT_NE(trying.find(">Quillmere keeps trying to start it, and this window shows Quillmere as soon as it does.</p>"),
            std::string::npos);
  // rfind with position 0 can match only at the very start, so this checks a prefix: 0 when the
  // page begins with the text, npos otherwise.
  EXPECT_EQ(trying.rfind("<!doctype html><title>Quillmere</title><body style=\"margin:0;padding:32px;background:#17181b;"
                         "color:#e6e6e6;font:14px/1.5 system-ui,sans-serif\">",
                         0),
            0u);

  const std::string stopped = noHostPage("locate config dir: no $HOME", false);
  EXPECT_NE(stopped.find("<p style=\"margin:0;color:#a0a0a8\">Start Quillmere again once that is put right.</p>"),
            std::string::npos);
  EXPECT_EQ(stopped.find("keeps trying"), std::string::npos);
}

TEST(Shell, OptionalService) {
  // lines and stopped are captured by reference and shared by both services, so the counts further
  // down add up over the whole test.
  std::vector<std::string> lines;
  base::FuncLogger log([&](std::string_view l) { lines.emplace_back(l); });
  int stopped = 0;
  optionalService down("notifications", []() -> Status { return Fail(base::New("no server")); }, [&] { ++stopped; },
                       log);
  EXPECT_TRUE(down.ServiceStartup()) << "a failing service still lets the program start";
  EXPECT_FALSE(down.running());
  down.ServiceShutdown();
  EXPECT_EQ(stopped, 0) << "what never started is not stopped";
  EXPECT_EQ(lines, std::vector<std::string>{"notifications: no server; carrying on without them"});

  optionalService up("badge", []() -> Status { return {}; }, [&] { ++stopped; }, log);
  EXPECT_TRUE(up.ServiceStartup());
  EXPECT_TRUE(up.running());
  up.ServiceShutdown();
  // The second shutdown finds the flag already cleared, so stopped goes from 0 to 1 and stays
  // there.
  up.ServiceShutdown();
  EXPECT_EQ(stopped, 1);
  EXPECT_FALSE(up.running());
  // Still the one line from the failed service: a start that succeeds logs nothing.
  EXPECT_EQ(lines.size(), 1u);
}

// The first cases are translated, the rest from the empty text on are refused. A refusal gives an
// empty result and never a partial one: "CmdOrCtrl+K" does not come back as the modifier alone.
TEST(Shell, GtkAccel) {
  const std::pair<std::string, std::string> cases[] = {
      {"CmdOrCtrl+q", "<Primary>q"},
      {"CmdOrCtrl+Shift+f", "<Primary><Shift>f"},
      {"Ctrl+OptionOrAlt+7", "<Control><Alt>7"},
      {"F12", "F12"},
      {"Shift+F1", "<Shift>F1"},
      {"CmdOrCtrl+\\", "<Primary>backslash"},
      {"CmdOrCtrl+-", "<Primary>minus"},
      {"CmdOrCtrl+=", "<Primary>equal"},
      {"OptionOrAlt+[", "<Alt>bracketleft"},
      {"OptionOrAlt+]", "<Alt>bracketright"},
      {"CmdOrCtrl+,", "<Primary>comma"},
      {"", ""},
      {"Meta+k", ""},
      {"CmdOrCtrl+K", ""},
      {"CmdOrCtrl+F13", ""},
      {"CmdOrCtrl+F0", ""},
      {"CmdOrCtrl+F01", ""},
      {"CmdOrCtrl+kk", ""},
      {"CmdOrCtrl+<Alt>k", ""},
      {"CmdOrCtrl+", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(gtkAccel(in), want) << in;
}

// Each submenu's items as "label -> action[(target)]", sections as "--".
std::vector<std::string> itemsOf(GMenuModel* m) {
  std::vector<std::string> out;
  for (int i = 0; i < g_menu_model_get_n_items(m); ++i) {
    // The link comes back as a new reference or null, hence the unref after the recursion. A
    // section item carries no label or action of its own to list.
    if (GMenuModel* s = g_menu_model_get_item_link(m, i, G_MENU_LINK_SECTION)) {
      // No separator goes before the first rows. An empty section after other rows would still
      // show up, as a trailing "--".
      if (!out.empty()) out.push_back("--");
      auto inner = itemsOf(s);
      out.insert(out.end(), inner.begin(), inner.end());
      g_object_unref(s);
      continue;
    }
    // The "s" format hands out copies that must be freed. A missing attribute leaves the pointer
    // null, which the row shows as empty text and g_free accepts.
    gchar *label = nullptr, *action = nullptr;
    g_menu_model_get_item_attribute(m, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
    g_menu_model_get_item_attribute(m, i, G_MENU_ATTRIBUTE_ACTION, "s", &action);
    std::string row = std::string(label ? label : "") + " -> " + (action ? action : "");
    if (GVariant* t = g_menu_model_get_item_attribute_value(m, i, G_MENU_ATTRIBUTE_TARGET, G_VARIANT_TYPE_STRING)) {
      row += std::string("(") + g_variant_get_string(t, nullptr) + ")";
      g_variant_unref(t);
    }
    out.push_back(row);
    g_free(label);
    g_free(action);
  }
  return out;
}

TEST(Shell, MenuModel) {
  // The third field picks the submenu. The "view" and "go" entries are interleaved to show that
  // each group keeps its order, and "tools" matches no submenu, so "Hidden" is expected nowhere.
  std::vector<menuAction> page = {
      {"settings.open", "Settings", "app", "CmdOrCtrl+,"},
      {"files.show", "Files", "view", "CmdOrCtrl+1"},
      {"nav.back", "Back", "go", ""},
      {"terminal.toggle", "Terminal", "view", ""},
      {"secret.thing", "Hidden", "tools", "CmdOrCtrl+h"},
      {"nav.forward", "Forward", "go", ""},
  };
  GMenu* bar = menuModel(page);
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (int i = 0; i < g_menu_model_get_n_items(G_MENU_MODEL(bar)); ++i) {
    gchar* label = nullptr;
    g_menu_model_get_item_attribute(G_MENU_MODEL(bar), i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
    GMenuModel* sub = g_menu_model_get_item_link(G_MENU_MODEL(bar), i, G_MENU_LINK_SUBMENU);
    got.emplace_back(label ? label : "", sub ? itemsOf(sub) : std::vector<std::string>{});
    if (sub) g_object_unref(sub);
    g_free(label);
  }
  g_object_unref(bar);
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"Quillmere",
       {"About Quillmere -> app.about", "--", "Settings -> app.shortcut(settings.open)",
        "Pair a device... -> app.pair", "--", "Quit Quillmere -> app.quit"}},
      {"File", {"Close Window -> app.close"}},
      {"Edit",
       {"Undo -> app.edit(Undo)", "Redo -> app.edit(Redo)", "--", "Cut -> app.edit(Cut)", "Copy -> app.edit(Copy)",
        "Paste -> app.edit(Paste)", "--", "Select All -> app.edit(SelectAll)"}},
      {"View",
       {"Files -> app.shortcut(files.show)", "Terminal -> app.shortcut(terminal.toggle)", "--",
        "Full Screen -> app.fullscreen"}},
      {"Go", {"Back -> app.shortcut(nav.back)", "Forward -> app.shortcut(nav.forward)"}},
      {"Window", {"Minimise -> app.minimise"}},
  };
  EXPECT_EQ(got, want);

  // Without page actions the View menu keeps only its own item.
  GMenu* bare = menuModel({});
  // Index 3 is View, after Quillmere, File and Edit.
  GMenuModel* view = g_menu_model_get_item_link(G_MENU_MODEL(bare), 3, G_MENU_LINK_SUBMENU);
  EXPECT_EQ(itemsOf(view), std::vector<std::string>{"Full Screen -> app.fullscreen"});
  g_object_unref(view);
  g_object_unref(bare);
}

}  // namespace
}  // namespace qm::app
