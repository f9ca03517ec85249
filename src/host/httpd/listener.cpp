/*
 * Turns a "host:port" string into a bound, listening TCP socket and wraps it in a move-only owner
 * of the descriptor. Listen parses the address, builds the matching IPv4 or IPv6 socket address,
 * then runs socket, bind and listen in that order, and reports failures as an OpError. An fd_ of
 * -1 means the Listener owns nothing.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "host/httpd/server.hpp"

namespace qm::httpd {

namespace {

Error ListenErr(std::string addr, std::string_view call, int code) {
  auto n = std::make_shared<OpError>();
  n->op = "listen";
  n->net = "tcp";
  n->addr = std::move(addr);
  Error sys = base::Errno(code);
  n->err = base::Wrap(std::string(call) + ": " + sys.Text(), {sys});
  return Error(n);
}

}  // namespace

Listener::Listener(Listener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), addr_(std::move(o.addr_)), port_(std::exchange(o.port_, 0)) {}

Listener& Listener::operator=(Listener&& o) noexcept {
  // Without this check, self-assignment would close the descriptor it is meant to keep.
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    addr_ = std::move(o.addr_);
    port_ = std::exchange(o.port_, 0);
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The caller must close the returned descriptor, since the destructor then finds -1 and does
// nothing.
int Listener::Release() { return std::exchange(fd_, -1); }

Result<Listener> Listen(std::string_view addr) {
  auto hp = http::SplitHostPort(addr);
  if (!hp) {
    auto n = std::make_shared<OpError>();
    n->op = "listen";
    n->net = "tcp";
    n->addr = std::string(addr);
    n->err = hp.error();
    return Fail(Error(n));
  }
  auto ip = http::ParseIP(hp->host);
  // An empty port stays 0, which lets the kernel choose a free one at bind.
  int port = 0;
  if (!hp->port.empty()) {
    auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    // The whole text must be a number in range: "80x" stops early and "70000" is too large.
    // Clearing ip sends both to the error below.
    if (ec != std::errc() || p != hp->port.data() + hp->port.size() || port < 0 || port > 65535) ip.reset();
  }
  if (!ip) {
    auto n = std::make_shared<OpError>();
    n->op = "listen";
    n->net = "tcp";
    n->addr = std::string(addr);
    n->err = base::New("an IP address and a port are needed");
    return Fail(Error(n));
  }

  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = ip->v4 ? AF_INET : AF_INET6;
  if (ip->v4) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    // The IPv4 address sits in the last 4 of the 16 bytes.
    std::memcpy(&s4->sin_addr, ip->bytes.data() + 12, 4);
    len = sizeof *s4;
  } else {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&s6->sin6_addr, ip->bytes.data(), 16);
    len = sizeof *s6;
  }
  std::string shown = http::JoinHostPort(hp->host, hp->port);

  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(ListenErr(shown, "socket", errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps an IPv6 wildcard socket from also claiming the port for IPv4.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Fail(ListenErr(shown, "bind", e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(ListenErr(shown, "listen", e));
  }
  sockaddr_storage got{};
  socklen_t glen = sizeof got;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &glen);
  // Reads back the real port, which differs from the requested one when that was 0.
  int bound = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port)
                                : ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
  Listener l;
  l.fd_ = fd;
  l.port_ = bound;
  l.addr_ = http::JoinHostPort(hp->host, std::to_string(bound));
  return l;
}

}  // namespace qm::httpd
