// The stash methods on the RPC server, through the method adapter: the list is
// a read; a stash, an apply and a stash branch name what they will write; a
// drop and a restore change no file.
#pragma once

#include "host/api/server.hpp"
#include "host/vcs/adapter.hpp"

namespace qm::vcs {

void registerStashes(api::Server& srv, const Checkouts& checkouts, GitRuns& runs);

}  // namespace qm::vcs
