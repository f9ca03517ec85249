// The host as a client meets it, each figure against a baseline of the same run:
//
//   round trips   a small request over "/ws" at 1 and at 64 in flight (p50, p99),
//                 against a bare Beast WebSocket echo server in this process; the
//                 client code is the same for both, and the echo server answers
//                 with the request's own bytes.
//   streams       "host.logsDownload" of a 16 MiB log (data frames paced by window
//                 frames; the host reads the log each time) against the same
//                 bytes sent as plain binary messages, as fast as the socket takes.
//   version       `quillmere version` start to exit, against /bin/true.
//   start         `quillmere serve` start to the printed address with an empty
//                 data folder, absolute and against `quillmere version`.
//
// Time ratios are the host's over the baseline's (above 1: the host is slower);
// the stream ratio is the host's bytes per second over raw (below 1: slower).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../common/host.hpp"

namespace {

using namespace qm::bench::host;

// ---- the baseline server ----

// A bare Beast WebSocket server on one thread: it sends every control frame back
// as it came, and answers a request "bench.send" with params {"bytes":n} the way a
// download stream would: a response naming stream 1, then n bytes in data frames of 64 KiB sent
// as fast as the socket takes them, then an end frame. Other frames are ignored.
constexpr std::string_view kSendMethod = "\"method\":\"bench.send\"", kSendBytes = "\"bytes\":";

class EchoServer {
 public:
  EchoServer() : acc_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    net::co_spawn(io_, accept(), net::detached);
    th_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    th_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(acc_.local_endpoint().port()); }

 private:
  net::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acc_.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      net::co_spawn(io_, session(std::move(sock)), net::detached);
    }
  }

  static net::awaitable<void> session(tcp::socket sock) {
    try {
      websocket::stream<tcp::socket> ws(std::move(sock));
      ws.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& r) { r.set(beast::http::field::sec_websocket_protocol, "quillmere.v1"); }));
      ws.read_message_max(1048581);
      co_await ws.async_accept(net::use_awaitable);
      ws.binary(true);
      beast::flat_buffer buf;
      std::string chunk(proto::HeaderSize + proto::MaxDataPayload, 'x');
      chunk[0] = char(proto::TypeData);
      chunk[1] = chunk[2] = chunk[3] = 0;
      chunk[4] = 1;
      for (;;) {
        buf.consume(buf.size());
        co_await ws.async_read(buf, net::use_awaitable);
        auto d = buf.cdata();
        std::string_view msg(static_cast<const char*>(d.data()), d.size());
        if (msg.empty() || uint8_t(msg[0]) != proto::TypeControl) continue;
        std::string_view payload = msg.substr(proto::HeaderSize);
        auto bytes = payload.find(kSendBytes);
        if (payload.find(kSendMethod) == std::string_view::npos || bytes == std::string_view::npos) {
          co_await ws.async_write(d, net::use_awaitable);
          continue;
        }
        size_t n = 0;
        std::from_chars(payload.data() + bytes + kSendBytes.size(), payload.data() + payload.size(), n);
        std::string json = "{\"id\":" + std::to_string(Client::IDOf(payload)) + ",\"result\":{\"stream\":1}}";
        auto answer = proto::Encode({proto::TypeControl, 0, proto::Bytes(json)});
        co_await ws.async_write(net::buffer(*answer), net::use_awaitable);
        while (n > 0) {
          size_t k = std::min(n, proto::MaxDataPayload);
          co_await ws.async_write(net::buffer(chunk.data(), proto::HeaderSize + k), net::use_awaitable);
          n -= k;
        }
        auto end = proto::Encode({proto::TypeEnd, 1, {}});
        co_await ws.async_write(net::buffer(*end), net::use_awaitable);
      }
    } catch (const std::exception&) {
      // the client went away
    }
  }

  net::io_context io_{1};
  tcp::acceptor acc_;
  std::thread th_;
};

// ---- round trips ----

