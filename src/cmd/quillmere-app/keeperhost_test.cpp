// The keeper over real hosts: a host killed with SIGKILL is started again and
// the window follows its new address; a host program that fails to start is
// said once; a hung host is offered after 2 minutes and, once the user says
// "Restart" in the real dialog, ended and replaced by a real host. The rounds
// get their times from the test; probes, starts and ends run for real.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/quillmere-app/desk/client.hpp"
#include "cmd/quillmere-app/desktop_test.hpp"
#include "cmd/quillmere-app/keeper.hpp"
#include "cmd/quillmere-app/keeperconfirm.hpp"
#include "cmd/quillmere-app/keeperhung_test.hpp"
#include "cmd/quillmere-app/keeper_test.hpp"
#include "e2e/host.hpp"
#include "lib/state/state.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using testing::Desktop;
using testing::HungStandIn;
using namespace std::chrono_literals;

TEST(KeepHost, AKilledHostIsStartedAgainAndTheWindowFollows) {
  testing::KeptHome home;
  testing::Window window;
  std::vector<attention::Notice> told;
  // No probe or start is given, so the keeper uses its own and works with real processes;
  // home.program is what it launches.
  hostKeeper k({.dir = home.data,
                .window = &window,
                .notify = [&](const attention::Notice& n) { told.push_back(n); },
                .offer = [](bool) {},
                .confirm = [](const std::string&) { return false; },
                .quitApp = [] {},
                .hostProgram = home.program});
  auto first = std::make_unique<e2e::Host>(home.home);
  ASSERT_FALSE(first->addr.empty());
  // The keeper takes the time from step's argument, so moving t by hand makes minutes of silence
  // pass without waiting for them.
  base::SteadyTime t{std::chrono::hours(1)};
  EXPECT_FALSE(k.step(t));
  const std::string before = window.last();
  EXPECT_EQ(before, desk::AppURL("http://" + first->addr + "/#token=" + first->token));

  first->Kill();
  // The first round that finds the host dead is 2 s after the last good one, and the silence
  // counts from that round. The loop runs the rounds at 0, 2, 4, 6 and 8 s of silence, all below
  // the limit.
  const auto silent = t + 2s;
  for (auto end = silent + 8s; t < end;) EXPECT_FALSE(k.step(t += 2s));
  EXPECT_EQ(window.last(), before) << "nothing started before 10 s of silence";
  // This round reaches exactly 10 s of silence, so the new host is started within this one call
  // and its address is already in the window on return.
  EXPECT_FALSE(k.step(t += 2s));
  EXPECT_EQ(t - silent, 10s);
  const std::string after = window.last();
  EXPECT_NE(after, before);
  auto info = state::ReadHost(home.data);
  ASSERT_TRUE(info);
  EXPECT_EQ(after, desk::AppURL(base::Sprintf("http://%s/#token=%s", info->Addr, info->Token)));
  // A fresh token proves that "host.json" was written by a new host and is not the record the
  // killed one left behind.
  EXPECT_NE(info->Token, first->token);
  // A restart that works is silent; notices are kept for starts that fail and hosts that hang.
  EXPECT_TRUE(told.empty());

  // The page at the new address connects.
  auto c = desk::Client::Dial(Ctx::Background(), "http://" + info->Addr + "/#token=" + info->Token, "quillmere-app test");
  ASSERT_TRUE(c) << c.error().Text();
}

