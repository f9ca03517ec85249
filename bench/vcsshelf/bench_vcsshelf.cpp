// Shelves over "/ws" of a running `quillmere serve`:
//   - "vcs.shelve" then "vcs.unshelve" of 500 modified files against
//     git stash push -- <the paths> then git stash pop (goal: at most 2 times);
//     each pair leaves the files as it found them, so rounds follow each other;
//   - "vcs.shelves" over 200 shelves of 1 MiB against 200 of 1 KiB (the list
//     reads every file whole; the ratio is reported).
// Rounds of the host and of git alternate; each figure is the median.
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/bench.hpp"
#include "../common/host.hpp"
#include "../common/rpc.hpp"
#include "../common/vcs.hpp"

using namespace qm;
using namespace qm::bench::host;
using namespace qm::bench::vcs;

namespace {

constexpr int Files = 500;
constexpr int Shelves = 200;
constexpr int Rounds = 9;

nlohmann::json answer(Client& c, const char* method, const nlohmann::json& params) {
  auto a = call(c, method, params);
  if (!a.contains("result")) throw std::runtime_error(std::string(method) + ": " + a.dump());
  return a["result"];
}

void shelveAndBack(const std::string& repo) {
  Opened o(repo);
  Client& c = o.client;
  const std::string& id = o.project;
  std::vector<std::string> paths;
  std::vector<std::string> stash{"stash", "push", "-q", "--"};
  for (int d = 0; d < 5; ++d)
    for (int f = 0; f < 100; ++f) {
      paths.push_back("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt");
      stash.push_back(paths.back());
    }
  auto viaHost = [&] {
    auto s = answer(c, "vcs.shelve", {{"projectId", id}, {"name", "bench"}, {"paths", paths}});
    answer(c, "vcs.unshelve", {{"projectId", id}, {"id", s["id"]}});
  };
  auto plain = [&] {
    gitRead(repo, stash);
    gitRead(repo, {"stash", "pop", "-q"});
  };
  auto f = measure(Rounds, viaHost, plain);
  std::printf("vcs.shelve + vcs.unshelve of %d files %8.2f ms   git stash push + pop %8.2f ms   ratio %.3f\n", Files,
              f.host, f.git, f.host / f.git);
}

// 200 stored shelves of about the size in one repository folder of the project.
void storeShelves(const std::string& folder, size_t bytes) {
  std::filesystem::create_directories(folder);
  std::string patch = "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1,2 @@\n hello\n";
  while (patch.size() < bytes) patch += "+" + std::string(70, 'x') + "\n";
  nlohmann::json s = {{"id", ""}, {"name", "bench"}, {"date", ""}, {"files", {"a.txt"}}, {"patch", patch}};
  for (int i = 0; i < Shelves; ++i) {
    char id[17], date[32];
    std::snprintf(id, sizeof id, "%016x", i);
    std::snprintf(date, sizeof date, "2026-01-01T%02d:%02d:00Z", i / 60, i % 60);
    s["id"] = id;
    s["date"] = date;
    std::ofstream(folder + "/" + id + ".json") << s.dump(2);
  }
}

void listing(const std::string& small, const std::string& large) {
  Home home;
  Env env(home.root);
  Host host(home, env);
  Client c(host.addr, host.token);
  const std::string a = openProject(c, small), b = openProject(c, large);
  storeShelves(home.data + "/shelf/" + a + "/_", 1024);
  storeShelves(home.data + "/shelf/" + b + "/_", 1 << 20);
  auto list = [&](const std::string& id) {
    auto r = answer(c, "vcs.shelves", {{"projectId", id}});
    if (r["shelves"].size() != Shelves) throw std::runtime_error("vcs.shelves: " + std::to_string(r["shelves"].size()));
  };
  auto f = measure(Rounds, [&] { list(b); }, [&] { list(a); });
  std::printf("vcs.shelves of %d shelves of 1 MiB %8.2f ms   of 1 KiB %8.2f ms   ratio %.3f\n", Shelves, f.host, f.git,
              f.host / f.git);
}

}  // namespace

int main() {
  Home repoHome;
  const std::string repo = repoHome.root + "/files", small = repoHome.root + "/small", large = repoHome.root + "/large";
  initRepo(repo,
           "for d in $(seq 0 4); do mkdir d$d; for f in $(seq 0 99); do echo \"$d $f\" > d$d/f$f.txt; done; done && "
           "git add -A && git commit -q -m seed && for f in d*/f*.txt; do echo more >> $f; done",
           std::chrono::minutes(5));
  initRepo(small, "echo hello > a.txt && git add a.txt && git commit -q -m one", std::chrono::minutes(1));
  initRepo(large, "echo hello > a.txt && git add a.txt && git commit -q -m one", std::chrono::minutes(1));
  return Main("bench_vcsshelf", [&] {
    shelveAndBack(repo);
    listing(small, large);
  });
}
