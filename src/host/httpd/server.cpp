#include "host/httpd/server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <future>

#include "host/api/plane.hpp"
#include "host/httpd/session.hpp"
#include "lib/base/fd.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/text.hpp"
#include "lib/base/sync.hpp"

namespace qm::httpd {

using namespace detail;

const Error& ErrServerClosed() {
  static const Error e = base::New("http: Server closed");
  return e;
}

namespace {

using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;

std::string HTTPDate() {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return base::Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool ValidField(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name)
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// The request as handlers see it; an error text when it cannot be served.
Result<Request> BuildRequest(Session& s) {
  auto& h = s.parser->get();
  Request r;
  r.method = std::string(h.method_string());
  r.target = std::string(h.target());
  r.version = h.version();
  r.remote = s.remote;
  int hosts = 0;
  for (const auto& f : h) {
    r.header.Add(std::string(f.name_string()), std::string(f.value()));
    if (f.name() == bhttp::field::host) hosts++;
  }
  if (hosts > 1) return Fail(base::New("too many Host headers"));
  if (r.version >= 11 && hosts == 0) return Fail(base::New("missing required Host header"));
  r.host = std::string(r.header.Get("Host"));

  std::string_view t = r.target;
  std::string_view rawpath;
  auto lower_prefix = [&](std::string_view p) { return t.size() >= p.size() && base::EqualFoldASCII(t.substr(0, p.size()), p); };
  if (!t.empty() && t[0] == '/') {
    rawpath = t;
  } else if (t == "*" && r.method == "OPTIONS") {
    r.path = "*";
    return r;
  } else if (lower_prefix("http://") || lower_prefix("https://")) {
    // An absolute target names the host itself; its authority stands for "Host".
    std::string_view rest = t.substr(t.find("//") + 2);
    size_t end = rest.find_first_of("/?#");
    r.host = std::string(rest.substr(0, end));
    rawpath = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
    if (!rawpath.empty() && rawpath[0] != '/') {
      r.raw_query = std::string(rawpath.substr(rawpath[0] == '?' ? 1 : 0));
      r.path = "/";
      return r;
    }
  } else {
    return Fail(base::New("invalid request target"));
  }
  size_t hash = rawpath.find('#');
  if (hash != std::string_view::npos) rawpath = rawpath.substr(0, hash);
  size_t q = rawpath.find('?');
  if (q != std::string_view::npos) {
    r.raw_query = std::string(rawpath.substr(q + 1));
    rawpath = rawpath.substr(0, q);
  }
  if (!http::Unescape(rawpath, false, &r.path)) return Fail(base::New("invalid URL escape"));
  return r;
}

awaitable<void> WaitUntil(Session& s, const bool& flag) {
  while (!flag) {
    beast::error_code ec;
    s.wake.expires_at(asio::steady_timer::time_point::max());
    co_await s.wake.async_wait(redirect_error(use_awaitable, ec));
  }
}

awaitable<void> WaitWatchEnd(Session& s) {
  while (s.watching) {
    beast::error_code ec;
    s.wake.expires_at(asio::steady_timer::time_point::max());
    co_await s.wake.async_wait(redirect_error(use_awaitable, ec));
  }
}

// Plain answers the server gives itself, before any handler.
awaitable<void> WriteRefusal(Session& s, int status, std::string_view text) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  s.stream.expires_after(s.srv->opts.writeTimeout);
  beast::error_code ec;
  co_await bhttp::async_write(s.stream, res, redirect_error(use_awaitable, ec));
}

awaitable<beast::error_code> WriteResponse(Session& s, Response& r, bool keep, bool head, unsigned version) {
  for (const auto& f : r.header.Fields())
    if (!ValidField(f.name, f.value)) {
      s.srv->Log(base::Sprintf("http: a handler gave the bad header field %q", f.name));
      r = http::ErrorResponse(500, "Internal Server Error");
      break;
    }
  if (r.status < 100 || r.status > 999) {
    s.srv->Log(base::Sprintf("http: a handler gave the status %d", r.status));
    r = http::ErrorResponse(500, "Internal Server Error");
  }
  bool bodyless = head || r.status < 200 || r.status == 204 || r.status == 304;
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(r.status));
  if (auto reason = http::StatusText(r.status); !reason.empty()) res.reason(reason);
  for (const auto& f : r.header.Fields()) res.insert(f.name, f.value);
  if (!r.header.Has("Date")) res.set(bhttp::field::date, HTTPDate());
  if (!bodyless && !r.body.empty() && !r.header.Has("Content-Type"))
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  if (bodyless) {
    if (head && !r.header.Has("Content-Length") && r.status >= 200 && r.status != 204 && r.status != 304)
      res.content_length(r.body.size());
  } else {
    res.body() = std::move(r.body);
    res.content_length(res.body().size());
  }
  res.keep_alive(keep);
  beast::error_code ec;
  s.stream.expires_after(s.srv->opts.writeTimeout);
  if (bodyless) {
    bhttp::response_serializer<bhttp::string_body> sr{res};
    sr.split(true);
    co_await bhttp::async_write_header(s.stream, sr, redirect_error(use_awaitable, ec));
  } else {
    co_await bhttp::async_write(s.stream, res, redirect_error(use_awaitable, ec));
  }
  s.stream.expires_never();
  co_return ec;
}

// The bridges a handler's body reads cross: each step runs on the strand and
// answers once.
void StartBodyRead(std::shared_ptr<Session> s, size_t max, std::function<void(Result<std::string>)> done);

void FinishBody(const std::shared_ptr<Session>& s, Result<std::string> r,
                const std::function<void(Result<std::string>)>& done) {
  s->reading_body = false;
  s->body = r;
  done(std::move(r));
  if (s->body->has_value()) s->StartWatch();
}

Error BodyReadError(beast::error_code ec) {
  if (ec == bhttp::error::body_limit) return http::ErrBodyTooLarge();
  return base::Errorf("reading the request body: %s", ec.message());
}

void ReadBodyNow(std::shared_ptr<Session> s, size_t max, std::function<void(Result<std::string>)> done) {
  s->parser->body_limit(static_cast<std::uint64_t>(max));
  s->stream.expires_after(s->srv->opts.bodyTimeout);
  bhttp::async_read(s->stream, s->buf, *s->parser, [s, done](beast::error_code ec, size_t) {
    s->stream.expires_never();
    if (ec) {
      s->must_close = true;
      FinishBody(s, Fail(BodyReadError(ec)), done);
      return;
    }
    FinishBody(s, std::move(s->parser->get().body()), done);
  });
}

// The checks before a body is read: none when it may be, else why not; a body
// refused for its length is refused for good, and the connection closes.
struct Refusal {
  Error err;
  bool final = false;
};
std::optional<Refusal> BodyRefusal(const std::shared_ptr<Session>& s, size_t max) {
  if (s->phase.load() == Phase::Hijacked || s->reading_body || s->srv->closed.load())
    return Refusal{base::New("http: the request body can no longer be read")};
  if (auto n = s->parser->content_length(); n && *n > max && !s->parser->is_done()) {
    s->must_close = true;
    return Refusal{http::ErrBodyTooLarge(), true};
  }
  return std::nullopt;
}

// Answers "100 Continue" first when the client waits for it, then goes on (with
// the write's error).
void ContinueThen(const std::shared_ptr<Session>& s, std::function<void(beast::error_code)> next) {
  auto& h = s->parser->get();
  if (h.version() < 11 || !base::EqualFoldASCII(h[bhttp::field::expect], "100-continue")) {
    next({});
    return;
  }
  auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
  s->stream.expires_after(s->srv->opts.writeTimeout);
  asio::async_write(s->stream, asio::buffer(*cont), [s, next, cont](beast::error_code ec, size_t) {
    s->stream.expires_never();
    next(ec);
  });
}

void StartBodyRead(std::shared_ptr<Session> s, size_t max, std::function<void(Result<std::string>)> done) {
  if (s->body) {
    done(*s->body);
    return;
  }
  if (auto refused = BodyRefusal(s, max)) {
    if (refused->final) FinishBody(s, Fail(refused->err), done);
    else done(Fail(refused->err));
    return;
  }
  s->reading_body = true;
  if (s->parser->is_done()) {
    FinishBody(s, std::string(), done);
    return;
  }
  ContinueThen(s, [s, max, done](beast::error_code ec) {
    if (ec) {
      s->must_close = true;
      FinishBody(s, Fail(BodyReadError(ec)), done);
      return;
    }
    ReadBodyNow(s, max, done);
  });
}

// Runs step on the strand and waits for its one answer.
template <class T>
T OnStrand(const std::shared_ptr<Session>& s, std::function<void(std::function<void(T)>)> step) {
  struct Wait {
    base::Mutex mu;
    std::condition_variable cv;
    std::optional<T> r QM_GUARDED_BY(mu);
  };
  auto w = std::make_shared<Wait>();
  asio::post(s->strand, [step = std::move(step), w] {
    step([w](T r) {
      base::Lock l(w->mu);
      w->r = std::move(r);
      w->cv.notify_all();
    });
  });
  base::UniqueLock l(w->mu);
  w->cv.wait(l.native(), [&]() QM_REQUIRES(w->mu) { return w->r.has_value(); });
  return std::move(*w->r);
}

Result<std::string> BodyBridge(const std::shared_ptr<Session>& s, size_t max) {
  return OnStrand<Result<std::string>>(
      s, [s, max](std::function<void(Result<std::string>)> done) { StartBodyRead(s, max, std::move(done)); });
}

// A body read in pieces: the piece the parser took since the last one, none once
// the body has all come. The body's time limit runs from the first piece asked.
using Piece = Result<std::optional<std::string>>;

// The end of a body read in pieces: whole, the client may go on (and is watched
// for leaving); cut short, the connection closes after the answer.
void EndPieces(const std::shared_ptr<Session>& s, bool whole) {
  if (!s->body_piecewise) return;
  s->stream.expires_never();
  s->body_piecewise = false;
  s->reading_body = false;
  s->body = Fail(base::New("http: the request body was read in pieces"));
  if (whole) s->StartWatch();
  else s->must_close = true;
}

void NextPiece(std::shared_ptr<Session> s, std::function<void(Piece)> done) {
  if (!s->body_piecewise || s->srv->closed.load()) {
    EndPieces(s, false);
    done(Fail(base::New("http: the request body can no longer be read")));
    return;
  }
  if (s->parser->is_done()) {
    EndPieces(s, true);
    done(std::optional<std::string>());
    return;
  }
  bhttp::async_read_some(s->stream, s->buf, *s->parser, [s, done](beast::error_code ec, size_t) {
    if (ec) {
      EndPieces(s, false);
      done(Fail(BodyReadError(ec)));
      return;
    }
    done(std::optional<std::string>(std::exchange(s->parser->get().body(), std::string())));
  });
}

void StartPieces(std::shared_ptr<Session> s, size_t max, std::function<void(Piece)> done) {
  if (s->body) {
    done(Fail(base::New("http: the request body can no longer be read")));
    return;
  }
  if (auto refused = BodyRefusal(s, max)) {
    if (refused->final) s->body = Fail(refused->err);
    done(Fail(refused->err));
    return;
  }
  s->reading_body = true;
  s->body_piecewise = true;
  s->parser->body_limit(static_cast<std::uint64_t>(max));
  if (s->parser->is_done()) {
    NextPiece(s, std::move(done));
    return;
  }
  ContinueThen(s, [s, done](beast::error_code ec) {
    if (ec) {
      EndPieces(s, false);
      done(Fail(BodyReadError(ec)));
      return;
    }
    s->stream.expires_after(s->srv->opts.bodyTimeout);
    NextPiece(s, done);
  });
}

Status PiecesBridge(const std::shared_ptr<Session>& s, size_t max, const http::Request::BodySink& sink) {
  for (bool first = true;; first = false) {
    Piece p = OnStrand<Piece>(s, [s, max, first](std::function<void(Piece)> done) {
      if (first) StartPieces(s, max, std::move(done));
      else NextPiece(s, std::move(done));
    });
    if (!p) return Fail(p.error());
    if (!*p) return {};
    if ((*p)->empty()) continue;
    if (auto st = sink(**p); !st) {
      asio::post(s->strand, [s] { EndPieces(s, false); });
      return st;
    }
  }
}

// A request whose body cannot be framed: an unknown transfer coding gets 501, a
// list where "chunked" is not the one last coding, or any coding on HTTP/1.0,
// gets 400. Read as a request without a body, its body would be answered as the
// next request. Empty when the request can be read.
std::optional<std::pair<int, std::string_view>> CodingRefusal(const RequestMessage& h) {
  auto lines = h.equal_range(bhttp::field::transfer_encoding);
  if (lines.first == lines.second) return std::nullopt;
  size_t codings = 0;
  for (auto it = lines.first; it != lines.second; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view part = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (part.empty()) continue;
      if (!base::EqualFoldASCII(part, "chunked"))
        return std::pair{501, std::string_view("501 Not Implemented: unsupported transfer encoding")};
      ++codings;
    }
  }
  if (codings != 1 || h.version() < 11)
    return std::pair{400, std::string_view("400 Bad Request: bad Transfer-Encoding")};
  return std::nullopt;
}