TEST(KeepHost, AHostThatExitsAtOnceIsSaidOnce) {
  // The script takes the place of the host program and exits with 1, so each start fails without a
  // lock or a "host.json".
  testing::KeptHome home("#!/bin/sh\nexit 1\n");
  testing::Window window;
  std::vector<attention::Notice> told;
  hostKeeper k({.dir = home.data,
                .window = &window,
                .notify = [&](const attention::Notice& n) { told.push_back(n); },
                .offer = [](bool) {},
                .confirm = [](const std::string&) { return false; },
                .quitApp = [] {},
                .hostProgram = home.program});
  base::SteadyTime t{std::chrono::hours(1)};
  // The rounds run at 0, 2 and so on to 24 s, which takes in the start at 10 s and stops one
  // second short of the next.
  for (auto end = t + 24s; t <= end; t += 2s) EXPECT_FALSE(k.step(t));  // starts at 10 s and 25 s
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].Title, "Quillmere stopped and could not be started again");
  EXPECT_EQ(told[0].Body,
            "Quillmere did not start; run \"quillmere serve\" in a terminal to see why. Quillmere tries again in 15 "
            "seconds.");
  // After the first failure the pause is 15 s, the same number the notice gives the user.
  EXPECT_EQ(k.waiting(), 15s);
  // With no host ever up, the window must not be sent to an address.
  EXPECT_TRUE(window.urls.empty());
}

// A host interrupted by the user leaves the quit marker: it is not started
// again, and the program quits once its window is closed.
TEST(KeepHost, AHostToldToQuitStaysStopped) {
  testing::KeptHome home;
  testing::Window window;
  // The fake window counts as open until the test says otherwise, which holds back the quit
  // checked below.
  window.open = true;
  int quits = 0;
  hostKeeper k({.dir = home.data,
                .window = &window,
                .notify = [](const attention::Notice&) {},
                .offer = [](bool) {},
                .confirm = [](const std::string&) { return false; },
                .quitApp = [&] { ++quits; },
                .hostProgram = home.program});
  e2e::Host host(home.home);
  ASSERT_FALSE(host.addr.empty());
  base::SteadyTime t{std::chrono::hours(1)};
  EXPECT_FALSE(k.step(t));
  // SIGINT lets the host shut down by itself and write its marker, unlike the SIGKILL of the first
  // test, which leaves none.
  ASSERT_EQ(::kill(host.Pid(), SIGINT), 0);
  EXPECT_EQ(host.Exited(30s), 0) << host.Stderr();
  ASSERT_TRUE(Quit(home.data)) << "the interrupted host left no quit marker";
  // A minute of rounds is far beyond the 10 s after which a silent host is otherwise started
  // again, so the marker alone must be what prevents it.
  for (auto end = t + 60s; t < end;) EXPECT_FALSE(k.step(t += 2s));
  EXPECT_FALSE(HostHeld(home.data)) << "a host was started again";
  EXPECT_EQ(quits, 0) << "the open window keeps the program";
  window.open = false;
  // step returns true once the keeper has finished for good; until then each round returned false.
  EXPECT_TRUE(k.step(t += 2s));
  EXPECT_EQ(quits, 1);
}

// The real dialog answered with keys: Return picks the default, Cancel; Tab
// then Return picks Restart.
struct Answerer {
  std::thread t;
  // The keys come from a thread of their own because restart blocks the test's thread inside
  // confirm until the dialog is answered. The list is captured by value, as the parameter is gone
  // before the thread ends.
  void keys(std::vector<std::string> keys) {
    t = std::thread([keys] {
      for (const auto& k : keys) EXPECT_EQ(testing::XdoOnDialog(k), 0) << k;
    });
  }
  // Joining is required: destroying a std::thread that is still joinable ends the program. It also
  // makes sure all keys were sent before the checks after the block run.
  ~Answerer() {
    if (t.joinable()) t.join();
  }
};

