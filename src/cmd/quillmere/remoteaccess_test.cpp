// The relay watcher on a clock the test moves: what the clients are told, tick
// by tick, for the relay link's states.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "cmd/quillmere/remoteaccess.hpp"
#include "lib/base/sync.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::quillmere {
namespace {

using namespace std::chrono_literals;
using trust::RemoteStatus;

const RemoteStatus Up{.Enabled = true, .Connected = true, .Relay = "https://relay.example"};
const RemoteStatus Down{.Enabled = true, .Connected = false, .Error = "dial tcp: connection refused"};
const RemoteStatus Refused{.Enabled = true, .Connected = false, .Error = "the relay refused", .Refused = true};
const RemoteStatus Connecting{.Enabled = true, .Connected = false};
const RemoteStatus OffWithError{.Enabled = false, .Connected = false, .Error = "the email was not verified in time"};

// The watcher on its own thread, with the statuses it reads in turn (the last
// one repeats) and the notices it sends.
struct Watcher {
  base::FakeClock clock;
  base::Mutex mu;
  std::vector<RemoteStatus> statuses QM_GUARDED_BY(mu);
  size_t asked QM_GUARDED_BY(mu) = 0;
  size_t waited QM_GUARDED_BY(mu) = 0;  // times it looked for a client
  std::vector<diskroom::Notice> told QM_GUARDED_BY(mu);
  base::Event client;
  CancelFunc stop;
  std::thread t;

  explicit Watcher(std::vector<RemoteStatus> s) : statuses(std::move(s)) {
    auto [ctx, cancel] = base::WithCancel(Ctx::Background());
    stop = cancel;
    t = std::thread([this, ctx = ctx] {
      WatchRelay(
          ctx,
          [this] {
            base::Lock l(mu);
            auto st = statuses[std::min(asked, statuses.size() - 1)];
            asked++;
            return st;
          },
          [this](const diskroom::Notice& n) {
            base::Lock l(mu);
            told.push_back(n);
          },
          [this] {
            base::Lock l(mu);
            waited++;
            return client;
          },
          5s, clock);
    });
  }
  ~Watcher() {
    stop();
    t.join();
  }
  size_t Asked() {
    base::Lock l(mu);
    return asked;
  }
  std::vector<diskroom::Notice> Told() {
    base::Lock l(mu);
    return told;
  }
  // One period passes and the watcher has dealt with it and waits again.
  void Tick() {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    size_t before = Asked();
    clock.Advance(5s);
    ASSERT_TRUE(testkit::Eventually([&] { return Asked() == before + 1; }, 10s));
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }
};

TEST(RelayWatcher, TellsTheClientsTickByTick) {
  const diskroom::Notice unreachable{"offline", "unreachable"}, refused{"offline", "refused"}, back{"offline", ""};
  struct Case {
    const char* name;
    std::vector<RemoteStatus> statuses;
    std::vector<std::optional<diskroom::Notice>> told;  // per tick
  };
  const std::vector<Case> cases = {
      {"unreachable on every tick, then back exactly once",
       {Down, Down, Down, Up, Up},
       {unreachable, unreachable, unreachable, back, std::nullopt}},
      {"a refused credential", {Refused, Refused}, {refused, refused}},
      {"down, up, down again", {Up, Down, Up, Down}, {std::nullopt, unreachable, back, unreachable}},
      {"remote access off, even with a stored error", {OffWithError, OffWithError, OffWithError},
       {std::nullopt, std::nullopt, std::nullopt}},
      {"still connecting, no error yet", {Connecting, Connecting}, {std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watcher w(c.statuses);
    w.client.Set();
    std::vector<diskroom::Notice> want;
    for (const auto& t : c.told) {
      w.Tick();
      if (t) want.push_back(*t);
      EXPECT_EQ(w.Told(), want);
    }
  }
}

TEST(RelayWatcher, WaitsForAClient) {
  Watcher w({Down});
  ASSERT_TRUE(testkit::Eventually([&] {
    base::Lock l(w.mu);
    return w.waited > 0;
  }, 10s));
  for (int i = 0; i < 12; i++) w.clock.Advance(5s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(w.Asked(), 0u) << "the relay was looked at with no client to tell";
  EXPECT_TRUE(w.Told().empty());

  // A client that comes once ticks have passed hears at once.
  w.client.Set();
  ASSERT_TRUE(testkit::Eventually([&] { return w.Asked() == 1; }, 10s));
  ASSERT_TRUE(w.clock.WaitForSleepers(1));
  EXPECT_EQ(w.Told(), (std::vector<diskroom::Notice>{{"offline", "unreachable"}}));
  w.Tick();
  EXPECT_EQ(w.Told().size(), 2u);
}

}  // namespace
}  // namespace qm::quillmere
