// "serve": the host. Internals exposed for tests.
#pragma once

#include <string>
#include <string_view>

#include "host/httpd/server.hpp"
#include "lib/base/error.hpp"

namespace qm::quillmere {

extern const char* const ServeUsage;

// Listens on a loopback IP address only; a host name, even "localhost", is refused.
Result<httpd::Listener> listenLoopback(std::string_view addr);
// Whether the listen error is a fixed port being taken (not port "" or "0").
bool taken(const Error& err, std::string_view addr);

}  // namespace qm::quillmere
