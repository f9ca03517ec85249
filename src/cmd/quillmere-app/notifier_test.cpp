#include "cmd/quillmere-app/notifier.hpp"

#include <gtest/gtest.h>

#include "cmd/quillmere-app/desktop_test.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/sync.hpp"

namespace qm::app {
namespace {

using testing::Desktop;
using testing::json;
using testing::Peer;
using namespace std::chrono_literals;

struct Clicks {
  base::Mutex mu;
  std::vector<attention::Notice> got;
  base::Event one;
  std::function<void(const attention::Notice&)> fn() {
    return [this](const attention::Notice& n) {
      base::Lock l(mu);
      got.push_back(n);
      one.Set();
    };
  }
};

// One notification object shown again and again: each replaces the last one on
// screen, the click names the session of the latest, and a withdrawal closes it
// once.
TEST(SystemNotifier, ReplacesClicksAndWithdraws) {
  auto& desk = Desktop::Get();
  auto server = Peer("notify_server.py", {"actions,body"});
  std::vector<std::string> logged;
  base::FuncLogger log([&](std::string_view l) { logged.emplace_back(l); });
  Clicks clicks;
  systemNotifier ns(desk.Loop(), log, clicks.fn());
  ASSERT_TRUE(ns.Up());

  ns.Notify({.SessionID = "s1", .Title = "Quillmere", .Body = "Something needs you"});
  json first = server->Next();
  EXPECT_EQ(first["call"], "Notify");
  EXPECT_EQ(first["replaces"], 0);
  EXPECT_EQ(first["summary"], "Quillmere");
  EXPECT_EQ(first["body"], "Something needs you");
  EXPECT_EQ(first["actions"][0], "default");
  ns.Notify({.SessionID = "s2", .Title = "Quillmere", .Body = "<b>two</b> is waiting"});
  json second = server->Next();
  EXPECT_EQ(second["replaces"], first["id"]);
  EXPECT_EQ(second["body"], "<b>two</b> is waiting") << "a server without markup reads the body as it is";

  server->Say("invoke " + second["id"].dump() + " default");
  EXPECT_EQ(server->Line(), "\"invoked\"");
  ASSERT_TRUE(clicks.one.WaitFor(10s));
  {
    base::Lock l(clicks.mu);
    ASSERT_EQ(clicks.got.size(), 1u);
    EXPECT_EQ(clicks.got[0], (attention::Notice{"s2", "", ""}));
  }

  ns.Withdraw();
  EXPECT_EQ(server->Next(), json({{"call", "CloseNotification"}, {"id", second["id"]}}));
  ns.Withdraw();  // nothing on screen: nothing to close
  ns.Notify({.SessionID = "", .Title = "Quillmere", .Body = "A device was added by email"});
  json third = server->Next();
  EXPECT_EQ(third["call"], "Notify") << "the withdrawal sent no second close";
  EXPECT_EQ(third["body"], "A device was added by email");
  EXPECT_TRUE(logged.empty());
}

// A server that reads bodies as markup gets a session's name escaped.
TEST(SystemNotifier, EscapesTheBodyForAMarkupServer) {
  auto& desk = Desktop::Get();
  auto server = Peer("notify_server.py", {"actions,body,body-markup"});
  Clicks clicks;
  systemNotifier ns(desk.Loop(), base::Discard(), clicks.fn());
  ns.Notify({.SessionID = "s1", .Title = "Quillmere", .Body = "<i>a</i> & 'b' is waiting"});
  EXPECT_EQ(server->Next()["body"], "&lt;i&gt;a&lt;/i&gt; &amp; &apos;b&apos; is waiting");
}

// Without a notification server the service is down: nothing is sent, nothing
// is logged.
TEST(SystemNotifier, WithoutAServerNothingIsSent) {
  auto& desk = Desktop::Get();
  std::vector<std::string> logged;
  base::FuncLogger log([&](std::string_view l) { logged.emplace_back(l); });
  Clicks clicks;
  systemNotifier ns(desk.Loop(), log, clicks.fn());
  EXPECT_FALSE(ns.Up());
  ns.Notify({.SessionID = "s1", .Title = "Quillmere", .Body = "Something needs you"});
  ns.Withdraw();
  EXPECT_TRUE(logged.empty());
}

}  // namespace
}  // namespace qm::app
