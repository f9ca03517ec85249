// A checkout's branches, remote branches and tags (the refs listing), the
// switch to another branch, and the creation, renaming and deletion of local
// branches; with the small checks other commands share: whether a name is a
// ref git takes, whether a ref exists or a branch is in the way of a new one,
// and whether a switch or a hard reset would write a file the client may not
// touch.
//
// A name refusal never runs a git write: the fixed refusals ("", "@", "HEAD",
// a leading "-") run no git at all, the others only git's own name check. A
// git that gives no answer (a time-out, a held lock) is reported as that,
// never as a bad name or a missing branch.
//
// No state, no locks (git's own ref locking applies); blocking; any thread.
#pragma once

#include <string>
#include <string_view>

#include "host/vcs/common.hpp"
#include "host/vcs/ref_records.hpp"
#include "host/vcs/refname.hpp"

namespace qm::vcs {

inline constexpr std::string_view MsgNotBranchName = "that is not a branch name";
inline constexpr int64_t RefsCap = 16 * 1048576;

// The name is a branch name and the local branch exists.
qm::Status localBranch(const Ctx& ctx, const std::string& folder, const std::string& name);
// The name may be given to a new branch (ignore: the branch being renamed).
qm::Status newBranchName(const Ctx& ctx, const std::string& folder, const std::string& name,
                         const std::string& ignore);
// git keeps no branches a and a/b at once: the existing branch that lies below
// the name or above it, else empty.
Result<std::string> branchInTheWay(const Ctx& ctx, const std::string& folder, const std::string& name,
                                   const std::string& ignore);
// The full commit id a client's branch, tag or commit name resolves to.
Result<std::string> commitOf(const Ctx& ctx, const std::string& folder, const std::string& name);

// Every path a checkout of the target would write may be touched by the client.
qm::Status switchTargets(const Ctx& ctx, const std::string& folder, const std::string& target);
// Every NUL-separated path the read-only command lists, from the top of the
// working tree, is one the client may see with no link on the way.
qm::Status listedTargets(const Ctx& ctx, const std::string& folder, const Args& listing);
// The folder of another worktree that has the branch checked out, else empty.
Result<std::string> checkedOutElsewhere(const std::string& folder, const std::string& branch);

Result<RefList> Refs(const Ctx& ctx, const std::string& folder);
qm::Status Switch(const Ctx& ctx, const std::string& folder, const std::string& branch, bool remote);
qm::Status CreateBranch(const Ctx& ctx, const std::string& folder, const std::string& name, const std::string& from,
                        bool switchTo);
qm::Status RenameBranch(const Ctx& ctx, const std::string& folder, const std::string& name, const std::string& to);
// The commit and short form are filled once read, also when the deletion
// then fails.
struct branchDeletion {
  BranchDeleted deleted;
  Error err;
};
branchDeletion DeleteBranch(const Ctx& ctx, const std::string& folder, const std::string& name, bool force);

}  // namespace qm::vcs
