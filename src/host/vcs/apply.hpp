// The commands that apply commits to the checked-out branch or move it:
// cherry-pick and revert of up to 100 chosen commits, reset of the branch to
// one of its own commits (with a preview of what it would lose), and
// integrating another local branch by merge or by rebase. Each starts only when
// no operation is under way; a stop on conflicts is a result.
//
// With several commits, a commit that git stops at because it became empty is
// skipped; any other stop is git's error with the operation left under way, so
// no commit is ever left out silently.
//
// No state; blocking; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/vcs/common.hpp"
#include "host/vcs/operation_records.hpp"

namespace qm::vcs {

inline constexpr size_t MaxApplied = 100;

// operation: "cherry-pick" or "revert".
Result<std::vector<ConflictFile>> applyCommits(const Ctx& ctx, const std::string& folder,
                                               const std::vector<std::string>& commits, std::string_view operation);
// The full ids, oldest first.
Result<std::vector<std::string>> oldestFirst(const Ctx& ctx, const std::string& folder,
                                             const std::vector<std::string>& ids);

// The full id of a commit the checked-out branch holds, while HEAD is still
// the expected head.
Result<std::string> resetTarget(const Ctx& ctx, const std::string& folder, const std::string& commit,
                                const std::string& expectedHead);
qm::Status Reset(const Ctx& ctx, const std::string& folder, const std::string& commit, const std::string& mode,
                 const std::string& expectedHead);
Result<ResetPreview> ResetPreviewOf(const Ctx& ctx, const std::string& folder, const std::string& commit,
                                    const std::string& expectedHead);

Result<std::vector<ConflictFile>> Integrate(const Ctx& ctx, const std::string& folder, const std::string& branch,
                                            bool rebase);

}  // namespace qm::vcs