bool IsUpgrade(const RequestMessage& h) {
  return beast::websocket::is_upgrade(h);
}

// A small body that came whole with its header (a hook's or a status line's
// post), taken on the strand before the handler runs: the handler then reads it
// without two turns through the strand, which on a busy machine cost more than
// the rest of the answer. It is read, refused and read in pieces as a body read
// through the strand is.
constexpr std::uint64_t EarlyBodyUpTo = TextBody::ReserveUpTo;

struct EarlyBody {
  enum class State { Unread, Read, Pieces, Refused };
  base::Mutex mu;
  std::string text;
  State state QM_GUARDED_BY(mu) = State::Unread;

  bool Unread() {
    base::Lock l(mu);
    return state == State::Unread;
  }
};

// The body, parsed out of what was read with the header; none when it did not
// all come with it or is not small, or the client waits to be told to send it.
std::shared_ptr<EarlyBody> TakeEarlyBody(Session& s) {
  auto& p = *s.parser;
  auto n = p.content_length();
  if (p.is_done() || !n || *n == 0 || *n > EarlyBodyUpTo || s.buf.size() < *n) return nullptr;
  if (p.get().find(bhttp::field::expect) != p.get().end()) return nullptr;
  p.body_limit(*n);
  beast::error_code ec;
  size_t used = p.put(s.buf.data(), ec);
  if (ec || !p.is_done()) return nullptr;
  s.buf.consume(used);
  auto e = std::make_shared<EarlyBody>();
  e->text = std::move(p.get().body());
  return e;
}