// count requests with up to depth of them in flight; each one's time from its
// send to its answer goes into out (when given). Answers may come in any order.
void RoundTrips(Client& c, const std::string& method, int depth, int count, std::vector<double>* out) {
  std::vector<Clock::time_point> sentAt(static_cast<size_t>(count));
  const uint64_t base = c.nextID;
  c.nextID += uint64_t(count);
  int sent = 0, got = 0;
  const std::string head = "{\"id\":", tail = ",\"method\":\"" + method + "\",\"params\":{}}";
  auto send = [&] {
    std::string j = head + std::to_string(base + uint64_t(sent)) + tail;
    sentAt[size_t(sent)] = Clock::now();
    c.Send(j);
    ++sent;
  };
  while (sent < depth && sent < count) send();
  while (got < count) {
    auto f = c.Next();
    auto now = Clock::now();
    if (f.Type != proto::TypeControl) continue;
    uint64_t id = Client::IDOf(f.Payload.view());
    if (id < base || id >= base + uint64_t(count)) continue;
    if (out) out->push_back(Micros(now - sentAt[size_t(id - base)]));
    ++got;
    if (sent < count) send();
  }
}

// The first of the methods that the host answers with a result; empty if none.
std::string PickMethod(Client& c, std::initializer_list<const char*> methods, size_t* answer, std::string* why) {
  for (const char* m : methods) {
    uint64_t id = c.nextID++;
    c.Send("{\"id\":" + std::to_string(id) + ",\"method\":\"" + m + "\",\"params\":{}}");
    for (;;) {
      auto f = c.Next();
      if (f.Type != proto::TypeControl || Client::IDOf(f.Payload.view()) != id) continue;
      std::string_view p = f.Payload.view();
      if (p.find("\"result\"") != std::string_view::npos && p.find("\"error\"") == std::string_view::npos) {
        *answer = p.size();
        return m;
      }
      *why += std::string(m) + ": " + std::string(p) + "\n";
      break;
    }
  }
  return {};
}

void BenchRoundTrips(const Host& host, const std::string& echoAddr) {
  Client h(host.addr, host.token), e(echoAddr, "bench");
  std::string why;
  size_t answer = 0;
  std::string method = PickMethod(h, {"settings.get", "projects.list", "host.status"}, &answer, &why);
  if (method.empty()) {
    std::printf("round trip: not measured (no small method answered):\n%s", why.c_str());
    return;
  }
  std::printf("round trip of \"%s\" over /ws (answer %zu bytes), against a bare Beast WebSocket echo server\n",
              method.c_str(), answer);
  std::printf("  %-10s %10s %10s %7s %10s %10s %7s %9s\n", "in flight", "p50 host", "p50 echo", "ratio", "p99 host",
              "p99 echo", "ratio", "requests");
  struct Plan {
    int depth, perRound;
  } plans[] = {{1, 4000}, {64, 20000}};
  const int rounds = 3;
  for (auto [depth, perRound] : plans) {
    RoundTrips(h, method, depth, 1000, nullptr);
    RoundTrips(e, method, depth, 1000, nullptr);
    std::vector<double> hs, es;
    for (int r = 0; r < rounds; ++r) {
      RoundTrips(e, method, depth, perRound, &es);
      RoundTrips(h, method, depth, perRound, &hs);
    }
    double h50 = Quantile(hs, 0.50), e50 = Quantile(es, 0.50);
    double h99 = Quantile(hs, 0.99), e99 = Quantile(es, 0.99);
    std::printf("  %-10d %8.1fus %8.1fus %6.2fx %8.1fus %8.1fus %6.2fx %9d\n", depth, h50, e50, h50 / e50, h99, e99,
                h99 / e99, rounds * perRound);
  }
  std::printf("  goal: ratio <= 1.3x\n");
}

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
  const std::vector<std::string> version{kProgram, "version"}, truth{"/bin/true"};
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
      BenchRoundTrips(host, echo.Addr());
      BenchStreams(host, echo.Addr());
    }
    BenchStart();
  });
}
