// The keeper's decisions on times it is handed: when the host is started again,
// what the user is told once per spell, the offer of a hung host and its
// withdrawal, the confirmed restart and the quit marker. The probe, the start
// and the hung host are scripted here; keeperhost_test.cpp runs the real ones.
#include "cmd/quillmere-app/keeper.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/quillmere-app/desk/client.hpp"
#include "e2e/host.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const base::SteadyTime T0{std::chrono::hours(1000)};

TEST(Keeper, StartsOnAGrowingBackoff) {
  e2e::Home home;
  fs::create_directories(home.data);
  Keeper k(home.data);
  std::vector<int64_t> starts;
  for (int s = 0; s <= 1100; ++s)
    if (k.Restart(T0 + std::chrono::seconds(s), false)) starts.push_back(s);
  EXPECT_EQ(starts, (std::vector<int64_t>{10, 25, 55, 115, 235, 475, 775, 1075}));
  EXPECT_EQ(k.Waiting(), 5min);
}

// Answering for a minute leaves the wait as it was; two minutes clear it, and
// the next start is again 10 s after the host falls silent.
TEST(Keeper, OnlyTwoMinutesOfAnsweringClearTheWait) {
  struct Case {
    std::chrono::seconds answering;
    std::chrono::seconds waitAfter;  // the wait once the next start is made
    int64_t nextStart;               // seconds after the host fell silent again
  } cases[] = {{60s, 30s, 10}, {119s, 30s, 10}, {120s, 15s, 10}, {600s, 15s, 10}};
  for (const auto& c : cases) {
    e2e::Home home;
    Keeper k(home.data);
    auto t = T0;
    EXPECT_FALSE(k.Restart(t, false));
    t += 10s;
    ASSERT_TRUE(k.Restart(t, false));
    EXPECT_EQ(k.Waiting(), 15s);
    for (auto end = t + c.answering; t <= end; t += 1s) EXPECT_FALSE(k.Restart(t, true));
    auto silent = t;
    int64_t started = -1;
    for (; t < silent + 60s; t += 1s)
      if (k.Restart(t, false)) {
        started = std::chrono::duration_cast<std::chrono::seconds>(t - silent).count();
        break;
      }
    EXPECT_EQ(started, c.nextStart) << c.answering.count();
    EXPECT_EQ(k.Waiting(), c.waitAfter) << c.answering.count();
  }
}

TEST(Keeper, TheQuitMarkerStopsStarts) {
  e2e::Home home;
  fs::create_directories(home.data);
  std::ofstream(home.data + "/quit").close();
  Keeper k(home.data);
  EXPECT_TRUE(k.Quit());
  for (int s = 0; s <= 120; ++s) EXPECT_FALSE(k.Restart(T0 + std::chrono::seconds(s), false)) << s;
  EXPECT_EQ(k.Waiting(), 0s);
  fs::remove(home.data + "/quit");
  EXPECT_TRUE(k.Restart(T0 + 121s, false)) << "the marker gone, the long silence starts the host at once";
}

TEST(Keeper, Words) {
  struct Case {
    base::Duration d;
    std::string words;
  } cases[] = {{15s, "15 seconds"}, {1min, "a minute"}, {2min, "2 minutes"}, {5min, "5 minutes"},
               {1s, "1 second"},    {0s, "0 seconds"}, {59400ms, "59 seconds"}, {59600ms, "60 seconds"},
               {89s, "a minute"},   {90s, "2 minutes"}};
  for (const auto& c : cases) EXPECT_EQ(inWords(c.d), c.words) << c.d.count();
  EXPECT_EQ(sessionsText({.PID = 7, .Live = 0}), "No session is running.");
  EXPECT_EQ(sessionsText({.PID = 7, .Live = 1}), "1 session will stop and resume.");
  EXPECT_EQ(sessionsText({.PID = 7, .Live = 3}), "3 sessions will stop and resume.");
}

struct Window : KeptWindow {
  bool open = false;
  std::vector<std::string> urls;
  bool IsOpen() override { return open; }
  void SetURL(const std::string& url) override { urls.push_back(url); }
};

