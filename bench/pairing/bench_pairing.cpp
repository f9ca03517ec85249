// A device pairing by link up to the "pending" answer (the pairing handshake,
// the secret and name, the new device saved and its route sent) against the
// pairing handshake alone, both over a socket pair with the Node 24 device of
// the tests (goal: at most 1.3 times the handshake). Alternating rounds, the
// median of each.
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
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
  std::string secret;
  if (pair) {
    auto l = store.StartPairing(Ctx::Background(), "https://app.example", trust::Shell, machine().Fingerprint());
    bench::must(bool(l), "a pairing link");
    auto hash = l->URL.find('#');
    secret = l->URL.substr(hash + 3 + 23, 22);
  }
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

}  // namespace

int main() {
  bench::TempFolder dir("qm-bench-pairing");
  auto store = trust::Store::Open({.dir = dir.path, .machine = "box", .relay = std::make_shared<NoRelay>()});
  secure::Host host({.identity = &machine(), .pairing = [&] { return store->Pairing(); },
                     .timing = {.Keepalive = std::chrono::hours(1000), .Idle = std::chrono::hours(1000)}});
  std::vector<double> alone, paired;
  round(host, *store, false);  // warm
  round(host, *store, true);
  for (int i = 0; i < Rounds; i++) {
    alone.push_back(round(host, *store, false));
    paired.push_back(round(host, *store, true));
  }
  std::sort(alone.begin(), alone.end());
  std::sort(paired.begin(), paired.end());
  double a = alone[alone.size() / 2], p = paired[paired.size() / 2];
  double ratio = p / a;
  std::printf("handshake alone        %8.2f ms\n", a * 1e3);
  std::printf("handshake + pair       %8.2f ms\n", p * 1e3);
  std::printf("ratio                  %8.2fx (goal at most %.1fx)%s\n", ratio, Goal, ratio <= Goal ? "" : "  missed");
  std::printf("goals: %s\n", ratio <= Goal ? "met" : "missed");
  store->Close();
  return 0;
}
