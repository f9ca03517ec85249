#include "host/httpd/ws.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include "host/api/serve.hpp"
#include "host/httpd/session.hpp"
#include "lib/base/closer.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/text.hpp"
#include "lib/base/sync.hpp"

namespace qm::httpd {

using namespace detail;
namespace websocket = beast::websocket;

namespace {

// Every comma-separated part of every "Sec-WebSocket-Protocol" line, trimmed.
template <class F>
bool AnyOffer(const http::Request& req, F&& f) {
  for (std::string_view line : req.header.Values("Sec-WebSocket-Protocol")) {
    while (true) {
      size_t comma = line.find(',');
      if (f(base::TrimSpace(line.substr(0, comma)))) return true;
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  return false;
}

const Error& ErrClosed() {
  static const Error e = base::New("api: connection closed");
  return e;
}

Error WsError(std::string_view op, const beast::error_code& ec) {
  if (ec == websocket::error::closed) return base::ErrEOF();
  return base::Errorf("websocket: %s: %s", op, ec.message());
}

using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;

// The request's own task from the upgrade on: answers the upgrade and runs the
// connection until it ends.
awaitable<void> RunWebSocket(std::shared_ptr<Session> s, bool offered, std::shared_ptr<const WSOptions> o, Ctx ctx) {
  if (s->srv->closed.load() || s->peer_gone) {
    s->cancel_req();
    co_return;
  }
  auto st = std::make_shared<WsState>(s->strand);
  st->write_limit = o->write_limit;
  s->phase = Phase::Hijacked;
  s->ws = st;
  {
    // The descriptor moves from the HTTP stream to a socket of the loop's type.
    tcp::socket raw = s->stream.release_socket();
    beast::error_code ec;
    auto proto = raw.local_endpoint(ec).protocol();
    WsSocket sock(s->strand);
    if (!ec) {
      int fd = raw.release(ec);
      if (!ec) sock.assign(proto, fd, ec);
      if (ec) ::close(fd);
    }
    if (ec) {
      st->Finish();
      s->cancel_req();
      co_return;
    }
    st->ws.emplace(std::move(sock));
  }
  auto& ws = *st->ws;
  websocket::stream_base::timeout t{};
  t.handshake_timeout = o->write_limit;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator([offered](websocket::response_type& res) {
    if (offered) res.set(beast::http::field::sec_websocket_protocol, std::string(Subprotocol));
  }));
  ws.read_message_max(o->read_limit);
  ws.auto_fragment(false);
  ws.binary(true);

  beast::error_code ec;
  // A request that is no valid upgrade gets the WebSocket library's refusal.
  co_await ws.async_accept(s->parser->get(), redirect_error(use_awaitable, ec));
  if (!ec && o->serve) {
    auto sock = std::make_shared<socket>(st);
    try {
      auto run = o->serve(ctx, sock);
      co_await std::move(run);
    } catch (const std::exception& e) {
      s->srv->Log(base::Sprintf("http: panic serving a WebSocket of %s: %s", s->remote, e.what()));
    } catch (...) {
      s->srv->Log(base::Sprintf("http: panic serving a WebSocket of %s", s->remote));
    }
  }
  st->Finish();
  s->cancel_req();
}

// A read's and a write's own steps, before and after the one operation that waits,
// shared by the call on the loop and the one that hops there.
bool ReadBegins(WsState& st) {
  if (!st.ws) return false;
  st.rbuf.clear();
  st.reads_before = st.ws->next_layer().reads;
  return true;
}

Result<std::string> ReadEnds(WsState& st, const beast::error_code& ec) {
  st.buffered = st.ws->next_layer().reads == st.reads_before;
  if (ec) return Fail(WsError("read", ec));
  if (st.ws->got_text()) return Fail(ErrTextMessage());
  std::string msg = beast::buffers_to_string(st.rbuf.data());
  st.rbuf.clear();
  // Room for small messages is kept; a large one's is given back.
  if (st.rbuf.capacity() > 65536) st.rbuf.shrink_to_fit();
  return msg;
}

awaitable<Result<std::string>> ReadOnStrand(std::shared_ptr<WsState> st) {
  if (!ReadBegins(*st)) co_return Fail(ErrClosed());
  beast::error_code ec;
  co_await st->ws->async_read(st->rbuf, redirect_error(use_awaitable, ec));
  co_return ReadEnds(*st, ec);
}

// One timer serves every write: armed for the write in progress when none is
// armed, it looks at its expiry whether that write (or a later one) has run past
// the limit, and else waits for the later one's own limit. Most writes so touch
// no timer at all.
void ArmWriteTimer(const std::shared_ptr<WsState>& st) {
  if (st->timer_armed || !st->write_timer) return;
  st->timer_armed = true;
  st->write_timer->expires_at(st->write_started + st->write_limit);
  st->write_timer->async_wait([st](beast::error_code ec) {
    st->timer_armed = false;
    if (ec || !st->ws || !st->writing) return;
    if (std::chrono::steady_clock::now() - st->write_started >= st->write_limit) {
      // A peer that does not read: drop the connection.
      st->write_timed_out.store(true);
      beast::error_code ignored;
      st->ws->next_layer().close(ignored);
      return;
    }
    ArmWriteTimer(st);
  });
}

void WriteBegins(const std::shared_ptr<WsState>& st) {
  st->writing = true;
  st->write_started = std::chrono::steady_clock::now();
  ArmWriteTimer(st);
}

awaitable<beast::error_code> WriteOnStrand(std::shared_ptr<WsState> st, std::string_view msg) {
  if (!st->ws) co_return asio::error::not_connected;
  WriteBegins(st);
  beast::error_code ec;
  co_await st->ws->async_write(asio::buffer(msg.data(), msg.size()), redirect_error(use_awaitable, ec));
  st->writing = false;
  co_return ec;
}

}  // namespace

// ---- WsState ----

namespace detail {

void WsState::CloseNow() {
  base::Lock l(mu);
  if (dead) return;
  asio::post(*strand, [self = shared_from_this()] {
    if (!self->ws) return;
    beast::error_code ignored;
    self->ws->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    self->ws->next_layer().close(ignored);
  });
}

void WsState::Finish() {
  {
    base::Lock l(mu);
    dead = true;
  }
  if (ws) {
    beast::error_code ignored;
    ws->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws->next_layer().close(ignored);
  }
  write_timer.reset();
  ws.reset();
  base::Lock l(mu);
  strand.reset();
}

}  // namespace detail

// ---- socket ----

const Error& ErrTextMessage() {
  static const Error e = base::New("api: text message");
  return e;
}

socket::socket(std::shared_ptr<WsState> st) : st_(std::move(st)) {}

socket::~socket() = default;

bool socket::begin(Watch& w, const Ctx& ctx) {
  // Marked busy before the context is looked at, so an end that comes between the
  // two still finds the operation running and closes the connection.
  w.busy->store(true);
  if (ctx.Done()) {
    w.busy->store(false);
    return false;
  }
  if (w.ctx.node() != ctx.node()) {
    w.reg = base::Registration();
    w.ctx = ctx;
    w.reg = ctx.OnDone([st = st_, busy = w.busy] {
      if (busy->load()) st->CloseNow();
    });
  }
  return true;
}

awaitable<Result<std::string>> socket::Read(Ctx ctx) {
  if (ctx.Done()) co_return Fail(ctx.Err());
  std::optional<Strand> on;
  {
    base::Lock l(st_->mu);
    if (st_->dead) co_return Fail(ErrClosed());
    on = st_->strand;
  }
  // A read cannot be abandoned halfway: the context's end closes the connection.
  if (!begin(reads_, ctx)) co_return Fail(ctx.Err());
  base::Defer idle([w = &reads_] { w->busy->store(false); });
  Result<std::string> r;
  if (on->running_in_this_thread()) {
    // The connection runs on the socket's own loop: no hop, and no frame of its own.
    if (!ReadBegins(*st_)) co_return Fail(ErrClosed());
    beast::error_code ec;
    co_await st_->ws->async_read(st_->rbuf, redirect_error(use_awaitable, ec));
    r = ReadEnds(*st_, ec);
  } else {
    auto op = asio::co_spawn(*on, ReadOnStrand(st_), use_awaitable);
    r = co_await std::move(op);
  }
  if (!r && ctx.Done()) co_return Fail(ctx.Err());
  co_return r;
}

awaitable<Status> socket::Write(Ctx ctx, std::string_view msg) {
  if (ctx.Done()) co_return Fail(ctx.Err());
  std::optional<Strand> on;
  {
    base::Lock l(st_->mu);
    if (st_->dead) co_return Fail(ErrClosed());
    on = st_->strand;
  }
  if (!begin(writes_, ctx)) co_return Fail(ctx.Err());
  base::Defer idle([w = &writes_] { w->busy->store(false); });
  beast::error_code ec;
  if (on->running_in_this_thread()) {
    if (!st_->ws) {
      ec = asio::error::not_connected;
    } else {
      WriteBegins(st_);
      co_await st_->ws->async_write(asio::buffer(msg.data(), msg.size()), redirect_error(use_awaitable, ec));
      st_->writing = false;
    }
  } else {
    auto op = asio::co_spawn(*on, WriteOnStrand(st_, msg), use_awaitable);
    ec = co_await std::move(op);
  }
  if (!ec) co_return Status{};
  if (st_->write_timed_out.load()) co_return Fail(base::Wrap("websocket: write: time limit passed", {base::ErrDeadlineExceeded()}));
  if (ctx.Done()) co_return Fail(ctx.Err());
  co_return Fail(WsError("write", ec));
}

void socket::Close() { st_->CloseNow(); }

bool socket::LastWasBuffered() const { return st_->buffered; }

// ---- the handler ----

bool hasToken(const http::Request& req, std::string_view token) {
  if (token.empty()) return false;
  return AnyOffer(req, [&](std::string_view part) {
    if (!part.starts_with(TokenPrefix)) return false;
    std::string_view offered = part.substr(TokenPrefix.size());
    return offered.size() == token.size() && CRYPTO_memcmp(offered.data(), token.data(), token.size()) == 0;
  });
}

http::Handler ServeHTTP(WSOptions opts) {
  auto o = std::make_shared<const WSOptions>(std::move(opts));
  return [o](http::Request& req) -> http::Response {
    if (!LoopbackHost(req.host)) return http::ErrorResponse(403, "forbidden");
    if (!req.header.Has("Origin") || req.header.Get("Origin") != "http://" + req.host)
      return http::ErrorResponse(403, "forbidden");
    if (!hasToken(req, o->token)) return http::ErrorResponse(401, "unauthorized");
    auto s = std::dynamic_pointer_cast<Session>(req.upgrade);
    if (!s) return http::ErrorResponse(500, "Internal Server Error");
    bool offered = AnyOffer(req, [](std::string_view part) { return part == Subprotocol; });
    asio::co_spawn(s->strand, RunWebSocket(s, offered, o, req.ctx), asio::detached);
    http::Response taken;
    taken.hijacked = true;
    return taken;
  };
}

namespace {
awaitable<void> ServeOwner(api::Server* srv, Ctx ctx, std::shared_ptr<socket> t) {
  auto run = api::ServeConn(*srv, std::move(ctx), std::move(t), wire::Role(wire::Owner));
  co_await std::move(run);
}
}  // namespace

http::Handler ServeHTTP(api::Server& srv) {
  WSOptions o;
  o.token = srv.Token();
  api::Server* p = &srv;
  o.serve = [p](Ctx ctx, std::shared_ptr<socket> t) { return ServeOwner(p, std::move(ctx), std::move(t)); };
  return ServeHTTP(std::move(o));
}

}  // namespace qm::httpd
