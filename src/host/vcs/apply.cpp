/*
 * Runs the git commands that add commits to the checked-out branch or move it, with the checks
 * first and the writing command last. Each entry point that writes refuses while an operation is
 * under way, then turns names into full ids or full refs. applyCommits sends its names through
 * appliedCommits and oldestFirst before git runs, then decides whether a stop is returned, undone
 * or skipped. Reset and ResetPreviewOf share resetTarget, so a preview accepts the same targets as
 * the reset it announces. Nothing is kept between calls; the caller's expected head links a reset
 * to the log it was chosen from.
 */
#include "host/vcs/apply.hpp"

#include <algorithm>
#include <set>

#include "host/api/errors.hpp"
#include "host/vcs/commits.hpp"
#include "host/vcs/conflicts.hpp"
#include "host/vcs/operation.hpp"
#include "host/vcs/refs.hpp"
#include "host/vcs/resume.hpp"
#include "host/vcs/status.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/gitx/dirs.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/names.hpp"
#include "lib/gitx/remote.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {

namespace {

constexpr size_t PreviewFiles = 20;

// git stopped at a commit with nothing left to commit: the index is HEAD's tree.
bool becameEmpty(const Ctx& ctx, const std::string& folder) {
  // With --quiet git exits with an error when there are differences, so any failure reads as "not
  // empty" and applyCommits stops instead of skipping.
  return bool(gitx::ReadOnly(ctx, folder, {"diff", "--cached", "--quiet", "HEAD", "--"}));
}

Result<int64_t> count(const Ctx& ctx, const std::string& folder, const Args& args) {
  auto n = line(ctx, folder, args);
  if (!n) return Fail(n.error());
  int64_t v = 0;
  // all_of is true for an empty string, hence the separate test. Digits then fold from the left:
  // "42" gives 4, then 4 * 10 + 2 = 42.
  if (n->empty() || !std::all_of(n->begin(), n->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Fail(base::Errorf("git counted %q, which is not a number", *n));
  for (char c : *n) v = v * 10 + (c - '0');
  return v;
}

// Each name's commit, checked one at a time: the precise refusal.
Result<std::vector<std::string>> eachCommit(const Ctx& ctx, const std::string& folder,
                                            const std::vector<std::string>& commits, const std::string& op) {
  std::vector<std::string> ids;
  for (const std::string& name : commits) {
    auto id = commitOf(ctx, folder, name);
    if (!id) return Fail(id.error());
    auto parents = line(ctx, folder, {"rev-list", "--parents", "-n", "1", *id});
    if (!parents) return Fail(parents.error());
    // The line is the commit followed by its parents, so spaces count parents: none for a root
    // commit, one for an ordinary commit, two or more for a merge.
    if (std::count(parents->begin(), parents->end(), ' ') >= 2)
      return Fail(api::CodedErr(api::CodeInvalid, "a merge commit cannot be used for a " + op));
    // Compared after resolving, so a tag and an id that name the same commit are applied once.
    if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(std::move(*id));
  }
  return ids;
}

// The commits once each, in the order given, none a merge. Full ids (what the
// log shows) are checked together in one git run; anything else, or a run
// that fails, goes through eachCommit.
Result<std::vector<std::string>> appliedCommits(const Ctx& ctx, const std::string& folder,
                                                const std::vector<std::string>& commits, const std::string& op) {
  if (!std::all_of(commits.begin(), commits.end(), [](const std::string& c) { return fullID(c); }))
    return eachCommit(ctx, folder, commits, op);
  std::vector<std::string> ids;
  for (const auto& c : commits)
    if (std::find(ids.begin(), ids.end(), c) == ids.end()) ids.push_back(c);
  Args a{"rev-list", "--no-walk=unsorted", "--parents", gitx::EndOfOptions};
  // Peeling makes git list the commit behind a tag object's id. Such an id is then missing from
  // listed, and the check below hands the request to eachCommit, which resolves it.
  for (const auto& id : ids) a.push_back(id + "^{commit}");
  auto out = gitx::ReadOnly(ctx, folder, a);
  if (!out) return eachCommit(ctx, folder, commits, op);
  std::set<std::string> listed;
  for (const std::string& l : outputLines(*out)) {
    if (std::count(l.begin(), l.end(), ' ') >= 2)
      return Fail(api::CodedErr(api::CodeInvalid, "a merge commit cannot be used for a " + op));
    listed.insert(l.substr(0, l.find(' ')));
  }
  for (const auto& id : ids)
    if (!listed.count(id)) return eachCommit(ctx, folder, commits, op);
  return ids;
}

// Undoing a reset: the branch moves back to where it was just before its last
// move, which still holds HEAD, so nothing is dropped.
bool wasJustBefore(const Ctx& ctx, const std::string& folder, const std::string& target, const std::string& head) {
  std::string branch = gitx::CurrentBranch(folder);
  // On a branch its own reflog is read, since HEAD's also records checkouts; a detached HEAD has
  // just its own.
  std::string ref = branch.empty() ? "HEAD" : "refs/heads/" + branch;
  auto before = line(ctx, folder, {"rev-parse", "--verify", "--quiet", ref + "@{1}"});
  return before && *before == target &&
         gitx::ReadOnly(ctx, folder, {"merge-base", "--is-ancestor", "--end-of-options", head, target});
}

}  // namespace

Result<std::vector<std::string>> oldestFirst(const Ctx& ctx, const std::string& folder,
                                             const std::vector<std::string>& ids) {
  if (ids.size() < 2) return ids;
  Args base{"merge-base", "--octopus"};
  base.insert(base.end(), ids.begin(), ids.end());
  auto b = line(ctx, folder, base);
  Args list{"rev-list", "--topo-order", "--reverse"};
  list.insert(list.end(), ids.begin(), ids.end());
  std::vector<std::string> out;
  if (b && !b->empty()) {
    // Leaving out the common base keeps the walk from covering all older history, but it would
    // also hide the base when that is a wanted commit, so it goes in first. For C1 and C3 on one
    // line the base is C1: out starts with C1, git lists C2 and C3, and C3 alone is added. Without
    // a common base the walk is just longer.
    list.push_back("^" + *b);
    if (std::find(ids.begin(), ids.end(), *b) != ids.end()) out.push_back(*b);
  }
  auto listed = gitx::ReadOnly(ctx, folder, list);
  if (!listed) return Fail(gitFailed(listed.error()));
  std::set<std::string> wanted(ids.begin(), ids.end());
  for (const std::string& l : outputLines(*listed))
    if (wanted.count(l) && std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
  return out;
}

Result<std::vector<ConflictFile>> applyCommits(const Ctx& ctx, const std::string& folder,
                                               const std::vector<std::string>& commits, std::string_view operation) {
  std::string op(operation);
  if (commits.empty() || commits.size() > MaxApplied)
    return Fail(api::Errorf(api::CodeInvalid, "a %s is of 1 to %d commits", op, static_cast<int64_t>(MaxApplied)));
  if (auto r = startsOperation(ctx, folder); !r) return Fail(r.error());
  auto ids = appliedCommits(ctx, folder, commits, op);
  if (!ids) return Fail(ids.error());
  auto ordered = oldestFirst(ctx, folder, *ids);
  if (!ordered) return Fail(ordered.error());
  // Newest first, so each revert meets the content its commit left behind, not later changes on
  // top of it.
  if (op == "revert") std::reverse(ordered->begin(), ordered->end());

  Args args{op, "--no-edit"};
  args.insert(args.end(), ordered->begin(), ordered->end());
  auto out = mayConflict(ctx, folder, args);
  for (size_t skips = 0;; ++skips) {
    // Conflicts are a result and return here too. If git's operation is not the one asked for, git
    // refused before starting or has finished, and there is nothing to skip or abort.
    if (out || op != vcs::operation(ctx, folder)) return out;
    if (ordered->size() == 1) {
      // One commit: the checkout goes back to how it was, with git's words.
      (void)gitx::WriteIndex(folder, "", resumeFor(op).abort);
      return out;
    }
    // At most one skip per commit, which bounds the loop: with 3 commits a fourth stop is
    // returned. A stop with changes still staged is returned at once, with the operation left
    // under way.
    if (skips == ordered->size() || !becameEmpty(ctx, folder)) return out;
    out = mayConflict(ctx, folder, {op, "--skip"});
  }
}

Result<std::string> resetTarget(const Ctx& ctx, const std::string& folder, const std::string& commit,
                                const std::string& expectedHead) {
  auto target = commitOf(ctx, folder, commit);
  if (!target) return Fail(target.error());
  auto head = line(ctx, folder, {"rev-parse", "--verify", "HEAD"});
  if (!head) return Fail(head.error());
  // An empty expected head is refused like a stale one, and the comparison is with the full id, so
  // an abbreviated id is refused too.
  if (expectedHead.empty() || expectedHead != *head)
    return Fail(api::CodedErr(api::CodeConflict, "the branch has a new commit since the log was listed"));
  // A commit counts as its own ancestor, so HEAD itself is accepted. A target ahead of HEAD passes
  // only as the undo of the last move.
  if (!gitx::ReadOnly(ctx, folder, {"merge-base", "--is-ancestor", "--end-of-options", *target, *head}) &&
      !wasJustBefore(ctx, folder, *target, *head))
    return Fail(api::CodedErr(api::CodeInvalid, "the branch checked out does not hold that commit"));
  return target;
}

qm::Status Reset(const Ctx& ctx, const std::string& folder, const std::string& commit, const std::string& mode,
                 const std::string& expectedHead) {
  if (mode != "soft" && mode != "mixed" && mode != "hard")
    return Fail(api::CodedErr(api::CodeInvalid, "a reset is soft, mixed or hard"));
  if (auto r = startsOperation(ctx, folder); !r) return Fail(r.error());
  auto target = resetTarget(ctx, folder, commit, expectedHead);
  if (!target) return Fail(target.error());
  // A hard reset rewrites worktree files, so the paths that differ from the target go through
  // listedTargets first, and its refusal returns before git has changed anything.
  if (mode == "hard")
    if (auto r = listedTargets(ctx, folder, {"diff-index", "--name-only", "--no-renames", "-z", *target, "--"}); !r)
      return r;
  if (auto r = gitx::WriteIndex(folder, "", {"reset", "--quiet", "--" + mode, *target, "--"}); !r)
    return Fail(gitFailed(r.error()));
  return {};
}

Result<ResetPreview> ResetPreviewOf(const Ctx& ctx, const std::string& folder, const std::string& commit,
                                    const std::string& expectedHead) {
  ResetPreview p;
  p.Branch = gitx::CurrentBranch(folder);
  auto target = resetTarget(ctx, folder, commit, expectedHead);
  if (!target) return Fail(target.error());
  auto n = count(ctx, folder, {"rev-list", "--count", *target + "..HEAD"});
  if (!n) return Fail(n.error());
  p.Commits = *n;
  Args unique{"rev-list", "--count", *target + "..HEAD", "--not"};
  // --exclude acts on the next --branches, so it has to come first. Without it the branch itself
  // would hold each of its commits and Unique would be 0. A detached HEAD has no branch to leave
  // out.
  if (!p.Branch.empty()) unique.push_back("--exclude=" + p.Branch);
  for (const char* a : {"--branches", "--tags", "--remotes"}) unique.emplace_back(a);
  auto u = count(ctx, folder, unique);
  if (!u) return Fail(u.error());
  p.Unique = *u;
  auto status = Status(ctx, "", folder);
  if (!status) return Fail(status.error());
  for (const auto& c : status->Changes)
    if (p.Files.size() < PreviewFiles) p.Files.push_back(c.Path);
  // The full number, even when Files stopped at PreviewFiles.
  p.FilesTotal = static_cast<int64_t>(status->Changes.size());
  return p;
}

Result<std::vector<ConflictFile>> Integrate(const Ctx& ctx, const std::string& folder, const std::string& branch,
                                            bool rebase) {
  if (auto r = startsOperation(ctx, folder); !r) return Fail(r.error());
  if (auto r = localBranch(ctx, folder, branch); !r) return Fail(r.error());
  std::string current = gitx::CurrentBranch(folder);
  if (current.empty()) return Fail(api::CodedErr(api::CodeConflict, "check out a branch first: HEAD is detached"));
  if (current == branch) return Fail(api::CodedErr(api::CodeInvalid, "that is the branch checked out"));
  // The full ref name keeps a tag with the same name from being merged instead.
  if (!rebase) return mayConflict(ctx, folder, {"merge", "--no-edit", "--end-of-options", "refs/heads/" + branch});
  // Untracked files do not count as changes here, so they do not hold up a rebase.
  auto dirty = gitx::ReadOnly(ctx, folder, {"status", "--porcelain", "--untracked-files=no"});
  if (!dirty) return Fail(gitFailed(dirty.error()));
  if (!base::TrimSpace(*dirty).empty())
    return Fail(api::CodedErr(api::CodeConflict, "commit or stash the changes in this checkout before rebasing it"));
  Args args = gitx::RebaseConfig();
  // --no-autostash overrides a user's rebase.autoStash, so git does not stash and reapply changes
  // on its own.
  for (const char* a : {"rebase", "--no-autostash", "--end-of-options"}) args.emplace_back(a);
  args.push_back("refs/heads/" + branch);
  return mayConflict(ctx, folder, args);
}

}  // namespace qm::vcs
