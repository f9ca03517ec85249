/*
 * Splits and joins host-and-port text, reads IP literals and decides whether a host means this
 * machine. Both IP families end up as the same 16 bytes, so one byte comparison serves IPv4 and
 * its mapped IPv6 spelling. LoopbackHost runs the chain: split, compare with "localhost", parse as
 * a literal, test the bytes; a failure at any step gives a plain false.
 */
#include "lib/http/addr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace qm::http {

namespace {

Error AddrError(std::string_view why, std::string_view addr) {
  return base::New("address " + std::string(addr) + ": " + std::string(why));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hp) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return Fail(AddrError("missing port in address", hp));
  std::string_view host;
  size_t j = 0, k = 0;
  // The colon found above proves that hp is not empty, so hp[0] may be read.
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return Fail(AddrError("missing ']' in address", hp));
    if (end + 1 == hp.size()) return Fail(AddrError("missing port in address", hp));
    // The closing bracket must sit right before the last colon: "[::1]:80" has end 4 and i 5. In
    // "[::1]:80:90" i is 8, and the colon at 5 picks the error.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return Fail(AddrError("too many colons in address", hp));
      return Fail(AddrError("missing port in address", hp));
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return Fail(AddrError("too many colons in address", hp));
  }
  // j and k step past the one bracket pair already accepted, so a further bracket, even in the
  // port, is an error.
  if (hp.substr(j).find('[') != std::string_view::npos) return Fail(AddrError("unexpected '[' in address", hp));
  if (hp.substr(k).find(']') != std::string_view::npos) return Fail(AddrError("unexpected ']' in address", hp));
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::optional<IP> ParseIP(std::string_view s) {
  // inet_pton refuses leading zeros, short forms and zones, as the rules here do.
  if (s.empty() || s.size() > 64 || s.find('\0') != std::string_view::npos) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise. An inner NUL was refused
  // above because it would hide the text behind it.
  std::string z(s);
  IP ip;
  in_addr a4{};
  if (inet_pton(AF_INET, z.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, z.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const IP& ip) {
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.bytes.data(), mapped, 12) == 0) return ip.bytes[12] == 127;
  static constexpr uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes.data(), one, 16) == 0;
}

bool LoopbackIP(std::string_view host) {
  auto ip = ParseIP(host);
  return ip && IsLoopback(*ip);
}

bool LoopbackHost(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return false;
  if (hp->host == "localhost") return true;
  return LoopbackIP(hp->host);
}

}  // namespace qm::http
