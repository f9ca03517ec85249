/*
 * Runs fetch, pull and push, and works out beforehand what a push would do. The entry points check
 * the repository first, then call gitx and turn its errors into coded ones. A push plan compares
 * HEAD with the remote branch in both directions: commits to send, and commits the push would
 * drop.
 */
#include "host/vcs/remote.hpp"

#include "host/api/errors.hpp"
#include "host/vcs/ahead.hpp"
#include "host/vcs/args.hpp"
#include "host/vcs/commits.hpp"
#include "host/vcs/conflicts.hpp"
#include "host/vcs/log.hpp"
#include "host/vcs/operation.hpp"
#include "lib/base/error.hpp"
#include "lib/gitx/dirs.hpp"
#include "lib/gitx/remote.hpp"
#include "lib/gitx/status.hpp"

namespace qm::vcs {

namespace {

// For requests that are well formed but do not fit the repository's present state.
Error refuse(std::string_view message) { return api::CodedErr(api::CodeConflict, message); }

}  // namespace

// op runs only after the repository check. Pull does not use this, as it has to see the raw error.
Result<std::string> network(const Ctx& ctx, const std::string& folder,
                            const std::function<Result<std::string>(const std::string& folder)>& op) {
  if (auto s = repoAsking(ctx, folder, {}); !s) return Fail(s.error());
  auto out = op(folder);
  if (!out) return Fail(gitFailed(out.error()));
  return out;
}

Result<std::string> Fetch(const Ctx& ctx, const std::string& folder) {
  return network(ctx, folder, [](const std::string& dir) { return gitx::Fetch(dir); });
}

Result<PullResult> Pull(const Ctx& ctx, const std::string& folder, const std::string& mode) {
  // A pull with a mode can stop halfway and leave an operation open, so it has to pass the check
  // for starting one.
  if (mode.empty()) {
    if (auto w = writesFiles(ctx, folder); !w) return Fail(w.error());
  } else if (auto s = startsOperation(ctx, folder); !s) {
    return Fail(s.error());
  }
  auto out = gitx::Pull(folder, mode);
  if (out) return PullResult{std::move(*out), {}};
  // Tested before the other failures, so the client can tell "diverged" apart and ask again with a
  // mode.
  if (base::Is(out.error(), gitx::ErrDiverged()))
    return Fail(api::CodedErr(api::CodeConflict, out.error().Text(), "diverged"));
  if (mode.empty()) return Fail(gitFailed(out.error()));
  // With a mode, a failure may be a stop on conflicts, which is answered as a result with the
  // files.
  auto conflicts = stopped(ctx, folder, out.error());
  if (!conflicts) return Fail(conflicts.error());
  return PullResult{{}, std::move(*conflicts)};
}

Result<std::string> Push(const Ctx& ctx, const std::string& folder, const PushParams& p) {
  if (auto s = repoAsking(ctx, folder, {}); !s) return Fail(s.error());
  // Confirm has to repeat the risk itself, so a yes to one risk does not cover another that
  // appears later.
  if (std::string risk = gitx::PushSettingsRisk(folder); !risk.empty() && p.Confirm != risk)
    return Fail(api::CodedErr(api::CodeConflict, "this push needs confirmation: " + risk, risk));
  return network(ctx, folder, [&p](const std::string& dir) { return gitx::Push(dir, p.Lease, p.NoUpstream); });
}

Result<PushPlan> PlanPush(const Ctx& ctx, const std::string& folder) {
  if (auto s = repoAsking(ctx, folder, {}); !s) return Fail(s.error());
  PushPlan plan;
  plan.Branch = gitx::CurrentBranch(folder);
  if (plan.Branch.empty()) return Fail(refuse("check out a branch first: HEAD is detached"));
  auto head = resolveCommit(ctx, folder, "HEAD");
  if (!head) return Fail(refuse("nothing to push yet: commit something first"));
  auto target = gitx::PushTarget(folder);
  if (!target) return Fail(refuse("there is no remote to push to, or more than one and none called origin"));
  plan.Remote = target->remote;
  plan.Target = target->branch;
  auto up = gitx::UpstreamOf(folder);
  // A failed lookup counts as not new; only a lookup that succeeds and finds no upstream does.
  plan.NewBranch = up && up->empty();

  pushed there = pushedBy(ctx, folder, plan.Remote, plan.Target);
  auto sent = commitsIn(ctx, folder, {*head, "--not", there.exclusion});
  if (!sent) return Fail(sent.error());
  plan.Commits = std::move(sent->commits);
  plan.More = sent->more;
  if (!there.id.empty()) {
    // With A-B-C on the remote and A-B-D here, D is sent and C is replaced.
    auto dropped = commitsIn(ctx, folder, {there.id, "--not", *head});
    if (!dropped) return Fail(dropped.error());
    plan.Replaced = std::move(dropped->commits);
    plan.MoreReplaced = dropped->more;
    // Set only when commits would be dropped: C in that example, empty for a plain fast-forward.
    if (!plan.Replaced.empty()) plan.Lease = there.id;
  }
  return plan;
}

Result<BranchList> Branches(const Ctx& ctx, const std::string& folder) {
  if (auto s = repoAsking(ctx, folder, {}); !s) return Fail(s.error());
  auto list = gitx::Branches(folder);
  if (!list) return Fail(gitFailed(list.error()));
  BranchList r;
  for (auto& b : *list) {
    // Copied before the next line moves the name away.
    if (b.Current) r.Current = b.Name;
    r.Branches.push_back(std::move(b.Name));
  }
  return r;
}

Result<commitList> commitsIn(const Ctx& ctx, const std::string& folder, const Args& revisions) {
  commitLayout layout = newCommitLayout();
  Args a = logArgs();
  // Asks for one commit beyond the limit, only to learn whether there are more; the extra one is
  // cut off below.
  a.insert(a.end(), {layout.format(false), "-n", std::to_string(PlanCommits + 1)});
  a.insert(a.end(), revisions.begin(), revisions.end());
  // Ends the revisions, so git does not take one for a path.
  a.emplace_back("--");
  auto out = gitx::ReadOnlyCapped(ctx, folder, PlanCap, a);
  if (!out) return Fail(gitFailed(out.error()));
  commitList r;
  r.commits = layout.parse(*out, false).commits;
  if (r.commits.size() > PlanCommits) {
    r.commits.resize(PlanCommits);
    r.more = true;
  }
  return r;
}

}  // namespace qm::vcs
