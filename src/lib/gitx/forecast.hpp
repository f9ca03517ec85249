// Merge forecasts: what merging two commits would give, asked of git in memory
// ("merge-tree --write-tree") with the result written into a scratch store, so
// no worktree, index or ref is touched. The commits are usually snapshot
// commits of the same store, or commits of the repository.
//
// Every run uses the store's environment (objects of the store and the
// repository readable, new objects only into the store), the caller's context
// and the 20 s read time-out, on the caller's thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/gitx/scratch.hpp"

namespace qm::gitx {

struct mergeTreeResult {
  // As git wrote it: the tree id and a NUL, then each conflicted path and a NUL.
  std::string output;
  bool conflicts = false;
};
// Whether merging a and b conflicts, and where.
Result<mergeTreeResult> MergeTree(const Ctx& ctx, const std::string& folder, const ScratchRef& store,
                                  const std::string& a, const std::string& b);

struct mergedCommit {
  std::string id;  // empty when the merge conflicts
  bool made = false;
};
// The two-parent commit "merge forecast" a clean merge of a and b would make,
// written into the store; the same two commits always give the same id.
Result<mergedCommit> MergedCommit(const Ctx& ctx, const std::string& folder, const ScratchRef& store,
                                  const std::string& a, const std::string& b);

// The contents of chosen files of a tree in the store, each at most cap bytes;
// paths that are missing, not files, too large or unreadable are left out.
Result<std::map<std::string, std::string>> ScratchBlobs(const Ctx& ctx, const std::string& folder,
                                                        const ScratchRef& store, const std::string& tree, int64_t cap,
                                                        const std::vector<std::string>& paths);

// 40 or 64 lowercase hexadecimal digits followed by a NUL.
bool startsWithTreeID(std::string_view text);

}  // namespace qm::gitx
