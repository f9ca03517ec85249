// Host-and-port texts as HTTP writes them, and the loopback tests that keep the
// host to this machine. No name is ever looked up: only IP literals and the exact
// word "localhost" count.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace qm::http {

struct HostPort {
  std::string host, port;
};

// Go's net.SplitHostPort: "name:port", "1.2.3.4:port" or "[v6]:port". The port may
// be empty; no brackets are left in the host.
Result<HostPort> SplitHostPort(std::string_view hostport);
// The reverse: brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IP address literal: IPv4 dotted decimal (no leading zeros) or IPv6 (no zone).
struct IP {
  std::array<uint8_t, 16> bytes{};  // IPv4 as its IPv4-mapped IPv6 form
  bool v4 = false;                  // written as dotted decimal
};
std::optional<IP> ParseIP(std::string_view s);

// 127.0.0.0/8 (also IPv4-mapped) or ::1.
bool IsLoopback(const IP& ip);

// True when the text is an IP literal of a loopback address.
bool LoopbackIP(std::string_view host);

// The "Host" test of every route: host and port that split, with the host exactly
// "localhost" or a loopback IP literal.
bool LoopbackHost(std::string_view hostport);

}  // namespace qm::http