Result<std::string> ReadEarly(const std::shared_ptr<Session>& s, EarlyBody& e, size_t max) {
  using enum EarlyBody::State;
  base::Lock l(e.mu);
  switch (e.state) {
    case Unread:
      if (s->srv->closed.load()) return Fail(base::New("http: the request body can no longer be read"));
      if (e.text.size() > max) {
        e.state = Refused;
        asio::post(s->strand, [s] { s->must_close = true; });
        return Fail(http::ErrBodyTooLarge());
      }
      e.state = Read;
      return e.text;
    case Read:
      return e.text;
    case Refused:
      return Fail(http::ErrBodyTooLarge());
    case Pieces:
      break;
  }
  return Fail(base::New("http: the request body was read in pieces"));
}

Status ReadEarlyPieces(const std::shared_ptr<Session>& s, EarlyBody& e, size_t max, const http::Request::BodySink& sink) {
  using enum EarlyBody::State;
  {
    base::Lock l(e.mu);
    if (e.state != Unread || s->srv->closed.load())
      return Fail(base::New("http: the request body can no longer be read"));
    if (e.text.size() > max) {
      e.state = Refused;
      asio::post(s->strand, [s] { s->must_close = true; });
      return Fail(http::ErrBodyTooLarge());
    }
    e.state = Pieces;
  }
  // Once Pieces, the text is never changed again.
  if (auto st = sink(e.text); !st) {
    asio::post(s->strand, [s] { s->must_close = true; });
    return st;
  }
  return {};
}

