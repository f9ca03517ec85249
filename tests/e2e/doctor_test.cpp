// `quillmere doctor` as a user runs it: with no host, with another program on
// the host's port, as JSON, and with a word it does not take.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "claude_code.hpp"
#include "host.hpp"

namespace qm::e2e {
namespace {

namespace fs = std::filesystem;

// What one run left behind; code stays -1 when the program did not exit by itself, for example
// after a signal.
struct Ran {
  int code = -1;
  std::string out, err;
};

// The program with HOME and the configuration folder in the home, and a
// search path of the stand-in claude (signed in) and the system's programs.
Ran doctor(const Home& h, const std::vector<std::string>& args) {
  std::string bin = h.root + "/bin";
  fs::create_directories(bin);
  harness::WriteStandIn(bin, {{"STANDIN_CLAUDE_SIGNED_IN", "true"}});
  std::string out = h.root + "/doctor.out", err = h.root + "/doctor.err";
  pid_t pid = fork();
  if (pid == 0) {
    // A process group of its own keeps signals sent to the test's group away from the program.
    setpgid(0, 0);
    std::vector<std::string> argv{std::string(QM_BINARY_DIR) + "/src/cmd/quillmere/quillmere", "doctor"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    // These need names because env keeps pointers into them until execve. The environment holds
    // these three entries only, so nothing from the tester's own shell reaches the program.
    std::string home = "HOME=" + h.root, xdg = "XDG_CONFIG_HOME=" + h.root, path = "PATH=" + bin + ":/usr/bin:/bin";
    std::vector<char*> env{home.data(), xdg.data(), path.data(), nullptr};
    // The redirected descriptors survive execve, so the program's output lands in the two files.
    if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(127);
    execve(av[0], av.data(), env.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // The files are read only after waitpid has returned, when the program has finished writing
  // them.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, Slurp(out), Slurp(err)};
}

// A plain HTTP server on the loopback that answers every request 404.
class PlainServer {
 public:
  // The port is left at zero, so the system picks a free one and getsockname tells which.
  // Listening starts before the thread does, so a client can connect as soon as the constructor
  // returns.
  PlainServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    t_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)!read(c, buf, sizeof buf);
        // One less than the array's size, to leave out the terminating zero.
        const char answer[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!write(c, answer, sizeof answer - 1);
        close(c);
      }
    });
  }
  ~PlainServer() {
    // Shutting the listener down wakes the thread blocked in accept, whose failure ends the loop;
    // without it the join could wait forever.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    t_.join();
  }
  int port = 0;

 private:
  int fd_ = -1;
  std::thread t_;
};

void dataFolder(const Home& h) {
  fs::create_directories(h.data);
  ::chmod(h.data.c_str(), 0700);
}

// A warning leaves the exit code at 0, while the failed check in the next test makes it 1. The
// advice follows its check on a line indented by six blanks.
TEST(DoctorCommand, NoHostIsAWarningOnly) {
  Home h;
  dataFolder(h);
  auto r = doctor(h, {});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("warn  Host: not running\n      Run quillmere start, or open Quillmere.\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ok    Claude sign-in: signed in\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ok    Projects: none open\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ok    Data folder: ~/quillmere-ide\n"), std::string::npos) << r.out;
  // The command has no background work to report.
  EXPECT_EQ(r.out.find("Background work"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST(DoctorCommand, AnotherProgramOnThePortFailsAndJSONIsTheSameReport) {
  Home h;
  dataFolder(h);
  PlainServer other;
  // host.json names the plain server's port, so the command finds something answering there that
  // is not the host.
  std::string addr = "127.0.0.1:" + std::to_string(other.port);
  std::ofstream(h.data + "/host.json")
      << json{{"addr", addr}, {"port", other.port}, {"token", "abcdefabcdefabcdefabcdefabcdefab"}}.dump();
  auto r = doctor(h, {});
  EXPECT_EQ(r.code, 1) << r.out;
  std::string line = "fail  Host: another program is answering on port " + std::to_string(other.port) + "\n";
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;

  auto j = doctor(h, {"--json"});
  EXPECT_EQ(j.code, 1);
  ASSERT_FALSE(j.out.empty());
  EXPECT_EQ(j.out.back(), '\n');
  // These 15 characters pin the layout: an indent of two blanks, with the version as the first
  // key.
  EXPECT_EQ(j.out.substr(0, 15), "{\n  \"version\": ");
  auto report = json::parse(j.out);
  EXPECT_EQ(report["os"], "linux");
  EXPECT_EQ(report["arch"], "amd64");
  // Every printed line, in the same order.
  std::string printed;
  for (const auto& l : report["checks"]) {
    std::string status = l["status"].get<std::string>();
    // Pads the status to four characters, so "ok" and "warn" both put the name in column 7, as the
    // printed report does.
    status.resize(std::max<size_t>(4, status.size()), ' ');
    printed += status + "  " + l["name"].get<std::string>() + ": " + l["detail"].get<std::string>() + "\n";
    if (l.contains("fix")) printed += "      " + l["fix"].get<std::string>() + "\n";
  }
  // Free space moves between the two runs: the disk is shared.
  auto steady = [](const std::string& text) {
    // Drops the disk space line from both texts before they are compared, and keeps the order of
    // the rest.
    std::string out, line;
    std::istringstream in(text);
    while (std::getline(in, line))
      if (line.find("Disk space: ") == std::string::npos) out += line + "\n";
    return out;
  };
  EXPECT_EQ(steady(printed), steady(r.out));
}

// A stray word is refused with code 2 and a message on the error output alone, whether or not a
// valid option precedes it. Help is no mistake: it goes to the standard output with code 0.
TEST(DoctorCommand, UsageMistakes) {
  Home h;
  struct {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"extra"}, 2, "quillmere: doctor takes no argument \"extra\". Run quillmere doctor -h for its usage.\n"},
      {{"--json", "extra"}, 2, "quillmere: doctor takes no argument \"extra\". Run quillmere doctor -h for its usage.\n"},
  };
  for (const auto& c : cases) {
    auto r = doctor(h, c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  auto help = doctor(h, {"-h"});
  EXPECT_EQ(help.code, 0);
  // Searching backwards from position 0 can match only at the very start, so the usage line must
  // come first.
  EXPECT_EQ(help.out.rfind("usage: quillmere doctor [--json]\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("  --json"), std::string::npos);
}

}  // namespace
}  // namespace qm::e2e
