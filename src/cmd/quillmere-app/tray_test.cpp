#include "cmd/quillmere-app/tray.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "cmd/quillmere-app/desktop_test.hpp"
#include "lib/base/ctx.hpp"

namespace qm::app {
namespace {

using attention::Item;
using attention::ItemKind;
using testing::Desktop;
using testing::json;
using testing::Peer;
using namespace std::chrono_literals;

json row(const std::string& label, const std::string& type = "standard", bool enabled = true) {
  return {{"label", label}, {"type", type}, {"enabled", enabled}};
}

// The tray as a StatusNotifier host reads it: images from a private folder,
// the title, the count, each kind of row, a click that runs the row's function
// off the desktop loop, and the idle image back once nothing waits.
TEST(TrayIcon, ShownToTheHostAndClicked) {
  auto& desk = Desktop::Get();
  auto host = Peer("tray_host.py");
  auto t = newTrayIcon(desk.Loop());
  ASSERT_TRUE(t) << t.error().Text();
  trayIcon& tray = **t;

  struct stat st{};
  ASSERT_EQ(::stat(tray.ThemeFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {"quillmere-app.png", "quillmere-app-waiting.png"})
    EXPECT_GT(std::filesystem::file_size(tray.ThemeFolder() + "/" + f), 100u) << f;

  base::Event opened, ticked;
  std::atomic<bool> onLoop{false};
  tray.Show({.Tooltip = "Quillmere: 2 sessions need you",
             .Waiting = 2,
             .Items = {
                 Item{ItemKind::Plain, "Open Quillmere", false, [] {}},
                 Item{ItemKind::Separator, "", false, nullptr},
                 Item{ItemKind::Label, "Needs you", false, nullptr},
                 Item{ItemKind::Plain, "fix_the_build", false,
                      [&] {
                        onLoop = desk.Loop().OnLoop();
                        opened.Set();
                      }},
                 Item{ItemKind::Checkbox, "Start at sign-in", true, [&] { ticked.Set(); }},
             }});
  json want = {{"title", "Quillmere: 2 sessions need you"},
               {"icon", "quillmere-app-waiting"},
               {"label", "2"},
               {"themePath", tray.ThemeFolder()},
               {"items",
                {row("Open Quillmere"), row("", "separator"), row("Needs you", "standard", false),
                 row("fix__the__build"),  // no mnemonic: the host shows the underscore
                 {{"label", "Start at sign-in"}, {"type", "standard"}, {"enabled", true}, {"checked", true}}}}};
  EXPECT_EQ(host->Until([&](const json& s) { return s == want; }), want);

  host->Say("click fix__the__build");
  EXPECT_EQ(host->Line(), "\"clicked\"");
  EXPECT_TRUE(opened.WaitFor(10s));
  EXPECT_FALSE(onLoop) << "a click runs as a task, not on the desktop loop";
  EXPECT_FALSE(ticked.IsSet()) << "ticking the box while building the menu is no click";
  host->Say("click Start at sign-in");
  EXPECT_EQ(host->Line(), "\"clicked\"");
  EXPECT_TRUE(ticked.WaitFor(10s));

  tray.Show({.Tooltip = "Quillmere", .Waiting = 0, .Items = {Item{ItemKind::Plain, "Open Quillmere", false, [] {}}}});
  json idle = {{"title", "Quillmere"}, {"icon", "quillmere-app"}, {"label", ""}, {"themePath", tray.ThemeFolder()},
               {"items", {row("Open Quillmere")}}};
  EXPECT_EQ(host->Until([&](const json& s) { return s == idle; }), idle);

  const std::string folder = tray.ThemeFolder();
  t->reset();
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the images' folder outlived the tray";
}

// With no StatusNotifier host on the bus the indicator falls back to a status
// icon after a moment; redrawing through that fallback must not crash (its
// search among the icon theme's folders ran past the end of the list when
// the images' folder was not among them).
TEST(TrayIcon, WithoutATrayHostItFallsBack) {
  auto& desk = Desktop::Get();
  for (int round = 0; round < 3; ++round) {
    auto t = newTrayIcon(desk.Loop());
    ASSERT_TRUE(t) << t.error().Text();
    for (int i = 0; i < 8; ++i) {
      (*t)->Show({.Tooltip = "Quillmere",
                  .Waiting = i % 2,
                  .Items = {Item{ItemKind::Plain, "Open Quillmere", false, [] {}},
                            Item{ItemKind::Plain, "Quit Quillmere", false, [] {}}}});
      std::this_thread::sleep_for(250ms);
    }
  }
}

}  // namespace
}  // namespace qm::app
