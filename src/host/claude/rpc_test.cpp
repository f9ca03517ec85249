#include "host/api/pipe.hpp"
#include "host/api/pool.hpp"
#include "host/api/testutil_test.hpp"
#include "host/claude/testutil_test.hpp"
#include "lib/base/closer.hpp"

namespace qm::claude {
namespace {

using namespace testing;

TEST(Register, SessionMethodsOverTheServer) {
  Fixture f;
  f.write(Json::array({entry("a"), entry("b", {{"pinned", true}})}));
  api::BlockingPool pool{api::BlockingPool::Options{2, 64, std::chrono::seconds(60)}};
  api::Options o;
  o.clock = &f.clock;
  o.pool = &pool;
  auto srv = api::Server::New(o);
  auto opts = f.options();
  opts.changed = srv->Notify<"session.changed">();
  opts.exited = srv->Notify<"session.exited">();
  auto svc = Service::Open(opts);
  ASSERT_TRUE(svc);
  (*svc)->Register(*srv);

  api::Harness h(*srv, "owner");
  h.Hello();
  auto call = [&](api::Harness& c, std::string_view method, std::string_view params = {}) {
    return Json::parse(c.Call(method, params).value_or("null"));
  };
  auto list = call(h, "sessions.list");
  ASSERT_EQ(list["result"]["sessions"].size(), 2u);
  EXPECT_EQ(list["result"]["sessions"][1]["pinned"], true);

  auto r = call(h, "sessions.rename", R"({"id":"a","name":"  the new name "})");
  EXPECT_EQ(r["result"]["name"], "the new name");
  EXPECT_EQ(call(h, "sessions.rename", R"(["not", "an object"])")["error"]["message"], "bad params");
  EXPECT_EQ(call(h, "sessions.rename", R"({"id":"zz","name":"x"})")["error"],
            Json::parse(R"({"code":"not_found","message":"that session is gone"})"));
  EXPECT_EQ(call(h, "sessions.pin", R"({"id":"a","pinned":true})")["result"]["pinned"], true);
  EXPECT_EQ(call(h, "sessions.end", R"({"id":"b"})")["result"], Json::object());
  EXPECT_EQ(call(h, "sessions.end", R"({"id":"b"})")["error"]["code"], "not_found");

  // The events, in order: rename, pin, end (no change event for the end).
  std::vector<std::string> names;
  Json exited;
  for (const auto& e : h.TakeEvents()) {
    Json j = Json::parse(e);
    names.push_back(j["event"]);
    if (j["event"] == "session.exited") exited = j["data"];
  }
  EXPECT_EQ(names, (std::vector<std::string>{"session.changed", "session.changed", "session.exited"}));
  EXPECT_EQ(exited, Json::parse(R"({"id":"b","exitCode":-1,"ended":true})"));

  auto status = call(h, "claude.status", R"({"projectId":"p1"})");
  EXPECT_EQ(status["result"], Json::parse(R"({"installed":false})")) << "no claude on this PATH";

  // A watch-only device lists, and does nothing else here.
  api::Harness w(*srv, "watch");
  w.Hello();
  EXPECT_EQ(call(w, "sessions.list")["result"]["sessions"].size(), 1u);
  for (auto method : {"sessions.rename", "sessions.pin", "sessions.end", "claude.status"})
    EXPECT_EQ(call(w, method, R"({"id":"a"})")["error"]["code"], "forbidden") << method;

  // Closing the module saves the list.
  (*svc)->Close();
  Json saved = f.saved();
  ASSERT_TRUE(saved.is_array());
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["name"], "the new name");
}

// A project list that holds its readers at a gate once armed.
class HeldProjects final : public FakeProjects {
 public:
  std::atomic<bool> armed{false};
  mutable api::testing::Gate gate;
  Result<files::Project> Get(const std::string& id) const override {
    if (armed) gate.Pass(Ctx::Background());
    return FakeProjects::Get(id);
  }
};

// The list is answered from the copies last told, without the list's lock: a
// change that holds it (here, on a slow project list) does not hold the answer,
// which is the list as clients last heard of it until the change is told.
TEST(Register, TheListAnswersWhileAChangeHoldsTheLock) {
  HeldProjects projects;  // outlives the fixture's manager
  Fixture f;
  projects.Add("p1", "/work/p1");
  // Marked to start again: their copies ask the project list whether they will.
  f.write(Json::array({entry("a", {{"live", true}}), entry("b", {{"live", true}})}));
  auto opts = f.options();
  opts.projects = &projects;
  auto made = Manager::New(opts);
  ASSERT_TRUE(made) << made.error().Text();
  f.m = std::move(*made);
  Served s(f);
  auto names = [&] {
    std::vector<std::string> out;
    auto r = s.owner.Call("sessions.list");
    if (!r) return out;
    Json got = Json::parse(*r);
    for (const auto& one : got["result"]["sessions"]) out.push_back(one["name"]);
    return out;
  };
  ASSERT_EQ(names(), (std::vector<std::string>{"a session", "a session"}));

  projects.armed = true;
  base::Defer open([&] { projects.gate.Open(); });
  std::thread renaming([&] { (void)f.m->Rename("a", "renamed"); });
  base::Defer joined([&] {
    projects.gate.Open();
    renaming.join();
  });
  ASSERT_TRUE(projects.gate.WaitFor(1));
  EXPECT_EQ(names(), (std::vector<std::string>{"a session", "a session"}));
  projects.armed = false;
  projects.gate.Open();
  ASSERT_TRUE(Eventually([&] { return names() == std::vector<std::string>{"renamed", "a session"}; }));

  // An end and a forgotten project leave the list answered at once.
  ASSERT_TRUE(f.m->End("a"));
  EXPECT_EQ(names(), (std::vector<std::string>{"a session"}));
  f.m->ForgetProject("p1");
  EXPECT_EQ(names(), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace qm::claude
