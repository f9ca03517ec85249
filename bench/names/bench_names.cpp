// Listing and finding the files of a git work tree of 60,000 files over "/ws",
// against a baseline of the same run:
//
//   names  "files.names" (git's list, sorted, cut at its caps, answered as one
//          record), against `git ls-files` with the same options into a pipe.
//   find   "files.find" for a fragment that a third of the paths hold, the paths
//          streamed, against `fdfind` for the same fragment over the full paths:
//          warm (git's lists from the host's cache, the finder's normal case)
//          and cold (the index touched before each round, so both lists are
//          loaded again).
//
// Each ratio is the host's median time over the baseline's (below 1: faster).
#include <cstdio>
#include <fstream>

#include "../common/host.hpp"
#include "../common/rpc.hpp"

namespace {

using namespace qm::bench::host;

constexpr int Packages = 200, PerFolder = 100;
const char* const Kinds[] = {"lib", "test", "docs"};

// src/pkgNNN/{lib,test,docs}/fileNNN.{c,h,md}: 60,000 small files, all added.
void Generate(const std::string& co, Env& env, int null) {
  EachPackage(co, Packages, Kinds, [](const std::string& dir, int p) {
    for (int f = 0; f < PerFolder; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "/file%03d.%s", f, f % 3 == 0 ? "c" : f % 3 == 1 ? "h" : "md");
      std::ofstream(dir + name) << "content " << p << ' ' << f << '\n';
    }
  });
  AddAll(co, env, null);
}

void Bench() {
  Opened o(Generate);
  Client& c = o.client;
  const std::string at = "{\"projectId\":\"" + o.project + "\"";
  const std::vector<std::string> lsFiles = {"/usr/bin/git", "-C", o.co, "ls-files", "-z",
                                            "--cached", "--others", "--exclude-standard"};
  const std::vector<std::string> fd = {"/usr/bin/fdfind", "--type", "f", "--full-path", "test", o.co};
  const std::string findParams = at + ",\"query\":\"test\"}";

  // One of each before timing: caches of the disk, the host's first runs.
  std::string first = c.Call("files.names", at + "}");
  if (first.find("\"truncated\":true") == std::string::npos) throw std::runtime_error("names: " + first.substr(0, 200));
  Drain(lsFiles, o.env, o.null.fd);
  Drain(fd, o.env, o.null.fd);
  std::string why;
  auto found = Pull(c, "files.find", findParams, &why);
  if (!found) throw std::runtime_error("files.find answered " + why);

  std::vector<double> names, git, warm, cold, fds;
  size_t namesBytes = 0, gitBytes = 0, fdBytes = 0, foundBytes = found->bytes;
  for (int r = 0; r < 11; ++r) {
    auto g = Drain(lsFiles, o.env, o.null.fd);
    git.push_back(g.micros);
    gitBytes = g.bytes;
    auto t0 = Clock::now();
    namesBytes = c.Call("files.names", at + "}").size();
    names.push_back(Micros(Clock::now() - t0));

    auto f = Drain(fd, o.env, o.null.fd);
    fds.push_back(f.micros);
    fdBytes = f.bytes;
    auto w = Pull(c, "files.find", findParams, &why);
    if (!w) throw std::runtime_error("files.find answered " + why);
    warm.push_back(w->micros);
    // A new modification time of the index: both of git's lists are stale.
    fs::last_write_time(o.co + "/.git/index", fs::file_time_type::clock::now());
    auto k = Pull(c, "files.find", findParams, &why);
    if (!k) throw std::runtime_error("files.find answered " + why);
    cold.push_back(k->micros);
  }
  double n = Median(names), g = Median(git), w = Median(warm), k = Median(cold), f = Median(fds);
  std::printf("\"files.names\" on a git work tree of 60,000 files, against `git ls-files` (%zu rounds)\n",
              names.size());
  std::printf("  host %.2f ms (%zu bytes answered), git %.2f ms (%zu bytes), ratio %.2fx\n", n / 1000, namesBytes,
              g / 1000, gitBytes, n / g);
  std::printf("\"files.find\" for \"test\" on the same tree, against `fdfind --full-path test`\n");
  std::printf("  warm %.2f ms, cold %.2f ms (%zu bytes streamed), fd %.2f ms (%zu bytes)\n", w / 1000, k / 1000,
              foundBytes, f / 1000, fdBytes);
  std::printf("  ratio warm %.2fx, cold %.2fx\n", w / f, k / f);
}

}  // namespace

int main() { return Main("bench_names", Bench); }
