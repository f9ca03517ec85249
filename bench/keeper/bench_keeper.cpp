// A host killed with SIGKILL, to the window's page connected to its successor:
// the window program's keeper (its rounds every 2 s on the real clock, the real
// probe and start) notices the silence, starts the host again after its 10 s
// wait and hands the window the new address, which a client of "/ws" then
// connects to, as the page would. Each round has a keeper that has seen the
// host answer for a while, as after any ordinary day.
//
// The baseline, in the same run, is a start alone: the same start step to the
// same connection with nothing killed. Goal: a p50 of at most 14 s over 5
// rounds; the ratio is that p50 over the baseline's p50 plus the 10 s wait
// (above 1: time lost beyond the wait and a start).
#include <signal.h>

#include <condition_variable>
#include <fstream>

#include "../common/bench.hpp"
#include "../common/host.hpp"
#include "cmd/quillmere-app/desk/client.hpp"
#include "cmd/quillmere-app/keeper.hpp"
#include "lib/base/clock.hpp"
#include "lib/state/state.hpp"

namespace {

using namespace qm::bench::host;
namespace app = qm::app;

constexpr int Rounds = 5;

// The window: remembers the address it was last given.
struct Window : app::KeptWindow {
  qm::base::Mutex mu;
  std::condition_variable cv;
  std::string url QM_GUARDED_BY(mu);
  bool IsOpen() override { return true; }
  void SetURL(const std::string& u) override {
    qm::base::Lock l(mu);
    url = u;
    cv.notify_all();
  }
  // Waits for an address other than old.
  std::string Other(const std::string& old, std::chrono::seconds limit) {
    qm::base::UniqueLock l(mu);
    cv.wait_for(l.native(), limit, [&]() QM_REQUIRES(mu) { return !url.empty() && url != old; });
    return url;
  }
};

// "http://<addr>/?window=app#token=<token>" back to the page address.
std::string pageOf(const std::string& url) {
  auto q = url.find("?window=app");
  return q == std::string::npos ? url : url.substr(0, q) + url.substr(q + 11);
}

void connect(const std::string& page) {
  auto c = qm::desk::Client::Dial(qm::Ctx::Background(), page, "quillmere-app bench");
  qm::bench::must(bool(c), "connecting to the new host");
}

void kill(const std::string& data) {
  auto info = qm::state::ReadHost(data);
  qm::bench::must(info && info->PID > 0, "reading host.json");
  ::kill(-pid_t(info->PID), SIGKILL);
  ::kill(pid_t(info->PID), SIGKILL);
  for (int i = 0; i < 500 && app::HostHeld(data); ++i) std::this_thread::sleep_for(10ms);
}

}  // namespace

int main() {
  return Main("bench_keeper", [] {
    alarm(600);
    Home home;
    const std::string program = home.root + "/quillmere";
    {
      std::ofstream f(program);
      f << "#!/bin/sh\nexport XDG_CONFIG_HOME='" << home.root << "' HOME='" << home.root
        << "' QUILLMERE_NO_OPEN=1\nexec '" << Program << "' \"$@\"\n";
    }
    chmod(program.c_str(), 0755);

    std::vector<double> starts, kills;
    for (int r = 0; r < Rounds; ++r) {
      auto t0 = Clock::now();
      auto page = app::openHost(home.data, 30s, program);
      qm::bench::must(bool(page), "starting the host");
      connect(*page);
      starts.push_back(std::chrono::duration<double>(Clock::now() - t0).count());

      Window window;
      app::hostKeeper keeper({.dir = home.data,
                              .window = &window,
                              .notify = [](const qm::attention::Notice&) {},
                              .offer = [](bool) {},
                              .confirm = [](const std::string&) { return false; },
                              .quitApp = [] {},
                              .hostProgram = program});
      auto [ctx, stop] = qm::base::WithCancel(qm::Ctx::Background());
      std::thread rounds([&keeper, ctx = ctx] {
        const auto& clock = qm::base::SystemClock();
        for (auto next = clock.Steady(); !ctx.Done(); next += app::KeepEvery) {
          keeper.step(clock.Steady());
          clock.SleepUntil(ctx, next + app::KeepEvery);
        }
      });
      const std::string before = window.Other("", 10s);
      // Some time into the keeper's 2 s period, as a crash would fall.
      std::this_thread::sleep_for(std::chrono::milliseconds(700 * (r + 1)));
      t0 = Clock::now();
      kill(home.data);
      const std::string after = window.Other(before, 60s);
      qm::bench::must(after != before, "the keeper starting the host again");
      connect(pageOf(after));
      kills.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      stop();
      rounds.join();
      kill(home.data);
    }
    const double k50 = Quantile(kills, 0.5), s50 = Quantile(starts, 0.5);
    std::printf("host killed to the page connected again, p50 of %d: %.2f s (goal <= 14 s)\n", Rounds, k50);
    std::printf("  a start alone p50 %.2f s; ratio %.2fx over the 10 s wait plus a start\n", s50, k50 / (10.0 + s50));
  });
}
