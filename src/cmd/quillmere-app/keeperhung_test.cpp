// Finding and ending a hung host among real processes: a stand-in that holds
// "host.lock", names itself in "host.json" and never answers (this test
// program, started under the host program's name), the same under other names
// and commands, real hosts, and a real "quillmere mcp" named by a stale record.
#include "cmd/quillmere-app/keeperhung.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/quillmere-app/desktop_test.hpp"
#include "cmd/quillmere-app/keeperhung_test.hpp"
#include "e2e/host.hpp"
#include "lib/proctree/procfs.hpp"
#include "lib/state/state.hpp"

namespace qm::app {

// Started as "<name> serve --hung-stand-in=<data folder>", this program is the
// hung host and nothing else: it takes the lock, listens without ever taking a
// connection, writes "host.json" with its own pid and waits to be killed. Only
// the C library is used: this runs before the program's own objects exist.
namespace {
const bool hungStandIn = [] {
  char buf[4096];
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* arg = buf;
  const char* end = buf + n;
  for (int i = 0; i < 2 && arg < end; ++i) arg += std::strlen(arg) + 1;
  const char flag[] = "--hung-stand-in=";
  if (arg >= end || std::strncmp(arg, flag, sizeof flag - 1) != 0) return false;
  const std::string dir = arg + sizeof flag - 1;

  int lock = ::open((dir + "/host.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) ::_exit(3);
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    ::_exit(4);
  const int port = ntohs(a.sin_port);
  char json[256];
  int w = std::snprintf(json, sizeof json, "{\"addr\":\"127.0.0.1:%d\",\"port\":%d,\"token\":\"hung\",\"pid\":%d}",
                        port, port, int(::getpid()));
  const std::string tmp = dir + "/host.json.tmp-hung";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || ::write(out, json, size_t(w)) != w || ::close(out) != 0 ||
      ::rename(tmp.c_str(), (dir + "/host.json").c_str()) != 0)
    ::_exit(5);
  std::printf("\"ready\"\n");
  std::fflush(stdout);
  for (;;) ::pause();
}();
}  // namespace

namespace testing {

HungStandIn::HungStandIn(const std::string& dir, const std::string& name, const std::string& command) {
  const std::string link = dir + "/../" + name;
  std::error_code ec;
  std::filesystem::remove(link, ec);
  std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), link);
  child = std::make_unique<Child>(std::vector<std::string>{link, command, "--hung-stand-in=" + dir});
  EXPECT_EQ(child->Line(20s), "\"ready\"") << name << " did not start";
  auto info = state::ReadHost(dir);
  pid = info ? pid_t(info->PID) : -1;
}

HungStandIn::~HungStandIn() = default;

}  // namespace testing

namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::HungStandIn;
using namespace std::chrono_literals;

const std::string HostBinary = QM_BINARY_DIR "/src/cmd/quillmere/quillmere";

void writeSessions(const std::string& dir, const std::string& text) { std::ofstream(dir + "/sessions.json") << text; }

TEST(HungHost, OnlyTheServingHostThatHoldsTheLock) {
  e2e::Home home;
  fs::create_directories(home.data);
  writeSessions(home.data, R"([{"id":"a","live":true},{"id":"b","live":false},{"id":"c","live":true},)"
                           R"({"id":"d","live":true,"name":"x"}])");

  HungStandIn hung(home.data, "quillmere", "serve");
  ASSERT_GT(hung.pid, 0);
  EXPECT_TRUE(HostHeld(home.data));
  EXPECT_EQ(LockHolder(home.data), hung.pid);
  EXPECT_EQ(HungHost(home.data), (Hung{.PID = hung.pid, .Live = 3}));
  EXPECT_EQ(processProgram(hung.pid), "quillmere");
  EXPECT_EQ(processProgramByPs(hung.pid), "quillmere");

  // A damaged list counts no session; a missing one too.
  writeSessions(home.data, "[{\"live\":tru");
  EXPECT_EQ(HungHost(home.data), (Hung{.PID = hung.pid, .Live = 0}));
  EXPECT_FALSE(LiveSessions(home.data));
  fs::remove(home.data + "/sessions.json");
  EXPECT_EQ(LiveSessions(home.data), 0);

  // What the record names must be that process: a stale pid, another process's
  // pid, none at all.
  for (int64_t pid : {int64_t(0), int64_t(::getpid()), int64_t(hung.pid) + 100000}) {
    ASSERT_TRUE(state::WriteHost(home.data, "127.0.0.1:1", 1, "hung", pid));
    EXPECT_FALSE(HungHost(home.data)) << pid;
  }
  fs::remove(home.data + "/host.json");
  EXPECT_FALSE(HungHost(home.data));
}

// The same stand-in under other names or commands is never offered: a copy of
// the host program renamed, and "quillmere mcp" (a session's helper, not the
// host) even while it holds the lock.
TEST(HungHost, NotUnderAnotherNameOrCommand) {
  struct Case {
    std::string name, command;
  } cases[] = {{"quillmere-old", "serve"}, {"qm", "serve"}, {"quillmere", "mcp"}, {"quillmere", "hook"}};
  for (const auto& c : cases) {
    e2e::Home home;
    fs::create_directories(home.data);
    HungStandIn other(home.data, c.name, c.command);
    ASSERT_GT(other.pid, 0) << c.name;
    EXPECT_TRUE(HostHeld(home.data)) << c.name;
    EXPECT_FALSE(HungHost(home.data)) << c.name << " " << c.command;
    EXPECT_FALSE(EndHost(home.data, {.PID = other.pid, .Live = 0})) << c.name << " " << c.command;
    EXPECT_EQ(::kill(other.pid, 0), 0) << "left running: " << c.name;
  }
}

