/*
 * Takes the manager through whole server lives: start, crash, eviction, missing program, idle and
 * memory stops, lost folder and close. The fixture builds the manager and records its events and
 * logs, which the tests read under f.mu. Starts and stops finish in the manager's own tasks, so
 * most checks poll with reaches or Eventually instead of looking once. The last test uses the real
 * gopls.
 */
#include "host/lsp/manager.hpp"

#include <signal.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "host/lsp/fixture_test.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::lsp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::Fixture;

TEST(Manager, StartsOnUseAndSharesASlotPerFolder) {
  Fixture f;
  auto s = f.slot("p1");
  EXPECT_EQ(f.state(s), "stopped");  // looking up starts nothing
  f.m->Ensure(s);
  ASSERT_TRUE(f.reaches(s, "running"));
  // Another address of the same folder: the same slot, whose events carry the first address.
  fs::create_directories(f.home / "p1");
  auto same = f.m->Server({"p1", "", "p1"}, *LanguageNamed("go"));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, s);
  EXPECT_EQ(f.m->StatusOf(*same).Checkout, "");
  EXPECT_NE(f.m->Link(s), nullptr);
  // Polled, because the slot turns running as soon as the notification is handed to the link,
  // which may be before the server has read it.
  EXPECT_TRUE(testkit::Eventually([&] { return testkit::ReadFile(f.home / "p1/.heard").find("initialized") != std::string::npos; }));
}

TEST(Manager, ACrashRestartsAndTheThirdInARowLeavesItFailed) {
  Fixture f;
  auto s = f.slot("p1");
  f.m->Ensure(s);
  // Two kills are followed by a restart; the third takes the count to 3, over MaxCrashes, and ends
  // in failed.
  for (int crash = 1; crash <= 3; ++crash) {
    ASSERT_TRUE(f.reaches(s, "running")) << crash;
    auto pids = f.m->Running();
    ASSERT_EQ(pids.size(), 1u);
    ::kill(pids[0], SIGKILL);
    if (crash < 3) {
      // The state can still say running from the killed process, so the next "starting" event is
      // awaited: after the first crash there must be more than one.
      ASSERT_TRUE(testkit::Eventually([&] { return f.count("starting") > size_t(crash); })) << crash;
    }
  }
  ASSERT_TRUE(f.reaches(s, "failed"));
  EXPECT_EQ(f.m->StatusOf(s).Message, "gopls crashed 3 times and was not started again");
  f.m->Ensure(s);  // a failed slot stays failed on use
  EXPECT_EQ(f.state(s), "failed");
  f.m->Restart(s);
  EXPECT_TRUE(f.reaches(s, "running"));
}

// Each start runs into the 300 ms limit and is killed, and its end is counted like any other
// crash. The first start and two restarts make the three log lines expected below.
TEST(Manager, AFailedInitializeCountsAsACrash) {
  Fixture f([](Options& o) { o.initializeWithin = 300ms; });
  f.mode = "slow-init";
  auto s = f.slot("p1");
  f.m->Ensure(s);
  ASSERT_TRUE(f.reaches(s, "failed"));
  EXPECT_EQ(f.m->StatusOf(s).Message, "gopls crashed 3 times and was not started again");
  std::lock_guard g(f.mu);
  EXPECT_GE(std::count_if(f.logs.begin(), f.logs.end(), [](const std::string& l) { return l.find("did not initialize") != l.npos; }), 3);
}

TEST(Manager, AFifthServerStopsTheLeastRecentlyUsed) {
  Fixture f;
  std::vector<std::shared_ptr<Manager::Slot>> slots;
  for (int i = 1; i <= 4; ++i) {
    slots.push_back(f.slot("p" + std::to_string(i)));
    f.m->Ensure(slots.back());
    ASSERT_TRUE(f.reaches(slots.back(), "running")) << i;
  }
  // Ensure on a running server only refreshes its use time.
  f.m->Ensure(slots[0]);  // used again: p2 is now the least recently used
  slots.push_back(f.slot("p5"));
  f.m->Ensure(slots.back());
  ASSERT_TRUE(f.reaches(slots.back(), "running"));
  // The fifth start evicted one server before adding its own, so the count stays at MaxRunning.
  EXPECT_EQ(f.m->Running().size(), 4u);
  const char* want[] = {"running", "stopped", "running", "running", "running"};
  for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(f.state(slots[i]), want[i]) << "p" << i + 1;
}

TEST(Manager, AMissingProgramIsTriedAgainOnTheNextUse) {
  Fixture f;
  f.installed = false;
  auto s = f.slot("p1");
  f.m->Ensure(s);
  EXPECT_EQ(f.state(s), "missing");
  EXPECT_EQ(f.m->StatusOf(s).Message, "gopls is not installed. Install it with: go install golang.org/x/tools/gopls@latest");
  // The search runs again, but the slot is already missing, so the sentence must not be logged a
  // second time.
  f.m->Ensure(s);
  {
    std::lock_guard g(f.mu);
    EXPECT_EQ(std::count_if(f.logs.begin(), f.logs.end(), [](const std::string& l) { return l.starts_with("lsp: gopls is not installed"); }), 1);
  }
  f.installed = true;
  f.m->Ensure(s);
  EXPECT_TRUE(f.reaches(s, "running"));
}

