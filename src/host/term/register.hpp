// The terminals on the RPC surface: clients open shells, list them, attach to
// their output as a stream, type into them, resize, rename and close them.
//
//   "term.open"    owner  a shell in a working folder, or the home folder
//   "term.list"    watch  the shells of a project ("~": those with no project)
//   "term.attach"  watch  the output as a stream, the replay first
//   "term.input"   owner  bytes to type (in order per connection)
//   "term.resize"  owner  a new size, pushed as "term.resized" (in order)
//   "term.rename"  owner  a new title, pushed as "term.renamed"
//   "term.close"   owner  ends a shell (a session's terminal ends with its session)
//
// A watching device may attach to every terminal except a shell opened with no
// project; it lists none of those.
//
// Threads: handlers run on the connection's workers; "term.input" and
// "term.resize" run one after another per connection. Each attach stream is fed
// on its connection's event loop, which reads the terminal while it is attached.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "host/term/term.hpp"
#include "host/files/checkouts.hpp"
#include "lib/base/error.hpp"
#include "proto/records.hpp"

namespace qm::api {
class Server;
}

namespace qm::term {

// The trimmed title, or why it cannot be a terminal's name.
Result<std::string> CheckTitle(std::string_view title);

// Registers the seven methods. The manager and the checkouts must outlive the
// server's connections.
void Register(api::Server& srv, Manager& m, const files::Checkouts& checkouts);
// The server keeps the checkouts: a temporary would be gone before the first call.
void Register(api::Server& srv, Manager& m, const files::Checkouts&& checkouts) = delete;

}  // namespace qm::term
