// Fetch, pull and push of a checkout's current branch, the push plan shown
// before a push, and the plain branch list of a repository.
//
// The network commands run through the git runner's remote runner: 600 s on a
// context of their own, so ending the request does not stop them, no prompts,
// ssh in batch mode. A push plan tells where the branch goes, which commits
// it sends and which commits on the remote a forced push would drop, with
// the lease that makes such a push replace only what the user saw.
//
// No state; blocking; any number at once, from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/vcs/common.hpp"
#include "host/vcs/log_records.hpp"
#include "host/vcs/remote_records.hpp"

namespace qm::vcs {

inline constexpr size_t PlanCommits = 50;
inline constexpr int64_t PlanCap = 4194304;

// The folder must be a working tree; op's failure goes through gitFailed.
Result<std::string> network(const Ctx& ctx, const std::string& folder,
                            const std::function<Result<std::string>(const std::string& folder)>& op);

Result<std::string> Fetch(const Ctx& ctx, const std::string& folder);
// mode "" (fast-forward only), "merge" or "rebase". Diverged branches without a
// mode are a "conflict" with the detail "diverged"; a merge or rebase that
// stops on conflicts answers them, with empty output.
Result<PullResult> Pull(const Ctx& ctx, const std::string& folder, const std::string& mode);
// A setting that makes the push send more than the plan shows must be
// confirmed: confirm is that sentence, byte for byte.
Result<std::string> Push(const Ctx& ctx, const std::string& folder, const PushParams& p);
Result<PushPlan> PlanPush(const Ctx& ctx, const std::string& folder);
Result<BranchList> Branches(const Ctx& ctx, const std::string& folder);

// At most 50 commits of git log over the revision arguments, newest first;
// more when git had another.
struct commitList {
  std::vector<CommitInfo> commits;
  bool more = false;
};
Result<commitList> commitsIn(const Ctx& ctx, const std::string& folder, const Args& revisions);

}  // namespace qm::vcs
