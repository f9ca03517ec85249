// A worktree's status through StatusKeyed against the plain command it runs,
// "git status --porcelain=v2 --branch --untracked-files=all", started directly,
// on a repository of 10,000 committed files (goal: at most 1.1 times):
//   clean     nothing changed (the key looks at the index only)
//   changed   500 files modified and 200 new (the key looks at each of them)
//   many      2,000 new files (above 1000 entries: no key)
// Rounds of the two alternate; each figure is the median of its rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/gitx/gitx.hpp"
#include "lib/proctree/exec.hpp"

using namespace qm;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Files = 10000;
constexpr int Rounds = 41;

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench_gitstatus: %s failed\n", what.c_str());
    std::exit(1);
  }
}

std::string shell(const std::string& script, const std::string& dir) {
  auto c = proctree::Cmd("/bin/sh", {"-c", script});
  c.dir = dir;
  auto out = proctree::Output(c, std::chrono::minutes(5), 256 << 20);
  must(bool(out), script);
  return *out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct figures {
  double plain, keyed, key;
  size_t keyLength;
};

figures measure(const std::string& repo) {
  std::vector<double> plain, keyed, key;
  size_t keyLength = 0;
  auto cmd = proctree::Cmd("git", {"status", "--porcelain=v2", "--branch", "--untracked-files=all"});
  cmd.dir = repo;
  // Warm the caches (and the config answer) once.
  must(bool(proctree::Output(cmd, std::chrono::minutes(1), 256 << 20)), "git status");
  must(bool(gitx::StatusKeyed(repo)), "StatusKeyed");
  for (int i = 0; i < Rounds; ++i) {
    auto a = Clock::now();
    auto out = proctree::Output(cmd, std::chrono::minutes(1), 256 << 20);
    auto b = Clock::now();
    auto s = gitx::StatusKeyed(repo);
    auto c = Clock::now();
    must(out && s, "a round");
    keyLength = s->Key.size();
    auto d = Clock::now();
    if (keyLength) gitx::statusKey(repo, *out);
    key.push_back(std::chrono::duration<double, std::milli>(Clock::now() - d).count());
    plain.push_back(std::chrono::duration<double, std::milli>(b - a).count());
    keyed.push_back(std::chrono::duration<double, std::milli>(c - b).count());
  }
  return {median(plain), median(keyed), median(key), keyLength};
}

void report(const char* name, const figures& f) {
  std::printf("%-8s git status %7.2f ms   StatusKeyed %7.2f ms   ratio %.3f   key %s (%.2f ms of it)\n", name,
              f.plain, f.keyed, f.keyed / f.plain, f.keyLength ? "yes" : "no", f.key);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/qm-bench-gitstatus-XXXXXX";
  must(::mkdtemp(tmpl) != nullptr, "mkdtemp");
  std::string root = tmpl, repo = root + "/repo";
  std::filesystem::create_directories(repo);
  // Files dated an hour back, so that no index entry is racily clean.
  shell("git init -q -b main . && git config user.email b@example.invalid && git config user.name B && "
        "for d in $(seq 0 99); do mkdir -p dir$d; for f in $(seq 0 99); do echo \"$d $f\" > dir$d/file$f.txt; done; "
        "done && find . -path ./.git -prune -o -type f -exec touch -d '1 hour ago' {} + && git add -A && "
        "git commit -q -m files",
        repo);
  must(std::stoi(shell("git ls-files | wc -l", repo)) == Files, "10,000 files");

  std::printf("bench_gitstatus: %d files, median of %d rounds\n", Files, Rounds);
  report("clean", measure(repo));

  shell("for f in $(seq 0 499); do echo changed >> dir$((f % 100))/file$((f / 100)).txt; done && "
        "mkdir -p new && for f in $(seq 0 199); do echo new > new/n$f.txt; done && "
        "find . -path ./.git -prune -o -type f -exec touch -d '30 minutes ago' {} +",
        repo);
  report("changed", measure(repo));

  shell("git checkout -q -- . && rm -rf new && mkdir -p many && for f in $(seq 0 1999); do : > many/m$f; done", repo);
  report("many", measure(repo));

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
