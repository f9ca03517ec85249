// "app.whatsNew" on the RPC server (target qm_webui_rpc, apart from the file
// server so that the latter needs nothing of the RPC server).
#pragma once

#include <string>

#include "host/webui/whatsnew.hpp"

namespace qm::api {
class Server;
}

namespace qm::webui {

// Registers "app.whatsNew" with the build's version string; the notes source must
// outlive the server. Any client may call it; it never fails.
void Register(api::Server& server, std::string version, const Notes& notes);

}  // namespace qm::webui
