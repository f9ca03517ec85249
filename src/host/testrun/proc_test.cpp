/*
 * Runs real shell scripts through Exec and checks what a caller sees: output and its order, exit
 * codes, and what becomes of processes that ignore hang-up or outlive the script. Most cases read
 * to the end first and call Wait after it, the order a follower of a run would use. They need sh
 * and a Linux /proc.
 */
#include "host/testrun/proc.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

namespace qm::testrun {
namespace {

std::string drain(Proc& p) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = p.Read(buf, sizeof buf);
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// A killed process may stay a zombie until whoever adopted it reaps it.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // The state letter stands two places after the name's closing bracket: in "12 (sh) Z 1" the
  // bracket is at 6 and Z at 8. The search runs from the end because a name may hold brackets
  // itself.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(TestProc, OutputInOrderAndExitCodes) {
  struct Row {
    std::string script;
    std::string out;
    int code;
  } rows[] = {
      {"echo first >&2; echo second; echo third >&2; exit 1", "first\nsecond\nthird\n", 1},
      {"echo ok", "ok\n", 0},
      {"echo bye; kill -KILL $$", "bye\n", -1},
      {"printf %s \"$EXTRA-$HOME_TWICE\"", "x-later", 0},
  };
  Exec ex;
  for (const auto& r : rows) {
    // HOME_TWICE comes twice, and the last row expects the later value.
    auto p = ex.Start("/tmp", "sh", {"-c", r.script}, {"EXTRA=x", "HOME_TWICE=early", "HOME_TWICE=later"});
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ(drain(**p), r.out) << r.script;
    EXPECT_EQ((*p)->Wait(), r.code) << r.script;
  }
}

TEST(TestProc, AChildHoldingThePipeDoesNotKeepTheRunOpen) {
  // The program ignores hang-up, leaves a sleeper that holds its output and
  // exits; the output ends anyway and the sleeper is killed with the session.
  Exec ex;
  auto p = ex.Start("/tmp", "sh", {"-c", "trap '' HUP; echo before; sleep 300 & echo $! >&2; exit 1"}, {});
  ASSERT_TRUE(p.has_value());
  std::string out = drain(**p);
  EXPECT_EQ((*p)->Wait(), 1);
  ASSERT_TRUE(out.starts_with("before\n")) << out;
  // "before\n" is 7 characters long; the pid follows, and stoi stops at its line end.
  pid_t sleeper = std::stoi(out.substr(7));
  EXPECT_FALSE(alive(sleeper));
}

TEST(TestProc, StopEndsTheSessionAndWaitSaysSignal) {
  Exec ex;
  auto p = ex.Start("/tmp", "sh", {"-c", "trap '' HUP; echo up; sleep 300; echo never"}, {});
  ASSERT_TRUE(p.has_value());
  char buf[16];
  // This read waits for the first output, so the trap is in place before Stop is called.
  auto n = (*p)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "up\n");
  (*p)->Stop();
  (*p)->Stop();  // once only
  EXPECT_EQ(drain(**p), "");
  EXPECT_EQ((*p)->Wait(), -1);
}

TEST(TestProc, StartFailures) {
  Exec ex;
  EXPECT_FALSE(ex.Start("/tmp", "no-such-program-here", {}, {}).has_value());
  EXPECT_FALSE(ex.Start("/no/such/folder", "sh", {"-c", "true"}, {}).has_value());
}

}  // namespace
}  // namespace qm::testrun
