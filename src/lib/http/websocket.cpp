#include "lib/http/websocket.hpp"

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <optional>
#include <set>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "lib/base/gofmt.hpp"
#include "lib/base/sync.hpp"

namespace qm::http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

// The most one stream read takes at a time.
constexpr size_t ReadChunk = 64 * 1024;

const Error& errClosed() {
  static const Error e = base::New("use of closed network connection");
  return e;
}

// One blocking call's completion; guarded by its connection's mutex.
struct Done {
  bool done = false;
  ErrorCode ec;
  size_t n = 0;
};

// The I/O runs on the threads that call: one of them at a time runs the
// connection's loop (the runner), and a call that finds it taken hands its
// operation to the runner and waits. When the runner's own operation ends,
// a caller still waiting takes over. So a lone call needs no other thread,
// and one beside a blocked read costs one hand-off each way.
template <class Next>
class wsConn final : public WebSocket {
 public:
  // keep: what the stream refers to and must outlive it (a TLS context).
  template <class... A>
  explicit wsConn(std::shared_ptr<void> keep, A&&... a) : keep_(std::move(keep)), ws_(io_, std::forward<A>(a)...) {}
  ~wsConn() override { Close(); }

  void finish(Done& d, ErrorCode ec, size_t n) QM_REQUIRES(mu_) {
    if (d.done) return;
    d.done = true;
    d.ec = ec;
    d.n = n;
    cv_.notify_all();
  }

  websocket::stream<Next>& ws() { return ws_; }

  // Starts an operation and waits for its end, running the loop meanwhile
  // unless another caller does; the end of ctx drops the connection, which
  // ends the operation.
  template <class Start>
  std::pair<ErrorCode, size_t> run(const Ctx& ctx, Start start) {
    auto d = std::make_shared<Done>();
    bool lead;
    {
      base::Lock l(mu_);
      if (closed_) return {net::error::operation_aborted, 0};
      active_.insert(d);
      lead = !running_;
      if (lead) running_ = true;
    }
    auto go = [this, d, start = std::move(start)]() mutable {
      {
        base::Lock l(mu_);
        if (d->done) return;
      }
      start([this, d](ErrorCode ec, size_t n) {
        base::Lock l(mu_);
        finish(*d, ec, n);
      });
    };
    // The runner alone touches the stream: it may start the operation at once.
    if (lead) go();
    else net::post(io_, std::move(go));
    auto reg = ctx.OnDone([this] { Close(); });
    std::pair<ErrorCode, size_t> out;
    {
      base::UniqueLock l(mu_);
      for (;;) {
        if (d->done) break;
        if (!running_) lead = running_ = true;
        if (!lead) {
          cv_.wait(l.native());
          continue;
        }
        l.unlock();
        io_.run_one();
        l.lock();
      }
      if (lead) {
        if (closed_) shutdown();
        running_ = false;
        // A caller still waiting runs the loop from here on.
        cv_.notify_all();
      }
      active_.erase(d);
      out = {d->ec, d->n};
    }
    reg.Stop();
    return out;
  }

  Error errOf(const Ctx& ctx, const ErrorCode& ec) {
    if (ec == websocket::error::closed) {
      auto e = std::make_shared<WSClosedError>();
      e->code = ws_.reason().code;
      e->reason.assign(ws_.reason().reason.data(), ws_.reason().reason.size());
      return Error(e);
    }
    if (ctx.Done()) return ctx.Err();
    if (closed_) return errClosed();
    if (ec == net::error::eof) return base::ErrUnexpectedEOF();
    if (ec == websocket::error::message_too_big) return base::New("websocket: read limit exceeded");
    if (ec.category() == boost::system::system_category()) return base::Errno(ec.value());
    return base::New("websocket: " + ec.message());
  }

  Result<WSMessage> Read(const Ctx& ctx) override {
    base::Lock l(readMu_);
    auto [ec, n] = run(ctx, [this](auto done) { ws_.async_read(rbuf_, done); });
    if (ec) return Fail(errOf(ctx, ec));
    WSMessage m;
    m.binary = ws_.got_binary();
    m.data = beast::buffers_to_string(rbuf_.data());
    rbuf_.consume(rbuf_.size());
    return m;
  }

