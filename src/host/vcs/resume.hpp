// Going on with the operation under way: continue, skip and abort, and the
// gate every resumption of an operation git saved passes first (checkResume),
// which refuses a todo list that runs a command the host did not write or a
// saved merge strategy git would run as a program. Such an operation can only
// be finished in a terminal or aborted.
//
// A rebase's skip and continue hold the checkout's rebase lock (rebase.hpp),
// so they never overlap a rebase being prepared. No other state; blocking;
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/vcs/common.hpp"
#include "host/vcs/operation_records.hpp"

namespace qm::vcs {

// git's commands that continue and abort an operation; empty for a bisect.
struct resumeCommands {
  Args next, abort;
};
resumeCommands resumeFor(std::string_view operation);

qm::Status Abort(const Ctx& ctx, const std::string& folder);
Result<std::vector<ConflictFile>> Continue(const Ctx& ctx, const std::string& folder);
// Drops the commit a rebase, cherry-pick or revert stopped at.
Result<std::vector<ConflictFile>> Skip(const Ctx& ctx, const std::string& folder);

qm::Status checkResume(const Ctx& ctx, const std::string& folder, std::string_view operation);
qm::Status checkTodo(const Ctx& ctx, const std::string& folder, std::string_view operation);
qm::Status checkStrategy(const Ctx& ctx, const std::string& folder, std::string_view operation);
// Whether a todo line is the host's own amend from a message file in the
// rebase folder.
bool hostAmend(std::string_view line, const std::string& folder);

}  // namespace qm::vcs
