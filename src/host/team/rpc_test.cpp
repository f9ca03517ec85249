/*
 * Calls the team's methods through an API server as a client does, with JSON in and out, and
 * compares each reply with what the recorder noted. One struct joins a team fixture, a server and
 * the audit list; a harness on that server must say hello before its calls. The approval test runs
 * the spawn on a second thread, because it blocks until the answer comes in.
 */
#include "host/team/rpc.hpp"

#include <gtest/gtest.h>

#include "host/api/testutil_test.hpp"
#include "host/team/fixture_test.hpp"

namespace qm::team {
namespace {

using api::testing::Json;

struct Methods {
  explicit Methods(bool unasked = true) : team(std::make_shared<FakeCheckout>(), unasked) {
    team.bind();
    Register(*server.srv, *team.team, [this](const Ctx&, std::string_view action, std::string_view target) {
      std::lock_guard l(mu);
      audit.push_back(std::string(action) + " " + std::string(target));
    });
  }
  // Hands over the entries and leaves the list empty, so each check sees only what was noted since
  // the previous one.
  std::vector<std::string> audited() {
    std::lock_guard l(mu);
    return std::exchange(audit, {});
  }
  Json call(api::Harness& h, std::string_view method, std::string_view params = {}) {
    return api::testing::Parse(h.Call(method, params));
  }
  static std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& r : list["result"]["roles"]) out.push_back(r["name"]);
    return out;
  }

  Fixture team;
  api::testing::Fixture server;
  std::mutex mu;
  std::vector<std::string> audit;
};

TEST(TeamMethods, Roles) {
  Methods m;
  api::Harness h(*m.server.srv);
  h.Hello();
  EXPECT_EQ(m.names(m.call(h, "team.roles.list")), (std::vector<std::string>{"manager", "worker", "reviewer"}));
  // Listing the defaults must not create the file.
  EXPECT_FALSE(fs::exists(m.team.data / "roles.json"));

  struct Row {
    std::string what, params, provider, error;
  };
  // provider is what the saved role should hold, not what was sent: "Anthropic" is stored as empty
  // and "local" as its id.
  const Row rows[] = {
      {"the built-in provider by name", R"({"name":"one","provider":"Anthropic","briefing":"b"})", "", ""},
      {"a local provider by name", R"({"name":"two","provider":"local","briefing":"b"})", "0123456789abcdef", ""},
      {"an unknown provider", R"({"name":"three","provider":"nowhere"})", "",
       "invalid: there is no provider \"nowhere\"; choose one in Settings > Providers"},
      {"a name taken", R"({"name":" Worker "})", "", "conflict: a role with that name already exists"},
      {"not a role", R"({"name":7})", "", "invalid: bad params"},
  };
  for (const auto& r : rows) {
    auto got = m.call(h, "team.roles.save", r.params);
    if (!r.error.empty()) {
      EXPECT_EQ(got["error"]["code"].get<std::string>() + ": " + got["error"]["message"].get<std::string>(), r.error)
          << r.what;
      // A refused save leaves no audit entry.
      EXPECT_TRUE(m.audited().empty()) << r.what;
      continue;
    }
    ASSERT_TRUE(got.contains("result")) << r.what << got.dump();
    // A new role is appended, so the one just saved is the last.
    const auto& saved = got["result"]["roles"].back();
    // An absent provider key counts as empty.
    EXPECT_EQ(saved.value("provider", ""), r.provider) << r.what;
    EXPECT_EQ(m.audited(), (std::vector<std::string>{"role_save " + saved["name"].get<std::string>()})) << r.what;
  }
  EXPECT_EQ(m.names(m.call(h, "team.roles.list")),
            (std::vector<std::string>{"manager", "worker", "reviewer", "one", "two"}));

  auto gone = m.call(h, "team.roles.delete", R"({"id":"worker"})");
  EXPECT_EQ(m.names(gone), (std::vector<std::string>{"manager", "reviewer", "one", "two"}));
  EXPECT_EQ(m.audited(), (std::vector<std::string>{"role_delete worker"}));
  // The second delete finds no such id; the handler returns its error before it gets to the
  // recorder.
  EXPECT_EQ(m.call(h, "team.roles.delete", R"({"id":"worker"})")["error"]["message"], "that role is gone");
  EXPECT_TRUE(m.audited().empty());
}

