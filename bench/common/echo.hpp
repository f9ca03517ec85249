// The baseline the benchmarks hold the host's "/ws" against: a bare Beast
// WebSocket server in the benchmark's own process. Headers only.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host.hpp"

namespace qm::bench::host {

// A bare Beast WebSocket server on one thread: it sends every control frame back
// as it came, and answers a request "bench.send" with params {"bytes":n} the way a
// download stream would: a response naming stream 1, then n bytes in data frames of 64 KiB sent
// as fast as the socket takes them, then an end frame. After "bench.size" with
// params {"bytes":n} (answered as it came), each request of its connection is
// answered instead with a result of its own id padded to n bytes, as large as a
// host's answer. Other frames are ignored.
inline constexpr std::string_view SendMethod = "\"method\":\"bench.send\"", SendBytes = "\"bytes\":";
inline constexpr std::string_view SizeMethod = "\"method\":\"bench.size\"";

class EchoServer {
 public:
  EchoServer() : acc_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    net::co_spawn(io_, accept(), net::detached);
    th_ = std::thread([this] {
      tid_.store(gettid());
      io_.run();
    });
    while (tid_.load() == 0) std::this_thread::yield();
  }
  ~EchoServer() {
    io_.stop();
    th_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(acc_.local_endpoint().port()); }
  // The one thread the server runs on, for its context switches.
  pid_t Thread() const { return tid_.load(); }

 private:
  net::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acc_.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      // As the host's own sockets: small answers go out at once, not held for an
      // acknowledgement, so the ratio compares the servers' work alone.
      sock.set_option(tcp::no_delay(true));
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
      size_t answerBytes = 0;  // bench.size's; 0: every request sent back as it came
      std::string sized;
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
        auto bytes = payload.find(SendBytes);
        if (bytes != std::string_view::npos && payload.find(SizeMethod) != std::string_view::npos) {
          std::from_chars(payload.data() + bytes + SendBytes.size(), payload.data() + payload.size(), answerBytes);
          co_await ws.async_write(d, net::use_awaitable);
          continue;
        }
        if (payload.find(SendMethod) == std::string_view::npos || bytes == std::string_view::npos) {
          if (answerBytes == 0) {
            co_await ws.async_write(d, net::use_awaitable);
            continue;
          }
          sized.assign(msg.substr(0, proto::HeaderSize));
          sized += "{\"id\":" + std::to_string(Client::IDOf(payload)) + ",\"result\":\"";
          if (sized.size() + 2 < proto::HeaderSize + answerBytes)
            sized.append(proto::HeaderSize + answerBytes - sized.size() - 2, 'x');
          sized += "\"}";
          co_await ws.async_write(net::buffer(sized), net::use_awaitable);
          continue;
        }
        size_t n = 0;
        std::from_chars(payload.data() + bytes + SendBytes.size(), payload.data() + payload.size(), n);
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
  std::atomic<pid_t> tid_{0};
  std::thread th_;
};

// The echo server in a process of its own, as the host is, so that a round trip
// to either crosses a process boundary alike (a switch to a thread of the
// client's own process is cheaper than one to another process). Made before the
// caller starts any thread; the process ends when this goes or its maker dies.
class EchoProcess {
 public:
  EchoProcess() {
    int ready[2], stop[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      close(ready[0]);
      close(stop[1]);
      {
        EchoServer e;
        std::string line = e.Addr() + " " + std::to_string(e.Thread());
        if (write(ready[1], line.data(), line.size()) < 0) _exit(1);
        close(ready[1]);
        char c;
        while (read(stop[0], &c, 1) < 0 && errno == EINTR) {
        }
      }
      _exit(0);
    }
    close(ready[1]);
    close(stop[0]);
    stop_ = stop[1];
    char buf[128];
    ssize_t n = read(ready[0], buf, sizeof buf);
    close(ready[0]);
    std::string line(buf, size_t(std::max<ssize_t>(n, 0)));
    auto sp = line.find(' ');
    if (sp == std::string::npos) throw std::runtime_error("the echo process did not start");
    addr_ = line.substr(0, sp);
    thread_ = pid_t(std::atoi(line.c_str() + sp + 1));
  }
  ~EchoProcess() {
    close(stop_);
    waitpid(pid_, nullptr, 0);
  }
  EchoProcess(const EchoProcess&) = delete;
  EchoProcess& operator=(const EchoProcess&) = delete;

  std::string Addr() const { return addr_; }
  pid_t Pid() const { return pid_; }
  // The thread the server runs on.
  pid_t Thread() const { return thread_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  std::string addr_;
  pid_t thread_ = -1;
};

}  // namespace qm::bench::host
