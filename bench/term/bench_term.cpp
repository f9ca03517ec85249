// Terminals as a client meets them, each figure against a baseline of the same run:
//
//   output     a program writing 200 MiB in a shell opened with "term.open" and
//              read by a client attached over "/ws" (returning credit in
//              batches of 16 KiB, as the web client does), from the typed command to
//              the last byte; against the same program on a pseudo-terminal of
//              this process, read directly. The ratio is the host's bytes per
//              second over the direct ones (goal >= 0.8x).
//   echo       a keystroke typed with "term.input" until its echo arrives on the
//              attached stream, against writing it to a pseudo-terminal of this
//              process and reading the echo back; the same shell in both. Keys
//              go 25 ms apart, as a fast typist's do: output that follows output
//              within 16 ms is batched into one chunk by design, which a
//              back-to-back measure would only count. Rounds of the host and
//              the baseline alternate; medians, with the host's context
//              switches and CPU time a key. Beside them, the same keys through
//              a bare relay (one event loop passing bytes between a loopback
//              TCP connection and the shell): the least any host in between
//              costs on this machine.
//
// Arguments name the sections to run ("output", "echo"); none: both.
// Time ratios are the host's over the baseline's (above 1: the host is slower).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proto/frame.hpp"

#include "../common/host.hpp"
#include "../common/switches.hpp"

namespace {

namespace proto = qm::proto;
namespace serve = qm::bench::host;
using serve::Clock;
using serve::Program;
using serve::Micros;
using serve::Quantile;
using namespace std::chrono_literals;
constexpr size_t Output = 200u << 20;
const std::string Writer = "head -c " + std::to_string(Output) + " /dev/zero";
// The shells' prompt, the same in both (root's default differs from others').
constexpr std::string_view Prompt = "qm> ";
// Keys a round, and rounds, the host's and the baseline's alternating.
constexpr int Keys = 80;
constexpr int EchoRounds = 5;
constexpr auto KeyGap = 25ms;
// The web client's CREDIT_BATCH (web/src/link/stream.ts).
constexpr size_t CreditBatch = 16384;

void OnTimeOut(int) {
  static const char msg[] = "bench_term: no end after 600 s\n";
  if (pid_t p = serve::gHost.load(); p > 0) kill(-p, SIGKILL);
  [[maybe_unused]] auto n = write(2, msg, sizeof msg - 1);
  _exit(1);
}

// ---- over "/ws" ----

// A client with one attached terminal: every data frame of its stream goes to
// the sink, and what the sink took is credited back as the web client does,
// once it comes to CreditBatch.
class Attached {
 public:
  explicit Attached(serve::Client& c) : c_(c) {
    std::string t = Call("term.open", "{}");
    id_ = Field(t, "\"id\":\"", '"');
    std::string a = Call("term.attach", "{\"id\":\"" + id_ + "\"}");
    stream_ = uint32_t(std::stoul(Field(a, "\"stream\":", ',')));
  }