awaitable<void> RunSession(std::shared_ptr<Session> s) {
  Server::Impl* srv = s->srv;
  for (;;) {
    if (srv->shutting.load() || srv->closed.load()) break;
    s->parser.emplace();
    s->parser->header_limit(static_cast<std::uint32_t>(srv->opts.maxHeader));
    s->parser->body_limit(boost::none);
    s->handler_done = false;
    s->resp.reset();
    s->body.reset();
    s->body_piecewise = false;
    s->reading_body = false;
    s->must_close = false;
    s->waiting_since = srv->waiting_seq.fetch_add(1);
    s->phase = Phase::Header;

    beast::error_code ec;
    s->stream.expires_after(srv->opts.headerTimeout);
    co_await bhttp::async_read_header(s->stream, s->buf, *s->parser, redirect_error(use_awaitable, ec));
    s->stream.expires_never();
    if (ec) {
      // A client that was too slow, went away or was closed gets nothing more.
      if (ec == bhttp::error::header_limit) {
        co_await WriteRefusal(*s, 431, "431 Request Header Fields Too Large");
      } else if (&ec.category() == &bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await WriteRefusal(*s, 400, "400 Bad Request");
      }
      break;
    }
    s->phase = Phase::Handler;
    if (srv->closed.load()) break;
    if (auto refused = CodingRefusal(s->parser->get())) {
      co_await WriteRefusal(*s, refused->first, refused->second);
      break;
    }

    auto built = BuildRequest(*s);
    if (!built) {
      std::string text = "400 Bad Request: " + built.error().Text();
      co_await WriteRefusal(*s, 400, text);
      break;
    }
    Request req = std::move(*built);
    auto [rctx, cancel] = base::WithCancel(srv->opts.base);
    req.ctx = rctx;
    s->cancel_req = cancel;
    std::weak_ptr<Session> weak = s;
    bool upgrade = IsUpgrade(s->parser->get());
    auto early = upgrade ? nullptr : TakeEarlyBody(*s);
    req.read_body = [weak, early](size_t max) -> Result<std::string> {
      auto locked = weak.lock();
      if (!locked) return Fail(base::New("http: the connection is gone"));
      if (early) return ReadEarly(locked, *early, max);
      return BodyBridge(locked, max);
    };
    req.read_body_to = [weak, early](size_t max, const http::Request::BodySink& sink) -> Status {
      auto locked = weak.lock();
      if (!locked) return Fail(base::New("http: the connection is gone"));
      if (early) return ReadEarlyPieces(locked, *early, max, sink);
      return PiecesBridge(locked, max, sink);
    };
    bool head = req.method == "HEAD";
    unsigned version = s->parser->get().version();
    bool wants_keep = s->parser->get().keep_alive();
    req.upgrade = s;

    srv->running.Add();
    srv->pool->Submit([s, srv, early, req = std::move(req)]() mutable {
      Response resp;
      bool ok = true;
      try {
        resp = srv->handler(req);
      } catch (const std::exception& e) {
        ok = false;
        srv->Log(base::Sprintf("http: panic serving %s: %s", req.remote, e.what()));
      } catch (...) {
        ok = false;
        srv->Log(base::Sprintf("http: panic serving %s", req.remote));
      }
      req.upgrade.reset();
      // A body left unread closes the connection, as one left on the socket does.
      bool unread = early && early->Unread();
      {
        // The session goes with the answer: once the handlers are done the server
        // may stop its loop, and nothing of the session may be let go of here then.
        Strand strand = s->strand;
        asio::post(strand, [s = std::move(s), ok, unread, resp = std::move(resp)]() mutable {
          s->resp = std::move(resp);
          if (unread) s->must_close = true;
          if (!ok) s->must_close = s->peer_gone = true;
          s->handler_done = true;
          s->Wake();
        });
      }
      srv->running.Done();
    });
    // Without a body to read first, a client that leaves is noticed at once.
    if (!upgrade && s->parser->is_done()) s->StartWatch();
    co_await WaitUntil(*s, s->handler_done);
    // A connection taken over keeps its context until its own task ends.
    if (s->resp->hijacked) co_return;
    cancel();
    s->StopWatch();
    co_await WaitWatchEnd(*s);
    if (s->peer_gone || srv->closed.load()) break;

    s->phase = Phase::Writing;
    // Unread body bytes would be taken for the next request: close instead.
    bool body_left = !s->parser->is_done() && !s->body;
    bool keep = wants_keep && !s->must_close && !body_left && !srv->shutting.load() && !upgrade;
    beast::error_code wec = co_await WriteResponse(*s, *s->resp, keep, head, version);
    if (wec || !keep) break;
  }
  beast::error_code ignored;
  if (s->phase.load() != Phase::Hijacked) {
    s->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    s->stream.socket().close(ignored);
  }
}

