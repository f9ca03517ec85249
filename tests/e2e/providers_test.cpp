// Model providers in the running host: "providers.json" read at start-up (tokens
// never answered), a project's provider chosen, named by the session manager's
// account status and guarding its removal, the changes kept across a restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "host.hpp"

namespace qm::e2e {
namespace {

namespace fs = std::filesystem;

// Two hosts run one after the other on the same Home: the first starts from a provider file
// written by hand, takes changes through a client and is stopped, and the second must show the
// same state read back from disk. The token must be absent from the list answer, the second host's
// stderr and the log, but still present in the file.
TEST(Providers, ChosenByAProjectAndKeptAcrossARestart) {
  Home h;
  fs::create_directories(h.data);
  const std::string secret = "stored-provider-token-0123456789";
  {
    std::ofstream f(h.data + "/providers.json");
    f << json::array({{{"id", "00000000000000aa"}, {"name", "Gateway"}, {"kind", "custom"},
                       {"baseUrl", "http://127.0.0.1:9"}, {"token", secret}, {"model", "m1"}}});
  }
  ::chmod((h.data + "/providers.json").c_str(), 0644);
  // The last part of this path, "work", is the project name that the refusal to remove the
  // provider quotes.
  std::string folder = h.root + "/work";
  fs::create_directories(folder);
  std::string projectID;
  {
    Opened o(h, folder);
    ASSERT_FALSE(o.id.empty());
    projectID = o.id;
    Client& c = *o.client;
    auto list = c.Result("providers.list");
    // The file holds one provider but the list has two: the written one comes second, at index 1,
    // and the one added later lands at index 2.
    ASSERT_EQ(list["providers"].size(), 2u);
    EXPECT_EQ(list["providers"][1]["hasToken"], true);
    EXPECT_EQ(list.dump().find(secret), std::string::npos);

    auto p = c.Result("settings.setProvider", o.At({{"provider", "00000000000000aa"}}));
    EXPECT_EQ(p["provider"], "00000000000000aa");
    EXPECT_EQ(c.Result("claude.status", o.At({}))["provider"], "Gateway");
    EXPECT_EQ(Said(c.Error("providers.remove", {{"id", "00000000000000aa"}})),
              "conflict: Gateway is used by the project work. Choose another provider for it first.");
    // Nothing listens at its address: the test says so, naming where it looked.
    auto t = c.Error("providers.test", {{"id", "00000000000000aa"}});
    EXPECT_EQ(Said(t), "unavailable: Gateway is not reachable at http://127.0.0.1:9. Check that its server is running.");

    c.Result("providers.set", {{"provider", {{"name", "Second"}, {"kind", "custom"}, {"baseUrl", "https://example.invalid"},
                                             {"model", "m2"}}}});
    // The stop comes before the file is inspected and before a second host opens the same data
    // directory.
    ASSERT_EQ(o.host->Stop(), 0) << o.host->Stderr();
  }
  // Zeroed first, so a failed stat leaves mode 0 and the permission check fails.
  struct stat st {};
  ::stat((h.data + "/providers.json").c_str(), &st);
  // The mask drops the file type bits: a regular file's 0100600 compares as 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "made private again at start-up";
  EXPECT_NE(Slurp(h.data + "/providers.json").find(secret), std::string::npos) << "the token is kept";

  Host again(h);
  ASSERT_FALSE(again.addr.empty());
  Client c(again);
  auto list = c.Result("providers.list");
  ASSERT_EQ(list["providers"].size(), 3u);
  EXPECT_EQ(list["providers"][2]["name"], "Second");
  EXPECT_EQ(c.Result("projects.list")["projects"][0]["provider"], "00000000000000aa");
  EXPECT_EQ(again.Stderr().find(secret), std::string::npos);
  EXPECT_EQ(Slurp(h.data + "/host.log").find(secret), std::string::npos);
}

}  // namespace
}  // namespace qm::e2e
