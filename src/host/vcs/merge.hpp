// The preview of merging a worktree's branch into the repository's main
// checkout (what it brings, the first thing in its way, where git would
// conflict, whether it could fast-forward) and the merge of exactly the
// previewed commits, with git's theirs marker renamed after the branch.
//
// No state; blocking (read-only git runs in sequence, the merge one write);
// any thread. The forecast's scratch store belongs to one call.
#pragma once

#include <string>
#include <vector>

#include "host/vcs/common.hpp"
#include "host/vcs/merge_records.hpp"
#include "lib/confine/root.hpp"

namespace qm::vcs {

inline constexpr size_t MostRegions = 50;
inline constexpr int64_t NamedTheirsCap = 8 << 20;

inline constexpr std::string_view MsgDetached = "A detached HEAD cannot be merged.";
inline constexpr std::string_view MsgOwnCheckout = "This is the project's own checkout.";
inline constexpr std::string_view MsgNothing = "There is nothing to merge.";
inline constexpr std::string_view MsgReviewAgain = "the branch has new commits; review it again";

// The preview with both review diffs, the same ignoring white space, and the
// one without diffs (what a merge checks against).
Result<MergeState> MergePreview(const Ctx& ctx, const std::string& worktree, const std::string& main);
Result<MergeState> MergePreviewIgnoringSpace(const Ctx& ctx, const std::string& worktree, const std::string& main);
Result<MergeState> MergeSummary(const Ctx& ctx, const std::string& worktree, const std::string& main);

// Merges commit into the main checkout when commit and into are still what
// state (a fresh MergeSummary) says and nothing blocks: the new HEAD, or the
// conflicts it stopped on. Refusals are "conflict" errors.
Result<MergeResult> MergeSummarised(const Ctx& ctx, const std::string& main, const std::string& commit,
                                    const std::string& into, bool fastForward, const MergeState& state);

// The first file the merge would add that lies untracked in the main checkout.
Result<std::string> replacesUntracked(const Ctx& ctx, const std::string& main, const std::string& prefix,
                                      const std::string& range);

struct forecastConflicts {
  std::vector<std::string> paths;
  std::vector<ConflictRegion> regions;
};
// Where merging commit into into would conflict; nothing when it would not or
// cannot be told (only a failure without git's answer is an error).
Result<forecastConflicts> predicted(const Ctx& ctx, const std::string& main, const std::string& common,
                                    const std::string& into, const std::string& commit);

// Renames the ">>>>>>> <commit>" markers of the conflicted files to the branch.
void nameTheirs(const std::string& main, const std::vector<ConflictFile>& conflicts, const std::string& commit,
                const std::string& branch);

// Writes bytes over path inside root through a temporary file and a rename.
qm::Status replaceFile(const confine::Root& root, const std::string& path, std::string_view bytes, mode_t perm);

}  // namespace qm::vcs
