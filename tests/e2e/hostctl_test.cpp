// Host control over "/ws": the host's system, its log, quitting, and the
// doctor's report from the running host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "host.hpp"

namespace qm::e2e {
namespace {

namespace fs = std::filesystem;

void write(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

TEST(HostControl, StatusLogsAndDownload) {
  Home h;
  // A log with rotated files from earlier runs, the current one longer than the tail.
  std::string logs = h.data + "/logs";
  fs::create_directories(logs);
  ::chmod(h.data.c_str(), 0700);
  std::string older;
  for (int i = 4; i >= 1; i--) {
    std::string part = "older " + std::to_string(i) + "\n";
    write(logs + "/host.log." + std::to_string(i), part);
    older += part;
  }
  std::string current;
  for (int i = 0; i < 600; i++) current += "line " + std::to_string(i) + "\n";
  write(logs + "/host.log", current);

  Host host(h);
  ASSERT_FALSE(host.addr.empty());
  Client c(host);
  ASSERT_TRUE(c.Ok());

  auto st = c.Result("host.status");
  EXPECT_EQ(st["os"], "linux");
  EXPECT_EQ(st["arch"], "amd64");
  EXPECT_EQ(st["version"], c.Hello()["version"]);
  EXPECT_EQ(st.size(), 3u);

  auto tail = c.Result("host.logs")["lines"];
  ASSERT_EQ(tail.size(), 500u);
  // The host has written its own start-up lines after the seeded ones.
  bool seen = false;
  for (const auto& l : tail) seen = seen || l == "line 599";
  EXPECT_TRUE(seen);

  auto dl = c.Result("host.logsDownload");
  auto got = c.Drain(dl["stream"].get<uint32_t>());
  EXPECT_TRUE(got.ended);
  std::string now = Slurp(logs + "/host.log");
  EXPECT_EQ(got.bytes.substr(0, older.size() + current.size()), older + current);
  EXPECT_EQ(got.bytes, older + now);
}

TEST(HostControl, QuitFromThisMachineEndsTheHostAndLeavesTheMarker) {
  Home h;
  Host host(h);
  ASSERT_FALSE(host.addr.empty());
  Client c(host);
  ASSERT_TRUE(c.Ok());
  EXPECT_EQ(c.Result("host.quit"), json::object());
  EXPECT_EQ(host.Exited(10s), 0);
  std::string marker = h.data + "/quit";
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(fs::file_size(marker), 0u);
}

TEST(HostControl, DoctorReportFromTheRunningHost) {
  Home h;
  Host host(h);
  ASSERT_FALSE(host.addr.empty());
  Client c(host);
  ASSERT_TRUE(c.Ok());
  auto r = c.Result("host.doctor");
  EXPECT_EQ(r["os"], "linux");
  EXPECT_EQ(r["arch"], "amd64");
  std::string port = host.addr.substr(host.addr.rfind(':') + 1);
  std::map<std::string, json> byName;
  for (const auto& l : r["checks"]) byName.emplace(l["name"].get<std::string>(), l);
  EXPECT_EQ(byName["Host"]["detail"], "running on port " + port);
  EXPECT_EQ(byName["Background work"]["detail"], "all running");
  EXPECT_EQ(byName["Projects"]["detail"], "none open");
  // The data folder is inside the home, which is shown as "~".
  EXPECT_EQ(byName["Data folder"]["detail"], "~/quillmere-ide") << byName["Data folder"].dump();
}

}  // namespace
}  // namespace qm::e2e
