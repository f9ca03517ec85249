// 1,000 "projects.list" calls by a Node 24 device through the stand-in relay
// (tunnel, secure channel, RPC connection) against the same device's calls over
// local "/ws" of the same RPC server, alternately, each timed by the device.
// Prints p50 and p99 of each and the ratios (goal: at most 3).
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/bench.hpp"
#include "common/host.hpp"
#include "host/api/server.hpp"
#include "host/files/projects.hpp"
#include "host/files/rpc.hpp"
#include "host/httpd/server.hpp"
#include "host/httpd/ws.hpp"
#include "host/secure/identity.hpp"
#include "host/tunnel/host.hpp"
#include "lib/base/base64.hpp"
#include "lib/base/fd.hpp"
#include "lib/base/text.hpp"
#include "lib/http/client.hpp"
#include "lib/proctree/proctree.hpp"

using namespace qm;
using JSON = nlohmann::json;
using qm::bench::must;
using qm::bench::host::Quantile;

namespace {

constexpr int Calls = 1000;
constexpr double Goal = 3.0;
const std::string Src = QM_SOURCE_DIR;
const std::string Node = Src + "/tests/oracle/node_modules/.bin/node";
constexpr const char* Credential = "bench-credential";

// A Node program on our descriptors, in a group of its own, ended at the end.
struct NodeProgram {
  // An empty env leaves cmd.env as Cmd made it, while a non-empty one replaces it whole. The
  // descriptors stay the caller's, so main closes its own copies of the child's ends after the
  // start.
  NodeProgram(std::vector<std::string> args, std::vector<std::string> env, int in, int out) {
    auto cmd = proctree::Cmd(Node, std::move(args));
    if (!env.empty()) cmd.env = std::move(env);
    cmd.stdinFd = in;
    cmd.stdoutFd = out;
    auto t = proctree::Spawn(cmd, proctree::Leader::Group);
    must(bool(t), "Node 24 (run scripts/setup.sh)");
    tree = std::move(*t);
  }
  // Leaves the program five seconds to exit by itself before the tree is ended. Main therefore
  // closes its end of the program's input first; otherwise a program waiting for input would use
  // up the whole wait.
  ~NodeProgram() {
    if (!tree.WaitFor(std::chrono::seconds(5))) tree.End(nullptr, std::chrono::seconds(5));
  }
  proctree::Tree tree;
};

// Lines of JSON in and out over one descriptor.
struct Lines {
  explicit Lines(int f) : fd(f) {}
  int fd;
  std::string buf;
  // One command, one answer: the next line read is taken as the reply, so a second command may not
  // go out before the first is answered.
  JSON Do(const JSON& cmd) {
    std::string line = cmd.dump() + "\n";
    must(::write(fd, line.data(), line.size()) == ssize_t(line.size()), "a command to the device");
    return Next();
  }
  // A line may come in several reads, and one read may hold several lines. What follows the
  // newline stays in buf for the next call. A line that is not JSON gives a discarded value
  // instead of an exception; end of input stops the bench through must.
  JSON Next() {
    for (;;) {
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        auto j = JSON::parse(buf.substr(0, nl), nullptr, false);
        buf.erase(0, nl + 1);
        return j;
      }
      char tmp[65536];
      ssize_t n = ::read(fd, tmp, sizeof tmp);
      must(n > 0, "the device's answer");
      buf.append(tmp, size_t(n));
    }
  }
};

// Both keys are empty until main fills them from the device's "keys" answer, which has to happen
// before the device connects.
struct oneDevice : secure::Devices {
  std::string mldsa, ed25519;
  Result<secure::Admission> Admit(const secure::PublicKeys& k, std::function<void()>) override {
    if (k.mldsa != mldsa) return Fail(base::New("not listed"));
    return secure::Admission{true, "owner", {}};
  }
  std::optional<std::string> Known(std::string_view k) override {
    if (k != mldsa) return std::nullopt;
    return ed25519;
  }
};

