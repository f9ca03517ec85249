// 256 MiB echoed in 1 MiB messages through our channel (a Conn over our TLS
// server, a Node 24 client sending every byte back) against the same through
// Node 24 TLS 1.3 of the same profile on both ends, each over a socket pair
// (goal: at least half Node's rate). Alternating rounds, each side's best.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <thread>

#include "common/bench.hpp"
#include "host/secure/conn.hpp"
#include "lib/base/fd.hpp"
#include "lib/proctree/proctree.hpp"

using namespace qm;
using namespace qm::secure;

namespace {

constexpr double Goal = 0.5;
// Has to stay a whole multiple of Size, since both loops step by Size: 256 MiB in 1 MiB steps is
// 256 messages each way.
constexpr size_t Total = size_t(256) << 20;
constexpr size_t Size = size_t(1) << 20;
constexpr int Rounds = 3;

const std::string Node = std::string(QM_SOURCE_DIR) + "/tests/oracle/node_modules/.bin/node";
const std::string Script = std::string(QM_SOURCE_DIR) + "/bench/channel/bench_channel.mjs";

nlohmann::json request(const char* mode) { return {{"mode", mode}, {"total", Total}, {"size", Size}}; }

// Built on the first call and kept, so later rounds reuse the same identity; that first call comes
// before the clock starts.
const Identity& host() {
  static const Identity id = *NewIdentity(std::string(32, '\x61'), *NewSigner(std::string(32, '\x62')));
  return id;
}

double ours() {
  int sv[2];
  bench::must(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "a socket pair");
  auto cmd = proctree::Cmd(Node, {Script, request("echo").dump()});
  // A socket carries both directions, so this one descriptor is enough for the child to receive
  // and to echo.
  cmd.stdinFd = sv[1];
  auto tree = proctree::Spawn(cmd, proctree::Leader::Group);
  ::close(sv[1]);
  bench::must(bool(tree), "the Node 24 echo (run scripts/setup.sh)");
  auto raw = std::make_shared<idleConn>(std::make_shared<SocketRaw>(sv[0]));
  tls13::Config cfg;
  cfg.certificate = host().Der();
  cfg.sign = [](std::string_view m) { return pqc::Sign(host().CertKey(), m); };
  cfg.protocols = {std::string(ProtocolRegular)};
  auto tc = detail::serverHandshake(*raw, cfg);
  bench::must(bool(tc), "our handshake");
  // The byte limit of 1 TiB is 4096 times Total, leaving ample room for the whole run.
  auto conn = Conn::newConn(raw, std::move(*tc), {}, {.MaxBytes = int64_t(1) << 40});
  const std::string msg(Size, '\x5a');
  auto ctx = base::Ctx::Background();
  // Started after the spawn and the handshake, so only the echo is timed.
  auto start = bench::Clock::now();
  bool wrote = true;
  // Writing needs its own thread: if nobody read until all 256 MiB were sent, the returning echo
  // would fill the socket buffers and both ends would block.
  std::thread writer([&] {
    for (size_t done = 0; done < Total && wrote; done += Size) wrote = bool(conn->Write(ctx, msg));
  });
  bool read = true;
  for (size_t done = 0; done < Total && read; done += Size) {
    auto m = conn->Read(ctx);
    read = m && m->size() == Size;
  }
  // Taken before the join, because the last echo read already shows that every write arrived.
  double secs = bench::seconds(bench::Clock::now() - start);
  writer.join();
  bench::must(wrote && read, "our echo");
  (void)conn->Close();
  if (!tree->WaitFor(std::chrono::seconds(20))) tree->End(nullptr, std::chrono::seconds(5));
  return double(Total >> 20) / secs;
}

// Both ends run inside one Node process, which gets the two sockets as stdin and stdout. That
// leaves stderr to carry the result, through a file.
double node(const std::string& dir) {
  int sv[2];
  bench::must(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "a socket pair");
  std::string errPath = dir + "/err";
  // Truncated on open because every round uses the same folder; an older, longer result would
  // otherwise leave its tail behind.
  base::Fd err(::open(errPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  auto cmd = proctree::Cmd(Node, {Script, request("alone").dump()});
  cmd.stdinFd = sv[0];
  cmd.stdoutFd = sv[1];
  cmd.stderrFd = err.get();
  auto tree = proctree::Spawn(cmd, proctree::Leader::Group);
  ::close(sv[0]);
  ::close(sv[1]);
  bench::must(bool(tree), "the Node 24 pair");
  if (!tree->WaitFor(std::chrono::seconds(120))) tree->End(nullptr, std::chrono::seconds(5));
  std::string text(4096, '\0');
  // Reads from offset 0 explicitly: the child shares this open file's position, which its output
  // has moved forward.
  ssize_t n = ::pread(err.get(), text.data(), text.size(), 0);
  // A failed read leaves empty text, which parses as discarded and stops at the check below.
  text.resize(n > 0 ? size_t(n) : 0);
  auto j = nlohmann::json::parse(text, nullptr, false);
  bench::must(!j.is_discarded() && j.contains("seconds"), "reading Node's time");
  return double(Total >> 20) / j["seconds"].get<double>();
}

}  // namespace

int main() {
  bench::TempFolder dir("qm-bench-channel");
  double best = 0, theirs = 0;
  for (int i = 0; i < Rounds; ++i) {
    // Keeps the highest rate, as other load on the machine mostly slows a round down.
    best = std::max(best, ours());
    theirs = std::max(theirs, node(dir.path));
  }
  double ratio = best / theirs;
  std::printf("%-34s %10s %10s\n", "", "ours", "Node 24");
  std::printf("%-34s %10.0f %10.0f MiB/s %6.2fx (goal %.1fx)%s\n", "256 MiB echoed, 1 MiB messages", best, theirs,
              ratio, Goal, ratio >= Goal ? "" : "  missed");
  std::printf("goals: %s\n", ratio >= Goal ? "met" : "missed");
  // A missed goal is only printed; the exit status stays 0.
  return 0;
}
