/*
 * Runs HTTP exchanges as blocking calls, each on an io_context and socket of its own, and reports
 * failures as URLErrors. Do repeats the exchange while redirects are allowed. In once, handlers
 * chain from connect through an optional TLS handshake, the written request and the header to the
 * body pieces, all sharing once's local variables by reference. Every way out goes through finish,
 * which closes the socket and cancels the timers so that io.run() can return; the final switch
 * then turns the recorded end into a result.
 */
#include "lib/http/client.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "lib/base/gofmt.hpp"
#include "lib/base/sync.hpp"

namespace qm::http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

// Go's url.Error names the method with only its first letter in capitals.
std::string OpName(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); i++) {
    char c = method[i];
    if (i > 0 && c >= 'A' && c <= 'Z') c += 'a' - 'A';
    op.push_back(c);
  }
  return op;
}

Error URLErr(const ClientRequest& req, Error cause) {
  auto n = std::make_shared<base::URLError>();
  n->op = OpName(req.method);
  n->url = req.url;
  n->err = std::move(cause);
  return Error(n);
}

// Where a request goes, from its URL.
struct Target {
  std::string host, port, authority, path;
  bool tls = false;
};

Result<Target> targetOf(const ClientRequest& req) {
  auto u = boost::urls::parse_uri(req.url);
  if (!u || !u->has_authority()) return Fail(URLErr(req, base::Errorf("parse %q: not an absolute address", req.url)));
  bool tls = u->scheme() == "https";
  if (u->scheme() != "http" && !(tls && req.https))
    return Fail(URLErr(req, base::Errorf("unsupported protocol scheme %q", std::string(u->scheme()))));
  Target t;
  t.tls = tls;
  t.host = std::string(u->host_address());
  t.port = u->has_port() ? std::string(u->port()) : tls ? "443" : "80";
  t.authority = std::string(u->encoded_host_and_port());
  t.path = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

// A failed exchange's cause as Go's client words it.
Error causeOf(const ErrorCode& ec, bool connecting, const Target& t) {
  // end_of_stream means the server closed before sending any of an answer; the next two mean it
  // closed partway through one.
  if (ec == bhttp::error::end_of_stream) return base::ErrEOF();
  if (ec == bhttp::error::partial_message || ec == net::error::eof) return base::ErrUnexpectedEOF();
  if (ec.category() == boost::system::system_category()) {
    Error sys = base::Errno(ec.value());
    // connecting is cleared once TCP is up, so a system error during the TLS handshake is already
    // worded as a read.
    if (connecting) return base::Wrap("dial tcp " + t.authority + ": connect: " + sys.Text(), {sys});
    return base::Wrap("read tcp " + t.authority + ": " + sys.Text(), {sys});
  }
  if (ec.category() == net::error::get_ssl_category()) return base::New("tls: " + ec.message());
  return base::New(ec.message());
}

// The context's end reaches the exchange's loop through this, also while the
// exchange is finishing on its own.
struct Waker {
  // Guards the loop's lifetime: a non-null io means the io_context still exists and may be posted
  // to. once clears it under this lock before its locals go away.
  base::Mutex mu;
  net::io_context* io QM_GUARDED_BY(mu) = nullptr;
  std::function<void()> stop QM_GUARDED_BY(mu);
};

Result<ClientResponse> once(const Ctx& ctx, const ClientRequest& req);

// Other 3xx codes, such as 304, count as ordinary answers and go back to the caller.
bool redirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string ClientStallError::Text() const { return "the server sent nothing for " + base::DurationString(after); }

Result<ClientResponse> Do(const Ctx& ctx, const ClientRequest& req) {
  if (req.redirects <= 0) return once(ctx, req);
  ClientRequest hop = req;
  // The caller's callbacks are copied out first because hop's own are replaced by wrappers. The
  // wrappers refer to these locals, which outlive every exchange of the loop.
  auto userReads = req.read_body_of;
  auto userPieces = req.on_body;
  // A redirect's own body is never read, nor handed to the caller.
  hop.read_body_of = [&](int status) { return !redirectStatus(status) && (!userReads || userReads(status)); };
  if (userPieces)
    hop.on_body = [&](int status, std::string_view piece) { return redirectStatus(status) || userPieces(status, piece); };
  for (int n = 0;; ++n) {
    auto r = once(ctx, hop);
    if (!r || !redirectStatus(r->status)) return r;
    std::string location(r->header.Get("Location"));
    // A redirect status without a Location is the final answer, and its body stays empty because
    // the wrapper above refused to read it.
    if (location.empty()) return r;
    auto base = boost::urls::parse_uri(hop.url);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!base || !ref) return Fail(URLErr(req, base::Errorf("redirect to %q: not an address", location)));
    boost::urls::url next;
    if (auto resolved = boost::urls::resolve(*base, *ref, next); !resolved)
      return Fail(URLErr(req, base::Errorf("redirect to %q: not an address", location)));
    auto red = [&](std::string text) {
      auto e = std::make_shared<ClientRedirectError>();
      e->text = std::move(text);
      return Fail(URLErr(req, Error(e)));
    };
    if (base->scheme() == "https" && next.scheme() != "https")
      return red("refused redirect from https to " + std::string(next.buffer()));
    // n counts the redirects already followed. With redirects = 2, the answers at n = 0 and 1 are
    // followed and a third redirect, at n = 2, is the error.
    if (n + 1 > req.redirects) return red("stopped after " + std::to_string(req.redirects) + " redirects");
    hop.url = std::string(next.buffer());
  }
}