// Descriptors held back for the moment the process runs out: given up, they let
// one waiting connection be accepted and closed at once, so that its client
// hears an answer instead of waiting in the queue, and leave room for what the
// server does meanwhile. Two, as a pipe: logging may open a file (a rotated log),
// and the sanitizers check a type they have not seen before through a pipe.
class Spare {
 public:
  Spare() { Take(); }
  bool Held() const { return bool(r_); }
  void Take() {
    if (Held()) return;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    r_ = base::Fd(p[0]);
    w_ = base::Fd(p[1]);
  }
  void Give() {
    r_.Close();
    w_.Close();
  }

 private:
  base::Fd r_, w_;
};

awaitable<void> AcceptLoop(Server::Impl* srv) {
  int delay_ms = 0;
  bool short_of_fds = false;
  Spare spare;
  // The words for running out are made now: while out of descriptors, nothing
  // that might need one should run (the sanitizers' checks of a new type do).
  const std::string tooManyOpen = base::Errno(EMFILE).Text(), tooManyInSystem = base::Errno(ENFILE).Text();
  Error err;
  for (;;) {
    beast::error_code ec;
    co_await srv->acceptor->async_wait(tcp::acceptor::wait_read, redirect_error(use_awaitable, ec));
    if (srv->closed.load() || srv->shutting.load()) break;
    if (ec) {
      err = base::Errorf("accept: %s", ec.message());
      break;
    }
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int fd = ::accept4(srv->acceptor->native_handle(), reinterpret_cast<sockaddr*>(&peer), &plen,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EINTR || e == ECONNABORTED) continue;
      const bool out = e == EMFILE || e == ENFILE;
      const std::string& words = e == EMFILE ? tooManyOpen : tooManyInSystem;
      if (out && spare.Held()) {
        spare.Give();
        int c = ::accept4(srv->acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
        // Said before the spare is taken back, while there is room.
        if (!short_of_fds)
          srv->Log(base::Sprintf("http: Accept error: %s; closing new connections until descriptors are free", words));
        short_of_fds = true;
        spare.Take();
        if (c >= 0 && spare.Held()) continue;
      }
      if (out || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors: wait a little, as Go's server does, instead of spinning.
        delay_ms = delay_ms == 0 ? 5 : std::min(delay_ms * 2, 1000);
        srv->Log(base::Sprintf("http: Accept error: %s; retrying in %dms", out ? words : base::Errno(e).Text(),
                               delay_ms));
        asio::steady_timer t(srv->accept_strand);
        t.expires_after(std::chrono::milliseconds(delay_ms));
        co_await t.async_wait(redirect_error(use_awaitable, ec));
        continue;
      }
      err = base::Errorf("accept: %s", base::Errno(e).Text());
      break;
    }
    delay_ms = 0;
    short_of_fds = false;
    spare.Take();
    Strand strand = srv->loops[srv->next_loop++ % srv->loops.size()]->ioc.get_executor();
    tcp::socket sock(strand);
    beast::error_code aec;
    sock.assign(srv->acceptor->local_endpoint().protocol(), fd, aec);
    if (aec) {
      ::close(fd);
      continue;
    }
    // Answers and keystroke echoes are small and wanted at once: without this a
    // second small write waits for the peer's delayed acknowledgement (~40 ms).
    sock.set_option(tcp::no_delay(true), aec);
    std::string remote;
    beast::error_code rec;
    auto ep = sock.remote_endpoint(rec);
    if (!rec) remote = http::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
    auto s = std::make_shared<Session>(srv, strand, std::move(sock), std::move(remote));
    s->waiting_since = srv->waiting_seq.fetch_add(1);
    {
      base::Lock l(srv->mu);
      srv->sessions[s.get()] = s;
    }
    srv->DropWaiting();
    asio::co_spawn(strand, RunSession(s), asio::detached);
  }
  {
    base::Lock l(srv->mu);
    srv->serve_err = err;
  }
  srv->serve_done.Set();
}

}  // namespace

