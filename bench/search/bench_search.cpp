// "files.search" over "/ws" on a git work tree of 50,000 files, warm (the
// files read once before timing), against ripgrep on the same tree in the same
// run: a literal that a few hundred files hold, a regular expression with no
// literal a file must hold, and a literal every file holds, where the host
// stops at its 500 hits. Before them the host's memory, read from /proc: its
// resident size at the start, after eight searches, and over the 10 s after
// the last one.
//
// Each ratio is the host's median time over rg's (below 1: faster), the two
// run in alternating rounds. rg has no cap on hits across files: for the
// common literal it is stopped as the host is, its output pipe closed after
// the first 500 lines (its time to list every hit is printed beside it).
#include <sys/resource.h>

#include <cstdio>
#include <fstream>

#include "../common/host.hpp"
#include "../common/rpc.hpp"

namespace {

using namespace qm::bench::host;

constexpr int Packages = 250, PerFolder = 100;
const char* const Kinds[] = {"lib", "test"};

// src/pkgNNN/{lib,test}/fileNNN.c: 50,000 files of a few lines; one file in a
// hundred holds the rare literal.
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

double CPUMillis(const timeval& t) { return double(t.tv_sec) * 1000 + double(t.tv_usec) / 1000; }
double gRgCPU = 0;  // user and system ms of rg's last run

// rg's output into a pipe, drained here until its end or until lines lines
// were read (0: no cap), when the pipe is closed and rg ends on it. Bytes
// read and microseconds from the start to its exit.
Pulled DrainLines(const std::vector<std::string>& args, Env& env, int err, size_t lines) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  auto t0 = Clock::now();
  pid_t pid = Spawn(args, env, p[1], err);
  close(p[1]);
  Pulled r;
  size_t seen = 0;
  std::vector<char> buf(1 << 16);
  for (bool more = true; more;) {
    ssize_t n = read(p[0], buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i)
      if (buf[size_t(i)] == '\n' && lines > 0 && ++seen == lines) {
        r.bytes += size_t(i + 1);
        more = false;
        break;
      }
    if (more) r.bytes += size_t(n);
  }
  close(p[0]);
  // Stopped early, rg ends on the closed pipe; otherwise it must succeed.
  int st = 0;
  rusage ru{};
  auto until = Clock::now() + 10s;
  while (wait4(pid, &st, WNOHANG, &ru) == 0) {
    if (Clock::now() > until) {
      kill(-pid, SIGKILL);
      wait4(pid, &st, 0, &ru);
      break;
    }
    std::this_thread::sleep_for(200us);
  }
  bool ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  if (!ok && lines == 0) throw std::runtime_error(args[0] + " failed");
  r.micros = Micros(Clock::now() - t0);
  gRgCPU = CPUMillis(ru.ru_utime) + CPUMillis(ru.ru_stime);
  return r;
}

