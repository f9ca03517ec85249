/*
 * Exercises the project methods and "team.setSpawnAsk" end to end: JSON params go in through an
 * in-memory connection, pass a real server and its handlers to a store on disk, and the JSON
 * answer is checked. The fixture gives each test its own temporary folder, store and server, and
 * its two callbacks write to vectors, so a test can check what was told to the outside as well as
 * what was answered. Each test first opens a harness on the server and says Hello, then makes its
 * calls. Later calls build on the store state left by earlier ones, so their order within a test
 * matters.
 */
#include "host/files/rpc.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/api/pipe.hpp"
#include "host/api/pool.hpp"
#include "host/api/server.hpp"
#include "host/files/testutil_test.hpp"

namespace qm::files {
namespace {

using namespace testing;
using Json = nlohmann::json;

// The project methods on a real RPC server, called over an in-memory connection.
class Methods : public ::testing::Test {
 protected:
  void SetUp() override {
    top = TempDir();
    data = top + "/data";
    fs::create_directories(data);
    // The data folder is protected before the store opens in it; Errors relies on this when it
    // tries to open that folder as a project.
    Protect(data);
    auto p = OpenProjects(data);
    // A fatal failure here skips the test body, but TearDown still runs, with srv still null.
    ASSERT_TRUE(p);
    projects = std::move(*p);
    api::Options o;
    o.version = "v1.0.0";
    o.machine = "box";
    o.pool = &pool;
    srv = api::Server::New(std::move(o));
    RegisterProjectList(*srv, *projects);
    RegisterProjectChanges(*srv, *projects, [this](const std::string& id) { forgotten.push_back(id); });
    // Joins action and target with a space, so one note reads "spawn_ask team".
    RegisterSpawnAsk(*srv, *projects, [this](const Ctx&, std::string_view action, std::string_view target) {
      audited.push_back(std::string(action) + " " + std::string(target));
    });
  }
  void TearDown() override {
    // The server goes first, because its handlers refer to the store and its callbacks to this
    // fixture.
    srv.reset();
    Protect("");
    fs::remove_all(top);
  }

  // Parsing does not throw: malformed JSON gives a discarded value. An error answer has no
  // "result", so indexing it yields null and the caller's comparison fails.
  static Json call(api::Harness& h, std::string_view method, std::string_view params = {}) {
    auto r = h.Call(method, params);
    if (!r) return Json("no answer");
    return Json::parse(*r, nullptr, false);
  }