// ---- Session ----

namespace detail {

Session::Session(Server::Impl* s, Strand st, tcp::socket sock, std::string r)
    : srv(s), strand(st), stream(std::move(sock)), remote(std::move(r)), wake(st) {}

Session::~Session() {
  base::Lock l(srv->mu);
  srv->sessions.erase(this);
}

void Session::StartWatch() {
  if (watching || peer_gone || handler_done || phase.load() == Phase::Hijacked) return;
  watching = true;
  auto self = shared_from_this();
  stream.async_read_some(buf.prepare(4096), [self](beast::error_code ec, size_t n) {
    self->buf.commit(n);
    self->watching = false;
    if (ec && ec != asio::error::operation_aborted) {
      self->peer_gone = true;
      self->cancel_req();
    }
    self->Wake();
  });
}

void Session::StopWatch() {
  if (!watching) return;
  beast::error_code ignored;
  stream.socket().cancel(ignored);
}

void Session::CloseFromAnyThread() {
  auto self = shared_from_this();
  asio::post(strand, [self] {
    if (self->phase.load() == Phase::Hijacked) {
      self->cancel_req();
      if (auto w = self->ws.lock()) w->CloseNow();
      return;
    }
    self->cancel_req();
    beast::error_code ignored;
    self->stream.socket().close(ignored);
  });
}

}  // namespace detail

