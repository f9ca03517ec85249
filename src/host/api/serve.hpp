// ServeConn: runs one RPC connection over a transport from the moment it is open
// until it ends, and returns the error that ended its reading once every task of
// the connection has finished. The loopback "/ws" endpoint calls it with the role
// "owner"; the relay hands each paired device's channel to it with that device's
// role. Run it from a coroutine on a strand or on an event loop that one thread
// runs: the connection's reader and writer share that executor (no hand-off
// between them), and it never blocks the thread.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "host/api/server.hpp"
#include "host/api/transport.hpp"

namespace qm::api {

asio::awaitable<Error> ServeConn(Server& srv, Ctx ctx, std::shared_ptr<Transport> t, wire::Role role);

}  // namespace qm::api
