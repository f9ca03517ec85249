// What a branch without an upstream would send, for the status: the commits
// HEAD has that its push remote lacks. The remote's side is taken from the ref
// files where they can tell (no git run), else from git.
//
// No state; blocking; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"

namespace qm::vcs {

// ahead: the count; counted: a push remote could be chosen; err: set only when
// git did not answer the count (shaped by gitFailed).
struct aheadCount {
  int64_t ahead = 0;
  bool counted = false;
  Error err;
};
aheadCount newBranchAhead(const Ctx& ctx, const std::string& folder, const std::string& branch,
                          const std::vector<std::string>& remotes);

// The remote's commit of the branch (empty when unknown) and what to put after
// "--not" so that the remote's commits are left out: that commit, or every ref
// of the remote.
struct pushed {
  std::string id;
  std::string exclusion;
};
pushed pushedBy(const Ctx& ctx, const std::string& folder, const std::string& remote, const std::string& branch);
// The exclusion alone: the remote-tracking ref when the ref files show it, every
// ref of the remote when they show none, else what pushedBy finds.
std::string sentBy(const Ctx& ctx, const std::string& folder, const std::string& remote, const std::string& branch);

}  // namespace qm::vcs