  std::string top, data;
  // Declared before srv, which holds a pointer to it, so it is also destroyed after it.
  api::BlockingPool pool{api::BlockingPool::Options{4, 64, std::chrono::seconds(60)}};
  std::unique_ptr<Projects> projects;
  std::unique_ptr<api::Server> srv;
  std::vector<std::string> forgotten, audited;
};

TEST_F(Methods, OpenListRenameCloseReopen) {
  api::Harness h(*srv);
  h.Hello();
  EXPECT_EQ(call(h, "projects.list")["result"], Json::parse(R"({"projects":[]})"));
  EXPECT_EQ(call(h, "projects.closed", "{}")["result"], Json::parse(R"({"projects":[]})"));

  // The project's first name is the last part of its path, space included.
  std::string folder = top + "/my project";
  fs::create_directories(folder);
  Json params = {{"path", folder}};
  auto opened = call(h, "projects.open", params.dump());
  ASSERT_TRUE(opened.contains("result")) << opened;
  std::string id = opened["result"]["id"];
  EXPECT_EQ(opened["result"]["name"], "my project");
  EXPECT_EQ(opened["result"]["root"], folder);
  // A pull mode never set is left out of the record.
  EXPECT_FALSE(opened["result"].contains("pullMode"));

  auto list = call(h, "projects.list");
  ASSERT_EQ(list["result"]["projects"].size(), 1u);
  EXPECT_EQ(list["result"]["projects"][0], opened["result"]);

  auto renamed = call(h, "projects.rename", Json({{"id", id}, {"name", "Mine"}}).dump());
  EXPECT_EQ(renamed["result"]["name"], "Mine");
  EXPECT_EQ(call(h, "projects.setPullMode", Json({{"projectId", id}, {"mode", "merge"}}).dump())["result"]["pullMode"],
            "merge");
  EXPECT_EQ(call(h, "projects.setRerunOnSave", Json({{"projectId", id}, {"on", true}}).dump())["result"]["rerunOnSave"],
            true);
  EXPECT_EQ(
      call(h, "projects.setFormatOnSave", Json({{"projectId", id}, {"on", true}}).dump())["result"]["formatOnSave"],
      true);

  EXPECT_EQ(call(h, "projects.close", Json({{"id", id}}).dump())["result"], Json::object());
  EXPECT_EQ(forgotten, std::vector<std::string>{id});
  EXPECT_EQ(call(h, "projects.list")["result"]["projects"].size(), 0u);
  EXPECT_EQ(call(h, "projects.closed")["result"]["projects"][0]["id"], id);

  // Reopening the same path restores the closed project: same id, and "Mine" rather than the
  // folder's name.
  auto again = call(h, "projects.open", params.dump());
  EXPECT_EQ(again["result"]["id"], id);
  EXPECT_EQ(again["result"]["name"], "Mine");
  EXPECT_EQ(again["result"]["pullMode"], "merge");
}

TEST_F(Methods, Errors) {
  api::Harness h(*srv);
  h.Hello();
  // Gives "code: message". If the call succeeds, r["error"] is null and value() throws, which
  // fails the test.
  auto err = [&](std::string_view method, const std::string& params) {
    auto r = call(h, method, params);
    return r["error"].value("code", std::string("-")) + ": " + r["error"].value("message", std::string("-"));
  };
  EXPECT_EQ(err("projects.open", R"({"path":5})"), "invalid: bad params");
  EXPECT_EQ(err("projects.open", R"({"path":"relative"})"), "invalid: give the folder's full path");
  EXPECT_EQ(err("projects.open", Json({{"path", data}}).dump()),
            "forbidden: Quillmere's own state folder cannot be opened here");
  EXPECT_EQ(err("projects.rename", R"({"id":"nope","name":"x"})"), "not_found: that project is not open");
  EXPECT_EQ(err("projects.close", R"({"id":"nope"})"), "not_found: that project is not open");
  // The failed close above must not reach the forget callback.
  EXPECT_TRUE(forgotten.empty());
  fs::create_directories(top + "/p");
  auto opened = call(h, "projects.open", Json({{"path", top + "/p"}}).dump());
  std::string id = opened["result"]["id"];
  // 101 characters, one more than the limit.
  EXPECT_EQ(err("projects.rename", Json({{"id", id}, {"name", std::string(101, 'x')}}).dump()),
            "invalid: a name is 1 to 100 visible characters on one line");
  EXPECT_EQ(err("projects.setPullMode", Json({{"projectId", id}, {"mode", "ff"}}).dump()),
            "invalid: a pull mode is merge or rebase, or none to ask");
}

TEST_F(Methods, SpawnAsk) {
  api::Harness h(*srv);
  h.Hello();
  fs::create_directories(top + "/team");
  auto opened = call(h, "projects.open", Json({{"path", top + "/team"}}).dump());
  std::string id = opened["result"]["id"];
  auto off = call(h, "team.setSpawnAsk", Json({{"projectId", id}, {"ask", false}}).dump());
  // The stored flag is the inverse of the parameter: ask false gives spawnUnasked true, and ask
  // true drops the field.
  EXPECT_EQ(off["result"]["spawnUnasked"], true);
  auto on = call(h, "team.setSpawnAsk", Json({{"projectId", id}, {"ask", true}}).dump());
  EXPECT_FALSE(on["result"].contains("spawnUnasked"));
  auto unknown = call(h, "team.setSpawnAsk", R"({"projectId":"gone","ask":true})");
  EXPECT_EQ(unknown["error"]["message"], "that project is not open");
  // Two notes for three calls: the one for the unknown project failed and left none.
  EXPECT_EQ(audited, (std::vector<std::string>{"spawn_unasked team", "spawn_ask team"}));
}

TEST_F(Methods, WatchersOnlyList) {
  fs::create_directories(top + "/seen");
  // Opened directly on the store, since this connection's role may not call "projects.open".
  ASSERT_TRUE(projects->Open(top + "/seen"));
  api::Harness h(*srv, "watch");
  h.Hello();
  EXPECT_EQ(call(h, "projects.list")["result"]["projects"].size(), 1u);
  // The empty params name no project, yet the answer is "forbidden" and not "not_found": the role
  // is checked before a project is looked up.
  for (auto m : {"projects.open", "projects.closed", "projects.rename", "projects.close", "team.setSpawnAsk"}) {
    auto r = call(h, m, "{}");
    EXPECT_EQ(r["error"]["code"], "forbidden") << m;
    EXPECT_EQ(r["error"]["reason"], "watch_only") << m;
  }
}

}  // namespace
}  // namespace qm::files
