// Start-up of the window program against a bare web view, with the host
// already running and warm: from the moment this program starts the process
// to the window's page being connected to the host. The window program
// (quillmere-app as built) and a plain WebKitGTK window (the test driver's
// --bare) run in alternating runs on a private X server and session bus, each
// with a fresh home and so a fresh website data folder.
//
// "Connected" is the same signal for both, seen from outside either process:
// both reach the host through a loopback relay here, and the moment is when
// the host sends its first frame (its answer to the page's greeting) on a
// "/ws" connection a web view opened (a browser User-Agent; the window
// program's own tray client connects to "/ws" too and is not counted). The
// window program finds the relay through the "host.json" of its home, which
// names the relay's address with the running host's token and pid: it probes
// the host through it and loads the page from it. The bare view loads the
// same address the window program loads. Neither program is changed for this.
//
// BENCH_ROUNDS (default 9) runs of each, after one unmeasured run of each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <optional>

#include "../common/bench.hpp"
#include "../common/host.hpp"
#include "../common/rpc.hpp"
#include "lib/base/sync.hpp"
#include "lib/base/writeall.hpp"

using namespace qm::bench::host;

namespace {

constexpr size_t HeadCap = 64 << 10;  // request or response head looked at, at most

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whether a request head is a web view's WebSocket upgrade on "/ws".
bool pageSocket(const std::string& head) {
  if (!(head.starts_with("GET /ws ") || head.starts_with("GET /ws?"))) return false;
  const std::string h = lower(head);
  auto at = h.find("\r\nuser-agent:");
  return at != std::string::npos && h.substr(at, h.find("\r\n", at + 2) - at).find("applewebkit") != std::string::npos;
}

// Forwards every loopback connection to the host and notes when a page's
// "/ws" first hears from it. Its threads end and are joined when it goes.
class Relay {
 public:
  explicit Relay(const std::string& hostAddr) {
    auto colon = hostAddr.rfind(':');
    host_.sin_family = AF_INET;
    host_.sin_port = htons(uint16_t(std::stoi(hostAddr.substr(colon + 1))));
    inet_pton(AF_INET, hostAddr.substr(0, colon).c_str(), &host_.sin_addr);
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 64) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      throw std::runtime_error("the relay cannot listen");
    addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    accepter_ = std::thread([this] { accept_(); });
  }
  ~Relay() {
    shutdown(listen_, SHUT_RDWR);  // wakes the accept
    accepter_.join();
    {
      qm::base::Lock l(mu_);
      for (auto& c : conns_) {
        shutdown(c.client, SHUT_RDWR);
        shutdown(c.host, SHUT_RDWR);
      }
    }
    for (auto& c : conns_) c.thread.join();
    for (auto& c : conns_) close(c.client), close(c.host);
    close(listen_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Forgets the last page's connection, for the next run.
  void Reset() {
    qm::base::Lock l(mu_);
    connected_.reset();
  }
  // When a page's "/ws" first heard from the host; throws past the limit.
  Clock::time_point Connected(Clock::duration limit) {
    qm::base::UniqueLock l(mu_);
    if (!cv_.wait_for(l.native(), limit, [&]() QM_REQUIRES(mu_) { return connected_.has_value(); }))
      throw std::runtime_error("no page connected within the limit");
    return *connected_;
  }

  std::string addr;

 private:
  struct Conn {
    int client, host;
    std::thread thread;
  };

  void accept_() {
    for (;;) {
      int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      int h = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (h < 0 || connect(h, reinterpret_cast<const sockaddr*>(&host_), sizeof host_) != 0) {
        if (h >= 0) close(h);
        close(c);
        continue;
      }
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(h, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      qm::base::Lock l(mu_);
      auto& conn = conns_.emplace_back(Conn{c, h, {}});
      conn.thread = std::thread([this, c, h] { carry(c, h); });
    }
  }

  // Both ways until either side ends; the heads are read on the way.
  void carry(int client, int host) {
    std::string reqHead, respHead;
    bool reqDone = false, page = false, respDone = false;
    char buf[1 << 16];
    for (;;) {
      pollfd p[2] = {{client, POLLIN, 0}, {host, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      bool ended = false;
      for (int i = 0; i < 2 && !ended; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ended = true;
          break;
        }
        std::string_view got(buf, size_t(n));
        if (i == 0 && !reqDone) {
          reqHead.append(got.substr(0, HeadCap - reqHead.size()));
          if (reqHead.find("\r\n\r\n") != std::string::npos || reqHead.size() >= HeadCap) {
            reqDone = true;
            page = pageSocket(reqHead);
          }
        } else if (i == 1 && page && !respDone) {
          // The first byte past the upgrade's answer head is the host's first frame.
          size_t before = respHead.size();
          respHead.append(got.substr(0, HeadCap - respHead.size()));
          if (auto end = respHead.find("\r\n\r\n"); end != std::string::npos) {
            if (!respHead.starts_with("HTTP/1.1 101")) {
              respDone = true;
            } else if (end + 4 - before < got.size()) {
              respDone = true;
              qm::base::Lock l(mu_);
              if (!connected_) connected_ = Clock::now();
              cv_.notify_all();
            }
          }
        }
        if (!qm::base::WriteAll(p[1 - i].fd, got)) ended = true;
      }
      if (ended) break;
    }
    shutdown(client, SHUT_RDWR);
    shutdown(host, SHUT_RDWR);
  }

  sockaddr_in host_{};
  int listen_ = -1;
  std::thread accepter_;
  qm::base::Mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> connected_ QM_GUARDED_BY(mu_);
  std::list<Conn> conns_;  // added under mu_ by the accepter; read after it has stopped
};

// One start, in milliseconds to the page connected; the program is then ended
// with its web processes.
double start(bool bare, Relay& relay, const std::string& url, const std::string& hostJSON, const std::string& app,
             int null) {
  qm::bench::TempFolder home("qm-bench-appstart");
  const std::string config = home.path + "/config", data = config + "/quillmere-ide";
  fs::create_directories(data);
  chmod(data.c_str(), 0700);
  Write(data + "/host.json", hostJSON);
  Env env(config, {"HOME=" + home.path, "XDG_DATA_HOME=" + home.path + "/share", "QUILLMERE_NO_OPEN=1"});
  std::vector<std::string> argv = {app};
  if (bare) argv = {QM_DRIVER, "--bare", "--url=" + url, "--web=" + home.path + "/share/quillmere-app"};

  relay.Reset();
  const auto t0 = Clock::now();
  Lines p(argv, env, null);  // a stdin that stays open: the driver ends at its end
  const auto at = relay.Connected(30s);
  return std::chrono::duration<double, std::milli>(at - t0).count();
}

}  // namespace

int main() {
  const char* rounds = std::getenv("BENCH_ROUNDS");
  const int Rounds = rounds && *rounds ? std::max(1, std::atoi(rounds)) : 9;
  return Main("bench_appstart", [Rounds] {
    DevNull null;
    PrivateDesktop desktop(null.fd);

    StandInHome standIn;
    Host host(standIn.home, standIn.env);
    {
      Client c(host.addr, host.token);
      openProject(c, standIn.project);
    }
    Relay relay(host.addr);
    const std::string port = relay.addr.substr(relay.addr.rfind(':') + 1);
    const std::string hostJSON = "{\"addr\":\"" + relay.addr + "\",\"port\":" + port + ",\"token\":\"" + host.token +
                                 "\",\"pid\":" + std::to_string(host.pid) + "}";
    // The address the window program makes of the page address it probed.
    const std::string url = "http://" + relay.addr + "/?window=app#token=" + host.token;

    // The window program alone in a folder: with no host program beside it, a
    // failed probe cannot start a second host.
    qm::bench::TempFolder bin("qm-bench-appstart-bin");
    const std::string app = bin.path + "/quillmere-app";
    fs::copy_file(QM_APP, app);
    chmod(app.c_str(), 0755);

    for (int bare = 0; bare < 2; ++bare) start(bare, relay, url, hostJSON, app, null.fd);  // warms both
    std::vector<double> ms[2];
    for (int i = 0; i < Rounds; ++i)
      for (int bare = 0; bare < 2; ++bare) ms[bare].push_back(start(bare, relay, url, hostJSON, app, null.fd));
    for (int bare = 0; bare < 2; ++bare) {
      std::printf("%s, each run in ms:", bare ? "bare web view" : "window program");
      for (double m : ms[bare]) std::printf(" %.0f", m);
      std::printf("\n");
    }
    const double w = Median(ms[0]), b = Median(ms[1]);
    std::printf("start to the page connected, host running, median of %d: window program %.0f ms, bare web view "
                "%.0f ms; ratio %.2f; goals at most 1500 ms: %s, ratio at most 1.2: %s\n",
                Rounds, w, b, w / b, w <= 1500 ? "met" : "MISSED", w / b <= 1.2 ? "met" : "MISSED");
  }, 60 + unsigned(2 * (Rounds + 1) * 40));
}
