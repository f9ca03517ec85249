// What a helper changed, and a file's hash, against the plain programs:
//   changes  the collection of a helper's branch, commits, changed and new files
//            and commits to credit (Changes, then Made) in a repository of 10,000
//            files with 250 changed, against a shell script running the same git
//            commands (goal: at most 1.2 times)
//   hash     Hash of a 1 GiB file against sha256sum (goal: at most 1.1 times),
//            with the growth of the largest resident size while hashing
// Rounds of the two alternate; each figure is the median of its rounds.
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "../common/bench.hpp"
#include "host/team/checkout.hpp"

using namespace qm;
using namespace std::chrono_literals;

namespace {

constexpr int Files = 10000;
constexpr int Changed = 250;
constexpr int Rounds = 21;

// The medians of plain and ours over rounds that alternate them.
template <class A, class B>
std::pair<double, double> alternate(int rounds, A plain, B ours) {
  std::vector<double> a, b;
  for (int i = 0; i < rounds; ++i) {
    a.push_back(bench::median(1, plain));
    b.push_back(bench::median(1, ours));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return {a[a.size() / 2], b[b.size() / 2]};
}

long maxRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void changes(const std::string& root) {
  std::string repo = root + "/repo";
  bench::shell("mkdir -p repo/src && cd repo && git init -q -b main . && git config user.email b@example.invalid && "
               "git config user.name B && cd src && seq 1 " + std::to_string(Files) +
                   " | xargs -n 500 sh -c 'for i; do echo \"line $i\" > f$i.txt; done' _ && cd .. && git add -A && "
                   "git commit -q -m base",
               root, 10min, 1 << 20);
  std::string base = bench::shell("git rev-parse HEAD", repo, 1min, 1 << 10);
  base.resize(base.find_last_not_of("\n") + 1);
  bench::shell("git checkout -q -b helper && for i in $(seq 1 100); do echo more >> src/f$i.txt; done && git commit -qam "
               "one && for i in $(seq 101 " + std::to_string(Changed) +
                   "); do echo more >> src/f$i.txt; done && for i in $(seq 1 10); do echo n > new$i.txt; done",
               repo, 5min, 1 << 20);
  const std::string script =
      "git rev-parse --abbrev-ref HEAD >/dev/null && "
      "git log --no-show-signature '--format=%h %s' " + base + "..HEAD -- >/dev/null && "
      "{ git config --local --show-origin -z --get-regexp '^(filter\\..*\\.(clean|process)|include.*|lfs\\..*)$' "
      ">/dev/null; true; } && "
      "git -c diff.relative=false diff-index --numstat --no-renames --no-ext-diff --no-textconv -z " + base +
      " -- >/dev/null && git ls-files --others --exclude-standard -z >/dev/null && "
      "git rev-list --max-count=200 " + base + "..HEAD -- >/dev/null";
  team::Git g;
  size_t files = 0;
  auto ours = [&] {
    auto l = g.Changes(Ctx::Background(), repo, base);
    bench::must(!l.err, "Changes");
    files = l.files.size();
    bench::must(bool(g.Made(Ctx::Background(), repo, base)), "Made");
  };
  auto plain = [&] { bench::shell(script, repo, 1min, 1 << 20); };
  ours();
  plain();
  auto [p, o] = alternate(Rounds, plain, ours);
  std::printf("changes  script %7.2f ms   Changes+Made %7.2f ms   ratio %.3f   (%zu files listed)\n", p * 1e3, o * 1e3,
              o / p, files);
}

void hash(const std::string& root) {
  std::string file = root + "/big";
  // A sparse file: its bytes come from the page cache, so both sides are bound
  // by hashing alone and the disk is not filled.
  bench::shell("truncate -s 1G big", root, 1min, 1 << 10);
  std::string want;
  auto plain = [&] { want = bench::shell("sha256sum big", root, 5min, 1 << 10).substr(0, 64); };
  std::string got;
  auto ours = [&] { got = team::HashFile(file); };
  plain();
  long before = maxRSSKiB();
  ours();
  bench::must(got == want, "Hash equals sha256sum");
  auto [p, o] = alternate(5, plain, ours);
  std::printf("hash     sha256sum %7.1f ms   Hash %7.1f ms   ratio %.3f   resident growth %ld KiB\n", p * 1e3, o * 1e3,
              o / p, maxRSSKiB() - before);
}

}  // namespace

int main() {
  bench::TempFolder root("bench-team");
  changes(root.path);
  hash(root.path);
  return 0;
}
