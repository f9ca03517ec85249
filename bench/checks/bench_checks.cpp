// The host's cost of one check: Run with a single check "true" in a clean
// repository, until its end is told (the HEAD and status reads before and after
// the shell included), against "/bin/sh -c true" started directly. Rounds of the
// two alternate; each figure is the median of its rounds.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "host/checks/checks.hpp"
#include "lib/proctree/exec.hpp"

using namespace qm;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Rounds = 31;

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench_checks: %s failed\n", what.c_str());
    std::exit(1);
  }
}

void shell(const std::string& script, const std::string& dir) {
  auto c = proctree::Cmd("/bin/sh", {"-c", script});
  c.dir = dir;
  must(bool(proctree::Output(c, std::chrono::minutes(1), 1 << 20)), script);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  std::string root = (std::filesystem::temp_directory_path() / "qm-bench-checks-XXXXXX").string();
  must(::mkdtemp(root.data()) != nullptr, "mkdtemp");
  std::string repo = root + "/repo", data = root + "/data";
  std::filesystem::create_directories(repo + "/.quillmere");
  std::filesystem::create_directories(data);
  shell("git init -q . && git config user.email b@e && git config user.name B && "
        "printf '{\"checks\":[{\"name\":\"ok\",\"command\":\"true\"}]}' >.quillmere/checks.json && "
        "git add -A && git commit -q -m one",
        repo);

  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  auto runner = checks::Runner::Open(data, [&](const proto::CheckRun& r) {
    if (r.Running) return;
    std::lock_guard l(mu);
    ++ended;
    cv.notify_all();
  });
  must(bool(runner), "Open");
  auto& rn = **runner;
  auto st = rn.Get(Ctx::Background(), "p", repo);
  must(st && bool(rn.Allow("p", repo, st->Hash)), "Allow");

  auto direct = proctree::Cmd("/bin/sh", {"-c", "true"});
  direct.dir = repo;
  std::vector<double> host, plain;
  for (int i = 0; i <= Rounds; ++i) {
    auto t0 = Clock::now();
    must(bool(proctree::Output(direct, std::chrono::minutes(1), 1 << 20)), "sh -c true");
    auto t1 = Clock::now();
    int want;
    {
      std::lock_guard l(mu);
      want = ended + 1;
    }
    // The task clears the folder's busy mark just after the last end is told, so
    // a start may be refused as busy for a moment.
    while (!rn.Run(Ctx::Background(), "p", repo)) {
    }
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return ended >= want; });
    }
    auto t2 = Clock::now();
    if (i == 0) continue;  // warm-up
    plain.push_back(ms(t1 - t0));
    host.push_back(ms(t2 - t1));
  }
  rn.Close();
  std::filesystem::remove_all(root);
  double p = median(plain), h = median(host);
  std::printf("sh -c true directly   %8.2f ms\n", p);
  std::printf("one check by the host %8.2f ms   ratio %.1f\n", h, h / p);
  return 0;
}