// A keeper over scripted collaborators.
struct Scripted {
  e2e::Home home;
  Window window;
  bool answering = false;
  std::string page = "http://127.0.0.1:4100/#token=t1";
  std::vector<int64_t> starts;  // seconds after T0
  std::function<Result<std::string>()> started = [] { return Result<std::string>(Fail(base::New("no host here"))); };
  std::vector<attention::Notice> told;
  std::vector<bool> offers;
  std::optional<Hung> hung;
  std::vector<std::string> asked;
  std::function<void()> whileAsking = [] {};
  bool answer = false;
  std::vector<Hung> ended;
  Status endResult;
  int quits = 0;
  base::SteadyTime now = T0;
  std::unique_ptr<hostKeeper> keeper;

  Scripted() {
    fs::create_directories(home.data);
    keeper = std::make_unique<hostKeeper>(hostKeeper::Options{
        .dir = home.data,
        .window = &window,
        .notify = [this](const attention::Notice& n) { told.push_back(n); },
        .offer = [this](bool on) { offers.push_back(on); },
        .confirm =
            [this](const std::string& q) {
              asked.push_back(q);
              whileAsking();
              return answer;
            },
        .quitApp = [this] { ++quits; },
        .probe = [this] { return Probed{answering ? page : "", answering}; },
        .start =
            [this] {
              starts.push_back(std::chrono::duration_cast<std::chrono::seconds>(now - T0).count());
              return started();
            },
        .hung = [this] { return hung; },
        .end =
            [this](const Hung& h) {
              ended.push_back(h);
              return endResult;
            },
    });
  }
  int64_t secs() const { return std::chrono::duration_cast<std::chrono::seconds>(now - T0).count(); }
  // Rounds every 2 s until at (seconds after T0).
  bool until(int64_t at) {
    for (; now <= T0 + std::chrono::seconds(at); now += 2s)
      if (keeper->step(now)) return true;
    return false;
  }
};

TEST(HostKeeper, OneNoticePerSpellWhileStartsFail) {
  Scripted s;
  s.until(1100);
  EXPECT_EQ(s.starts, (std::vector<int64_t>{10, 26, 56, 116, 236, 476, 776, 1076}));
  ASSERT_EQ(s.told.size(), 1u);
  EXPECT_EQ(s.told[0], (attention::Notice{"", "Quillmere stopped and could not be started again",
                                          "no host here. Quillmere tries again in 15 seconds."}));

  // Answering ends the spell, and the window follows the address.
  s.answering = true;
  s.until(1110);
  EXPECT_EQ(s.window.urls.back(), desk::AppURL(s.page));
  s.answering = false;
  s.until(1400);
  ASSERT_EQ(s.told.size(), 2u) << "a new spell of silence tells again";
  EXPECT_EQ(s.told[1].Body, "no host here. Quillmere tries again in 5 minutes.")
      << "ten seconds of answering left the wait as it was";
  EXPECT_EQ(s.quits, 0);
}

TEST(HostKeeper, AStartThatWorksShowsTheNewAddress) {
  Scripted s;
  s.answering = true;
  s.until(4);
  ASSERT_EQ(s.window.urls.size(), 3u);
  s.answering = false;
  s.started = [&] {
    s.answering = true;
    s.page = "http://127.0.0.1:4200/#token=t2";
    return Result<std::string>(s.page);
  };
  s.until(20);
  EXPECT_EQ(s.starts, (std::vector<int64_t>{16})) << "10 s after the first silent round";
  EXPECT_EQ(s.window.urls.back(), "http://127.0.0.1:4200/?window=app#token=t2");
  EXPECT_TRUE(s.told.empty());
}

TEST(HostKeeper, TheQuitMarkerQuitsOnceTheWindowIsClosed) {
  Scripted s;
  std::ofstream(s.home.data + "/quit").close();
  s.window.open = true;
  EXPECT_FALSE(s.until(300));
  EXPECT_TRUE(s.starts.empty());
  EXPECT_EQ(s.quits, 0) << "the open window keeps the program";
  s.window.open = false;
  EXPECT_TRUE(s.until(302));
  EXPECT_EQ(s.quits, 1);

  // A host that answers (it removed the marker when it started) keeps the
  // program, marker or not.
  Scripted up;
  std::ofstream(up.home.data + "/quit").close();
  up.answering = true;
  EXPECT_FALSE(up.until(10));
  EXPECT_EQ(up.quits, 0);
}

