// What the relay connection shares with every relay call: the errors callers
// tell apart, the check of a relay address, and the HTTP plumbing of the host
// interface (one request at a time through send, the answer's error code and
// its Retry-After wait).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "host/trust/records.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/http/client.hpp"

namespace qm::tunnel {

using Duration = std::chrono::nanoseconds;
using Route = trust::Route;

// Callers recognise these by identity.
const Error& errRefused();        // "the relay no longer accepts this machine's credential"
const Error& errRestarting();     // "the relay is restarting"
const Error& errNotRegistered();  // "this desktop is not registered with a relay"
const Error& errNotEnabled();     // "remote access is not enabled"
const Error& errNoSuchDesktop();  // "there is no such desktop"

// The host and port of a URL's authority, with ":80" when it names no port.
std::string hostPort(std::string_view host, std::string_view port);

// The base of the relay's host interface: scheme and host of the address with
// the path "/api/ide/v1/". Plain http only to a loopback host.
Result<std::string> apiBase(std::string_view relay);

// The answer's "error"."code", or empty.
std::string relayCode(const http::ClientResponse& r);
// The wait "Retry-After" asks for in whole seconds: 1 s to 300 s, or none.
Duration retryAfterOf(const http::ClientResponse& r);

// Error bodies of the host interface are read this far for their code.
inline constexpr size_t ErrorBodyMost = 4096;

// One relay call: a JSON body when given, the bearer credential when not
// empty, bounded by ctx and timeout, no redirect followed.
Result<http::ClientResponse> send(const Ctx& ctx, std::string_view method, const std::string& url,
                                  std::string_view credential, const std::optional<std::string>& body,
                                  Duration timeout, size_t maxBody = ErrorBodyMost);

}  // namespace qm::tunnel
