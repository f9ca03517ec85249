// Rebase by steps: the commits of the checked-out branch after a chosen one,
// kept, reworded, squashed, fixed up or dropped, in a new order. The request
// is checked against the branch as it is now, turned into a todo list for
// git's interactive rebase, and run without an editor; new messages are
// applied by exec steps that amend the commit from message files the host
// wrote in its rebase folder inside the checkout's git folder.
//
// State: one lock per checkout git folder (holdRebase), held while a rebase is
// prepared and run and by a rebase's skip, continue and abort, so no request
// empties the rebase folder of another. Blocking; any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/vcs/common.hpp"
#include "host/vcs/operation_records.hpp"
#include "lib/base/keyed.hpp"

namespace qm::vcs {

inline constexpr std::string_view RebaseFolder = "quillmere-rebase";
inline constexpr std::string_view AmendCommand = "git commit --amend --quiet --allow-empty --no-verify -F";

// The checkout's rebase lock (keyed by its rebase folder; by the folder itself
// when git cannot say where that is).
std::unique_ptr<base::KeyedMutex::Held> holdRebase(const Ctx& ctx, const std::string& folder);

Result<std::vector<ConflictFile>> Rebase(const Ctx& ctx, const std::string& folder, const RebaseParams& p);

// The steps name each commit once and make sense in their order.
qm::Status checkSteps(const std::vector<std::string>& commits, const std::vector<RebaseStep>& steps);
// How many of the commits the branch's upstream holds, and its name.
std::pair<int64_t, std::string> onUpstream(const Ctx& ctx, const std::string& folder,
                                           const std::vector<std::string>& commits);
// Writes the todo list and the message files into the rebase folder: the
// todo file's path.
Result<std::string> writeTodo(const Ctx& ctx, const std::string& folder, const std::string& rebaseFolder,
                              const std::vector<RebaseStep>& steps);
// The commit's whole message, trimmed.
Result<std::string> messageOf(const Ctx& ctx, const std::string& folder, const std::string& commit);
// The exec line that amends the commit with the message file.
std::string amendLine(const std::string& messageFile);

}  // namespace qm::vcs
