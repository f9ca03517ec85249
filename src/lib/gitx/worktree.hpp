// The worktrees of a repository: listed (with the status of each, read eight
// at a time), free folders for new ones beside the repository, a new worktree
// on a new branch made safely while other git processes may change the
// worktree records too, removal with reasons when it cannot be done, branch
// deletion and the pruning of stale records.
//
// Other git processes (other host tasks, the user's terminal) may change the
// worktree records at the same moment: adding retries that case up to 5 times
// and treats a branch that appeared meanwhile as someone else's; a failed add
// leaves no record, folder or branch behind unless the undo itself failed,
// which its error says.
//
// No state, no locks; blocking; any thread.
#pragma once

#include <string>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/gitx/status.hpp"

namespace qm::gitx {

// One entry of git's worktree list.
struct Worktree {
  std::string Path;    // absolute, spelled as the caller spells the repository
  std::string Head;    // full id of its HEAD, or empty
  std::string Branch;  // without "refs/heads/"; empty when detached
  bool Bare = false;
  bool Detached = false;
  bool Locked = false;
  bool Main = false;  // the first entry
  bool Prunable = false;
  WorktreeStatus Status;  // filled by ListDetailed only

  // The branch, the branch of an operation under way ("topic (rebasing)"),
  // "detached@0123456", or the folder's last element.
  std::string Label() const;
  friend bool operator==(const Worktree&, const Worktree&) = default;
};

// The entries of "git worktree list --porcelain" (paths respelled for dir).
std::vector<Worktree> parseWorktrees(std::string_view porcelain, const std::string& dir);
Result<std::vector<Worktree>> listCtx(const Ctx& ctx, const std::string& dir);
Result<std::vector<Worktree>> List(const std::string& dir);
// With the status of every entry that is neither bare nor prunable.
Result<std::vector<Worktree>> ListDetailed(const std::string& dir);

// A folder-name piece from a branch name: letters, digits, "-", "." and "_"
// kept, every other run one "-", "worktree" when nothing is left.
std::string worktreeSegment(std::string_view name);
// The comparable form of a path: cleaned, links resolved (of its parent when
// it does not exist yet).
std::string foldPath(const std::string& path);
bool samePath(const std::string& a, const std::string& b);

// One free folder beside the repository per segment ("<repo>-<segment>", then
// "-2" up to "-99", then a time stamp), never the same twice in one call.
std::vector<std::string> WorktreePaths(const std::string& dir, const std::vector<std::string>& segments);
std::string DefaultWorktreePath(const std::string& dir, const std::string& branch);

// A new worktree at folder on a new branch, from start (HEAD when empty).
Status AddNewBranchFrom(const std::string& dir, const std::string& folder, const std::string& branch,
                        const std::string& start);
Status AddNewBranch(const std::string& dir, const std::string& folder, const std::string& branch);
// Removes what a failed add left behind: its worktree at folder, and the
// branch it made when madeAt (the commit it was made at) is given.
Status undoNewBranch(const std::string& dir, const std::string& folder, const std::string& branch,
                     const std::string& madeAt);

Status Remove(const std::string& dir, const std::string& folder, bool force);
Status DeleteBranch(const std::string& dir, const std::string& name);
// How many stale records were pruned.
Result<int> Prune(const std::string& dir);

// Whether a failure came from another git changing the worktree records.
bool concurrentWorktreeChange(const Error& err);

}  // namespace qm::gitx