  // Closes the terminal (its answer is passed over by later calls).
  ~Attached() {
    try {
      Send("term.close", "{\"id\":\"" + id_ + "\"}");
    } catch (const std::exception&) {
      // the connection is gone, and the terminal with the host
    }
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

  std::function<void(std::string_view)> sink = [](std::string_view) {};

  // Sends a request and handles frames until its answer; its payload.
  std::string Call(const std::string& method, const std::string& params) {
    uint64_t id = Send(method, params);
    for (;;) {
      auto f = c_.Next();
      if (take(f)) continue;
      if (f.Type == proto::TypeControl && serve::Client::IDOf(f.Payload.view()) == id) {
        std::string p(f.Payload.view());
        if (p.find("\"error\"") != std::string::npos) throw std::runtime_error(method + " failed: " + p);
        return p;
      }
    }
  }
  uint64_t Send(const std::string& method, const std::string& params) {
    uint64_t id = c_.nextID++;
    c_.Send("{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params + "}");
    return id;
  }
  void Type(std::string_view keys) {
    std::string data;
    for (char k : keys) {
      if (k == '\r') data += "\\r";
      else if (k == '\x7f') data += "\\u007f";
      else data += k;
    }
    Send("term.input", "{\"id\":\"" + id_ + "\",\"data\":\"" + data + "\"}");
  }
  // Handles one frame.
  void Step() { take(c_.Next()); }

 private:
  bool take(const proto::Frame& f) {
    if (f.Type == proto::TypeControl || f.Stream != stream_) return false;
    if (f.Type == proto::TypeData) {
      sink(f.Payload.view());
      owed_ += f.Payload.size();
      if (owed_ >= CreditBatch) {
        c_.SendFrame(proto::Window(stream_, uint32_t(owed_)));
        owed_ = 0;
      }
    } else if (f.Type != proto::TypeWindow) {
      throw std::runtime_error("the terminal's stream ended: " + std::string(f.Payload.view()));
    }
    return true;
  }
  static std::string Field(const std::string& json, const std::string& key, char end) {
    auto at = json.find(key);
    if (at == std::string::npos) throw std::runtime_error("no " + key + " in " + json);
    at += key.size();
    return json.substr(at, json.find(end, at) - at);
  }

  serve::Client& c_;
  std::string id_;
  uint32_t stream_ = 0;
  size_t owed_ = 0;  // taken by the sink, not yet credited
};

// Waits until the text has arrived (the sink collects into seen).
void WaitFor(Attached& a, std::string& seen, std::string_view text) {
  while (seen.find(text) == std::string::npos) a.Step();
}

double WsOutput(serve::Client& c) {
  Attached a(c);
  std::string seen;
  a.sink = [&](std::string_view b) { seen.append(b); };
  WaitFor(a, seen, Prompt);
  size_t zeros = 0;
  a.sink = [&](std::string_view b) { zeros += size_t(std::count(b.begin(), b.end(), '\0')); };
  auto t0 = Clock::now();
  a.Type(Writer + "\r");
  while (zeros < Output) a.Step();
  return double(Output) / Micros(Clock::now() - t0);
}

// n keystrokes KeyGap apart, alternately "x" and erase, each timed from typing
// it to its echo.
template <class Type, class Wait>
std::vector<double> Keystrokes(int n, Type type, Wait waitEcho) {
  std::vector<double> out;
  auto next = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::string_view key = i % 2 == 0 ? std::string_view("x") : std::string_view("\x7f");
    std::this_thread::sleep_until(next);
    next += KeyGap;
    auto t0 = Clock::now();
    type(key);
    waitEcho(key == "x" ? std::string_view("x") : std::string_view("\b \b"));
    out.push_back(Micros(Clock::now() - t0));
  }
  return out;
}

// A shell attached over "/ws", typed into round after round.
struct WsShell {
  Attached a;
  std::string seen;
  pid_t host;
  WsShell(serve::Client& c, pid_t h) : a(c), host(h) {
    a.sink = [this](std::string_view b) { seen.append(b); };
    WaitFor(a, seen, Prompt);
    seen.clear();
  }
  // The host's threads' context switches a key go to perKey, their microseconds
  // on a CPU a key to cpuPerKey.
  std::vector<double> Echo(int n, double* perKey, double* cpuPerKey) {
    uint64_t cs0 = serve::processSwitches(host);
    uint64_t cpu0 = serve::processCPU(host);
    auto out = Keystrokes(
        n, [&](std::string_view key) { a.Type(key); },
        [&](std::string_view echo) {
          WaitFor(a, seen, echo);
          seen.clear();
        });
    *perKey = double(serve::processSwitches(host) - cs0) / double(out.size());
    *cpuPerKey = double(serve::processCPU(host) - cpu0) / 1000.0 / double(out.size());
    return out;
  }
};

// ---- the pseudo-terminal alone ----

struct Direct {
  int fd = -1;
  pid_t pid = -1;
  explicit Direct(const std::string& script) {
    struct winsize ws {};
    ws.ws_col = 80;
    ws.ws_row = 24;
    pid = forkpty(&fd, nullptr, nullptr, &ws);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
      if (script.empty()) execl("/bin/sh", "/bin/sh", static_cast<char*>(nullptr));
      else execl("/bin/sh", "/bin/sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Direct() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fd);
  }
  // The next bytes, waiting at most 20 s.
  std::string Read() {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) throw std::runtime_error("the pseudo-terminal gave nothing for 20 s");
    char b[32768];
    ssize_t n = read(fd, b, sizeof b);
    if (n <= 0) throw std::runtime_error("the pseudo-terminal ended");
    return std::string(b, size_t(n));
  }
  void WaitFor(std::string& seen, std::string_view text) {
    while (seen.find(text) == std::string::npos) seen += Read();
  }
};

double DirectOutput() {
  auto t0 = Clock::now();
  Direct d(Writer);
  size_t zeros = 0;
  char b[32768];
  while (zeros < Output) {
    ssize_t n = read(d.fd, b, sizeof b);
    if (n <= 0) throw std::runtime_error("the pseudo-terminal ended early");
    zeros += size_t(std::count(b, b + n, '\0'));
  }
  return double(Output) / Micros(Clock::now() - t0);
}

struct DirectShell {
  Direct d{""};
  std::string seen;
  DirectShell() {
    d.WaitFor(seen, Prompt);
    seen.clear();
  }
  std::vector<double> Echo(int n) {
    return Keystrokes(
        n,
        [&](std::string_view key) {
          if (write(d.fd, key.data(), key.size()) != ssize_t(key.size())) throw std::runtime_error("write failed");
        },
        [&](std::string_view echo) {
          d.WaitFor(seen, echo);
          seen.clear();
        });
  }
};

// ---- a bare relay ----

// What any host between a client and a pseudo-terminal costs at least: a process
// of its own with one event loop passing bytes between a loopback TCP
// connection and the same shell, with no framing and no answers.
class RelayShell {
 public:
  RelayShell() {
    base_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (base_ < 0 || ::bind(base_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(base_, 1) != 0 ||
        ::getsockname(base_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("the relay cannot listen");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) serve();
    ::close(base_);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("the relay cannot be reached");
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    WaitFor(Prompt);
    seen_.clear();
  }
  ~RelayShell() {
    ::close(fd_);  // the relay ends its shell and itself
    int st;
    if (waitpid(pid_, &st, 0) < 0) kill(pid_, SIGKILL);
  }
  RelayShell(const RelayShell&) = delete;
  RelayShell& operator=(const RelayShell&) = delete;

  std::vector<double> Echo(int n) {
    return Keystrokes(
        n,
        [&](std::string_view key) {
          if (::write(fd_, key.data(), key.size()) != ssize_t(key.size())) throw std::runtime_error("write failed");
        },
        [&](std::string_view echo) {
          WaitFor(echo);
          seen_.clear();
        });
  }

 private:
  void WaitFor(std::string_view text) {
    while (seen_.find(text) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) throw std::runtime_error("the relay gave nothing for 20 s");
      char b[4096];
      ssize_t r = ::read(fd_, b, sizeof b);
      if (r <= 0) throw std::runtime_error("the relay ended");
      seen_.append(b, size_t(r));
    }
  }
  // The relay's process: never returns.
  [[noreturn]] void serve() {
    int c = ::accept4(base_, nullptr, nullptr, SOCK_CLOEXEC);
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Direct d("");
    ::fcntl(d.fd, F_SETFL, ::fcntl(d.fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK);
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (int fd : {c, d.fd}) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    }
    char b[32768];
    for (;;) {
      epoll_event ev[2];
      int n = ::epoll_wait(ep, ev, 2, -1);
      for (int i = 0; i < n; ++i) {
        int from = ev[i].data.fd, to = from == c ? d.fd : c;
        ssize_t r = ::read(from, b, sizeof b);
        if (r < 0 && errno == EAGAIN) continue;
        // Keys and echoes are a few bytes: the other side always takes them.
        if (r <= 0 || ::write(to, b, size_t(r)) != r) {
          kill(d.pid, SIGKILL);  // the client went, or the shell did
          _exit(0);
        }
      }
    }
  }

  int base_ = -1, fd_ = -1;
  pid_t pid_ = -1;
  std::string seen_;
};

}  // namespace

int main(int argc, char** argv) {
  // Sections by name ("output", "echo"); none: both.
  std::vector<std::string> sections(argv + 1, argv + argc);
  auto runs = [&](std::string_view name) {
    return sections.empty() || std::find(sections.begin(), sections.end(), name) != sections.end();
  };
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  setenv("PS1", std::string(Prompt).c_str(), 1);
  signal(SIGALRM, OnTimeOut);
  alarm(600);
  if (access(Program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "bench_term: %s is not built\n", Program.c_str());
    return 1;
  }
  try {
    serve::Home home;
    serve::Env env(home.root, {"SHELL=/bin/sh", "HOME=" + home.root, "PS1=" + std::string(Prompt)});
    serve::Host host(home, env);
    serve::Client c(host.addr, host.token);

    if (runs("output")) {
      std::printf("terminal output of a program writing %zu MiB, over /ws against the pseudo-terminal read directly\n",
                  Output >> 20);
      std::printf("  %-6s %10s %10s %7s\n", "round", "/ws MB/s", "pty MB/s", "ratio");
      std::vector<double> ratios;
      for (int r = 1; r <= 3; ++r) {
        double w = 0;
        try {
          w = WsOutput(c);
        } catch (const std::runtime_error& e) {
          // A client that falls 4 MiB behind is cut off by design; on a loaded
          // machine a stall of the host's tasks can do that.
          std::printf("  %-6d %s\n", r, e.what());
          continue;
        }
        double d = DirectOutput();
        ratios.push_back(w / d);
        std::printf("  %-6d %10.1f %10.1f %6.2fx\n", r, w, d, w / d);
      }
      std::printf("  median ratio %.2fx (goal >= 0.8x)\n", Quantile(ratios, 0.5));
    }

    if (runs("echo")) {
      std::printf("keystroke echo round trip (%d rounds of %d keys, %lld ms apart), over /ws against the "
                  "pseudo-terminal alone\n",
                  EchoRounds, Keys, static_cast<long long>(KeyGap.count()));
      std::printf("  %-6s %9s %9s %7s %9s %9s %7s %9s %8s %10s %7s\n", "round", "/ws p50", "pty p50", "ratio",
                  "/ws p99", "pty p99", "ratio", "switches", "CPU us", "relay p50", "ratio");
      WsShell wsh(c, host.pid);
      DirectShell dsh;
      RelayShell rsh;
      std::vector<double> ws, pt, rl, ratios, relayRatios, switches, cpus;
      for (int r = 1; r <= EchoRounds; ++r) {
        double perKey = 0, cpuPerKey = 0;
        // Which goes first turns, so a drift of the machine's load weighs on all.
        std::vector<double> w, p, b;
        for (int k = 0; k < 3; ++k) {
          switch ((r + k) % 3) {
            case 0: w = wsh.Echo(Keys, &perKey, &cpuPerKey); break;
            case 1: p = dsh.Echo(Keys); break;
            default: b = rsh.Echo(Keys); break;
          }
        }
        double w50 = Quantile(w, 0.5), p50 = Quantile(p, 0.5), w99 = Quantile(w, 0.99), p99 = Quantile(p, 0.99);
        double b50 = Quantile(b, 0.5);
        std::printf("  %-6d %8.1fus %8.1fus %6.2fx %8.1fus %8.1fus %6.2fx %9.2f %8.1f %8.1fus %6.2fx\n", r, w50, p50,
                    w50 / p50, w99, p99, w99 / p99, perKey, cpuPerKey, b50, b50 / p50);
        ws.insert(ws.end(), w.begin(), w.end());
        pt.insert(pt.end(), p.begin(), p.end());
        rl.insert(rl.end(), b.begin(), b.end());
        ratios.push_back(w50 / p50);
        relayRatios.push_back(w50 / b50);
        switches.push_back(perKey);
        cpus.push_back(cpuPerKey);
      }
      double w50 = Quantile(ws, 0.5), p50 = Quantile(pt, 0.5), b50 = Quantile(rl, 0.5);
      std::printf("  all keys: p50 %.1fus against %.1fus (%.2fx); median of the rounds' ratios %.2fx; host threads' "
                  "context switches a key %.2f, CPU a key %.1fus (goal: p50 <= 1.5x)\n",
                  w50, p50, w50 / p50, Quantile(ratios, 0.5), Quantile(switches, 0.5), Quantile(cpus, 0.5));
      std::printf("  a bare relay between a loopback TCP connection and the shell: p50 %.1fus, %.2fx the "
                  "pseudo-terminal; the host %.2fx the relay (median of the rounds' %.2fx)\n",
                  b50, b50 / p50, w50 / b50, Quantile(relayRatios, 0.5));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_term: %s\n", e.what());
    return 1;
  }
  return 0;
}