  Result<size_t> ReadSome(const Ctx& ctx, char* buf, size_t n) override {
    base::Lock l(readMu_);
    if (n == 0) return size_t(0);
    // The operation fills a buffer of the connection's own: a caller let go
    // by Close must not have its memory written afterwards.
    if (room_.empty()) room_.resize(ReadChunk);
    size_t want = std::min(n, ReadChunk);
    for (;;) {
      auto [ec, got] = run(ctx, [this, want](auto done) {
        ws_.async_read_some(net::buffer(room_.data(), want), done);
      });
      if (ec) return Fail(errOf(ctx, ec));
      if (got > 0) {
        std::memcpy(buf, room_.data(), got);
        return got;
      }
    }
  }

  Status Write(const Ctx& ctx, std::string_view data, bool binary) override {
    base::Lock l(writeMu_);
    auto copy = std::make_shared<std::string>(data);
    auto [ec, n] = run(ctx, [this, copy, binary](auto done) {
      ws_.binary(binary);
      ws_.async_write(net::buffer(copy->data(), copy->size()), [copy, done](ErrorCode e, size_t k) { done(e, k); });
    });
    if (ec) return Fail(errOf(ctx, ec));
    return {};
  }

  Status Ping(const Ctx& ctx) override {
    base::Lock l(writeMu_);
    auto [ec, n] = run(ctx, [this](auto done) { ws_.async_ping({}, [done](ErrorCode e) { done(e, 0); }); });
    if (ec) return Fail(errOf(ctx, ec));
    return {};
  }

  void CloseWith(int code, std::string_view reason) override {
    {
      base::Lock l(writeMu_);
      // A close frame is worth a moment, not a hang on a stuck peer.
      auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), std::chrono::seconds(1));
      websocket::close_reason why(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size()));
      run(ctx, [this, why](auto done) { ws_.async_close(why, [done](ErrorCode e) { done(e, 0); }); });
      cancel();
    }
    Close();
  }

  void Close() override {
    base::Lock l(mu_);
    if (closed_) return;
    closed_ = true;
    // Whatever the operations under way make of the socket's end, their
    // callers are let go now.
    for (auto& d : active_) finish(*d, net::error::operation_aborted, 0);
    active_.clear();
    // With nobody running the loop the socket is ours to end; otherwise the
    // runner ends it, woken by this.
    if (!running_) shutdown();
    else
      net::post(io_, [this] {
        base::Lock g(mu_);
        shutdown();
      });
  }

  beast::flat_buffer hsBuf;
  websocket::response_type answer;

 private:
  // Only while nobody else runs the loop, or on the runner.
  void shutdown() QM_REQUIRES(mu_) {
    if (std::exchange(shut_, true)) return;
    ErrorCode ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

  net::io_context io_;
  // Keeps run_one waiting for work rather than returning while nothing is pending.
  net::executor_work_guard<net::io_context::executor_type> guard_ = net::make_work_guard(io_);
  std::shared_ptr<void> keep_;
  websocket::stream<Next> ws_;
  base::Mutex readMu_, writeMu_;
  base::Mutex mu_ QM_ACQUIRED_AFTER(readMu_, writeMu_);
  std::condition_variable_any cv_;
  std::atomic<bool> closed_{false};
  bool running_ QM_GUARDED_BY(mu_) = false;  // a caller runs the loop
  bool shut_ QM_GUARDED_BY(mu_) = false;
  std::set<std::shared_ptr<Done>> active_ QM_GUARDED_BY(mu_);
  beast::flat_buffer rbuf_;
  std::string room_;
};

