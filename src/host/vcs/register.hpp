// Register puts the version-control methods on the RPC server, each through
// the method adapter (adapter.hpp), one row per method in a fixed order.
//
// Start-up calls it once, before the server serves, with the checkout resolver
// (the projects' Checkout), the local history (none: noHistory), the projects'
// pull modes (none: noPullModes) and the audit recorder (none: a sink). What it
// captures must outlive the server and be safe for concurrent use.
#pragma once

#include "host/api/server.hpp"
#include "host/vcs/adapter.hpp"

namespace qm::vcs {

void Register(api::Server& srv, const Checkouts& checkouts, History* history = nullptr, PullModes* pullModes = nullptr,
              Audit audit = {});

// The branch, tag and operation methods, in their order; Register calls it
// once, after the change methods and before "vcs.branches".
void registerBranches(api::Server& srv, const Checkouts& checkouts, GitRuns& runs, const Audit& audit);

}  // namespace qm::vcs
