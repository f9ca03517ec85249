#include "host/api/pipe.hpp"
#include "host/api/pool.hpp"
#include "host/claude/testutil_test.hpp"

namespace qm::claude {
namespace {

using namespace testing;

TEST(Register, SessionMethodsOverTheServer) {
  Fixture f;
  f.write(Json::array({entry("a"), entry("b", {{"pinned", true}})}));
  api::BlockingPool pool{api::BlockingPool::Options{2, 64, std::chrono::seconds(60)}};
  api::Options o;
  o.Clock = &f.clock;
  o.Pool = &pool;
  auto srv = api::Server::New(o);
  auto opts = f.options();
  opts.Changed = srv->Notify<"session.changed">();
  opts.Exited = srv->Notify<"session.exited">();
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

}  // namespace
}  // namespace qm::claude
