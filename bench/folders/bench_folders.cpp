// Comparing two folders of a checkout, against a baseline of the same run:
//
//   compare   CompareFolders of two trees of 10,000 files each (the most a
//             comparison takes; 20,000 files in all, 100 folders of 100 files of
//             4 KiB a side), most of them equal so that their contents are read,
//             against `diff -rq` of the same two trees in a process of its own.
//
// The ratio is CompareFolders' time over diff's (below 1: faster). Both run with
// the trees in the page cache (one run of each before the rounds).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "../common/bench.hpp"
#include "host/files/folders.hpp"
#include "host/files/state.hpp"
#include "lib/proctree/exec.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm;
using namespace std::chrono_literals;

void put(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bench::must(fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()), "writing a file");
  ::close(fd);
}

// The same tree twice, with a few files changed, resized, removed and added on
// the second side.
void makeTrees(const std::string& co) {
  std::string text;
  for (int i = 0; text.size() < 4096; ++i) text += "a line of source code, number " + std::to_string(i) + "\n";
  text.resize(4096);
  for (int d = 0; d < 100; ++d) {
    const std::string sub = "/pkg" + std::to_string(d);
    fs::create_directories(co + "/a" + sub);
    fs::create_directories(co + "/b" + sub);
    for (int f = 0; f < 100; ++f) {
      const std::string name = sub + "/file" + std::to_string(f) + ".c";
      std::string mine = text;
      mine.replace(0, name.size(), name);
      put(co + "/a" + name, mine);
      int which = (d * 100 + f) % 100;
      if (which == 1) continue;                               // removed
      if (which == 2) mine.back() = '!';                      // changed, same size
      if (which == 3) mine += "one more line\n";              // changed size
      put(co + "/b" + name, mine);
      if (which == 4) put(co + "/b" + name + ".new", mine);   // added
    }
  }
}

// diff -rq of the two trees, in its own process group with a time limit.
void diffTrees(const std::string& co) {
  proctree::Exec e;
  e.cmd = proctree::Cmd("diff", {"-rq", "a", "b"});
  e.cmd.dir = co;
  size_t got = 0;
  e.output = [&](std::string_view b) {
    got += b.size();
    return got < (1u << 20);
  };
  auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), 120s);
  auto r = proctree::Run(ctx, e);
  cancel();
  // diff exits 1 when the trees differ, as they do here.
  bench::must(r.started && !r.killed && got > 0, "diff -rq");
  if (r.err) {
    auto* exit = base::As<base::ExitError>(r.err);
    bench::must(exit && exit->status == 1, "diff -rq (exit code)");
  }
}

}  // namespace

int main() {
  bench::TempFolder temp("qm-bench-folders");
  const std::string top = temp.path;
  const std::string co = top + "/checkout";
  fs::create_directories(top + "/data");
  files::Protect(top + "/data");
  makeTrees(co);

  size_t entries = 0;
  auto compare = [&] {
    auto d = files::CompareFolders(co, "a", "b");
    bench::must(bool(d), "CompareFolders");
    entries = d->Entries.size();
  };
  compare();
  diffTrees(co);
  double ours = bench::median(7, compare);
  double theirs = bench::median(7, [&] { diffTrees(co); });
  std::printf("CompareFolders of two trees of 10,000 files (%zu differences), against diff -rq (7 rounds)\n", entries);
  std::printf("  CompareFolders %.1f ms, diff -rq %.1f ms, ratio %.2fx\n", ours * 1000, theirs * 1000, ours / theirs);
  files::Protect("");
  return 0;
}
