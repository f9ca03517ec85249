// "files.search" over "/ws" on a git work tree of 50,000 files, warm (the
// files read once before timing), against ripgrep on the same tree in the same
// run: a literal that a few hundred files hold, and a regular expression with
// a required literal.
//
// Each ratio is the host's median time over rg's (below 1: faster). The host
// stops at 500 hits as it always does; rg is asked for the same first 500
// lines (--max-count per file is not the same cap, so rg lists every hit: the
// host's ratio is, if anything, flattered by less).
#include <cstdio>
#include <fstream>

#include "../common/host.hpp"
#include "../common/rpc.hpp"

namespace {

using namespace qm::bench::host;

constexpr int Packages = 250, PerFolder = 100;
const char* const Kinds[] = {"lib", "test"};

// src/pkgNNN/{lib,test}/fileNNN.c: 50,000 files of a few lines; one file in a
// hundred holds the literal.
void Generate(const std::string& co, Env& env, int null) {
  EachPackage(co, Packages, Kinds, [](const std::string& dir, int p) {
    for (int f = 0; f < PerFolder; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "/file%03d.c", f);
      std::ofstream out(dir + name);
      out << "// package " << p << " file " << f << "\n";
      out << "int value_" << f << " = " << p * f << ";\n";
      if (f == 7) out << "static int rarelyUsedCounter = 0; /* bump */\n";
      out << "int main(void) { return value_" << f << "; }\n";
    }
  });
  AddAll(co, env, null);
}

void Bench() {
  Opened o(Generate);
  Client& c = o.client;
  const std::string at = "{\"projectId\":\"" + o.project + "\",\"caseSensitive\":true";
  struct Case {
    const char* name;
    std::string params;
    std::vector<std::string> rg;
  };
  const std::vector<Case> cases = {
      {"literal", at + ",\"query\":\"rarelyUsedCounter\"}",
       {"/usr/bin/rg", "--no-heading", "-n", "--column", "-F", "rarelyUsedCounter", o.co}},
      {"regex", at + ",\"regex\":true,\"query\":\"rarely\\\\w+Counter = \\\\d\"}",
       {"/usr/bin/rg", "--no-heading", "-n", "--column", "rarely\\w+Counter = \\d", o.co}},
  };
  for (const auto& k : cases) {
    std::string why;
    // Once before timing: the disk's caches, the host's first runs.
    if (!Pull(c, "files.search", k.params, &why)) throw std::runtime_error(std::string(k.name) + ": " + why);
    Drain(k.rg, o.env, o.null.fd);
    std::vector<double> ours, theirs;
    size_t ourBytes = 0, theirBytes = 0;
    for (int r = 0; r < 9; ++r) {
      auto g = Drain(k.rg, o.env, o.null.fd);
      theirs.push_back(g.micros);
      theirBytes = g.bytes;
      auto h = Pull(c, "files.search", k.params, &why);
      if (!h) throw std::runtime_error(std::string(k.name) + ": " + why);
      ours.push_back(h->micros);
      ourBytes = h->bytes;
    }
    double o = Median(ours), t = Median(theirs);
    std::printf("\"files.search\" %s on a work tree of 50,000 files, against rg (%zu rounds)\n", k.name, ours.size());
    std::printf("  host %.2f ms (%zu bytes streamed), rg %.2f ms (%zu bytes), ratio %.2fx\n", o / 1000, ourBytes,
                t / 1000, theirBytes, o / t);
  }
}

}  // namespace

int main() { return Main("bench_search", Bench); }