TEST(TeamMethods, ApprovalsAreAnsweredOnceAndAudited) {
  // With false, a spawn is held until the user answers instead of starting at once.
  Methods m(false);
  m.team.sessions.add("boss", "manager", m.team.folder);
  api::Harness h(*m.server.srv);
  h.Hello();
  // Polls because the question appears only once the other thread has asked it. If none turns up,
  // the id stays empty and the assertion after the call stops the test.
  auto pendingId = [&] {
    std::string id;
    testkit::Eventually([&] {
      auto tree = m.call(h, "team.tree");
      if (tree["result"]["pending"].empty()) return false;
      id = tree["result"]["pending"][0]["id"];
      return true;
    });
    return id;
  };
  for (bool allow : {true, false}) {
    // The future from std::async waits in its destructor, so the spawn has ended before m goes
    // away, even when an assertion leaves the loop early.
    auto spawned = std::async(std::launch::async, [&] { return m.team.spawn("boss", {.Task = "help"}); });
    std::string id = pendingId();
    ASSERT_FALSE(id.empty());
    std::string params = R"({"id":")" + id + R"(","allow":)" + (allow ? "true" : "false") + "}";
    EXPECT_TRUE(m.call(h, "team.approveSpawn", params).contains("result"));
    EXPECT_EQ(m.audited(), (std::vector<std::string>{(allow ? "spawn_allow " : "spawn_refuse ") + id}));
    ASSERT_EQ(spawned.wait_for(10s), std::future_status::ready);
    // Allowing yields a helper id, refusing an error.
    EXPECT_EQ(spawned.get().has_value(), allow);
    // The spawn has returned, so its question is gone. The same answer sent again must be a
    // conflict and must not be audited twice.
    auto again = m.call(h, "team.approveSpawn", params);
    EXPECT_EQ(again["error"]["code"], "conflict");
    EXPECT_EQ(again["error"]["message"], "that question is no longer open");
    EXPECT_TRUE(m.audited().empty());
  }
}

TEST(TeamMethods, TreeAndResults) {
  Methods m;
  m.team.sessions.add("boss", "manager", m.team.folder);
  auto id = m.team.spawn("boss", {.Task = "help"});
  ASSERT_TRUE(id.has_value());
  m.team.event(*id, "working");
  m.team.event(*id, "finished", "the answer");
  // The result is collected in the background, so the test waits for it before asking.
  ASSERT_TRUE(m.team.finishedSoon(*id));

  api::Harness owner(*m.server.srv);
  owner.Hello();
  // Results are listed under the parent's id, not the helper's.
  auto results = m.call(owner, "team.results", R"({"id":"boss"})");
  ASSERT_EQ(results["result"]["results"].size(), 1u) << results.dump();
  EXPECT_EQ(results["result"]["results"][0]["finalMessage"], "the answer");
  EXPECT_EQ(results["result"]["results"][0]["readByParent"], false);
  // An unknown id gives an empty list, not an error.
  EXPECT_TRUE(m.call(owner, "team.results", R"({"id":"nobody"})")["result"]["results"].empty());
  // Reading results as the user must not mark them as read by the parent.
  EXPECT_FALSE(m.team.helper(*id)->ReadByParent);

  // A client with "watch" may see the tree but not the results.
  api::Harness watcher(*m.server.srv, "watch");
  watcher.Hello();
  auto tree = m.call(watcher, "team.tree");
  EXPECT_EQ(tree["result"]["helpers"][0]["sessionId"], *id);
  // These are the limits, not counts: just one helper has been started here.
  EXPECT_EQ(tree["result"]["perSession"], 4);
  EXPECT_EQ(tree["result"]["onComputer"], 8);
  EXPECT_EQ(m.call(watcher, "team.results", R"({"id":"boss"})")["error"]["code"], "forbidden");
}

}  // namespace
}  // namespace qm::team
