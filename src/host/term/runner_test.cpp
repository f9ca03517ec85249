/*
 * Runs real shells through Runner and a live Manager and judges them by what their terminals
 * print, by /proc and by which processes are alive. A test launches a command, attaches a reader
 * by terminal id and collects output until an expected text shows up. Shells run concurrently with
 * the test, so it waits for output, for Done or for a polled condition before it checks.
 */
#include "host/term/runner.hpp"

#include <gtest/gtest.h>

#include "host/term/testutil_test.hpp"
#include "lib/proctree/proctree.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::term {
namespace {

using namespace testing;

class Runs : public ::testing::Test {
 protected:
  std::shared_ptr<Reader> attach(const std::string& id) {
    auto t = m.Get(id);
    EXPECT_TRUE(t);
    if (!t) return nullptr;
    auto a = (*t)->Attach({}, false);
    return a ? a->reader : nullptr;
  }

  // Members are destroyed in reverse order: the manager closes its shells before the SHELL setting
  // and the folder go.
  testkit::TempDir tmp{"qm-term-run"};
  EnvVar shell{"SHELL", "/bin/sh"};
  Manager m;
  Runner run{&m};
};

TEST_F(Runs, LaunchTypesTheCommandIntoAShell) {
  testkit::WriteFile(tmp / "marker.txt", "");
  auto l = run.Launch("p1", tmp.path, "tests", "ls", {}, 0, 0);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(l->Terminal.Title, "tests");
  auto t = m.Get(l->Terminal.ID);
  ASSERT_TRUE(t);
  EXPECT_EQ(l->PID, (*t)->PID());
  EXPECT_EQ((*t)->Project(), "p1");
  auto r = attach(l->Terminal.ID);
  std::string got;
  // The typed line is only "ls", so this name can come only from the command's output; the
  // terminal turns its newline into "\r\n".
  EXPECT_TRUE(ReadUntilHolds(*r, got, "marker.txt\r\n")) << got;
  EXPECT_NE(got.find("ls\r\n"), std::string::npos) << got;

  // Extra entries come after the host's terminal environment.
  auto e = run.Run("p1", tmp.path, "env", "echo \"[$QM_RUN_ENV]\"", {"QM_RUN_ENV=extra"}, 0, 0);
  ASSERT_TRUE(e);
  auto re = attach(e->ID);
  std::string env;
  // The echo of the typed line shows $QM_RUN_ENV unexpanded, so "[extra]" proves that the shell
  // had the entry.
  EXPECT_TRUE(ReadUntilHolds(*re, env, "[extra]\r\n")) << env;

  auto bad = run.Launch("p1", tmp / "missing", "x", "ls", {}, 0, 0);
  EXPECT_FALSE(bad);
}

// The shell starts with each name once: the last of the host's, the entries'
// and the terminal's mark.
TEST_F(Runs, TheLastEntryOfANameCounts) {
  EnvVar host{"QM_RUN_HOST", "host"};
  auto l = run.Launch("p1", tmp.path, "env", "true",
                      {"QM_RUN_A=1", "QM_RUN_HOST=entry", "QM_RUN_A=2", "TERM=dumb", "QUILLMERE_IDE_TERMINAL=0"}, 0, 0);
  ASSERT_TRUE(l) << l.error().Text();
  std::string raw = testkit::ReadFile("/proc/" + std::to_string(l->PID) + "/environ");
  std::map<std::string, std::vector<std::string>> seen;
  // Entries end in a NUL: in "A=1\0B=2\0" the first end is 3, which gives "A=1", and the next
  // entry starts at 4.
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    std::string e = raw.substr(at, end - at);
    at = end + 1;
    size_t eq = e.find('=');
    seen[e.substr(0, eq)].push_back(e.substr(eq + 1));
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(seen["QM_RUN_A"], V{"2"});
  EXPECT_EQ(seen["QM_RUN_HOST"], V{"entry"});
  EXPECT_EQ(seen["TERM"], V{"dumb"});
  // Term::start appends its mark after the caller's entries, so the 0 passed above loses.
  EXPECT_EQ(seen["QUILLMERE_IDE_TERMINAL"], V{"1"});
  EXPECT_EQ(seen["SHELL"], V{"/bin/sh"});
}

TEST_F(Runs, PrintCloseAndEndCommandStayInTheirProject) {
  auto l = run.Launch("p1", tmp.path, "run", "sleep 1000", {}, 0, 0);
  ASSERT_TRUE(l);
  const std::string id = l->Terminal.ID;
  auto r = attach(id);
  // Printed before the accepted text: output keeps its order, so a leak would already be in got
  // once "[started]" is read.
  run.Print("p2", id, "not mine\r\n");
  run.Print("p1", id, "[started]\r\n");
  std::string got;
  ASSERT_TRUE(ReadUntilHolds(*r, got, "[started]"));
  EXPECT_EQ(got.find("not mine"), std::string::npos);

  // The command runs in the shell's session.
  std::vector<pid_t> members;
  // Launch may return before the shell has started sleep, hence the polling.
  ASSERT_TRUE(Eventually([&] { return !(members = proctree::SessionMembers(l->PID)).empty(); }));
  run.EndCommand("p2", id);
  EXPECT_TRUE(Alive(members[0]));
  run.EndCommand("p1", id);
  EXPECT_TRUE(Eventually([&] { return !Alive(members[0]); }));
  EXPECT_TRUE(Alive(l->PID));
  // The shell goes on.
  auto t = m.Get(id);
  ASSERT_TRUE(t);
  // The echoed line holds the sum unevaluated; only a living shell prints "still-2".
  ASSERT_TRUE((*t)->Input("echo still-$((1+1))\r"));
  ASSERT_TRUE(ReadUntilHolds(*r, got, "still-2\r\n"));

  run.Close("p2", id);
  EXPECT_TRUE(m.Get(id));
  run.Close("p1", id);
  EXPECT_FALSE(m.Get(id));
  run.Close("p1", id);
}

TEST_F(Runs, EndCommandAfterTheShellEndedDoesNothing) {
  auto l = run.Launch("p1", tmp.path, "run", "exit 0", {}, 0, 0);
  ASSERT_TRUE(l);
  auto t = m.Get(l->Terminal.ID);
  ASSERT_TRUE(t);
  // ExitCode gives -1 until Done is set.
  ASSERT_TRUE((*t)->Done().WaitFor(20s));
  EXPECT_EQ((*t)->ExitCode(), 0);
  run.EndCommand("p1", l->Terminal.ID);
  run.Print("p1", l->Terminal.ID, "after the end");
  EXPECT_TRUE(m.Get(l->Terminal.ID));
}

}  // namespace
}  // namespace qm::term