TEST(KeepHost, AHungHostIsOfferedAndRestartedOnceConfirmed) {
  auto& desktop = Desktop::Get();
  testing::KeptHome home;
  HungStandIn hung(home.data, "quillmere", "serve");
  ASSERT_GT(hung.pid, 0);
  testing::Window window;
  std::vector<attention::Notice> told;
  std::vector<bool> offers;
  std::vector<std::string> asked;
  hostKeeper k({.dir = home.data,
                .window = &window,
                .notify = [&](const attention::Notice& n) { told.push_back(n); },
                .offer = [&](bool on) { offers.push_back(on); },
                .confirm =
                    [&](const std::string& q) {
                      asked.push_back(q);
                      // This runs on the test's thread and not on the desktop loop, where confirm
                      // would answer no at once.
                      return confirm(desktop.Loop(), q);
                    },
                .quitApp = [] {},
                .hostProgram = home.program});
  base::SteadyTime t{std::chrono::hours(1)};
  // This round notes the start of the silence, from which the 120 s of the next one count.
  EXPECT_FALSE(k.step(t));
  // The round at 120 s starts a host that finds the lock taken, and then finds
  // the one holding it.
  EXPECT_FALSE(k.step(t += 120s));
  // The order matters: the failed start is told first, the hung host second.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].Title, "Quillmere stopped and could not be started again");
  EXPECT_EQ(told[1], (attention::Notice{"", "Quillmere is not answering",
                                        "It has not answered for 2 minutes. To end it and start it again, choose "
                                        "Restart Quillmere… in the tray. No session is running."}));
  EXPECT_EQ(offers, std::vector<bool>{true});

  {
    Answerer a;
    a.keys({"Return"});
    k.restart();
  }
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "Quillmere has not answered for 2 minutes. Restarting ends it and starts it again. No session is "
                      "running.");
  // Signal 0 delivers nothing and just checks that the process can be signalled.
  EXPECT_EQ(::kill(hung.pid, 0), 0) << "Cancel leaves it running";
  // Cancel does not withdraw the offer, so the tray entry stays and the user can choose it again.
  EXPECT_EQ(offers, std::vector<bool>{true});

  {
    Answerer a;
    a.keys({"Tab", "Return"});
    k.restart();
  }
  EXPECT_EQ(asked.size(), 2u);
  // The second entry takes the offer back once the restart has worked.
  EXPECT_EQ(offers, (std::vector<bool>{true, false}));
  auto info = state::ReadHost(home.data);
  ASSERT_TRUE(info);
  EXPECT_NE(info->PID, hung.pid);
  EXPECT_EQ(window.last(), desk::AppURL(base::Sprintf("http://%s/#token=%s", info->Addr, info->Token)));
  // The restart the user asked for brings no further notice.
  EXPECT_EQ(told.size(), 2u) << (told.size() > 2 ? told.back().Body : "");
  EXPECT_FALSE(k.step(t += 2s));
  // A round with an answering host must not withdraw the offer a second time.
  EXPECT_EQ(offers.size(), 2u);
}

// The lock, the record and the command all match here; just the program's name differs, and that
// has to be enough to leave the process alone.
TEST(KeepHost, ARenamedCopyIsNeverOffered) {
  testing::KeptHome home;
  HungStandIn copy(home.data, "quillmere-copy", "serve");
  ASSERT_GT(copy.pid, 0);
  testing::Window window;
  std::vector<bool> offers;
  hostKeeper k({.dir = home.data,
                .window = &window,
                .notify = [](const attention::Notice&) {},
                .offer = [&](bool on) { offers.push_back(on); },
                .confirm = [](const std::string&) { return true; },
                .quitApp = [] {},
                .probe = [] { return Probed{}; },
                .start = [] { return Result<std::string>(Fail(base::New("not started here"))); }});
  base::SteadyTime t{std::chrono::hours(1)};
  // 300 s of rounds go well past the 2 minutes at which a real hung host is offered.
  for (auto end = t + 300s; t <= end; t += 2s) EXPECT_FALSE(k.step(t));
  EXPECT_TRUE(offers.empty());
  // confirm would say yes here, so the copy survives because restart finds no host it may end, not
  // because the user declined.
  k.restart();
  EXPECT_EQ(::kill(copy.pid, 0), 0);
}

}  // namespace
}  // namespace qm::app