template <class Conn>
Result<std::unique_ptr<WebSocket>> handshake(const Ctx& ctx, std::unique_ptr<Conn> c, const WSOptions& o,
                                             const std::string& authority,
                                             const std::string& target, const tcp::endpoint& ep, bool tls) {
  auto limited = o.timeout.count() > 0 ? base::WithTimeout(ctx, o.timeout) : base::WithCancel(ctx);
  base::Ctx dctx = limited.first;
  auto cancel = limited.second;
  auto fail = [&](const ErrorCode& ec, const char* stage) -> Error {
    if (dctx.Done()) return ctx.Done() ? ctx.Err() : base::ErrDeadlineExceeded();
    if (ec.category() == boost::system::system_category())
      return base::Wrap(base::Format("dial tcp %s: %s: %s", {authority, stage, base::Errno(ec.value()).Text()}),
                        {base::Errno(ec.value())});
    return base::New(std::string("websocket: ") + stage + ": " + ec.message());
  };
  auto& ws = c->ws();
  if (auto [ec, n] = c->run(dctx, [&](auto done) {
        beast::get_lowest_layer(ws).async_connect(ep, [done](ErrorCode e) { done(e, 0); });
      });
      ec)
    return Fail(fail(ec, "connect"));
  // Small messages answer each other: none waits for the last one's acknowledgement.
  ErrorCode nd;
  beast::get_lowest_layer(ws).set_option(tcp::no_delay(true), nd);
  if constexpr (!std::is_same_v<Conn, wsConn<tcp::socket>>) {
    if (auto [ec, n] = c->run(dctx, [&](auto done) {
          ws.next_layer().async_handshake(net::ssl::stream_base::client, [done](ErrorCode e) { done(e, 0); });
        });
        ec)
      return Fail(fail(ec, "tls"));
  }
  (void)tls;
  Header hdr = o.header;
  ws.set_option(websocket::stream_base::decorator([hdr](websocket::request_type& r) {
    for (const auto& f : hdr.Fields()) r.insert(f.name, f.value);
  }));
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
  ws.read_message_max(o.readLimit);
  ws.auto_fragment(false);
  auto [ec, n] = c->run(dctx, [&](auto done) {
    ws.async_handshake(c->answer, authority, target, [done](ErrorCode e) { done(e, 0); });
  });
  if (ec == websocket::error::upgrade_declined) {
    auto e = std::make_shared<WSRefusedError>();
    auto& a = c->answer;
    e->answer.status = static_cast<int>(a.result_int());
    e->answer.status_line = std::to_string(e->answer.status);
    if (!a.reason().empty()) e->answer.status_line += " " + std::string(a.reason());
    for (const auto& f : a) e->answer.header.Add(f.name_string(), f.value());
    e->answer.body = a.body().substr(0, o.refusalBody);
    e->answer.cut = a.body().size() > o.refusalBody;
    return Fail(Error(e));
  }
  if (ec) return Fail(fail(ec, "handshake"));
  cancel();
  return std::unique_ptr<WebSocket>(std::move(c));
}

}  // namespace

std::string WSClosedError::Text() const {
  std::string t = "websocket: close " + std::to_string(code);
  if (!reason.empty()) t += ": " + reason;
  return t;
}

Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const Ctx& ctx, const WSOptions& o) {
  auto u = boost::urls::parse_uri(o.url);
  if (!u || !u->has_authority()) return Fail(base::Errorf("websocket: parse %q: not an absolute address", o.url));
  bool tls = u->scheme() == "https" || u->scheme() == "wss";
  if (!tls && u->scheme() != "http" && u->scheme() != "ws")
    return Fail(base::Errorf("websocket: unsupported protocol scheme %q", std::string(u->scheme())));
  std::string host(u->host_address());
  std::string port = u->has_port() ? std::string(u->port()) : tls ? "443" : "80";
  std::string authority(u->encoded_host_and_port());
  std::string target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) target += "?" + std::string(u->encoded_query());

  ErrorCode ec;
  tcp::endpoint ep;
  auto addr = net::ip::make_address(host, ec);
  int portN = std::atoi(port.c_str());
  if (portN <= 0 || portN > 65535) return Fail(base::Errorf("websocket: bad port in %q", o.url));
  if (!ec) {
    ep = tcp::endpoint(addr, static_cast<unsigned short>(portN));
  } else {
    net::io_context io(1);
    tcp::resolver res(io);
    auto found = res.resolve(host, port, ec);
    if (ec || found.empty()) return Fail(base::Errorf("dial tcp %s: lookup %s: no such host", authority, host));
    ep = *found.begin();
  }

  if (!tls) return handshake(ctx, std::make_unique<wsConn<tcp::socket>>(nullptr), o, authority, target, ep, tls);

  static const std::shared_ptr<net::ssl::context> system = [] {
    auto c = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
    ErrorCode e;
    c->set_default_verify_paths(e);
    c->set_verify_mode(net::ssl::verify_peer);
    return c;
  }();
  std::shared_ptr<net::ssl::context> sc = system;
  if (!o.ca_file.empty()) {
    sc = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
    ErrorCode e;
    sc->load_verify_file(o.ca_file, e);
    if (e) return Fail(base::Errorf("tls: the certificate authorities could not be read: %s", e.message()));
    sc->set_verify_mode(net::ssl::verify_peer);
  }
  using TLS = net::ssl::stream<tcp::socket>;
  auto c = std::make_unique<wsConn<TLS>>(sc, *sc);
  c->ws().next_layer().set_verify_callback(net::ssl::host_name_verification(host));
  ErrorCode notAddress;
  (void)net::ip::make_address(host, notAddress);
  if (notAddress) SSL_set_tlsext_host_name(c->ws().next_layer().native_handle(), host.c_str());
  return handshake(ctx, std::move(c), o, authority, target, ep, tls);
}

}  // namespace qm::http
