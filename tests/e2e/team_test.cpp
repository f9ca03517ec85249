// The helper team in the host: sessions start in its agent roles, and its
// results folder holds the helper records across restarts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "host.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::e2e {
namespace {

namespace fs = std::filesystem;

// Roles are checked through the command line that sessions.preview returns, the folder by looking
// at the disk once the host has stopped.
TEST(Team, SessionsStartInItsRolesAndItKeepsItsRecords) {
  Home h;
  fs::create_directories(h.data + "/results");
  // Put there before the host starts, so that start-up meets a record it cannot parse; the host
  // must still come up and leave the file in place.
  testkit::WriteFile(h.data + "/results/bad.json", "not a record");
  Host host(h);
  ASSERT_FALSE(host.addr.empty()) << host.Stderr();
  Client c(host);
  ASSERT_TRUE(c.Ok());

  json manager = c.Result("sessions.preview", {{"prompt", "plan it"}, {"roleId", "manager"}});
  const std::string cmd = manager.value("command", "");
  EXPECT_NE(cmd.find("--append-system-prompt"), std::string::npos) << manager.dump();
  EXPECT_NE(cmd.find("quillmere spawn tool"), std::string::npos) << cmd;
  EXPECT_NE(cmd.find("--mcp-config"), std::string::npos) << "a manager may start helpers";
  json worker = c.Result("sessions.preview", {{"prompt", "do it"}, {"roleId", "worker"}});
  // The counterpart of the manager's check: a worker's command must not carry the option through
  // which a manager may start helpers.
  EXPECT_EQ(worker.value("command", "").find("--mcp-config"), std::string::npos);
  EXPECT_EQ(Said(c.Error("sessions.preview", {{"prompt", "x"}, {"roleId", "chef"}})), "invalid: there is no such role");

  // The files are looked at after a clean exit, so anything written during shutdown counts too.
  ASSERT_EQ(host.Stop(), 0) << host.Stderr();
  struct stat st {};
  ASSERT_EQ(::stat((h.data + "/results").c_str(), &st), 0);
  EXPECT_TRUE(fs::exists(h.data + "/results/bad.json")) << "a record that cannot be read is left";
  EXPECT_FALSE(fs::exists(h.data + "/roles.json")) << "the default roles are not written until changed";
}

}  // namespace
}  // namespace qm::e2e
