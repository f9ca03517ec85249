// The debug.* methods: a client starts, follows, inspects, steps and stops
// debugging with them, and edits the project's breakpoints.
//
// Threads: the handlers run on the connection's request workers, side by side;
// all their state is the Debugger's.
#pragma once

#include "host/debug/debugger.hpp"

namespace qm::api {
class Server;
}

namespace qm::debug {

void Register(api::Server& srv, Debugger& d);

}  // namespace qm::debug
