// "Desktops" of an account with 500 desktops from the stand-in relay (Node, on
// loopback) against a bare HTTP GET of the same answer: what reading, checking
// and cleaning the desktops' names costs on top of the call itself. Rounds of
// the two alternate so that both see the same relay. Prints the medians and
// their ratio (goal: at most 1.3).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bench.hpp"
#include "host/api/server.hpp"
#include "host/secure/identity.hpp"
#include "host/tunnel/remote.hpp"
#include "lib/http/client.hpp"
#include "lib/proctree/proctree.hpp"

using namespace qm;
using JSON = nlohmann::json;
using qm::bench::must;

namespace {

constexpr int Desktops = 500;
constexpr int Rounds = 301;
constexpr double Goal = 1.3;
// Handed to the relay in its environment and sent again as the bearer token of the bare GET, so
// the two must stay equal or that GET fails its check for status 200.
constexpr const char* Credential = "bench-credential";
const std::string Src = QM_SOURCE_DIR;

// Refuses every admission and knows no key; the benchmark only lists desktops, so no device has to
// get in.
struct noDevices : secure::Devices {
  Result<secure::Admission> Admit(const secure::PublicKeys&, std::function<void()>) override {
    return Fail(base::New("no devices"));
  }
  std::optional<std::string> Known(std::string_view) override { return std::nullopt; }
};

// Accepts 204 alone as success; a failed call or any other status trips the check, with the URL as
// its message.
void post(const std::string& url, const JSON& body) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body.dump();
  auto r = http::Do(Ctx::Background(), req);
  must(r && r->status == 204, url.c_str());
}

}  // namespace

int main() {
  int in[2], out[2];
  // Close-on-exec keeps this program's own pipe ends out of the child. If the relay inherited
  // in[1], closing it here at the end would not give the relay end of input.
  must(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0, "pipe");
  auto cmd = proctree::Cmd(Src + "/tests/oracle/node_modules/.bin/node", {Src + "/tests/relay/relay.mjs"});
  cmd.env = std::vector<std::string>{std::string("RELAY_CREDENTIAL=") + Credential,
                                     "NODE_PATH=" + Src + "/web/node_modules"};
  cmd.stdinFd = in[0];
  cmd.stdoutFd = out[1];
  auto tree = proctree::Spawn(cmd, proctree::Leader::Group);
  must(bool(tree), "Node 24 (run scripts/setup.sh)");
  ::close(in[0]);
  ::close(out[1]);
  // Reads a byte at a time up to the first newline. The loop also stops at end of file, which can
  // come because our copy of out[1] is closed by now, so a relay that dies early leaves a short
  // line instead of a hang.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  // With exceptions off, a bad or empty line parses to a discarded value, which is no object and
  // so fails the next check.
  auto started = JSON::parse(line, nullptr, false);
  must(started.is_object(), "the stand-in relay");
  const std::string relay = "http://127.0.0.1:" + std::to_string(started["port"].get<int>());

  JSON hosts = JSON::array();
  // Host 0 is the one marked as self, and every third is online: 0, 3, up to 498, which makes 167
  // of 500.
  for (int i = 0; i < Desktops; i++)
    hosts.push_back({{"id", "h" + std::to_string(i)},
                     {"name", "Desktop number " + std::to_string(i) + " in the office"},
                     {"online", i % 3 == 0},
                     {"self", i == 0},
                     {"lastSeen", "2026-12-01T10:20:30.5Z"}});
  post(relay + "/_test/account", {{"email", "bench@example.com"}, {"hosts", hosts}});

  bench::TempFolder dir("qm-bench-relaylink");
  auto api = api::Server::New({});
  tunnel::Config cfg;
  cfg.StateDir = dir.path;
  cfg.Devices = std::make_shared<noDevices>();
  cfg.Routes = [] { return std::vector<tunnel::Route>{}; };
  // A plain pointer: api is declared before remote and so outlives it.
  cfg.API = api.get();
  auto remote = tunnel::Remote::NewRemote("bench", std::move(cfg), {relay, "https://app.example.com"});
  auto on = remote->Enable(Ctx::Background(), "", "", "", "");
  must(bool(on), "turning remote access on");

  http::ClientRequest bare;
  bare.url = relay + "/api/v1/host/devices";
  bare.https = true;
  bare.max_body = 65536;
  bare.timeout = std::chrono::seconds(15);
  bare.header.Set("Authorization", std::string("Bearer ") + Credential);

  std::vector<double> link, plain;
  auto viaLink = [&] {
    // One timed call per round, in seconds; the median over the rounds is taken after the loop.
    link.push_back(bench::median(1, [&] {
      auto d = remote->Desktops(Ctx::Background());
      must(d && d->size() == Desktops, "Desktops");
    }));
  };
  auto viaGet = [&] {
    plain.push_back(bench::median(1, [&] {
      auto r = http::Do(Ctx::Background(), bare);
      // A body cut off at max_body would make the GET look cheaper than it is, so it counts as a
      // failure.
      must(r && r->status == 200 && !r->cut, "the bare GET");
    }));
  };
  // Each goes first in every other round, so neither always follows the other's garbage on the relay.
  for (int i = 0; i < Rounds; i++) {
    if (i % 2) {
      viaLink();
      viaGet();
    } else {
      viaGet();
      viaLink();
    }
  }
  std::sort(link.begin(), link.end());
  std::sort(plain.begin(), plain.end());
  // With 301 sorted samples, index 150 is the exact middle.
  double l = link[link.size() / 2], p = plain[plain.size() / 2];
  std::printf("bare GET of %d desktops: median %.3f ms\n", Desktops, p * 1e3);
  std::printf("Desktops of %d desktops: median %.3f ms\n", Desktops, l * 1e3);
  std::printf("ratio %.2f (goal at most %.1f)\n", l / p, Goal);
  remote->Close();
  ::close(in[1]);
  if (!tree->WaitFor(std::chrono::seconds(1))) tree->End(nullptr, std::chrono::seconds(5));
  // The exit status uses the unrounded ratio: 1.304 prints as 1.30 yet returns 1.
  return l / p <= Goal ? 0 : 1;
}