TEST(Manager, DiagnosticsWithdrawnWhenTheServerGoesAndAMissingSlotStaysMissing) {
  Fixture f;
  auto s = f.slot("p1");
  // The server gets a copy of the host's environment when it starts, so the variable has to be set
  // before Ensure.
  std::string folder = fs::canonical(f.home / "p1").string();
  ::setenv("FAKE_URI", ToURI(folder + "/main.go").c_str(), 1);
  f.mode = "publish";
  f.m->Ensure(s);
  ASSERT_TRUE(f.reaches(s, "running"));
  ASSERT_TRUE(testkit::Eventually([&] {
    std::lock_guard g(f.mu);
    return f.diags.size() == 2;
  }));
  {
    std::lock_guard g(f.mu);
    EXPECT_EQ(f.diags[0].Path, "main.go");
    EXPECT_EQ(f.diags[0].Diagnostics.at(0).Message, "v5");
    EXPECT_EQ(f.m->StatusAt({"p1", "", ""})->Files.size(), 1u);
  }
  f.installed = false;
  auto gone = f.slot("p2");
  f.m->Ensure(gone);
  // Close joins every task, so the recorded list is final and can be checked without polling.
  f.m->Close();
  ::unsetenv("FAKE_URI");
  EXPECT_EQ(f.state(s), "stopped");
  // Giving up a missing slot as stopped leaves its state as it was.
  EXPECT_EQ(f.state(gone), "missing");
  std::lock_guard g(f.mu);
  ASSERT_EQ(f.diags.size(), 3u);
  // The last entry is the withdrawal: the same path with an empty list.
  EXPECT_EQ(f.diags[2].Path, "main.go");
  EXPECT_TRUE(f.diags[2].Diagnostics.empty());
}

TEST(Manager, TheClockStopsIdleAndOversizedServersAndDropsLostFolders) {
  std::atomic<uint64_t> memory{0};
  Fixture f([&](Options& o) {
    o.tick = 20ms;
    o.idleAfter = 300ms;
    // Reports the same figure for each process asked about, so the test can push the server over
    // the limit of 1000 at will.
    o.memory = [&](const std::vector<pid_t>& pids) { return std::vector<uint64_t>(pids.size(), memory.load()); };
    o.maxMemory = 1000;
  });
  auto s = f.slot("p1");
  f.m->Ensure(s);
  ASSERT_TRUE(f.reaches(s, "running"));
  f.m->Begin(s);  // a request in flight keeps it
  // Longer than idleAfter and many ticks of 20 ms, so without the request counted by Begin a sweep
  // would have stopped the server.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(f.state(s), "running");
  f.m->End(s);
  ASSERT_TRUE(f.reaches(s, "stopped"));
  {
    std::lock_guard g(f.mu);
    EXPECT_NE(std::find(f.logs.begin(), f.logs.end(), "lsp: stopping gopls, idle"), f.logs.end());
  }
  // 5242880 bytes, far over the limit, so a sweep after the start fails the slot.
  memory = 5 << 20;
  f.m->Ensure(s);
  ASSERT_TRUE(f.reaches(s, "failed"));
  EXPECT_EQ(f.m->StatusOf(s).Message, "gopls used too much memory and was stopped");
  // A folder gone for two sweeps takes its slot out of the table.
  memory = 0;
  f.m->Restart(s);
  ASSERT_TRUE(f.reaches(s, "running"));
  fs::rename(f.home / "p1", f.home / "moved");
  ASSERT_TRUE(f.reaches(s, "stopped"));
  EXPECT_TRUE(f.m->Running().empty());
}

// The real gopls: found outside the project, initialized, restarted after a
// kill -9, its capabilities read (Debian's offers no inlay hints).
TEST(Manager, TheRealGopls) {
  // An empty function makes the manager's constructor put in its default program search.
  Fixture f([](Options& o) { o.program = {}; });
  auto s = f.slot("shop");
  testkit::WriteFile(f.home / "shop/go.mod", "module example.com/shop\n\ngo 1.19\n");
  testkit::WriteFile(f.home / "shop/main.go", "package main\n\nfunc main() {}\n");
  ASSERT_TRUE(Find(*LanguageNamed("go"), f.home / "shop")) << "gopls is not installed (scripts/setup.sh installs it)";
  f.m->Ensure(s);
  ASSERT_TRUE(f.reaches(s, "running")) << f.m->StatusOf(s).Message;
  auto pids = f.m->Running();
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGKILL);
  // Both conditions are needed: running alone could still be the killed process, and the second
  // "starting" alone would not show that the restart succeeded.
  ASSERT_TRUE(testkit::Eventually([&] { return f.count("starting") == 2 && f.state(s) == "running"; }));
  EXPECT_NE(f.m->Running().at(0), pids[0]);
  std::string raw;
  auto link = f.m->Link(s);
  ASSERT_NE(link, nullptr);
  // The path is made canonical so that the address names the file without symbolic links.
  ASSERT_TRUE(link->Call(Ctx::Background(), "textDocument/documentSymbol",
                         R"({"textDocument":{"uri":")" + ToURI(fs::canonical(f.home / "shop/main.go").string()) + R"("}})", &raw));
  EXPECT_NE(raw.find("main"), std::string::npos) << raw;
  std::lock_guard g(f.mu);
  EXPECT_TRUE(std::any_of(f.logs.begin(), f.logs.end(), [](const std::string& l) { return l.starts_with("lsp: gopls stopped unexpectedly"); }));
}

}  // namespace
}  // namespace qm::lsp
