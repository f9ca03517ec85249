/*
 * Sends one HTTP POST from a command to the host process on the loopback address, and checks the
 * bearer token on the receiving side. ToHost accepts a session and an endpoint, adds token and
 * launch from the environment and builds the URL; Post turns that into raw request text and a
 * single deadline. Poster then connects, sends and reads on a non-blocking socket, and all its
 * waiting goes through one poll that also watches for the context's end.
 */
#include "lib/hostcall/hostcall.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "lib/base/gofmt.hpp"
#include "lib/http/addr.hpp"

namespace qm::hostcall {

// Accepts 1 to 64 ASCII letters, digits, '-' and '_', with no '-' in front: "a-1" passes, "-a"
// does not. None of these needs escaping in a query, which lets ToHost paste the id into the URL
// as it is.
bool ValidSessionID(std::string_view id) {
  if (id.empty() || id.size() > 64 || id[0] == '-') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool LoopbackEndpoint(std::string_view address) {
  auto u = boost::urls::parse_uri(address);
  if (!u) return false;
  if (u->scheme() != "http") return false;
  if (!u->has_authority() || u->has_userinfo() || u->has_query() || u->has_fragment()) return false;
  std::string hostport(u->encoded_host_and_port());
  auto hp = http::SplitHostPort(hostport);
  if (!hp) return false;
  if (hp->host != "127.0.0.1" && hp->host != "::1") return false;
  int port = 0;
  const char* b = hp->port.data();
  const char* e = b + hp->port.size();
  auto [p, ec] = std::from_chars(b, e, port);
  // The whole port text must be digits: from_chars stops at the first other character, and p != e
  // catches that.
  if (hp->port.empty() || ec != std::errc() || p != e || port < 1 || port > 65535) return false;
  std::string back = hp->host == "::1" ? "[::1]:" + std::to_string(port) : "127.0.0.1:" + std::to_string(port);
  return back == hostport;
}

std::optional<HostTarget> ToHost(std::string_view endpoint, std::string_view session) {
  if (!ValidSessionID(session)) return std::nullopt;
  if (!LoopbackEndpoint(endpoint)) return std::nullopt;
  HostTarget t;
  const char* tok = std::getenv("QUILLMERE_HOOK_TOKEN");
  const char* launch = std::getenv("QUILLMERE_LAUNCH");
  // An unset variable becomes an empty string; the target is still returned.
  t.token = tok ? tok : "";
  t.launch = launch ? launch : "";
  // Post appends its query right behind this, so further parameters have to begin with '&'.
  t.url = std::string(endpoint) + "?session=" + std::string(session);
  return t;
}

namespace {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr size_t MaxAnswerHeader = 64 * 1024;

// The context's end as a byte on a pipe, for the polls to wake on; the pipe
// outlives a callback that is still writing to it.
struct CancelPipe {
  // -1 means not open, so the destructor closes nothing if pipe2 failed.
  int r = -1, w = -1;
  ~CancelPipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

// One POST on a socket of its own, every wait a poll bounded by the limit and
// woken by the context's end. The commands that post start and end on every
// event, and an event loop of their own cost them more than the post does.
class Poster {
 public:
  Poster(const Ctx& ctx, std::optional<Clock::time_point> until) : ctx_(ctx), until_(until) {}
  ~Poster() {
    // Ends the registration before the socket goes; a callback already running still has its own
    // share of the pipe.
    reg_.Stop();
    if (fd_ >= 0) ::close(fd_);
  }

  Result<http::ClientResponse> Run(const std::string& host, int port, const std::string& request, size_t maxBody) {
    if (ctx_.Done()) return Fail(ctx_.Err());
    auto cancel = std::make_shared<CancelPipe>();
    // Non-blocking, so the callback's write cannot hold up whoever ends the context.
    int cp[2];
    if (::pipe2(cp, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(base::Errno(errno));
    cancel->r = cp[0];
    cancel->w = cp[1];
    cancel_ = cancel;
    // Captures the pipe and not this, because the callback may still be running when the Poster is
    // gone.
    reg_ = ctx_.OnDone([cancel] {
      // The byte is never read back, so the pipe stays readable and any later wait fails at once
      // too.
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(cancel->w, &b, 1);
    });

    sockaddr_storage sa{};
    socklen_t len = 0;
    int family = host == "::1" ? AF_INET6 : AF_INET;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(uint16_t(port));
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&sa);
      a->sin_family = AF_INET;
      a->sin_port = htons(uint16_t(port));
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return Fail(base::Errno(errno));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      // A non-blocking connect normally reports EINPROGRESS. The socket turns writable when the
      // attempt is over, whether it worked or not, and SO_ERROR then tells which.
      if (errno != EINPROGRESS) return Fail(dialError(errno));
      if (auto st = wait(POLLOUT); !st) return Fail(st.error());
      int err = 0;
      socklen_t elen = sizeof err;
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
      if (err) return Fail(dialError(err));
    }
    for (size_t sent = 0; sent < request.size();) {
      // send may take just part of the request, so the loop goes on from sent. MSG_NOSIGNAL turns
      // a connection closed by the other side into an error instead of a SIGPIPE that would end
      // the process.
      ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += size_t(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (auto st = wait(POLLOUT); !st) return Fail(st.error());
      } else {
        return Fail(base::Errorf("writing the request: %w", base::Errno(errno)));
      }
    }
    return read(maxBody);
  }

 private:
  Error dialError(int e) { return base::Errorf("dial tcp: %w", base::Errno(e)); }

  // Returns once the socket is ready, the deadline has passed or the context has ended. The time
  // left is worked out anew on each round, so interrupted polls do not stretch the limit.
  Status wait(short events) {
    for (;;) {
      int timeout = -1;
      if (until_) {
        auto left = *until_ - Clock::now();
        if (left <= Clock::duration::zero()) return Fail(Error(std::make_shared<http::ClientTimeoutError>()));
        // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would spin until
        // the deadline.
        timeout = int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      pollfd pf[2] = {{fd_, events, 0}, {cancel_->r, POLLIN, 0}};
      int n = ::poll(pf, 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(base::Errno(errno));
      // Looked at before the socket, so a cancel wins even when data is ready.
      if (pf[1].revents) return Fail(ctx_.Err() ? ctx_.Err() : base::ErrCanceled());
      // Errors and hang-ups count as ready as well; the next call on the socket reports them.
      if (pf[0].revents) return {};
    }
  }

  Result<http::ClientResponse> read(size_t maxBody) {
    bhttp::response_parser<bhttp::buffer_body> p;
    p.header_limit(MaxAnswerHeader);
    // The parser's own limit is off because the cap below cuts a long body short instead of
    // failing.
    p.body_limit(boost::none);
    // Room for the longest header allowed plus one read of 16 KiB, 80 KiB in all.
    boost::beast::flat_buffer buf(MaxAnswerHeader + 16 * 1024);
    std::string chunk(16 * 1024, '\0');
    http::ClientResponse out;
    // True when the parser needs bytes from the socket; false while the buffer still holds some it
    // can use.
    bool more = true;
    while (!p.is_done()) {
      boost::beast::error_code ec;
      if (more) {
        if (auto st = wait(POLLIN); !st) return Fail(st.error());
        if (buf.size() >= buf.max_size()) return Fail(base::New("reading the answer: its header is too long"));
        auto room = buf.prepare(std::min<size_t>(16 * 1024, buf.max_size() - buf.size()));
        ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) return Fail(base::Errorf("reading the answer: %w", base::Errno(errno)));
        if (n == 0) {
          if (!p.got_some()) return Fail(base::New("reading the answer: the connection closed without one"));
          // The end of the connection is a proper end for an answer without a stated length; for
          // one cut off in the middle the parser sets an error.
          p.put_eof(ec);
          if (ec) return Fail(base::Errorf("reading the answer: %s", ec.message()));
          break;
        }
        buf.commit(size_t(n));
      }
      // The body's bytes go through one piece at a time, kept up to the cap.
      p.get().body().data = chunk.data();
      // Goes in as the space offered and comes back as the space left over: 16284 left of 16384
      // means 100 bytes were written.
      p.get().body().size = chunk.size();
      buf.consume(p.put(buf.data(), ec));
      if (p.is_header_done()) {
        size_t got = chunk.size() - p.get().body().size;
        // With a cap of 1000 and 900 bytes kept, room is 100; if 250 arrive, 100 are added, cut is
        // set and reading stops. A body of exactly 1000 is not marked as cut.
        size_t room = maxBody - std::min(maxBody, out.body.size());
        out.body.append(chunk.data(), std::min(got, room));
        if (got > room) {
          out.cut = true;
          break;
        }
      }
      // Means that chunk is full, not that anything failed; the next round offers it again from
      // the start.
      if (ec == bhttp::error::need_buffer) ec = {};
      more = ec == bhttp::error::need_more || buf.size() == 0;
      if (ec == bhttp::error::need_more) continue;
      if (ec) return Fail(base::Errorf("reading the answer: %s", ec.message()));
    }
    if (!p.is_header_done()) return Fail(base::New("reading the answer: it ended before its header"));
    const auto& h = p.get();
    out.status = int(h.result_int());
    // Gives "404 Not Found", or just the number when the answer has no reason text.
    out.status_line = std::to_string(out.status);
    if (!h.reason().empty()) out.status_line += " " + std::string(h.reason());
    for (const auto& f : h) out.header.Add(f.name_string(), f.value());
    return out;
  }

  Ctx ctx_;
  std::optional<Clock::time_point> until_;
  std::shared_ptr<CancelPipe> cancel_;
  base::Registration reg_;
  int fd_ = -1;
};

}  // namespace

Result<http::ClientResponse> HostTarget::Post(const Ctx& ctx, std::string_view query, std::string_view body,
                                              size_t max_body, std::chrono::nanoseconds limit) const {
  // Both values go into the request text unescaped; a line break in one would end its header and
  // start another.
  for (std::string_view v : {std::string_view(token), std::string_view(launch)})
    if (v.find_first_of("\r\n") != std::string_view::npos)
      return Fail(base::New("net/http: invalid header field value"));
  // url is "http://" and an endpoint LoopbackEndpoint took, then the query.
  std::string_view rest = std::string_view(url).substr(7);
  // The first slash starts the path and ends the authority. An endpoint without a path has none
  // and is refused here.
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return Fail(base::New("not a loopback endpoint: " + url));
  std::string authority(rest.substr(0, slash));
  auto hp = http::SplitHostPort(authority);
  if (!hp) return Fail(base::New("not a loopback endpoint: " + url));
  int port = 0;
  std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  std::string request = "POST " + std::string(rest.substr(slash)) + std::string(query) + " HTTP/1.1\r\nHost: " + authority +
                        "\r\nAuthorization: Bearer " + token + "\r\nQuillmere-Launch: " + launch +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request.append(body);
  std::optional<Clock::time_point> until;
  // A limit of zero or less sets no deadline of its own.
  if (limit.count() > 0) until = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  // The earlier end counts: a limit of 5 s under a context with 2 s left gives 2 s.
  if (auto d = ctx.Deadline(); d && (!until || *d < *until)) until = *d;
  return Poster(ctx, until).Run(std::string(hp->host), port, request, max_body);
}

bool HasBearer(const http::Request& req, std::string_view token) {
  // An empty token matches no request; otherwise a bare "Bearer " would be accepted.
  if (token.empty()) return false;
  std::string want = "Bearer " + std::string(token);
  std::string_view got = req.header.Get("Authorization");
  // The comparison takes the same time wherever the first difference lies. It needs equal lengths,
  // so the sizes are checked first.
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace qm::hostcall
