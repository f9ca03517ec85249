// One pass of the ref watcher over 64 tracked projects of 2,000 loose
// branches each, against what the same question costs git:
//   git for-each-ref refs/heads      (in each of the 64 repositories)
// Both are measured in CPU time (user and system: the watcher's own, and git's
// as children of this program), each the median of its rounds, alternating
// (goal: under 1 time). The repositories live in /dev/shm when there is one.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/files/checkout.hpp"
#include "host/vcs/refwatch.hpp"
#include "lib/proctree/exec.hpp"

#include "../common/bench.hpp"

using namespace qm;

namespace {

constexpr int Projects = 64, Branches = 2000, Rounds = 9;

double cpu(int who) {
  rusage u{};
  getrusage(who, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

template <class F>
double cpuOf(int who, F f) {
  double a = cpu(who);
  f();
  return cpu(who) - a;
}

}  // namespace

int main() {
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  bench::TempFolder where("qm-bench-refwatch");
  std::string first = where.path + "/p0";
  std::filesystem::create_directories(first);
  bench::shell("git init -q -b main . && git -c user.email=b@example.invalid -c user.name=B commit -q --allow-empty "
               "-m x && for i in $(seq 1 " + std::to_string(Branches - 1) +
                   "); do echo \"create refs/heads/b$i HEAD\"; done | git update-ref --stdin",
               first, std::chrono::seconds(120), 1 << 20);
  std::vector<std::string> roots{first};
  for (int i = 1; i < Projects; ++i) {
    roots.push_back(where.path + "/p" + std::to_string(i));
    bench::shell("cp -a p0 p" + std::to_string(i), where.path, std::chrono::seconds(120), 1 << 20);
  }

  vcs::RefWatcher w(vcs::RefWatcher::Deps{
      .notify = [](const proto::CheckoutParams&) {},
      .notifyRepos = [](const std::string&) {},
      .live = {},
      .connected = {},
      .clock = nullptr,
      .find = [](const std::string& root) { return files::Repos(root); },
  });
  for (int i = 0; i < Projects; ++i) w.Track("p" + std::to_string(i), roots[size_t(i)]);
  bench::must(w.Tracked().size() == Projects, "tracking");

  auto pass = [&] { w.Poll(); };
  auto plain = [&] {
    for (const auto& r : roots) {
      auto c = proctree::Cmd("git", {"for-each-ref", "refs/heads"});
      c.dir = r;
      bench::must(bool(proctree::Output(c, std::chrono::minutes(1), 64 << 20)), "git for-each-ref");
    }
  };
  pass();
  plain();
  std::vector<double> ours, theirs;
  for (int i = 0; i < Rounds; ++i) {
    theirs.push_back(cpuOf(RUSAGE_CHILDREN, plain));
    ours.push_back(cpuOf(RUSAGE_SELF, pass));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  double o = ours[ours.size() / 2] * 1000, t = theirs[theirs.size() / 2] * 1000;
  std::printf("watcher pass, %d projects x %d branches: %.2f ms CPU   git for-each-ref x%d: %.2f ms CPU   ratio %.3f "
              "(goal < 1)\n",
              Projects, Branches, o, Projects, t, o / t);
  return 0;
}
