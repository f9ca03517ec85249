/*
 * Lets a branch merge only when its checks allow it. Merge calls preview, which takes the merge
 * state from the given function and passes its commit to Gate, whose verdict fills in Passed and
 * Blocked. A refusal travels as text in blocked until Merge turns it into a conflict error.
 */
#include "host/api/errors.hpp"
#include "host/checks/checks.hpp"
#include "host/vcs/merge.hpp"

namespace qm::checks {

Result<Verdict> Runner::Gate(const Ctx& ctx, const std::string& projectId, const std::string& branch,
                             const std::string& main, const std::string& commit) {
  auto s = Get(ctx, projectId, branch);
  if (!s) return Fail(s.error());
  if (s->Commit != commit) return Verdict{std::string(MsgBranchMoved), 0};
  Verdict v;
  // Matching on the command too makes a check whose command was edited count as not run.
  auto runOf = [&](const proto::CheckDef& c) -> const proto::CheckRun* {
    for (const auto& r : s->Runs)
      if (r.Name == c.Name && r.Command == c.Command) return &r;
    return nullptr;
  };
  // Counted before any reason is chosen: with exits 0, 1 and one not run, passed is 1 and blocked
  // names the second check.
  for (const auto& c : s->Checks)
    if (const auto* r = runOf(c); r && !r->Running && r->Exit == 0) ++v.passed;
  if (!s->Problem.empty()) {
    v.blocked = s->Problem;
  } else if (s->Dirty) {
    v.blocked = MsgDirty;
  } else if (s->Present && !s->Checks.empty()) {
    if (!s->Allowed) {
      v.blocked = MsgNotAllowed;
    } else {
      for (const auto& c : s->Checks) {
        const auto* r = runOf(c);
        if (!r)
          v.blocked = c.Name + " has not run on this commit.";
        else if (r->Running)
          v.blocked = c.Name + " is still running.";
        else if (r->Exit != 0)
          v.blocked = c.Name + " failed.";
        if (!v.blocked.empty()) break;
      }
    }
  } else {
    // A branch without checks merges only if main's list can be read and is empty, so dropping the
    // checks on a branch does not get round main's.
    auto theirs = list(main);
    if (!theirs || !theirs->checks.empty()) return Verdict{std::string(MsgRemovesChecks), 0};
  }
  return v;
}

Result<vcs::MergeState> Runner::preview(const Ctx& ctx, const std::string& projectId, const std::string& branch,
                                        const std::string& main, const PreviewFn& fn) {
  auto s = fn(ctx, branch, main);
  if (!s) return Fail(s.error());
  auto v = Gate(ctx, projectId, branch, main, s->Commit);
  if (!v) return Fail(v.error());
  s->Passed = v->passed;
  // The merge's own obstacle, when already set, is shown before one from the checks.
  if (s->Blocked.empty()) s->Blocked = v->blocked;
  return s;
}

Result<vcs::MergeResult> Runner::Merge(const Ctx& ctx, const std::string& projectId, const std::string& branch,
                                       const std::string& main, const std::string& commit,
                                       const std::string& intoCommit, bool fastForward) {
  auto s = preview(ctx, projectId, branch, main, vcs::MergeSummary);
  if (!s) return Fail(s.error());
  if (s->Commit != commit || s->IntoCommit != intoCommit)
    return Fail(api::CodedErr(api::CodeConflict, vcs::MsgReviewAgain));
  if (!s->Blocked.empty()) return Fail(api::CodedErr(api::CodeConflict, s->Blocked));
  return vcs::MergeSummarised(ctx, main, commit, intoCommit, fastForward, *s);
}

}  // namespace qm::checks