// Encodes the 32 raw digest bytes, not their hex text. The route carries this hash, while the
// device presents the token itself.
std::string hashOf(std::string_view token) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  return base::Base64URL(std::string_view(reinterpret_cast<char*>(d), sizeof d));
}

// The explicit length 5 is needed because the header holds zero bytes: built from the bare
// literal, the string would end after its first byte. The reading loop in main skips the same five
// bytes.
std::string frame(std::string_view j) {
  std::string f = std::string("\x01\0\0\0\0", 5);
  f += j;
  return f;
}

void print(const char* name, std::vector<double>& v) {
  std::printf("%-22s p50 %8.1f us   p99 %8.1f us\n", name, Quantile(v, 0.5), Quantile(v, 0.99));
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() / ("qm-bench-tunnel-" + std::to_string(::getpid()));
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "state");
  for (int i = 0; i < 8; i++) fs::create_directories(dir / "work" / ("p" + std::to_string(i)));
  must(bool(secure::EnsureHostIdentity((dir / "state").string())), "the host identity");

  auto projects = files::OpenProjects((dir / "data").string());
  must(bool(projects), "the projects");
  for (int i = 0; i < 8; i++) must(bool((*projects)->Open(dir / "work" / ("p" + std::to_string(i)))), "a project");
  auto rpc = api::Server::New({});
  files::RegisterProjectList(*rpc, **projects);

  // Local "/ws".
  auto [base, stop] = base::WithCancel(Ctx::Background());
  httpd::Mux mux;
  mux.Handle("/ws", httpd::ServeHTTP(*rpc));
  httpd::Options ho;
  ho.base = base;
  httpd::Server http(ho, httpd::RequireLoopback(mux.AsHandler()));
  // Port 0 lets the system choose a free port, so the real address must be read from the listener
  // before it moves into the serving thread.
  auto l = httpd::Listen("127.0.0.1:0");
  must(bool(l), "a loopback port");
  std::string addr = l->Addr();
  std::thread serving([&, l = std::move(*l)]() mutable { (void)http.Serve(std::move(l)); });

  // The relay and the host's connection to it.
  int rin[2], rout[2];
  // Close-on-exec keeps the pipe ends not handed over out of the child. A relay that inherited the
  // write end of its own input would never see that input end.
  must(::pipe2(rin, O_CLOEXEC) == 0 && ::pipe2(rout, O_CLOEXEC) == 0, "pipes");
  auto relay = std::make_unique<NodeProgram>(
      std::vector<std::string>{Src + "/tests/relay/relay.mjs"},
      std::vector<std::string>{std::string("RELAY_CREDENTIAL=") + Credential, "NODE_PATH=" + Src + "/web/node_modules"},
      rin[0], rout[1]);
  ::close(rin[0]);
  ::close(rout[1]);
  Lines relayOut{rout[0]};
  // Blocks until the relay prints its first line, an object with the port it chose.
  std::string relayURL = "http://127.0.0.1:" + std::to_string(relayOut.Next()["port"].get<int>());

  auto devices = std::make_shared<oneDevice>();
  tunnel::Config c;
  c.RelayURL = relayURL;
  c.Credential = Credential;
  c.StateDir = (dir / "state").string();
  c.Devices = devices;
  // The id and token must match the routeId and token in the device's connect URL below.
  c.Routes = [] { return std::vector<tunnel::Route>{{"r1", hashOf("tok")}}; };
  c.API = rpc.get();
  auto th = tunnel::Host::New(std::move(c));
  must(bool(th), "the relay host");
  std::thread running([&, h = th->get()] { (void)h->Run(base); });

  // The device: TLS over its own WebSocket to the relay, and the same program's
  // client of the local "/ws", so both ways share one client and one clock.
  int ctl[2];
  // The pair carries both directions over one descriptor: the device gets ctl[1] as its standard
  // output and no input descriptor, and its commands arrive there too.
  must(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl) == 0, "a socket pair");
  auto device = std::make_unique<NodeProgram>(
      std::vector<std::string>{Src + "/tests/secure/device.mjs", std::string(QM_BINARY_DIR) + "/tests/secure/labels.json"},
      std::vector<std::string>{}, -1, ctl[1]);
  ::close(ctl[1]);
  Lines dev{ctl[0]};
  auto keys = dev.Do({{"op", "keys"}});
  devices->mldsa = *base::FromBase64URL(keys["mldsa"].get<std::string>());
  devices->ed25519 = *base::FromBase64URL(keys["ed25519"].get<std::string>());

  // The relay admits the device's tunnel once the host has put its routes.
  bool routed = false;
  // 400 tries with 25 ms between them give the host about ten seconds, plus the time of the
  // requests. A failed request or another status counts as not yet.
  for (int i = 0; i < 400 && !routed; i++) {
    http::ClientRequest q;
    q.url = relayURL + "/_test/journal";
    q.timeout = std::chrono::seconds(5);
    if (auto r = http::Do(Ctx::Background(), q); r && r->status == 200)
      for (const auto& e : JSON::parse(r->body, nullptr, false))
        routed = routed || (e.value("method", "") == "PUT" && e.value("path", "") == "host/routes");
    if (!routed) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  must(routed, "the host's routes at the relay");
  auto hello = dev.Do({{"op", "connect"}, {"url", relayURL + "/_device/route?routeId=r1&token=tok"}});
  must(hello.is_object() && hello.value("connected", false), "the device's secure channel");
  dev.Do({{"op", "bind"}});
  dev.Do({{"op", "host"}});
  // The first "host" answer is passed over; the second must carry the status "ready" before any
  // call is sent.
  auto h2 = dev.Do({{"op", "host"}});
  must(h2["json"].is_object() && h2["json"].value("status", "") == "ready", "the device admitted");
  dev.Do({{"op", "send"},
          {"data", base::Base64(frame(R"({"id":1,"method":"hello","params":{"major":1,"minor":0,"clientVersion":"bench"}})"))}});
  for (;;) {
    // Records other than the answer to id 1 are skipped. The size test comes first, so IDOf always
    // gets a non-empty body.
    auto r = dev.Do({{"op", "read"}});
    must(r.contains("record"), "the greeting through the tunnel");
    std::string rec = *base::FromBase64(r["record"].get<std::string>());
    if (rec.size() > 5 && bench::host::Client::IDOf(std::string_view(rec).substr(5)) == 1) break;
  }

  // A single command runs the whole measurement, so the control socket adds nothing to each timed
  // call.
  auto t = dev.Do({{"op", "timed"}, {"n", Calls}, {"method", "projects.list"}, {"addr", addr}, {"token", rpc->Token()}});
  must(t.contains("channel") && t.contains("ws"), ("the timed calls: " + t.dump()).c_str());
  auto viaRelay = t["channel"].get<std::vector<double>>(), overWS = t["ws"].get<std::vector<double>>();
  must(viaRelay.size() == size_t(Calls) && overWS.size() == size_t(Calls), "every call timed");
  print("local /ws", overWS);
  print("through the relay", viaRelay);
  // These are ratios of quantiles, not quantiles of paired ratios: a p50 of 500 us against 200 us
  // gives 2.50, within the goal.
  double r50 = Quantile(viaRelay, 0.5) / Quantile(overWS, 0.5), r99 = Quantile(viaRelay, 0.99) / Quantile(overWS, 0.99);
  std::printf("ratio p50 %.2f  p99 %.2f  (goal <= %.1f)\n", r50, r99, Goal);

  dev.Do({{"op", "end"}});
  ::close(ctl[0]);
  device.reset();
  // Cancelling base is what lets Run return, so it must come before the join; likewise the server
  // is closed before its thread is joined.
  stop();
  running.join();
  http.Close();
  serving.join();
  ::close(rin[1]);
  relay.reset();
  fs::remove_all(dir);
  return r50 <= Goal && r99 <= Goal ? 0 : 1;
}
