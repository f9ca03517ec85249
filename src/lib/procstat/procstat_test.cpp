/*
 * Checks the parsers and the tree walk on fixed text and hand-built snapshots, where results are
 * exact, then the public calls on the running machine, where only bounds and relations can be
 * asserted. The live part needs a readable source of free memory and /bin/sleep, and uses the test
 * process and a child of its own as known roots.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "lib/procstat/procstat.hpp"
#include "lib/proctree/proctree.hpp"

using namespace qm;
using namespace qm::procstat;
using namespace std::chrono_literals;

// The refused forms each fail at a different step: too few or too many parts, a dash that leaves
// no readable day count, letters for minutes, and a point without digits after it.
TEST(Durations, PsForms) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"2-03:04:05", 2 * 24h + 3h + 4min + 5s},
      {"04:05.50", 4min + 5500ms},
      {"00:00", 0s},
      {"1:02:03", 1h + 2min + 3s},
      {"45", std::nullopt},
      {"1:2:3:4", std::nullopt},
      {"-01:00", std::nullopt},
      {"01:-5", std::nullopt},
      {"aa:01", std::nullopt},
      {"01:02.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::ParseDuration(c.text), c.want) << c.text;
}

TEST(Snapshot, PsLinesAndTrees) {
  auto s = detail::ParsePs(
      "  1     0  100 00:01 10-00:00:00\n"
      " 10     1 2048 01:00.5 01:40\n"
      " 11    10   10 00:00 01:00\n"
      " 12    10   10 00:00 45\n"          // elapsed time does not read: skipped
      " 13    10   10 00:00 00:10 extra\n"  // six fields: skipped
      " 14    10    1 00:00 20-00:00:00\n",  // older than its parent: a reused id
      1000);
  // Processes 1, 10, 11 and 14 remain. 14 is dropped by the tree walk, not by the parser: its 20
  // days of age put its start at 0, before 900 for its parent, while 11 starts at 940.
  ASSERT_EQ(s.figures.size(), 4u);
  EXPECT_EQ(s.figures[10].RSS, 2048u * 1024);
  EXPECT_EQ(s.figures[10].CPU, 1min + 500ms);
  EXPECT_EQ(s.figures[10].Started, 900u);
  EXPECT_EQ(s.figures[1].Started, 0u);  // never below 0
  auto tree = detail::TreeBelow(s, 10);
  EXPECT_EQ(tree.size(), 2u);  // 10 and 11; 14 seems older than 10
  EXPECT_TRUE(tree.count(11));
  EXPECT_TRUE(detail::TreeBelow(s, 77).empty());

  // 610 descendants: expansion stops once 512 are held, after finishing the
  // process being expanded.
  detail::Snapshot wide;
  wide.figures[1] = Metric{};
  for (pid_t c = 0; c < 10; ++c) {
    pid_t kid = 100 + c;
    wide.figures[kid] = Metric{};
    wide.children[1].push_back(kid);
    for (pid_t g = 0; g < 60; ++g) {
      pid_t grand = 1000 + c * 100 + g;
      wide.figures[grand] = Metric{};
      wide.children[kid].push_back(grand);
    }
  }
  // The root and its 10 children make 11; each child expanded adds 60. After eight there are 491,
  // still below 512, so a ninth is expanded and the walk stops at 551.
  EXPECT_EQ(detail::TreeBelow(wide, 1).size(), 551u);
}

TEST(Memory, MeminfoAndTheRealMachine) {
  EXPECT_EQ(*detail::ParseMeminfo("MemTotal: 100 kB\nMemFree:  10 kB\nMemAvailable:   50 kB\n"), 50u * 1024);
  auto none = detail::ParseMeminfo("MemTotal: 100 kB\nMemFree:  10 kB\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "procstat: free memory is not known here");
  auto free = Free();
  ASSERT_TRUE(free) << free.error().Text();
  EXPECT_GT(*free, 0u);

  // The kernel counts CPU time in clock ticks: a test process that has not
  // yet run a whole one reads 0, so it works until it has.
  for (int i = 0; i < 10000 && Trees({::getpid()})[::getpid()][::getpid()].CPU == 0ns; ++i) {
    // volatile keeps the compiler from dropping the loop, which has to burn real CPU time.
    volatile uint64_t sum = 0;
    for (uint64_t j = 0; j < 100000; ++j) sum = sum + j;
  }
  // Sleeps far longer than the checks take, so it is still running in each snapshot below.
  auto child = proctree::Start(proctree::Cmd("/bin/sleep", {"100"}));
  ASSERT_TRUE(child);
  auto trees = Trees({::getpid(), child->Pid(), 0x7ffffff0});
  EXPECT_TRUE(trees[::getpid()].count(child->Pid()));
  EXPECT_GT(trees[::getpid()][::getpid()].RSS, 0u);
  EXPECT_GT(trees[::getpid()][::getpid()].CPU, 0ns);
  EXPECT_EQ(trees[child->Pid()].size(), 1u);
  EXPECT_TRUE(trees[0x7ffffff0].empty());
  auto mem = TreesMemory({::getpid(), child->Pid()});
  ASSERT_EQ(mem.size(), 2u);
  // Both sums come from one snapshot, and the child's tree is part of this process's tree.
  EXPECT_GE(mem[0], mem[1]);
  EXPECT_GT(TreeMemory(child->Pid()), 0u);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(trees[child->Pid()][child->Pid()].Started, uint64_t(now));
  // The start is derived in whole seconds from the boot time, hence a window instead of an exact
  // value.
  EXPECT_GE(trees[child->Pid()][child->Pid()].Started, uint64_t(now - 60));
  child->End(nullptr, 0s);
  (void)child->Wait();
}
