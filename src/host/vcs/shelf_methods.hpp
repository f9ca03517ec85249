// The shelf methods on the RPC server, through the method adapter. Before any
// body runs, the checkout's repository is named (its main folder relative to
// the project root, shared by every worktree of it), and the shelves of a
// repository of the project whose folder has moved are adopted: a shelf path
// that no longer names a repository, one of whose shelves records a root
// commit of this repository, is moved to this repository's path. Adoptions
// for one project are serialised, so two requests never move the same folder.
//
// Threads: the workers of the RPC server, several at once.
#pragma once

#include <functional>
#include <string>

#include "host/api/server.hpp"
#include "host/vcs/adapter.hpp"
#include "host/vcs/shelfstore.hpp"

namespace qm::vcs {

// Registers "vcs.shelves", "vcs.shelve", "vcs.unshelve", "vcs.shelfDiff" and
// "vcs.shelfDrop". The store must outlive the server.
void RegisterShelf(api::Server& srv, const Checkouts& checkouts, GitRuns& runs, ShelfStore& store);

// The repository path under which the checkout's shelves are kept.
Result<std::string> shelfRepo(const Checkouts& checkouts, const std::string& projectId, const std::string& folder);

// Adopts the shelves of gone repository paths that share a root commit with
// the checkout's repository.
qm::Status adoptMoved(const Ctx& ctx, ShelfStore& store, const std::string& projectId, const std::string& repo,
                      const std::function<bool(const std::string&)>& gone, const std::string& folder);

// Names the repository, adopts moved shelves, then runs the step under the path.
qm::Status withShelfRepo(const Checkouts& checkouts, ShelfStore& store, const proto::CheckoutParams& at,
                         const std::string& folder, const std::function<qm::Status(const std::string& repo)>& step);

}  // namespace qm::vcs
