// Version control in the running host: the status of an opened repository and
// a new repository made in an opened folder, over "/ws".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host.hpp"

namespace qm::e2e {
namespace {

namespace fs = std::filesystem;

TEST(VersionControl, StatusAndInitInTheRunningHost) {
  Home h;
  const std::string repo = h.root + "/work/repo", plain = h.root + "/work/plain";
  fs::create_directories(repo);
  fs::create_directories(plain);
  ASSERT_EQ(RunProgram({"git", "init", "-q", "-b", "main", repo}), 0);
  std::ofstream(repo + "/new.txt") << "new\n";

  Host host(h);
  ASSERT_FALSE(host.addr.empty());
  Client c(host);
  ASSERT_TRUE(c.Ok());
  c.Want({"vcs.changed"});
  std::string id = c.Result("projects.open", {{"path", repo}}).value("id", "");
  std::string other = c.Result("projects.open", {{"path", plain}}).value("id", "");

  json s = c.Result("vcs.status", {{"projectId", id}});
  EXPECT_EQ(s["checkout"]["path"], repo);
  EXPECT_EQ(s["checkout"]["projectId"], id);
  EXPECT_EQ(s["checkout"]["branch"], "main");
  EXPECT_EQ(s["head"], "");
  EXPECT_EQ(s["changes"], json::array({{{"path", "new.txt"}, {"index", "?"}, {"worktree", "?"}, {"conflict", false}}}));

  json notRepo = c.Error("vcs.status", {{"projectId", other}});
  EXPECT_EQ(notRepo.value("code", ""), "not_found");
  EXPECT_EQ(notRepo.value("reason", ""), "not_repo");

  EXPECT_EQ(c.Result("vcs.init", {{"projectId", other}}), json::object());
  EXPECT_EQ(c.WaitEvent("vcs.changed"), json({{"projectId", other}}));
  EXPECT_EQ(c.Result("vcs.status", {{"projectId", other}})["changes"], json::array());
  EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
}  // namespace qm::e2e
