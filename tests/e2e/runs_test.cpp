// Run configurations in the host as a user runs it: saved, started in a
// terminal of the project over the real "/ws" endpoint, and kept across a
// restart of the host.
#include <gtest/gtest.h>

#include <filesystem>

#include "host.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::e2e {
namespace {

namespace fs = std::filesystem;

TEST(RunConfigurations, StartedInATerminalAndKept) {
  Home home;
  const std::string work = home.root + "/work";
  fs::create_directories(work + "/sub");
  testkit::WriteFile(work + "/.env", "GREETING=from-file\nWHO=file\n");
  json run;
  {
    Opened o(home, work);
    ASSERT_FALSE(o.id.empty());
    Client& c = *o.client;
    run = c.Result("runs.save", o.At({{"run", {{"name", "greet"}, {"command", "echo \"$GREETING-$WHO-$QUILLMERE_IDE_TERMINAL\""},
                                               {"folder", "sub"}, {"envFile", ".env"},
                                               {"env", {{{"name", "WHO"}, {"value", "own"}}}}}}}));
    ASSERT_TRUE(run.is_object());
    json t = c.Result("runs.start", o.At({{"id", run["id"]}, {"command", run["command"]}, {"cols", 90}, {"rows", 20}}));
    ASSERT_TRUE(t.is_object());
    EXPECT_EQ(t["title"], "greet");
    EXPECT_EQ(c.Result("term.list", o.At({}))["terminals"], json::array({t})) << "a terminal of the project";
    json a = c.Result("term.attach", {{"id", t["id"]}});
    ASSERT_TRUE(a.is_object());
    EXPECT_TRUE(c.WaitText(a["stream"].get<uint32_t>(), "from-file-own-1\r\n"));
    EXPECT_EQ(o.host->Stop(), 0);
  }
  Opened again(home, work);
  ASSERT_FALSE(again.id.empty());
  EXPECT_EQ(again.client->Result("runs.list", again.At({})), json({{"runs", json::array({run})}}));
}

}  // namespace
}  // namespace qm::e2e
