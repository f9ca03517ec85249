// git's stash of a checkout: the list, stashing all or some files (untracked
// ones too when asked), bringing a stash back, turning one into a branch,
// dropping one and putting a dropped one back. A stash is named by its full
// commit id on the wire, never by its position: each request finds the
// position afresh.
//
// Writes to the stash list of one repository (push, drop, branch, store) are
// serialised by the host per common git folder, and the position of a stash is
// looked up under that lock right before the command that uses it, so a drop
// never removes another stash that a request of the host moved into its place.
//
// No state beyond those locks; blocking; any thread.
#pragma once

#include <string>
#include <vector>

#include "host/vcs/common.hpp"
#include "host/vcs/operation_records.hpp"
#include "host/vcs/stash_records.hpp"

namespace qm::vcs {

inline constexpr int MaxStashes = 200;
inline constexpr size_t MaxStashPaths = 1000;

// The newest 200 stashes, newest first.
Result<std::vector<Stash>> Stashes(const Ctx& ctx, const std::string& dir);

struct stashAt {
  std::string ref;  // "stash@{n}"
  vcs::Stash stash;
};
// The stash's current position; "not_found" when it is not listed.
Result<stashAt> stashRef(const Ctx& ctx, const std::string& dir, const std::string& id);

// Stashes the changes of the paths (none: all), with untracked files when asked.
qm::Status StashChanges(const Ctx& ctx, const std::string& dir, const std::string& message, bool untracked,
                        const std::vector<std::string>& paths);
// Applies the stash; drops it after a clean apply unless keep.
Result<std::vector<ConflictFile>> Unstash(const Ctx& ctx, const std::string& dir, const std::string& id, bool keep);
// A new branch at the stash's base, checked out, with the stash applied (and
// dropped when it applied cleanly).
Result<std::vector<ConflictFile>> StashBranch(const Ctx& ctx, const std::string& dir, const std::string& id,
                                              const std::string& name);
Result<StashDropped> DropStash(const Ctx& ctx, const std::string& dir, const std::string& id);
// Puts a dropped stash back on top of the list.
qm::Status RestoreStash(const Ctx& ctx, const std::string& dir, const std::string& commit, const std::string& message);

}  // namespace qm::vcs
