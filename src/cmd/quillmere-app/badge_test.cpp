#include "cmd/quillmere-app/badge.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

namespace qm::app {
namespace {

// A program whose standard output the test reads line by line; killed at the end.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
  explicit Child(std::vector<std::string> argv) {
    int p[2];
    if (pipe(p) != 0) return;
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      dup2(p[1], 1);
      close(p[0]);
      close(p[1]);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      execvp(a[0], a.data());
      _exit(127);
    }
    close(p[1]);
    out = fdopen(p[0], "r");
  }
  std::string Line() {
    char buf[4096];
    if (!out || !fgets(buf, sizeof buf, out)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  ~Child() {
    if (pid > 0) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out) fclose(out);
  }
};

TEST(DockBadge, TellsTheLauncherOnlyOnceStarted) {
  Child bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  const std::string addr = bus.Line();
  ASSERT_FALSE(addr.empty());
  setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);

  Child listener({"/usr/bin/python3", QM_SOURCE_DIR "/src/cmd/quillmere-app/testdata/launcher_listener.py", "3"});
  ASSERT_EQ(listener.Line(), "ready");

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
  g_object_unref(conn);

  using nlohmann::json;
  const json want[] = {
      {{"app", "application://quillmere-app.desktop"}, {"props", {{"count", 3}, {"count-visible", true}}}},
      {{"app", "application://quillmere-app.desktop"}, {"props", {{"count", 0}, {"count-visible", false}}}},
      {{"app", "application://quillmere-app.desktop"}, {"props", {{"count", 0}, {"count-visible", false}}}},
  };
  for (const auto& w : want) EXPECT_EQ(json::parse(listener.Line()), w);
  EXPECT_TRUE(logged.empty());
}

TEST(DockBadge, WithoutABusNothingIsDrawn) {
  std::vector<std::string> logged;
  base::FuncLogger log([&](std::string_view l) { logged.emplace_back(l); });
  dockBadge badge(nullptr, log);
  badge.start();
  badge.SetCount(2);
  EXPECT_TRUE(logged.empty());
}

}  // namespace
}  // namespace qm::app
