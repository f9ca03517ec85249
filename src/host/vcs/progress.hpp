// How far a rebase, cherry-pick or revert under way has come, from git's own
// files: the step and the number of steps of a rebase, the commits left, and
// the commit stopped at with its subject. Read failures give empty or zero
// values, never an error. Only the files of git's merge backend are read, so
// a rebase git runs with its apply backend shows no progress.
#pragma once

#include <optional>
#include <string>

#include "host/vcs/records.hpp"
#include "lib/base/ctx.hpp"

namespace qm::vcs {

// None for any other operation, and when there is nothing to show.
std::optional<OperationProgress> progress(const Ctx& ctx, const std::string& folder, const std::string& operation);

}  // namespace qm::vcs
