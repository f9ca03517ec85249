// Views of commits: one commit with its whole message and the files it changed
// against its first parent (a root commit against the empty tree), the diff of
// one file in a commit, the commit at HEAD with the remote branches that hold
// it, and the files that differ between a commit and the working tree or
// between two commits.
//
// File lists are relative to the checkout folder and cover only it; the host's
// data folder is never listed. Over-long lists are cut, not refused.
//
// No state; blocking; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/vcs/common.hpp"
#include "host/vcs/diff_records.hpp"
#include "host/vcs/log_records.hpp"

namespace qm::vcs {

inline constexpr size_t MaxCommitFiles = 2000;
inline constexpr int64_t CommitCap = 4194304;  // the message run, each file list and the branch list
inline constexpr size_t MaxPushed = 5;

// One commit by its id (4 to 64 lowercase hex digits); session is left empty.
Result<CommitDetail> Show(const Ctx& ctx, const std::string& folder, const std::string& commit);

// One commit's record and whole message.
struct withMessage {
  CommitInfo info;
  std::string message;
};
Result<withMessage> commitWithMessage(const Ctx& ctx, const std::string& folder, const std::string& id);

// The files changed from the first revision to the second, or with one
// revision from it to the working tree; truncated when not all are listed.
struct changedFiles {
  std::vector<CommitFile> files;
  bool truncated = false;
};
Result<changedFiles> changedBetween(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& revs);
// git's NUL-separated name-status output.
std::vector<CommitFile> parseNameStatus(std::string_view output);

// One file's diff in a commit; empty when the commit does not list the file.
Result<DiffResult> CommitDiff(const Ctx& ctx, const std::string& folder, const std::string& commit,
                              const std::string& path);
// The commit at HEAD.
Result<LastCommit> LastCommitOf(const Ctx& ctx, const std::string& folder);
// The files that differ between the commit the ref names and the working tree.
Result<WorktreeDiff> WorktreeDiffOf(const Ctx& ctx, const std::string& folder, const std::string& ref);
// The files that differ between two commits.
Result<WorktreeDiff> CommitsDiff(const Ctx& ctx, const std::string& folder, const std::string& from,
                                         const std::string& to);

}  // namespace qm::vcs
