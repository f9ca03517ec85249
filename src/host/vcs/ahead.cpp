/*
 * Picks what to put after "--not" so that one git rev-list counts the commits HEAD would push. The
 * ref files answer first, and git resolves the branch only when they cannot tell.
 */
#include "host/vcs/ahead.hpp"


#include "host/vcs/commits.hpp"
#include "host/vcs/common.hpp"
#include "lib/gitx/dirs.hpp"
#include "lib/gitx/remote.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {

pushed pushedBy(const Ctx& ctx, const std::string& folder, const std::string& remote, const std::string& branch) {
  if (auto id = resolveCommit(ctx, folder, "refs/remotes/" + remote + "/" + branch)) return {*id, *id};
  // Without a tracking ref, the exclusion covers the whole remote, so commits already there
  // through another branch are not counted.
  return {{}, "--remotes=" + remote};
}

std::string sentBy(const Ctx& ctx, const std::string& folder, const std::string& remote, const std::string& branch) {
  std::string ref = "refs/remotes/" + remote + "/" + branch;
  gitx::refAnswer r = gitx::HasRef(folder, ref);
  if (r.known) return r.exists ? ref : "--remotes=" + remote;
  return pushedBy(ctx, folder, remote, branch).exclusion;
}

aheadCount newBranchAhead(const Ctx& ctx, const std::string& folder, const std::string& branch,
                          const std::vector<std::string>& remotes) {
  auto remote = gitx::PushRemoteOf(remotes, branch);
  if (!remote) return {};
  std::string exclusion = sentBy(ctx, folder, *remote, branch);
  auto out = gitx::ReadOnly(ctx, folder, {"rev-list", "--count", "HEAD", "--not", exclusion, "--"});
  // counted stays true here, so a failed count differs from having no push remote, which returns
  // the default value.
  if (!out) return {0, true, unanswered(out.error())};
  return {gitx::Decimal(base::TrimSpace(*out)), true, {}};
}

}  // namespace qm::vcs
