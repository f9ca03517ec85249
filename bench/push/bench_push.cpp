// 10,000 session events published as the session manager does (the broadcast
// to one greeted client, then push's Observe) with push following 64 paired
// devices that each want every kind, against the broadcast alone, in the same
// run. The relay answers at once; the devices live in a real trust store. The
// events are those of sixteen busy sessions (see events); "push alone" is
// Observe without the broadcast, for the profile.
//
// The figures are the median time with push over the median time without
// (goal: at most 1.2), for a service that has run before (steady) and for a
// new one (fresh).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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

constexpr int Events = 10000, Devices = 64, Sessions = 16, TurnEvents = 25, Rounds = 7;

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
    trust::Device d{.ID = "device-" + std::to_string(i), .Name = "Phone", .Role = i % 2 ? "watch" : "owner"};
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

  auto run = [&](push::Service* p, bool broadcast = true) {
    auto t0 = Clock::now();
    for (const auto& s : evs) {
      if (broadcast) changed(s);
      if (p) p->Observe("session.changed", s);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };

  // Fresh: a new push service each round, so its first pushes start their
  // delivery tasks (a thread each) inside the measured events. Steady: one
  // service across the rounds, as a host runs, its pushes of the first round
  // still spaced out while the later rounds run.
  std::vector<double> without, fresh, steady, alone, steadyAlone;
  auto kept = push::Service::New(devices);
  kept->SetRelay(std::make_shared<QuickRelay>());
  for (int r = 0; r < Rounds; ++r) {
    without.push_back(run(nullptr));
    auto svc = push::Service::New(devices);
    svc->SetRelay(std::make_shared<QuickRelay>());
    fresh.push_back(run(svc.get()));
    svc->Close();
    steady.push_back(run(kept.get()));
    steadyAlone.push_back(run(kept.get(), false));
    auto quiet = push::Service::New(devices);
    quiet->SetRelay(std::make_shared<QuickRelay>());
    alone.push_back(run(quiet.get(), false));
    quiet->Close();
  }
  kept->Close();
  done = true;
  reader.join();
  store->Close();
  const double a = median(without), f = median(fresh), st = median(steady);
  std::printf("session events: %d, devices: %d, rounds: %d, client frames: %ld\n", Events, Devices, Rounds,
              received.load());
  std::printf("without push: %.2f ms\n", a);
  std::printf("with push, steady: %.2f ms, ratio %.3f (goal <= 1.2); push alone, steady: %.2f ms\n", st, st / a,
              median(steadyAlone));
  std::printf("with push, fresh service: %.2f ms, ratio %.3f; push alone, fresh: %.2f ms\n", f, f / a,
              median(alone));
  return 0;
}