// ---- Server ----

namespace {
std::vector<std::unique_ptr<Server::Impl::Loop>> makeLoops(int n) {
  std::vector<std::unique_ptr<Server::Impl::Loop>> loops;
  for (int i = 0; i < std::max(1, n); i++) loops.push_back(std::make_unique<Server::Impl::Loop>());
  return loops;
}
}  // namespace

Server::Impl::Impl(Options o, Handler h)
    : opts(std::move(o)),
      handler(std::move(h)),
      ownPool(opts.pool ? nullptr : std::make_unique<api::BlockingPool>()),
      pool(opts.pool ? opts.pool : ownPool.get()),
      loops(makeLoops(opts.loops)),
      accept_strand(loops.front()->ioc.get_executor()) {
  for (auto& l : loops)
    l->thread = std::thread([lp = l.get()] {
      api::MarkNetworkThread();
      lp->ioc.run();
    });
}

void Server::Impl::CloseAll() {
  std::vector<std::shared_ptr<Session>> live;
  {
    base::Lock l(mu);
    for (auto& [p, w] : sessions)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) s->CloseFromAnyThread();
}

void Server::Impl::DropWaiting() {
  std::shared_ptr<Session> oldest;
  std::vector<std::shared_ptr<Session>> passed;  // let go of after the lock, as in Shutdown
  {
    base::Lock l(mu);
    if (sessions.size() <= max_waiting) return;
    size_t waiting = 0;
    for (auto& [p, w] : sessions) {
      if (p->phase.load() != Phase::Header || p->dropped.load()) continue;
      ++waiting;
      if (!oldest || p->waiting_since.load() < oldest->waiting_since.load()) {
        if (auto s = w.lock()) {
          if (oldest) passed.push_back(std::move(oldest));
          oldest = std::move(s);
        }
      }
    }
    if (waiting <= max_waiting || !oldest) return;
    oldest->dropped = true;
  }
  oldest->CloseFromAnyThread();
}