// A real "quillmere mcp" whose pid a stale record names, with the lock free and
// with the lock held by another process: never the hung host.
TEST(HungHost, AStaleRecordNamingAnMcpServer) {
  e2e::Home home;
  fs::create_directories(home.data);
  Child mcp({HostBinary, "mcp", "--endpoint=http://127.0.0.1:1/spawn", "--session=s1"});
  pid_t mcpPid = -1;
  for (int i = 0; i < 200 && mcpPid < 0; ++i) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      pid_t p = std::atoi(e.path().filename().c_str());
      if (p <= 0) continue;
      std::ifstream f(e.path() / "cmdline");
      std::string line;
      std::getline(f, line);
      if (line.find(HostBinary + std::string(1, '\0') + "mcp") == 0) mcpPid = p;
    }
    if (mcpPid < 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(mcpPid, 0) << "no mcp process";
  ASSERT_TRUE(state::WriteHost(home.data, "127.0.0.1:1", 1, "stale", mcpPid));
  EXPECT_FALSE(HostHeld(home.data));
  EXPECT_FALSE(HungHost(home.data));

  HungStandIn holder(home.data, "quillmere", "serve");
  ASSERT_TRUE(state::WriteHost(home.data, "127.0.0.1:1", 1, "stale", mcpPid));
  EXPECT_TRUE(HostHeld(home.data));
  EXPECT_FALSE(HungHost(home.data));
  EXPECT_FALSE(EndHost(home.data, {.PID = mcpPid, .Live = 0}));
  EXPECT_EQ(::kill(mcpPid, 0), 0);
  EXPECT_EQ(::kill(holder.pid, 0), 0);
}

TEST(HungHost, ARealHostIsFoundAndEnded) {
  e2e::Home home;
  e2e::Host host(home);
  ASSERT_FALSE(host.addr.empty());
  auto found = HungHost(home.data);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->PID, host.Pid());
  ASSERT_TRUE(EndHost(home.data, *found));
  EXPECT_FALSE(HostHeld(home.data));
  EXPECT_EQ(host.Exited(10s), -1) << "killed, so no exit code";
}

TEST(EndHost, EndsTheStandInOnceItIsStillTheOne) {
  e2e::Home home;
  fs::create_directories(home.data);
  HungStandIn hung(home.data, "quillmere", "serve");
  ASSERT_GT(hung.pid, 0);

  auto wrong = EndHost(home.data, {.PID = hung.pid + 1, .Live = 0});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "Quillmere is not the one that stopped answering any more, so it was left running");

  ProcessOps failing;
  failing.kill = [](pid_t, int) -> Status { return Fail(base::Errno(EPERM)); };
  auto refused = EndHost(home.data, {.PID = hung.pid, .Live = 0}, failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "ending Quillmere (process " + std::to_string(hung.pid) + "): operation not permitted");
  EXPECT_EQ(::kill(hung.pid, 0), 0);

  // Just before the signal the record names another process now.
  ProcessOps changing;
  std::atomic<int> looks{0};
  changing.args = [&](pid_t p) -> std::vector<std::string> {
    if (++looks == 1) (void)state::WriteHost(home.data, "127.0.0.1:1", 1, "hung", p + 1);
    return proctree::procfs::Args(p);
  };
  auto late = EndHost(home.data, {.PID = hung.pid, .Live = 0}, changing);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "Quillmere is not the one that stopped answering any more, so it was left running");
  EXPECT_EQ(::kill(hung.pid, 0), 0);
  ASSERT_TRUE(state::WriteHost(home.data, "127.0.0.1:1", 1, "hung", hung.pid));

  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(EndHost(home.data, {.PID = hung.pid, .Live = 0}));
  EXPECT_LT(std::chrono::steady_clock::now() - before, EndWait);
  EXPECT_FALSE(HostHeld(home.data));
}

TEST(EndHost, AHostThatDoesNotEnd) {
  e2e::Home home;
  fs::create_directories(home.data);
  HungStandIn hung(home.data, "quillmere", "serve");
  ProcessOps deaf;
  deaf.kill = [](pid_t, int) -> Status { return {}; };
  auto r = EndHost(home.data, {.PID = hung.pid, .Live = 0}, deaf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Quillmere (process " + std::to_string(hung.pid) + ") did not end");
}

// Looking at the lock never takes it: a host taking it at any instant gets it,
// and a lock this process holds is nobody else's.
TEST(HostHeld, NeverTakesTheLock) {
  e2e::Home home;
  fs::create_directories(home.data);
  EXPECT_FALSE(HostHeld(home.data)) << "no lock file at all";
  std::atomic<bool> done{false};
  std::atomic<int> heldSeen{0};
  std::thread looker([&] {
    while (!done)
      if (HostHeld(home.data)) ++heldSeen;
  });
  int refused = 0;
  for (int i = 0; i < 2000; ++i) {
    auto l = state::LockHost(home.data);
    if (!l) ++refused;
  }
  done = true;
  looker.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(heldSeen, 0) << "this process's own lock counts as not held by another";
  auto mine = state::LockHost(home.data);
  ASSERT_TRUE(mine);
  EXPECT_EQ(LockHolder(home.data), ::getpid());
  EXPECT_FALSE(HostHeld(home.data));
}

}  // namespace
}  // namespace qm::app
