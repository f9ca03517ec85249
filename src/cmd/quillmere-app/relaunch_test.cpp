// Relaunching after a host update: when it is due, when the window lets it
// happen, and the new process as it is started (a stand-in program at the own
// path that writes down its arguments).
#include "cmd/quillmere-app/relaunch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/host.hpp"

namespace qm::app::relaunch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const base::SteadyTime T0{std::chrono::hours(1000)};

TEST(Relaunch, Due) {
  struct Case {
    std::string own, host, done;
    bool due;
  } cases[] = {
      {"v1.0.38", "v1.0.37", "", true},          {"v1.0.38", "v1.0.39", "", true},
      {"v1.0.38", "v1.0.38", "", false},         {"v1.0.38", "v1.0.37", "v1.0.37", false},
      {"v1.0.38", "v1.0.39", "v1.0.37", true},   {"v1.0.38", "dev", "", false},
      {"dev", "v1.0.37", "", false},             {"v1.0.38", "v1.0.37-4-gdeadbee-dirty", "", false},
      {"v1.0.38", "", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Due(c.own, c.host, c.done), c.due) << c.own << " " << c.host << " " << c.done;
}

struct Window : relaunch::Window {
  std::atomic<bool> open{false}, focused{false};
  bool Focused() override { return focused; }
  bool IsOpen() override { return open; }
};

// The own program as a stand-in: each start writes its arguments to a file.
struct Self {
  e2e::Home home;
  std::string path = home.root + "/quillmere-app";
  std::string out = home.root + "/args";
  std::atomic<int> quits{0};
  selfRestart restarter{path, [this] { ++quits; }};

  Self() { write("first"); }
  void write(const std::string& mark) {
    const std::string tmp = path + ".new";
    std::ofstream(tmp) << "#!/bin/sh\nprintf '%s\\n' " << mark << " \"$@\" > '" << out << ".tmp' && mv '" << out
                       << ".tmp' '" << out << "'\n";
    ::chmod(tmp.c_str(), 0755);
    fs::rename(tmp, path);  // as an update swaps the program in place
  }
  // The lines the started program wrote: its mark, then its arguments.
  std::vector<std::string> started() {
    for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream f(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    fs::remove(out);
    return lines;
  }
};

struct Counting : Restarter {
  Restarter& inner;
  std::atomic<int> calls{0};
  std::vector<std::pair<std::string, bool>> asked;
  explicit Counting(Restarter& r) : inner(r) {}
  Status Restart(const std::string& v, bool bg) override {
    ++calls;
    asked.emplace_back(v, bg);
    return inner.Restart(v, bg);
  }
};

TEST(Relaunch, AClosedWindowRelaunchesAtOnceInTheBackground) {
  Self self;
  Window window;
  std::vector<bool> pending;
  Updater u("v1.0.38", "", window, [&](bool on) { pending.push_back(on); }, self.restarter);
  u.Tick(T0);
  EXPECT_EQ(self.quits, 0) << "nothing due yet";
  u.HostVersion("v1.0.37");
  EXPECT_EQ(pending, std::vector<bool>{true});
  self.write("updated");  // the own program replaced after this process started
  u.Tick(T0 + 5s);
  EXPECT_EQ(self.started(), (std::vector<std::string>{"updated", "--after=" + std::to_string(::getpid()),
                                                      "--updated=v1.0.37", "--background"}));
  EXPECT_EQ(self.quits, 1);
  u.Tick(T0 + 10s);
  u.RestartNow();
  EXPECT_EQ(self.quits, 1) << "one relaunch at a time";
}

TEST(Relaunch, AFocusedWindowWaitsForTheTrayItem) {
  Self self;
  Window window;
  window.open = true;
  window.focused = true;
  std::vector<bool> pending;
  Counting counting(self.restarter);
  Updater u("v1.0.38", "", window, [&](bool on) { pending.push_back(on); }, counting);
  u.HostVersion("v1.0.37");
  for (auto t = T0; t < T0 + 1h; t += 5s) u.Tick(t);
  EXPECT_EQ(counting.calls, 0);
  EXPECT_EQ(pending, std::vector<bool>{true});
  u.RestartNow();
  EXPECT_EQ(self.started(), (std::vector<std::string>{"first", "--after=" + std::to_string(::getpid()),
                                                      "--updated=v1.0.37"}));
  EXPECT_EQ(self.quits, 1);
}

// Every tick must find the open window unfocused for 2 minutes; one that finds
// it focused starts the count again.
TEST(Relaunch, AnUnfocusedWindowAfterTwoMinutes) {
  Self self;
  Window window;
  window.open = true;
  Counting counting(self.restarter);
  Updater u("v1.0.38", "", window, [](bool) {}, counting);
  u.HostVersion("v1.0.39");
  auto t = T0;
  for (; t < T0 + 60s; t += 5s) u.Tick(t);
  window.focused = true;
  u.Tick(t);
  window.focused = false;
  const auto quiet = t + 5s;
  for (t = quiet; counting.calls == 0 && t < quiet + 10min; t += 5s) u.Tick(t);
  EXPECT_EQ(t - 5s - quiet, 2min);
  ASSERT_EQ(counting.asked.size(), 1u);
  EXPECT_EQ(counting.asked[0], (std::pair<std::string, bool>{"v1.0.39", false}));
  EXPECT_EQ(self.started().back(), "--updated=v1.0.39");
}

TEST(Relaunch, NotDueVersionsAndTheItemGoingAway) {
  Self self;
  Window window;
  std::vector<bool> pending;
  Counting counting(self.restarter);
  Updater u("v1.0.38", "v1.0.37", window, [&](bool on) { pending.push_back(on); }, counting);
  for (const char* v : {"v1.0.37", "dev", "v1.0.38"}) {
    u.HostVersion(v);
    u.Tick(T0);
    u.RestartNow();
  }
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(counting.calls, 0);

  window.open = window.focused = true;
  u.HostVersion("v1.0.40");
  u.HostVersion("v1.0.41");
  u.HostVersion("v1.0.38");  // a host back on the own version
  EXPECT_EQ(pending, (std::vector<bool>{true, false}));
  u.Tick(T0);
  u.RestartNow();
  EXPECT_EQ(counting.calls, 0);
}

// A start that fails leaves everything as it was, logs nothing (the updater has
// nowhere to log), and the next tick tries again.
TEST(Relaunch, AFailedStartIsTriedAgain) {
  Self self;
  fs::remove(self.path);
  Window window;
  std::vector<bool> pending;
  Counting counting(self.restarter);
  Updater u("v1.0.38", "", window, [&](bool on) { pending.push_back(on); }, counting);
  u.HostVersion("v1.0.37");
  u.Tick(T0);
  u.Tick(T0 + 5s);
  EXPECT_EQ(counting.calls, 2);
  EXPECT_EQ(self.quits, 0);
  EXPECT_EQ(pending, std::vector<bool>{true});
  self.write("back");
  u.Tick(T0 + 10s);
  EXPECT_EQ(counting.calls, 3);
  EXPECT_EQ(self.started().front(), "back");
  EXPECT_EQ(self.quits, 1);
}

// A tick and a click at once start one relaunch.
TEST(Relaunch, OneRelaunchAtATime) {
  struct Slow : Restarter {
    std::atomic<int> calls{0};
    base::Event entered, go;
    Status Restart(const std::string&, bool) override {
      ++calls;
      entered.Set();
      go.Wait(Ctx::Background());
      return Fail(base::New("could not start"));
    }
  } slow;
  Window window;
  Updater u("v1.0.38", "", window, [](bool) {}, slow);
  u.HostVersion("v1.0.37");
  std::thread tick([&] { u.Tick(T0); });
  ASSERT_TRUE(slow.entered.WaitFor(10s));
  u.RestartNow();
  u.Tick(T0 + 5s);
  EXPECT_EQ(slow.calls, 1);
  slow.go.Set();
  tick.join();
  u.RestartNow();
  EXPECT_EQ(slow.calls, 2) << "the failure let the next try in";
}

}  // namespace
}  // namespace qm::app::relaunch
