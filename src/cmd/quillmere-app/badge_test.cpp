/*
 * Checks the badge from the launcher's side: a listener on the test desktop's bus reports the
 * signals it receives, and captured log lines show whether a send failed.
 */
#include "cmd/quillmere-app/badge.hpp"

#include <gtest/gtest.h>

#include "cmd/quillmere-app/desktop_test.hpp"

namespace qm::app {
namespace {

using testing::Desktop;
using testing::Peer;

TEST(DockBadge, TellsTheLauncherOnlyOnceStarted) {
  const std::string addr = Desktop::Get().BusAddress();
  auto listener = Peer("launcher_listener.py", {"3"});

  GError* err = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      addr.c_str(), GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  ASSERT_NE(conn, nullptr) << (err ? err->message : "");
  std::vector<std::string> logged;
  base::FuncLogger log([&](std::string_view l) { logged.emplace_back(l); });
  {
    dockBadge badge(conn, log);
    badge.SetCount(5);  // before start: remembered, not drawn
    badge.SetCount(3);
    badge.start();
    badge.SetCount(0);
    badge.again();
  }
  // The badge gave back its own reference at the end of the block; this drops the test's.
  g_object_unref(conn);

  using nlohmann::json;
  // SetCount(5) and SetCount(3) send nothing, start sends 3, SetCount(0) sends 0 and again repeats
  // it, which makes three signals. A count of 0 also turns count-visible off.
  const json want[] = {
      {{"app", "application://quillmere-app.desktop"}, {"props", {{"count", 3}, {"count-visible", true}}}},
      {{"app", "application://quillmere-app.desktop"}, {"props", {{"count", 0}, {"count-visible", false}}}},
      {{"app", "application://quillmere-app.desktop"}, {"props", {{"count", 0}, {"count-visible", false}}}},
  };
  for (const auto& w : want) EXPECT_EQ(listener->Next(), w);
  EXPECT_TRUE(logged.empty());
}

TEST(DockBadge, WithoutABusNothingIsDrawn) {
  std::vector<std::string> logged;
  base::FuncLogger log([&](std::string_view l) { logged.emplace_back(l); });
  dockBadge badge(nullptr, log);
  // With a null bus apply returns before it builds a signal, so neither call logs a failure.
  badge.start();
  badge.SetCount(2);
  EXPECT_TRUE(logged.empty());
}

}  // namespace
}  // namespace qm::app
