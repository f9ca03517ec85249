// 10,000 session events published as the session manager does (the broadcast
// to one greeted client, then push's Observe) with push following 64 paired
// devices that each want every kind, against the broadcast alone, in the same
// run. The relay answers at once; the devices live in a real trust store. The
// events are those of sixteen busy sessions (see events); "push alone" is
// Observe without the broadcast, for the profile.
//
// The figures are, over the rounds, the median of a round's time with push over
// its time without, measured just before and after it (goal: at most 1.2), for
// a service that has run before (steady) and for a new one (fresh). A ratio
// within one round cancels the drift of a shared machine's load, which moves
// a median of whole runs by more than push costs; the same ratio of the
// publishing thread's processor time is steadier still.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "host/api/pipe.hpp"
#include "host/api/server.hpp"
#include "host/push/push.hpp"
#include "host/trust/trust.hpp"
#include "lib/testkit/testkit.hpp"

namespace {

using namespace qm;
using Clock = std::chrono::steady_clock;

constexpr int Events = 10000, Devices = 64, Sessions = 16, TurnEvents = 25, Rounds = 15;

class QuickRelay : public push::Relay {
 public:
  Result<bool> Push(const Ctx&, const std::string&) override { return false; }
  Result<std::string> PushKey(const Ctx&) override { return std::string("k"); }
};

std::vector<proto::Session> events() {
  // Sixteen sessions at work: most events are a tool starting or ending within
  // a turn; every 25 events of a session its state moves on, so a session
  // waits for the user, then finishes, every 100 of its events.
  const char* states[] = {"working", "waiting", "working", "finished"};
  std::vector<proto::Session> out;
  for (int i = 0; i < Events; ++i) {
    const int step = i / Sessions;
    proto::Session s;
    s.ID = "session-" + std::to_string(i % Sessions);
    s.Name = "a session with a name";
    s.ProjectID = "project-1";
    s.Checkout = "/home/someone/projects/quill";
    s.State = states[(step / TurnEvents) % 4];
    s.Tool = step % 2 ? "Edit" : "Bash";
    s.StateSince = "2026-12-28T04:00:00Z";
    out.push_back(std::move(s));
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  testkit::TempDir dir("qm-bench-push");
  std::vector<trust::Device> list;
  for (int i = 0; i < Devices; ++i) {
    // Ids like the store's: 16 random-looking hex digits, too long to live
    // inside a string object.
    char id[17];
    std::snprintf(id, sizeof id, "%016llx", (unsigned long long)(i + 1) * 0x9e3779b97f4a7c15ull);
    trust::Device d{.ID = id, .Name = "Phone", .Role = i % 2 ? "watch" : "owner"};
    d.MLDSA.b = std::string(2592, char('A' + i % 60)) + std::to_string(i);
    d.Ed25519.b = std::string(32, char('A' + i % 60));
    d.AddedAt = trust::Time{std::chrono::floor<std::chrono::seconds>(base::SysTime::clock::now())};
    d.VerifiedAt = d.AddedAt;
    d.AddedBy = d.VerifiedBy = trust::Shell;
    d.Push = trust::PushSub{.Endpoint = "https://fcm.googleapis.com/fcm/send/" + d.ID,
                            .Kinds = {R"({"waiting":true,"finished":true,"error":true})"}};
    list.push_back(std::move(d));
  }
  testkit::WriteFile(dir / "devices.json", json::EncodeIndent(trust::detail::ListData{.Devices = list, .Notices = {}}));
  auto store = trust::Store::Open({.dir = dir.path, .machine = "box"});
  if (store->Err() || store->PushDevices()->size() != Devices)
    return std::fprintf(stderr, "bench_push: the device list did not load\n"), 1;
  push::DevicesOf<trust::Store> devices(*store);

  auto srv = api::Server::New({});
  api::Harness client(*srv);
  client.Hello();
  std::atomic<bool> done{false};
  std::atomic<long> received{0};
  std::thread reader([&] {
    while (!done)
      if (client.Next(std::chrono::milliseconds(50))) ++received;
  });
  auto changed = srv->Notify<"session.changed">();
  const auto evs = events();

  // The wall time of the events, and the publishing thread's own processor
  // time: the part of the cost that lands on the session manager's path, which
  // the load of a shared machine disturbs far less.
  struct Took {
    double wall, cpu;
  };
  auto cpuNow = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
  };
  auto run = [&](push::Service* p, bool broadcast = true) {
    const double c0 = cpuNow();
    auto t0 = Clock::now();
    for (const auto& s : evs) {
      if (broadcast) changed(s);
      if (p) p->Observe("session.changed", s);
    }
    return Took{std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), cpuNow() - c0};
  };

  // Fresh: a new push service each round, so its first pushes start their
  // delivery tasks (a thread each) inside the measured events. Steady: one
  // service across the rounds, as a host runs, its pushes of the first round
  // still spaced out while the later rounds run.
  struct Ratios {
    std::vector<double> wall, cpu;
    void add(Took with, Took base) {
      wall.push_back(with.wall / base.wall);
      cpu.push_back(with.cpu / base.cpu);
    }
  };
  std::vector<double> without, alone, steadyAlone;
  Ratios fresh, steady;
  auto kept = push::Service::New(devices);
  kept->SetRelay(std::make_shared<QuickRelay>());
  for (int r = 0; r < Rounds; ++r) {
    const Took before = run(nullptr);
    auto svc = push::Service::New(devices);
    svc->SetRelay(std::make_shared<QuickRelay>());
    const Took f = run(svc.get());
    svc->Close();
    const Took st = run(kept.get());
    const Took after = run(nullptr);
    const Took base{(before.wall + after.wall) / 2, (before.cpu + after.cpu) / 2};
    without.push_back(base.wall);
    fresh.add(f, base);
    steady.add(st, base);
    steadyAlone.push_back(run(kept.get(), false).wall);
    auto quiet = push::Service::New(devices);
    quiet->SetRelay(std::make_shared<QuickRelay>());
    alone.push_back(run(quiet.get(), false).wall);
    quiet->Close();
  }
  kept->Close();
  done = true;
  reader.join();
  store->Close();
  auto show = [](const char* what, const Ratios& r, double aloneMs) {
    auto [low, high] = std::minmax_element(r.wall.begin(), r.wall.end());
    std::printf("with push, %s: ratio %.3f (goal <= 1.2; rounds %.2f-%.2f), publishing thread's time %.3f; "
                "push alone: %.2f ms\n",
                what, median(r.wall), *low, *high, median(r.cpu), aloneMs);
  };
  std::printf("session events: %d, devices: %d, rounds: %d, client frames: %ld\n", Events, Devices, Rounds,
              received.load());
  std::printf("without push: %.2f ms\n", median(without));
  show("steady", steady, median(steadyAlone));
  show("fresh service", fresh, median(alone));
  return 0;
}