void Server::Impl::Stop() {
  for (auto& l : loops) {
    l->work.reset();
    l->ioc.stop();
  }
  for (auto& l : loops)
    if (l->thread.joinable()) l->thread.join();
}

Server::Server(Options opts, Handler handler) : impl_(std::make_unique<Impl>(std::move(opts), std::move(handler))) {}

Server::~Server() {
  Close();
  impl_->running.Wait();
  // Let the sessions, WebSockets included, see their closed sockets and end before
  // the loop stops.
  for (int i = 0; i < 2000; i++) {
    {
      base::Lock l(impl_->mu);
      if (impl_->sessions.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  impl_->Stop();
  // Handlers left in the loop are destroyed with it; their sessions unregister.
  impl_->acceptor.reset();
}

Status Server::Serve(Listener l) {
  Impl* s = impl_.get();
  {
    base::Lock lk(s->mu);
    if (s->closed.load() || s->shutting.load()) return Fail(ErrServerClosed());
    if (s->serving) return Fail(base::New("http: the server is serving already"));
    s->serving = true;
  }
  int fd = l.Release();
  if (fd < 0) return Fail(base::New("http: the listener is closed"));
  s->max_waiting = s->opts.maxWaiting;
  if (s->max_waiting == 0) {
    struct rlimit lim {};
    rlim_t n = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
    s->max_waiting = std::max<size_t>(16, size_t(std::min<rlim_t>(n, 1 << 20) / 4));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  tcp proto = ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  std::promise<beast::error_code> assigned;
  asio::post(s->accept_strand, [s, fd, proto, &assigned] {
    beast::error_code ec;
    s->acceptor.emplace(s->accept_strand);
    s->acceptor->assign(proto, fd, ec);
    if (ec) {
      ::close(fd);
      s->acceptor.reset();
    } else if (s->closed.load() || s->shutting.load()) {
      s->acceptor->close(ec);
      ec = {};
    }
    assigned.set_value(ec);
    if (s->acceptor) asio::co_spawn(s->accept_strand, AcceptLoop(s), asio::detached);
    else s->serve_done.Set();
  });
  beast::error_code aec = assigned.get_future().get();
  if (aec) return Fail(base::Errorf("http: cannot serve on the listener: %s", aec.message()));
  s->serve_done.Wait(Ctx::Background());
  Error err;
  {
    base::Lock lk(s->mu);
    err = s->serve_err;
  }
  if (err && !s->closed.load() && !s->shutting.load()) return Fail(err);
  return Fail(ErrServerClosed());
}

Status Server::Shutdown(const Ctx& ctx) {
  Impl* s = impl_.get();
  s->shutting = true;
  asio::post(s->accept_strand, [s] {
    beast::error_code ignored;
    if (s->acceptor) s->acceptor->close(ignored);
  });
  for (;;) {
    // Every session looked at is held until the lock is let go: the last
    // reference to one that ends meanwhile unregisters it, under the same lock.
    std::vector<std::shared_ptr<Session>> idle, seen;
    int busy = 0;
    {
      base::Lock l(s->mu);
      for (auto& [p, w] : s->sessions) {
        auto sess = w.lock();
        if (!sess) continue;
        Phase ph = sess->phase.load();
        if (ph == Phase::Header) idle.push_back(std::move(sess));
        else if (ph != Phase::Hijacked) busy++;
        if (sess) seen.push_back(std::move(sess));
      }
    }
    for (auto& sess : idle) sess->CloseFromAnyThread();
    if (busy == 0 && idle.empty()) break;
    if (ctx.Done()) return Fail(ctx.Err());
    ctx.Sleep(std::chrono::milliseconds(5));
  }
  bool serving;
  {
    base::Lock l(s->mu);
    serving = s->serving;
  }
  if (serving && !s->serve_done.Wait(ctx)) return Fail(ctx.Err());
  return {};
}

void Server::Close() {
  Impl* s = impl_.get();
  s->closed = true;
  asio::post(s->accept_strand, [s] {
    beast::error_code ignored;
    if (s->acceptor) s->acceptor->close(ignored);
  });
  s->CloseAll();
}

}  // namespace qm::httpd