TEST(HostKeeper, OffersAHungHostAfterTwoMinutes) {
  Scripted s;
  s.hung = Hung{.PID = 4242, .Live = 3};
  s.until(118);
  EXPECT_TRUE(s.offers.empty());
  s.until(120);
  EXPECT_EQ(s.offers, std::vector<bool>{true});
  ASSERT_EQ(s.told.size(), 2u);
  EXPECT_EQ(s.told[1], (attention::Notice{"", "Quillmere is not answering",
                                          "It has not answered for 2 minutes. To end it and start it again, choose "
                                          "Restart Quillmere… in the tray. 3 sessions will stop and resume."}));
  s.until(400);
  EXPECT_EQ(s.offers, std::vector<bool>{true}) << "one offer while it stands";
  EXPECT_EQ(s.told.size(), 2u);

  // The host answers: the offer is withdrawn, and a restart finds nothing.
  s.answering = true;
  s.until(402);
  EXPECT_EQ(s.offers, (std::vector<bool>{true, false}));
  s.keeper->restart();
  EXPECT_TRUE(s.asked.empty());

  // No hung host found: nothing offered, asked again on later rounds.
  Scripted none;
  none.until(200);
  EXPECT_TRUE(none.offers.empty());
  none.hung = Hung{.PID = 99, .Live = 0};
  none.until(202);
  EXPECT_EQ(none.offers, std::vector<bool>{true});
}

TEST(HostKeeper, RestartAsksThenEndsAndStarts) {
  Scripted s;
  s.hung = Hung{.PID = 4242, .Live = 1};
  s.until(120);
  ASSERT_EQ(s.offers, std::vector<bool>{true});

  s.keeper->restart();  // the user says no
  ASSERT_EQ(s.asked.size(), 1u);
  EXPECT_EQ(s.asked[0],
            "Quillmere has not answered for 2 minutes. Restarting ends it and starts it again. 1 session will stop and "
            "resume.");
  EXPECT_TRUE(s.ended.empty());

  // Ending fails: said, and the offer stands.
  s.answer = true;
  s.endResult = Fail(base::New("Quillmere (process 4242) did not end"));
  s.keeper->restart();
  EXPECT_EQ(s.ended, std::vector<Hung>{*s.hung});
  EXPECT_EQ(s.told.back(), (attention::Notice{"", "Quillmere is not answering", "Quillmere (process 4242) did not end."}));
  EXPECT_EQ(s.offers, std::vector<bool>{true});

  // Ended, then a start that works: the offer goes and the window shows the host.
  s.endResult = {};
  const size_t startsBefore = s.starts.size();
  s.started = [&] { return Result<std::string>(std::string("http://127.0.0.1:4300/#token=t3")); };
  s.keeper->restart();
  EXPECT_EQ(s.offers, (std::vector<bool>{true, false}));
  EXPECT_EQ(s.starts.size(), startsBefore + 1);
  EXPECT_EQ(s.window.urls.back(), "http://127.0.0.1:4300/?window=app#token=t3");
  s.keeper->restart();
  EXPECT_EQ(s.asked.size(), 3u) << "no offer, no question";
}

// Between the question and the answer the host answered, or another hung host
// was offered: nothing is ended.
TEST(HostKeeper, RestartRefusesAnOfferThatChanged) {
  for (bool another : {false, true}) {
    Scripted s;
    s.hung = Hung{.PID = 4242, .Live = 0};
    s.until(120);
    s.answer = true;
    s.whileAsking = [&] {
      s.answering = true;
      s.until(s.secs() + 2);
      s.answering = false;
      if (another) {
        s.hung = Hung{.PID = 4343, .Live = 0};
        s.until(s.secs() + 122);
      }
    };
    s.keeper->restart();
    EXPECT_TRUE(s.ended.empty()) << another;
    EXPECT_EQ(s.offers, (another ? std::vector<bool>{true, false, true} : std::vector<bool>{true, false}));
  }
}

}  // namespace
}  // namespace qm::app
