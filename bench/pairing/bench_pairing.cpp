// A device pairing by link up to the "pending" answer (the pairing handshake,
// the secret and name, the new device saved and its route sent) against the
// pairing handshake alone, both over a socket pair with the Node 24 device of
// the tests (goal: at most 1.3 times the handshake). Alternating rounds, the
// median of each.
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/bench.hpp"
#include "host/secure/handshake.hpp"
#include "host/trust/trust.hpp"
#include "lib/base/text.hpp"
#include "lib/proctree/proctree.hpp"

using namespace qm;
using Json = nlohmann::json;

namespace {

constexpr double Goal = 1.3;
constexpr int Rounds = 25;

const std::string Node = std::string(QM_SOURCE_DIR) + "/tests/oracle/node_modules/.bin/node";

const secure::Identity& machine() {
  static const secure::Identity id = *secure::NewIdentity(std::string(32, '\x61'), *secure::NewSigner(std::string(32, '\x62')));
  return id;
}

struct NoRelay : trust::Relay {
  Status OpenRendezvous(const Ctx&, const std::string&, std::chrono::nanoseconds) override { return {}; }
  Status CloseRendezvous(const Ctx&) override { return {}; }
  Status SetRoutes(const Ctx&, const std::vector<trust::Route>&) override { return {}; }
  void EmailPairingChanged() override {}
};

// The test device, its commands answered on a socket pair.
struct Device {
  int ctl = -1;
  std::shared_ptr<secure::SocketRaw> raw;
  proctree::Tree tree;
  std::string buf;
  Device() {
    int tls[2], c[2];
    bench::must(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, tls) == 0, "a socket pair");
    bench::must(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, c) == 0, "a socket pair");
    auto cmd = proctree::Cmd(Node, {std::string(QM_SOURCE_DIR) + "/tests/secure/device.mjs",
                                    std::string(QM_BINARY_DIR) + "/tests/secure/labels.json"});
    cmd.stdinFd = tls[1];
    cmd.stdoutFd = c[1];
    auto t = proctree::Spawn(cmd, proctree::Leader::Group);
    ::close(tls[1]);
    ::close(c[1]);
    bench::must(bool(t), "the Node 24 device (run scripts/setup.sh)");
    tree = std::move(*t);
    ctl = c[0];
    raw = std::make_shared<secure::SocketRaw>(tls[0]);
  }
  ~Device() {
    ::close(ctl);
    if (!tree.WaitFor(std::chrono::seconds(20))) tree.End(nullptr, std::chrono::seconds(5));
  }
  Json Do(const Json& cmd) {
    std::string line = cmd.dump() + "\n";
    bench::must(::write(ctl, line.data(), line.size()) == ssize_t(line.size()), "a device command");
    for (;;) {
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        auto j = Json::parse(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        return j;
      }
      char tmp[65536];
      ssize_t n = ::read(ctl, tmp, sizeof tmp);
      bench::must(n > 0, "the device's answer");
      buf.append(tmp, size_t(n));
    }
  }
};

// One device through the handshake, and with pair through "pending"; the seconds it took.
double round(secure::Host& host, trust::Store& store, bool pair) {
  // The handshake offers pairing only while a link is open.
  auto l = store.StartPairing(Ctx::Background(), "https://app.example", trust::Shell, machine().Fingerprint());
  bench::must(bool(l), "a pairing link");
  std::string secret = l->URL.substr(l->URL.find('#') + 3 + 23, 22);
  Device d;
  d.Do({{"op", "keys"}});
  std::thread side([&] {
    auto a = host.Accept(Ctx::Background(), d.raw);
    bench::must(bool(a), "the pairing handshake");
    if (pair) store.ServePairing(Ctx::Background(), trust::ChannelOf(std::move(a->conn)));
  });
  auto start = bench::Clock::now();
  bench::must(d.Do({{"op", "connect"}, {"alpn", {"quillmere-pair/1"}}}).value("connected", false), "connect");
  d.Do({{"op", "bind"}, {"withKey", true}});
  bench::must(d.Do({{"op", "host"}}).value("verified", false), "the host's binding");
  if (pair) {
    d.Do({{"op", "send"}, {"json", {{"pair", {{"secret", secret}, {"name", "Phone"}}}}}});
    bench::must(d.Do({{"op", "host"}})["json"].contains("pending"), "the pending answer");
  }
  double took = bench::seconds(bench::Clock::now() - start);
  d.Do({{"op", "end"}});
  side.join();
  return took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  // The list is saved durably (the file and its folder flushed) before the
  // answer: on a disk that flush is most of pairing's cost, so the same talk
  // runs with the list in memory too, to show what is the code's own.
  bench::TempFolder onDisk("qm-bench-pairing");
  std::string inMemory = "/dev/shm/qm-bench-pairing-XXXXXX";
  bench::must(::mkdtemp(inMemory.data()) != nullptr, "a folder in /dev/shm");
  auto disk = trust::Store::Open({.dir = onDisk.path, .machine = "box", .relay = std::make_shared<NoRelay>()});
  auto memory = trust::Store::Open({.dir = inMemory, .machine = "box", .relay = std::make_shared<NoRelay>()});
  std::atomic<trust::Store*> current{disk.get()};
  secure::Host host({.identity = &machine(), .devices = nullptr, .pairing = [&] { return current.load()->Pairing(); },
                     .timing = {.Keepalive = std::chrono::hours(1000), .Idle = std::chrono::hours(1000)}});
  auto run = [&](trust::Store& s, bool pair) {
    current = &s;
    return round(host, s, pair);
  };
  std::vector<double> alone, paired, pairedInMemory;
  run(*disk, false);  // warm
  run(*disk, true);
  for (int i = 0; i < Rounds; i++) {
    alone.push_back(run(*disk, false));
    paired.push_back(run(*disk, true));
    pairedInMemory.push_back(run(*memory, true));
  }
  double a = median(alone), p = median(paired), m = median(pairedInMemory);
  bool met = p / a <= Goal && m / a <= Goal;
  std::printf("%-34s %8.2f ms\n", "handshake alone", a * 1e3);
  std::printf("%-34s %8.2f ms %6.2fx (goal %.1fx)%s\n", "handshake + pair, list on disk", p * 1e3, p / a, Goal,
              p / a <= Goal ? "" : "  missed");
  std::printf("%-34s %8.2f ms %6.2fx (goal %.1fx)%s\n", "handshake + pair, list in memory", m * 1e3, m / a, Goal,
              m / a <= Goal ? "" : "  missed");
  std::printf("goals: %s\n", met ? "met" : "missed");
  disk->Close();
  memory->Close();
  std::error_code ec;
  std::filesystem::remove_all(inMemory, ec);
  return 0;
}
