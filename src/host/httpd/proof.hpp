// "/quillmere/host-proof" on the loopback server: the host proves, without sending
// its token, that it knows the token that "host.json" records.
#pragma once

#include <string>

#include "lib/http/message.hpp"

namespace qm::httpd {

http::Handler HostProof(std::string token);

}  // namespace qm::httpd
