/*
 * Builds a commit of uncommitted work by running git one step after another. The config check
 * comes first, then a copied index is filled with add, turned into a tree with write-tree and
 * compared with HEAD's tree. Only a difference reaches commit-tree, and the first failing step
 * ends the call with its error.
 */
#include "lib/gitx/keep.hpp"

#include "lib/gitx/config.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/run.hpp"
#include "lib/gitx/scratch.hpp"
#include "lib/gitx/text.hpp"

namespace qm::gitx {

namespace {

// git on ctx with the extra environment; its trimmed output.
Result<std::string> trimmedOut(const Ctx& ctx, Duration timeout, const std::string& dir,
                               const std::vector<std::string>& env, const Args& args) {
  byteBuffer out;
  auto r = runToEnv(ctx, timeout, dir, env, nullptr, out, args);
  if (r.err) return Fail(r.err);
  return std::string(base::TrimSpace(out.buf));
}

}  // namespace

Result<std::string> KeepWork(const Ctx& ctx, const std::string& dir, const std::string& message) {
  if (auto ok = UnsafeReadConfig(ctx, dir); !ok) return Fail(ok.error());
  // The copy is held until the function returns, because env names its path and both add and
  // write-tree work on it.
  auto copy = CopiedIndex(ctx, dir);
  if (!copy) return Fail(copy.error());

  const std::string email(HostEmail), name(HostName);
  const std::vector<std::string> env = {"GIT_INDEX_FILE=" + copy->Path(), "GIT_AUTHOR_NAME=" + name,
                                        "GIT_COMMITTER_NAME=" + name,     "GIT_AUTHOR_EMAIL=" + email,
                                        "GIT_COMMITTER_EMAIL=" + email};
  const Tuning t = tuning();
  // The pathspec ":/" counts from the top of the worktree, so dir may be a folder below it and the
  // whole worktree is still added.
  if (auto added = trimmedOut(ctx, t.longTimeout, dir, env, {"add", "--all", "--", ":/"}); !added)
    return Fail(added.error());
  auto tree = trimmedOut(ctx, t.readTimeout, dir, env, {"write-tree"});
  if (!tree) return Fail(tree.error());

  std::string parent;
  // In a repository without commits this fails, parent stays empty and the commit below becomes a
  // root commit.
  auto headTree = trimmedOut(ctx, t.readTimeout, dir, {}, {"rev-parse", "--verify", "-q", "HEAD^{tree}"});
  if (headTree) {
    if (!headTree->empty() && *headTree == *tree) return std::string();
    auto head = trimmedOut(ctx, t.readTimeout, dir, {}, {"rev-parse", "--verify", "HEAD"});
    if (!head) return Fail(head.error());
    parent = *head;
  }
  // commit-tree only writes the commit object and prints its id, so HEAD and the branches do not
  // move.
  Args commit = {"-c", "commit.gpgSign=false", "commit-tree", *tree, "-m", message};
  if (!parent.empty()) {
    commit.push_back("-p");
    commit.push_back(parent);
  }
  return trimmedOut(ctx, t.readTimeout, dir, env, commit);
}

}  // namespace qm::gitx
