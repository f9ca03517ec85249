// Keeping uncommitted work: everything not committed in a worktree (changed,
// staged, deleted and untracked files; ignored ones left out) saved as one
// commit that no branch points to, so that it can be brought back by its id.
// The worktree's files, its index and its refs are left as they were: the
// commit is built through a private copy of the index.
//
// Blocking; cancelled by the caller's context; may run beside other git
// commands on the same worktree (it takes no index lock there).
#pragma once

#include <string>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"

namespace qm::gitx {

// The id of the new commit; empty (and no error) when nothing differs from HEAD.
Result<std::string> KeepWork(const Ctx& ctx, const std::string& dir, const std::string& message);

}  // namespace qm::gitx
