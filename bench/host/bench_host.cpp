// The host as a client meets it, each figure against a baseline of the same run
// (round trips are bench_rpc's):
//
//   streams       "host.logsDownload" of a 16 MiB log (data frames paced by window
//                 frames; the host reads the log each time) against the same
//                 bytes sent as plain binary messages, as fast as the socket takes.
//   version       `quillmere version` start to exit, against /bin/true.
//   start         `quillmere serve` start to the printed address with an empty
//                 data folder, absolute and against `quillmere version`.
//
// Time ratios are the host's over the baseline's (above 1: the host is slower);
// the stream ratio is the host's bytes per second over raw (below 1: slower).
#include "../common/echo.hpp"

namespace {

using namespace qm::bench::host;

// ---- streams ----

void BenchStreams(const Host& host, const std::string& echoAddr) {
  Client h(host.addr, host.token), e(echoAddr, "bench");
  std::string why;
  auto first = Pull(h, "host.logsDownload", "{}", &why);
  if (!first) {
    if (why.find("not in this version") != std::string::npos || why.find("\"unknown") != std::string::npos)
      std::printf("stream throughput: not measured (no streaming method in this build)\n");
    else
      std::printf("stream throughput: not measured (host.logsDownload answered %s)\n", why.c_str());
    return;
  }
  const std::string send = "{\"bytes\":" + std::to_string(first->bytes) + "}";
  Pull(e, "bench.send", send, &why);
  // Bytes per microsecond (MB/s) of each round; the medians are compared.
  std::vector<double> hs, es;
  for (int r = 0; r < 7; ++r) {
    auto a = Pull(e, "bench.send", send, &why);
    auto b = Pull(h, "host.logsDownload", "{}", &why);
    if (!a || !b) throw std::runtime_error("a stream failed: " + why);
    es.push_back(double(a->bytes) / a->micros);
    hs.push_back(double(b->bytes) / b->micros);
  }
  double hr = Quantile(hs, 0.5), er = Quantile(es, 0.5);
  std::printf("stream throughput of \"host.logsDownload\" (%.1f MiB a stream), against raw binary WebSocket sends\n",
              double(first->bytes) / 1048576.0);
  std::printf("  host %.0f MB/s, raw %.0f MB/s, ratio %.2fx (goal >= 0.8x)\n", hr, er, hr / er);
}

// A log of some size for the download stream to carry: rotated files of plain
// lines, as the host leaves them.
void SeedLog(const Home& home, size_t filesOf4MiB) {
  std::string logs = home.data + "/logs";
  fs::create_directory(logs);
  chmod(logs.c_str(), 0700);
  std::string line = "2025/01/01 12:00:00.000000 conn: a line of the host's log, long enough to look like one\n";
  std::string block;
  while (block.size() < (4u << 20)) block += line;
  for (size_t i = 1; i <= filesOf4MiB; ++i) {
    std::string p = logs + "/host.log." + std::to_string(i);
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write(fd, block.data(), block.size()) == ssize_t(block.size());
    if (fd >= 0) close(fd);
    if (!ok) throw std::runtime_error("cannot write " + p);
  }
}

// ---- start and exit ----

void BenchStart() {
  DevNull null;
  Home home;
  Env env(home.root);
  const std::vector<std::string> version{Program, "version"}, truth{"/bin/true"};
  for (int i = 0; i < 10; ++i) TimeRun(version, env, null.fd), TimeRun(truth, env, null.fd);
  std::vector<double> vs, ts;
  for (int i = 0; i < 150; ++i) {
    ts.push_back(TimeRun(truth, env, null.fd));
    vs.push_back(TimeRun(version, env, null.fd));
  }
  double v50 = Quantile(vs, 0.5), t50 = Quantile(ts, 0.5);
  std::printf("`quillmere version` start to exit: p50 %.2f ms, /bin/true %.2f ms, ratio %.2fx (%zu runs each)\n",
              v50 / 1000, t50 / 1000, v50 / t50, vs.size());

  std::vector<double> ss;
  const int runs = 12;
  for (int i = 0; i < runs; ++i) {
    Home fresh;
    Env fenv(fresh.root);
    Host h(fresh, fenv);
    ss.push_back(h.startMicros);
  }
  double s50 = Quantile(ss, 0.5), s90 = Quantile(ss, 0.9);
  std::printf("`quillmere serve` start to the printed address, empty data folder: p50 %.2f ms (p90 %.2f ms), "
              "%.2fx `quillmere version` (%d runs)\n",
              s50 / 1000, s90 / 1000, s50 / v50, runs);
}

}  // namespace

int main() {
  return Main("bench_host", [] {
    EchoServer echo;
    {
      Home home;
      SeedLog(home, 4);
      Env env(home.root);
      Host host(home, env);
      BenchStreams(host, echo.Addr());
    }
    BenchStart();
  });
}