// A process's user and system time so far, with that of its children it
// reaped (git), in ms, from /proc (in clock ticks).
double CPUOf(pid_t pid) {
  std::string s = Read("/proc/" + std::to_string(pid) + "/stat");
  auto close = s.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("no stat for the host");
  // Fields after the name: state is the 3rd; utime, stime, cutime and
  // cstime the 14th to 17th.
  std::vector<std::string> f;
  for (size_t at = close + 2; at < s.size();) {
    size_t sp = s.find(' ', at);
    f.push_back(s.substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  double ticks = 0;
  for (size_t i = 11; i <= 14; ++i) ticks += std::strtod(f.at(i).c_str(), nullptr);
  return ticks * 1000 / double(sysconf(_SC_CLK_TCK));
}

// The resident size of a process from /proc, in MB.
double RssMB(pid_t pid) {
  std::string s = Read("/proc/" + std::to_string(pid) + "/status");
  auto at = s.find("VmRSS:");
  if (at == std::string::npos) throw std::runtime_error("no VmRSS for the host");
  return std::strtod(s.c_str() + at + 6, nullptr) / 1024;
}

void Bench() {
  Opened o(Generate);
  Client& c = o.client;
  const double idle = RssMB(o.host.pid);
  const std::string at = "{\"projectId\":\"" + o.project + "\",\"caseSensitive\":true";
  const std::vector<std::string> rg = {"/usr/bin/rg", "--no-heading", "-n", "--column"};
  auto with = [&](std::vector<std::string> more) {
    auto args = rg;
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(o.co);
    return args;
  };
  struct Case {
    const char* name;
    std::string params;
    std::vector<std::string> rg;
    size_t cap;  // lines rg is stopped after; 0: none
  };
  const std::vector<Case> cases = {
      {"rare literal", at + ",\"query\":\"rarelyUsedCounter\"}", with({"-F", "rarelyUsedCounter"}), 0},
      {"regex with no literal", at + ",\"regex\":true,\"query\":\"r[a-z]+U[a-z]+C[a-z]+r\"}",
       with({"r[a-z]+U[a-z]+C[a-z]+r"}), 0},
      {"common literal", at + ",\"query\":\"return value_\"}", with({"-F", "return value_"}), 500},
  };
  // Memory first, on the host as it started: eight searches of the three
  // kinds one after another, then the host left idle for 10 s.
  for (int i = 0; i < 8; ++i) {
    std::string why;
    if (!Pull(c, "files.search", cases[size_t(i) % cases.size()].params, &why))
      throw std::runtime_error("memory round: " + why);
  }
  auto last = Clock::now();
  const double after = RssMB(o.host.pid);
  double settled = after, when = -1;
  while (Clock::now() - last < 10s) {
    settled = RssMB(o.host.pid);
    if (settled <= 40 && when < 0) when = Micros(Clock::now() - last) / 1e6;
    std::this_thread::sleep_for(100ms);
  }
  std::printf("host memory: idle %.1f MB, after eight searches %.1f MB, 10 s later %.1f MB", idle, after, settled);
  if (when >= 0) std::printf(", at or below 40 MB %.1f s after the last search\n", when);
  else std::printf(", above 40 MB throughout\n");
  std::fflush(stdout);

  for (const auto& k : cases) {
    std::string why;
    // Once before timing: the disk's caches, the host's first runs.
    if (!Pull(c, "files.search", k.params, &why)) throw std::runtime_error(std::string(k.name) + ": " + why);
    DrainLines(k.rg, o.env, o.null.fd, k.cap);
    std::vector<double> ours, theirs, whole, ourCPU, theirCPU;
    size_t ourBytes = 0, theirBytes = 0;
    for (int r = 0; r < 9; ++r) {
      auto g = DrainLines(k.rg, o.env, o.null.fd, k.cap);
      theirs.push_back(g.micros);
      theirCPU.push_back(gRgCPU);
      theirBytes = g.bytes;
      if (k.cap > 0) whole.push_back(DrainLines(k.rg, o.env, o.null.fd, 0).micros);
      double before = CPUOf(o.host.pid);
      auto h = Pull(c, "files.search", k.params, &why);
      if (!h) throw std::runtime_error(std::string(k.name) + ": " + why);
      ourCPU.push_back(CPUOf(o.host.pid) - before);
      ours.push_back(h->micros);
      ourBytes = h->bytes;
    }
    double o = Median(ours), t = Median(theirs);
    std::printf("\"files.search\" %s on a work tree of 50,000 files, against rg (%zu rounds)\n", k.name, ours.size());
    std::printf("  host %.2f ms (%zu bytes streamed), rg %.2f ms (%zu bytes), ratio %.2fx\n", o / 1000, ourBytes,
                t / 1000, theirBytes, o / t);
    // CPU time, user and system, of every thread and of the children reaped
    // (git); the host's from /proc in clock ticks, so coarse for one search.
    double ourC = 0, theirC = 0;
    for (double x : ourCPU) ourC += x;
    for (double x : theirCPU) theirC += x;
    std::printf("  CPU a search: host %.1f ms, rg %.1f ms (means of %zu)\n", ourC / double(ourCPU.size()),
                theirC / double(theirCPU.size()), ourCPU.size());
    if (k.cap > 0) std::printf("  rg listing every hit: %.2f ms\n", Median(whole) / 1000);
    std::fflush(stdout);
  }
  // Removing the 50,000 files is bounded on its own.
  alarm(120);
}

}  // namespace

int main() { return Main("bench_search", Bench); }