namespace {

Result<ClientResponse> once(const Ctx& ctx, const ClientRequest& req) {
  if (ctx.Done()) return Fail(URLErr(req, ctx.Err()));
  // A line break inside a name or value would start a new header line on the wire, so such a
  // request is refused before connecting.
  for (const auto& f : req.header.Fields())
    if (f.name.find_first_of("\r\n") != std::string::npos || f.value.find_first_of("\r\n") != std::string::npos)
      return Fail(URLErr(req, base::Errorf("net/http: invalid header field %q", f.name)));
  auto t = targetOf(req);
  if (!t) return Fail(t.error());

  // The tighter of the two limits decides what a time-out is called.
  bool deadlineRules = false;
  std::chrono::nanoseconds limit = req.timeout;
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*d - std::chrono::steady_clock::now());
    if (limit.count() <= 0 || left < limit) {
      // A deadline that has just passed leaves zero or less, which further down would mean no
      // limit; one nanosecond still arms the timer. With a timeout of 5s and a deadline 2s away,
      // limit becomes 2s and a time-out is reported as the deadline's.
      limit = std::max(left, std::chrono::nanoseconds(1));
      deadlineRules = true;
    }
  }

  bhttp::request<bhttp::string_body> rq;
  // Beast throws when given the unknown verb, so a method it has no constant for is passed as
  // text.
  auto verb = bhttp::string_to_verb(req.method);
  if (verb == bhttp::verb::unknown) rq.method_string(req.method);
  else rq.method(verb);
  rq.target(t->path);
  rq.version(11);
  rq.set(bhttp::field::host, t->authority);
  for (const auto& f : req.header.Fields()) rq.insert(f.name, f.value);
  // A POST with an empty body comes here too, so that it states Content-Length: 0 and the server
  // does not have to guess.
  bool sendsBody = !req.body.empty() || (req.method != "GET" && req.method != "HEAD");
  if (sendsBody) {
    rq.body() = req.body;
    rq.prepare_payload();
  }

  // Declared before the socket and timers so that it is destroyed after them. The handlers refer
  // to locals of this function, so none of them may run once io.run() has returned.
  net::io_context io(1);
  tcp::socket sock(io);
  net::steady_timer timer(io);
  net::steady_timer silence(io);
  enum class End { Done, Failed, TimedOut, Canceled, Stalled } end = End::Done;
  ErrorCode failure;
  bool connecting = true;
  // Closing the socket makes a pending operation complete with an abort error, which comes back
  // through fail. The test on end keeps that late error from replacing TimedOut, Canceled or
  // Stalled. Cancelling both timers matters as well: a waiting timer would hold io.run() until it
  // expired.
  auto finish = [&](End why) {
    if (end == End::Done) end = why;
    ErrorCode ignored;
    sock.close(ignored);
    timer.cancel();
    silence.cancel();
  };
  // Every read that brings data gives the server the whole stall time again.
  auto heard = [&] {
    // After the end has been decided the timer must not be armed again, or the loop would wait for
    // it.
    if (req.stall.count() <= 0 || end != End::Done) return;
    // Setting a new expiry cancels the earlier wait, whose handler then gets an error and does
    // nothing.
    silence.expires_after(req.stall);
    silence.async_wait([&](ErrorCode e) {
      if (!e) finish(End::Stalled);
    });
  };
  auto fail = [&](const ErrorCode& ec) {
    if (end == End::Done) failure = ec;
    finish(End::Failed);
  };

  ErrorCode ec;
  tcp::endpoint ep;
  auto addr = net::ip::make_address(t->host, ec);
  int port = std::atoi(t->port.c_str());
  // A literal address with a numeric port in range needs no resolver; anything else, a host name
  // for instance, is looked up.
  if (!ec && port > 0 && port < 65536) {
    ep = tcp::endpoint(addr, static_cast<unsigned short>(port));
  } else {
    tcp::resolver res(io);
    auto found = res.resolve(t->host, t->port, ec);
    if (ec || found.empty()) return Fail(URLErr(req, base::Errorf("dial tcp %s: lookup %s: no such host", t->authority, t->host)));
    ep = *found.begin();
  }

  ClientResponse out;
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::buffer_body> parser;
  // Beast's own body limit would turn a long body into an error. It is lifted because max_body is
  // counted by hand below, which ends in a shortened body with cut set.
  parser.body_limit(boost::none);
  parser.header_limit(64 * 1024);
  // An answer to HEAD may state a length yet carries no body; without this the parser would wait
  // for bytes that do not come.
  if (req.method == "HEAD") parser.skip(true);
  std::string chunk(64 * 1024, '\0');
  bool skipBody = req.skip_body;

  // Writes the request and reads the answer over a connected stream.
  auto exchange = [&](auto& stream) {
    // The function calls itself for the next piece, so it holds itself weakly; a strong reference
    // would be a cycle that is never freed. The strong one sits in running until the loop is over.
    auto readBody = std::make_shared<std::function<void()>>();
    *readBody = [&, readBody = std::weak_ptr<std::function<void()>>(readBody)] {
      if (parser.is_done() || skipBody) {
        finish(End::Done);
        return;
      }
      // The parser moves data and size forward as it fills the chunk, so both are set again before
      // each read. What it wrote is the difference: 65536 minus 65000 left makes 536 bytes.
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      // Some, not all: a piece is handed over as soon as it arrives, not once 64 KiB have.
      bhttp::async_read_some(stream, buf, parser, [&, readBody](ErrorCode e, size_t) {
        // need_buffer says that the chunk is full, not that reading failed; the next round offers
        // it empty again.
        if (e == bhttp::error::need_buffer) e = {};
        size_t got = chunk.size() - parser.get().body().size;
        if (got > 0) heard();
        if (req.on_body) {
          // The piece goes before a failure is told, so a cut stream's last bytes count.
          if (got > 0 && !req.on_body(out.status, std::string_view(chunk.data(), got))) {
            finish(End::Done);
            return;
          }
        } else {
          // With max_body 10 and 8 bytes kept, room is 2: a piece of 5 adds 2 and sets cut. A body
          // of exactly 10 bytes is not cut, because got never exceeds room.
          size_t room = req.max_body - std::min(req.max_body, out.body.size());
          out.body.append(chunk.data(), std::min(got, room));
          if (got > room) {
            out.cut = true;
            finish(End::Done);
            return;
          }
        }
        if (e) return fail(e);
        if (auto next = readBody.lock()) (*next)();
      });
    };
    bhttp::async_write(stream, rq, [&, readBody](ErrorCode e, size_t) {
      if (e) return fail(e);
      bhttp::async_read_header(stream, buf, parser, [&, readBody](ErrorCode e, size_t) {
        if (e) return fail(e);
        heard();
        const auto& h = parser.get();
        // Status and header are stored before the first body read, since on_body is handed
        // out.status with each piece.
        out.status = static_cast<int>(h.result_int());
        out.status_line = std::to_string(out.status);
        if (!h.reason().empty()) out.status_line += " " + std::string(h.reason());
        for (const auto& f : h) out.header.Add(f.name_string(), f.value());
        if (req.read_body_of && !req.read_body_of(out.status)) skipBody = true;
        (*readBody)();
      });
    });
    return readBody;  // kept alive until the loop ends
  };

  std::optional<net::ssl::context> tlsCtx;
  // The stream borrows sock by reference, so finish, which closes sock, ends a TLS exchange as
  // well.
  std::optional<net::ssl::stream<tcp::socket&>> tlsStream;
  if (t->tls) {
    tlsCtx.emplace(net::ssl::context::tls_client);
    ErrorCode e;
    if (req.ca_file.empty()) tlsCtx->set_default_verify_paths(e);
    else tlsCtx->load_verify_file(req.ca_file, e);
    if (e) return Fail(URLErr(req, base::Errorf("tls: the certificate authorities could not be read: %s", e.message())));
    // Checking the chain alone would accept a valid certificate issued to another host; the
    // callback set below adds the match against t->host.
    tlsCtx->set_verify_mode(net::ssl::verify_peer);
    tlsStream.emplace(sock, *tlsCtx);
    tlsStream->set_verify_callback(net::ssl::host_name_verification(t->host));
    // Servers pick their certificate by name; an address is not sent as one.
    ErrorCode notAddress;
    (void)net::ip::make_address(t->host, notAddress);
    if (notAddress) SSL_set_tlsext_host_name(tlsStream->native_handle(), t->host.c_str());
  }
  std::shared_ptr<std::function<void()>> running;
  // Starts the stall time before connecting, so a server that does not accept or answer is covered
  // too.
  heard();

  sock.async_connect(ep, [&](ErrorCode e) {
    if (e) return fail(e);
    connecting = false;
    if (!tlsStream) {
      running = exchange(sock);
      return;
    }
    tlsStream->async_handshake(net::ssl::stream_base::client, [&](ErrorCode e) {
      if (e) return fail(e);
      running = exchange(*tlsStream);
    });
  });
  if (limit.count() > 0) {
    timer.expires_after(limit);
    timer.async_wait([&](ErrorCode e) {
      if (!e) finish(End::TimedOut);
    });
  }

  // Shared with the callback, which may still hold it when this function is leaving.
  auto waker = std::make_shared<Waker>();
  {
    base::Lock l(waker->mu);
    waker->io = &io;
    waker->stop = [&] { finish(End::Canceled); };
  }
  base::Registration reg = ctx.OnDone([waker] {
    base::Lock l(waker->mu);
    // The context can end on another thread, while the socket and timers belong to the loop's
    // thread. Posting makes finish run there.
    if (waker->io) net::post(*waker->io, waker->stop);
  });
  io.run();
  {
    base::Lock l(waker->mu);
    // From here a late callback finds no loop and does nothing. A stop posted just before this is
    // dropped with io, without being run.
    waker->io = nullptr;
  }
  reg.Stop();

  switch (end) {
    case End::Done:
      return out;
    case End::Canceled:
      return Fail(URLErr(req, ctx.Err()));
    case End::TimedOut:
      // The caller's own deadline or cancellation is reported as the context's error;
      // ClientTimeoutError is left for the request's timeout.
      if (deadlineRules || ctx.Done()) return Fail(URLErr(req, ctx.Done() ? ctx.Err() : base::ErrDeadlineExceeded()));
      return Fail(URLErr(req, Error(std::make_shared<ClientTimeoutError>())));
    case End::Stalled: {
      auto e = std::make_shared<ClientStallError>();
      e->after = req.stall;
      return Fail(URLErr(req, Error(e)));
    }
    case End::Failed:
      break;
  }
  return Fail(URLErr(req, causeOf(failure, connecting, *t)));
}

}  // namespace

}  // namespace qm::http
