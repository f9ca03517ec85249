// Stuck detection with an injected clock and process sampler: when a quiet
// working session is watched, marked stuck and stuck for long, what counts as
// busy, and the time the computer slept.
#include <gtest/gtest.h>

#include "host/claude/testutil_test.hpp"

namespace qm::claude {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace st = proto::state;
using Tree = std::map<pid_t, procstat::Metric>;

struct Stuck : Fixture {
  std::shared_ptr<FakeTerm> term = std::make_shared<FakeTerm>(100);
  Tree tree = {{100, {1s, 1, 5}}, {101, {2s, 1, 6}}};
  int sampled = 0;
  void run(std::string_view state = st::Working) {
    Options o = options();
    o.trees = [this](const std::vector<pid_t>& roots) {
      ++sampled;
      std::map<pid_t, Tree> out;
      for (pid_t r : roots) out[r] = r == 100 ? tree : Tree{};
      return out;
    };
    auto made = Manager::New(o);
    ASSERT_TRUE(made);
    m = std::move(*made);
    m->AddForTest(session("a", "/w", state));
    ASSERT_TRUE(m->AttachForTest("a", term, "launch0000000001"));
  }
  // Looks every 30 s for d, as the watch does.
  proto::Session wait(std::chrono::seconds d) {
    for (auto left = d; left > 0s; left -= 30s) after(30s);
    return m->List().at(0);
  }
  // Moves the clock on and looks once.
  proto::Session after(std::chrono::seconds d) {
    clock.Advance(d);
    m->CheckStuck();
    return m->List().at(0);
  }
};

TEST(StuckDetection, MarkedAfterQuietAndNoCPU) {
  Stuck f;
  f.run();
  EXPECT_TRUE(f.wait(270s).StuckSince.empty());
  EXPECT_EQ(f.sampled, 0) << "under five minutes quiet nothing is sampled";
  EXPECT_TRUE(f.wait(30s).StuckSince.empty());
  EXPECT_EQ(f.sampled, 1) << "at five minutes it is watched";
  EXPECT_TRUE(f.wait(90s).StuckSince.empty());
  auto s = f.wait(30s);
  EXPECT_FALSE(s.StuckSince.empty()) << "two minutes without CPU";
  EXPECT_FALSE(s.StuckLong);
  EXPECT_FALSE(f.wait(570s).StuckLong);
  EXPECT_TRUE(f.wait(30s).StuckLong);
  auto lines = f.takeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "claude: session a may be stuck: no output, hook event or CPU for 7m0s");

  // A hook event is a sign of life.
  auto r = hookRequest("session=a", R"({"hook_event_name":"PreToolUse","tool_name":"Bash"})", f.m->HookToken(),
                       "launch0000000001");
  EXPECT_EQ(f.m->Hook(r).status, 204);
  EXPECT_TRUE(f.m->List()[0].StuckSince.empty());
  EXPECT_FALSE(f.m->List()[0].StuckLong);
}

TEST(StuckDetection, WhatCountsAsBusy) {
  struct Case {
    std::string name;
    std::function<void(Tree&)> change;
    bool busy;
  } cases[] = {
      {"nothing", [](Tree&) {}, false},
      {"2% of the time", [](Tree& t) { t[100].CPU += 600ms; }, false},
      {"over 2%", [](Tree& t) { t[100].CPU += 700ms; }, true},
      {"a new process", [](Tree& t) { t[102] = {0s, 1, 7}; }, true},
      {"one gone", [](Tree& t) { t.erase(101); }, true},
      {"a pid reused", [](Tree& t) { t[101].Started = 9; }, true},
  };
  for (const auto& c : cases) {
    Stuck f;
    f.run();
    f.after(300s);  // watched
    f.after(90s);
    c.change(f.tree);
    // 30 s later: busy starts the two minutes again, so 30 s more cannot mark it.
    f.after(30s);
    EXPECT_EQ(f.after(30s).StuckSince.empty(), c.busy) << c.name;
  }
}

TEST(StuckDetection, OnlyQuietWorkingSessionsAndTheirProcesses) {
  for (auto state : {st::Idle, st::Waiting, st::Finished}) {
    Stuck f;
    f.run(state);
    f.after(1h);
    EXPECT_EQ(f.sampled, 0) << state;
  }
  // A process that ended: no watch, no marks.
  Stuck f;
  f.run();
  f.tree.clear();
  f.after(300s);
  EXPECT_TRUE(f.after(300s).StuckSince.empty());
}

TEST(StuckDetection, SleepDoesNotCount) {
  Stuck f;
  f.run();
  f.after(30s);
  f.after(30s);
  // Asleep for an hour: every time moves on by the gap less 30 s.
  EXPECT_TRUE(f.after(1h).StuckSince.empty());
  EXPECT_EQ(f.sampled, 0);
  EXPECT_TRUE(f.after(30s).StuckSince.empty());
  EXPECT_EQ(f.sampled, 0) << "two minutes quiet, not an hour";
}

}  // namespace
}  // namespace qm::claude
