// The desktop for the window program's tests: one private X server (Xvfb), one
// private session bus and one desktop loop with GTK, started when a test first
// asks and shared by every test of the process (GLib keeps one session bus
// connection per process), and programs the tests talk to line by line.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/quillmere-app/uiloop.hpp"

namespace qm::app::testing {

using namespace std::chrono_literals;
using nlohmann::json;

// A program in a process group of its own whose standard output is read line
// by line and whose standard input takes lines; killed with its group at the end.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    // The argument list is made before the fork: the toolkit's threads may hold
    // the allocator's lock at that moment, and a child that allocates would
    // wait for it for ever.
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that dies takes its peers along
      dup2(out[1], 1);
      dup2(in[0], 0);
      execvp(a[0], a.data());
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~Child() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t Pid() const { return pid_; }

  // The next line, or "" when none comes within limit or the output ended.
  std::string Line(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char b[4096];
      ssize_t n = read(out_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, size_t(n));
    }
  }
  // The next line read as JSON (null when none came).
  json Next(std::chrono::milliseconds limit = 10s) {
    std::string l = Line(limit);
    return l.empty() ? json() : json::parse(l, nullptr, false);
  }
  // The first JSON line within limit that pred accepts; the last line read (or
  // null) when none did.
  template <class Pred>
  json Until(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    json last;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return last;
      json j = Next(left);
      if (j.is_null()) return last;
      last = j;
      if (pred(j)) return j;
    }
  }
  void Say(const std::string& line) {
    std::string l = line + "\n";
    (void)!write(in_, l.data(), l.size());
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  std::string buf_;
};

// A peer written in Python with Gio, from testdata (Debian's python3 has gi).
inline std::unique_ptr<Child> Peer(const std::string& script, std::vector<std::string> args = {}) {
  std::vector<std::string> argv = {"/usr/bin/python3", QM_SOURCE_DIR "/src/cmd/quillmere-app/testdata/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto c = std::make_unique<Child>(argv);
  // Python with Gio takes a while to start on a busy machine.
  EXPECT_EQ(c->Line(30s), "\"ready\"") << script << " did not start";
  return c;
}

class Desktop : public ::testing::Environment {
 public:
  // The first call of the process decides the screen's size.
  static Desktop& Get(const char* screen = "1024x768x24") {
    static Desktop* d = [screen] {
      auto* e = new Desktop;
      e->screen_ = screen;
      ::testing::AddGlobalTestEnvironment(e);  // gtest owns it and tears it down
      return e;
    }();
    d->start();
    return *d;
  }
  uiLoop& Loop() { return *loop_; }
  const std::string& BusAddress() const { return bus_addr_; }
  void TearDown() override {
    loop_.reset();
    bus_.reset();
    x_.reset();
  }

 private:
  void start() {
    if (loop_) return;
    x_ = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen",
                                                          "0", screen_});
    std::string display = x_->Line(20s);
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to start and leave behind
    bus_ = std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    bus_addr_ = bus_->Line();
    ASSERT_FALSE(bus_addr_.empty()) << "no session bus";
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_addr_.c_str(), 1);
    loop_ = std::make_unique<uiLoop>(true);
    ASSERT_TRUE(loop_->Gtk()) << "GTK did not open the display";
  }
  std::string screen_;
  std::unique_ptr<Child> x_, bus_;
  std::string bus_addr_;
  std::unique_ptr<uiLoop> loop_;
};

}  // namespace qm::app::testing
