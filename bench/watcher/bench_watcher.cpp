// One poll of the file watcher over a checkout of 50,000 files, against a
// baseline of the same run:
//
//   poll      Poll with every folder shown (the top folder and 499 below it,
//             100 files each: the watcher's 500 folders), against the stamps of
//             the poll before: processor time of the polling thread.
//   recheck   the same poll when it reads every folder afresh (as every 60 s).
//   walk      a plain recursive walk of the same tree: each folder read and
//             each entry's status taken (fstatat), nothing kept.
//
// The ratios are each poll's processor time over the walk's (above 1: the
// poll costs more than looking at every entry once).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "../common/bench.hpp"
#include "host/files/state.hpp"
#include "host/files/watcher.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm;

double threadCPU() {
  struct timespec t;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The median processor time of f over the rounds, in seconds.
template <class F>
double cpuMedian(int rounds, F f) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    double a = threadCPU();
    f();
    t.push_back(threadCPU() - a);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void touch(const std::string& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  bench::must(fd >= 0, "creating a file");
  bench::must(::write(fd, p.data(), p.size()) == ssize_t(p.size()), "writing a file");
  ::close(fd);
}

// Every entry below dir: its status, nothing kept. Gives the count of files.
size_t walk(int dir) {
  DIR* d = ::fdopendir(dir);
  bench::must(d != nullptr, "fdopendir");
  size_t n = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) n += walk(sub);
    } else {
      ++n;
    }
  }
  ::closedir(d);
  return n;
}

}  // namespace

int main() {
  bench::TempFolder temp("qm-bench-watcher");
  const std::string top = temp.path;
  const std::string co = top + "/checkout";
  fs::create_directories(top + "/data");
  files::Protect(top + "/data");
  std::vector<std::string> folders{""};
  for (int d = 1; d < 500; ++d) folders.push_back("src/mod" + std::to_string(d / 50) + "/part" + std::to_string(d));
  for (const auto& f : folders) {
    fs::create_directories(co + "/" + f);
    for (int i = 0; i < 100; ++i) touch(co + "/" + f + "/file" + std::to_string(i) + ".go");
  }

  auto run = [&](std::chrono::nanoseconds recheck, int rounds) {
    size_t reported = 0;
    files::Watcher w([&](const proto::FilesChanged& c) { reported += c.Paths.size(); }, {.recheck = recheck});
    proto::CheckoutParams params{"p", "", ""};
    w.Watch(params, co, Ctx::Background());
    for (const auto& f : folders) w.Seen(params, f);
    bench::must(w.FoldersForTest(params).size() == 500, "watching 500 folders");
    w.Poll();
    double t = cpuMedian(rounds, [&] { w.Poll(); });
    bench::must(reported == 0, "a quiet checkout");
    return t;
  };
  size_t files = 0;
  auto walked = [&] {
    files = walk(::open(co.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  };
  walked();
  double base = cpuMedian(15, walked);
  bench::must(files == 50000, "50,000 files");
  double poll = run(std::chrono::hours(1), 15);
  double recheck = run(std::chrono::nanoseconds(0), 15);
  std::printf("A watcher poll of a checkout of %zu files in 500 shown folders, against a recursive stat walk (15 rounds)\n",
              files);
  std::printf("  poll %.1f ms, walk %.1f ms of processor time, ratio %.2fx\n", poll * 1000, base * 1000, poll / base);
  std::printf("  poll reading afresh %.1f ms, ratio %.2fx\n", recheck * 1000, recheck / base);
  files::Protect("");
  return 0;
}
