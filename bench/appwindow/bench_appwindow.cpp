// The window against a bare web view: the same host page shown by the window
// program's window (its website data folder, its message handler, its
// navigation and permission rules) and by a plain WebKitGTK window, each in a
// fresh process on a private X server, in alternating runs. Reports the first
// contentful paint after the process started and the resident memory of the
// process with its web processes after an idle spell. The idle spell is
// shortened to BENCH_IDLE_SECONDS (default 60) from the goal's 10 minutes;
// BENCH_ROUNDS (default 2) runs of each.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "../common/bench.hpp"
#include "../common/host.hpp"
#include "../common/rpc.hpp"

using namespace qm::bench::host;
using nlohmann::json;

namespace {


struct Run {
  double paintMs = 0;
  double rssMiB = 0;
};

Run measure(bool bare, const std::string& url, const std::string& dir, Env& env, int null, int idleSeconds) {
  // Both keep their website data in a new folder, as on a first start.
  std::vector<std::string> argv = {QM_DRIVER, "--url=" + url, "--web=" + dir + "/web"};
  if (bare) argv.push_back("--bare");
  else argv.push_back("--dir=" + dir);
  Lines d(argv, env, null);
  Run r;
  for (;;) {
    json j = json::parse(d.Line(60s), nullptr, false);
    if (j.is_object() && j.contains("paint")) {
      r.paintMs = j["paint"].get<double>();
      break;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  d.Say("memory");
  for (;;) {
    json j = json::parse(d.Line(20s), nullptr, false);
    if (j.is_object() && j.contains("memory")) {
      r.rssMiB = j["memory"].get<double>() / (1 << 20);
      break;
    }
  }
  return r;
}

}  // namespace

int main() {
  const char* idle = std::getenv("BENCH_IDLE_SECONDS");
  const int idleSeconds = idle && *idle ? std::max(1, std::atoi(idle)) : 60;
  const char* rounds = std::getenv("BENCH_ROUNDS");
  const int Rounds = rounds && *rounds ? std::max(1, std::atoi(rounds)) : 2;
  return Main("bench_appwindow", [idleSeconds, Rounds] {
    DevNull null;
    PrivateDesktop desktop(null.fd);

    StandInHome standIn;
    Host host(standIn.home, standIn.env);
    Client c(host.addr, host.token);
    openProject(c, standIn.project);
    const std::string url = "http://" + host.addr + "/?window=app#token=" + host.token;

    Env withX(fs::temp_directory_path().string());
    std::vector<double> paint[2], rss[2];
    for (int i = 0; i < Rounds; ++i) {
      for (int bare = 0; bare < 2; ++bare) {
        qm::bench::TempFolder dir("qm-bench-window");
        Run r = measure(bare, url, dir.path, withX, null.fd, idleSeconds);
        paint[bare].push_back(r.paintMs);
        rss[bare].push_back(r.rssMiB);
      }
    }
    const double pw = Median(paint[0]), pb = Median(paint[1]), mw = Median(rss[0]), mb = Median(rss[1]);
    std::printf("first paint, median of %d: window %.0f ms, bare web view %.0f ms; ratio %.2f; goal at most 1.2: %s\n",
                Rounds, pw, pb, pw / pb, pw / pb <= 1.2 ? "met" : "MISSED");
    std::printf("resident memory after %d s idle, median of %d: window %.1f MiB, bare web view %.1f MiB; ratio %.2f; "
                "goal at most 1.3: %s\n",
                idleSeconds, Rounds, mw, mb, mw / mb, mw / mb <= 1.3 ? "met" : "MISSED");
  }, 60 + unsigned(2 * Rounds * (idleSeconds + 60)));
}
