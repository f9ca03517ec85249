// The tests.* methods a client starts, stops and follows test runs with, and
// reads their trees, output, coverage and history through.
//
// Threads: the handlers run on the connection's request workers, side by side;
// all their state is the Runner's.
#pragma once

#include "host/testrun/runner.hpp"

namespace qm::api {
class Server;
}

namespace qm::testrun {

void Register(api::Server& srv, Runner& r);

}  // namespace qm::testrun
