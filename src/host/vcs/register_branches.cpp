/*
 * Binds the calls that move branches and tags, replay commits, reset and bisect. The functions at
 * the top work out, from the request and the current HEAD, which files a call is going to write;
 * the bodies then do the work. HEAD in those lists means the commit checked out before the call,
 * so they only hold when they are made before the body moves it. Calls that can stop on conflicts
 * answer through conflictsOf, and calls with nothing to report but success through done.
 */
#include "host/vcs/register.hpp"

#include "host/vcs/apply.hpp"
#include "host/vcs/bisect.hpp"
#include "host/vcs/rebase.hpp"
#include "host/vcs/refs.hpp"
#include "host/vcs/resume.hpp"
#include "host/vcs/tags.hpp"
#include "host/vcs/touched.hpp"

namespace qm::vcs {

using proto::CheckoutParams;
using proto::Empty;

namespace {

// A switch writes the files that differ between HEAD and the branch.
std::vector<std::string> switchTouches(const Ctx& ctx, const std::string& folder, const SwitchParams& p) {
  // The full ref name keeps a tag of the same name from being taken for the branch: "dev" becomes
  // "refs/heads/dev", and "origin/dev" with Remote set becomes "refs/remotes/origin/dev". The
  // brackets are needed because + binds tighter than the ?: choice.
  return Touched(ctx, folder, {"HEAD", (p.Remote ? "refs/remotes/" : "refs/heads/") + p.Branch});
}

// Only a new branch switched to from elsewhere changes files.
std::vector<std::string> createTouches(const Ctx& ctx, const std::string& folder, const BranchCreateParams& p) {
  // Without Switch the checkout stays where it is, and with an empty From the new branch starts at
  // HEAD, whose files are already in place.
  if (!p.Switch || p.From.empty()) return {};
  return Touched(ctx, folder, {"HEAD", p.From});
}

// Each commit's own changes; nothing for a list the body refuses as too long.
std::vector<std::string> commitsTouches(const Ctx& ctx, const std::string& folder, const CommitsParams& p) {
  // The limit itself is still allowed: a list of exactly MaxApplied commits is looked up, one more
  // is not.
  if (p.Commits.size() > MaxApplied) return {};
  return TouchedByCommits(ctx, folder, p.Commits);
}

// Compares the two tips directly, so it lists the files that differ between them, whichever side
// changed them: the checkout takes on Onto's changes and keeps its own.
std::vector<std::string> rebaseTouches(const Ctx& ctx, const std::string& folder, const RebaseParams& p) {
  return Touched(ctx, folder, {p.Onto, "HEAD"});
}

// Only a hard reset writes files.
std::vector<std::string> resetTouches(const Ctx& ctx, const std::string& folder, const ResetParams& p) {
  if (p.Mode != "hard") return {};
  // A hard reset to "HEAD~1" lists the files that the last commit changed, because those are what
  // has to be written back.
  return Touched(ctx, folder, {p.Commit, "HEAD"});
}

// A merge brings the branch's changes since the merge base.
std::vector<std::string> integrateTouches(const Ctx& ctx, const std::string& folder, const IntegrateParams& p) {
  // A rebase moves the checkout onto the branch, so the two tips are compared, as in
  // rebaseTouches.
  if (p.Rebase) return Touched(ctx, folder, {"HEAD", "refs/heads/" + p.Branch});
  // One argument with three dots, which git reads as the changes from the merge base to the
  // branch. If HEAD changed a.c and the branch b.c since they parted, this gives b.c alone, while
  // comparing the tips would give both.
  return Touched(ctx, folder, {"HEAD...refs/heads/" + p.Branch});
}

// Stopping on conflicts is an answer, not an error: the files come back in a successful result,
// and only a failed operation becomes a failed call.
Result<OperationResult> conflictsOf(Result<std::vector<ConflictFile>> r) {
  if (!r) return Fail(r.error());
  return OperationResult{std::move(*r)};
}

// Turns a bare success or failure into the empty reply that an RPC method has to return.
Result<Empty> done(qm::Status s) {
  if (!s) return Fail(s.error());
  return Empty{};
}

}  // namespace

// The list of files takes one of several forms here. The touches functions above ask git, noFiles
// is for calls that move only refs, changed is for calls whose request does not tell the files,
// and {} is for calls that only look. Pick the one that fits when adding a row.
void registerBranches(api::Server& srv, const Checkouts& checkouts, GitRuns& runs, const Audit& audit) {
  handle<"vcs.refs">(srv, checkouts, runs, {}, target<CheckoutParams>,
                     [](const Ctx& ctx, const std::string& folder, const CheckoutParams&) { return Refs(ctx, folder); });
  handle<"vcs.switch">(srv, checkouts, runs, switchTouches, target<SwitchParams>,
                       [](const Ctx& ctx, const std::string& folder, const SwitchParams& p) {
                         return done(Switch(ctx, folder, p.Branch, p.Remote));
                       });
  handle<"vcs.branchCreate">(srv, checkouts, runs, createTouches, target<BranchCreateParams>,
                             [](const Ctx& ctx, const std::string& folder, const BranchCreateParams& p) {
                               return done(CreateBranch(ctx, folder, p.Name, p.From, p.Switch));
                             });
  handle<"vcs.branchRename">(srv, checkouts, runs, noFiles<BranchRenameParams>, target<BranchRenameParams>,
                             [](const Ctx& ctx, const std::string& folder, const BranchRenameParams& p) {
                               return done(RenameBranch(ctx, folder, p.Name, p.To));
                             });
  // audit is captured by value, because the reference given to this function ends with the
  // start-up call while the row lives on.
  handle<"vcs.branchDelete">(
      srv, checkouts, runs, noFiles<BranchDeleteParams>, target<BranchDeleteParams>,
      [audit](const Ctx& ctx, const std::string& folder, const BranchDeleteParams& p) -> Result<BranchDeleted> {
        branchDeletion d = DeleteBranch(ctx, folder, p.Name, p.Force);
        // DeleteBranch returns the error and the deleted branch side by side, so err has to be
        // tested before deleted is used.
        if (d.err) return Fail(d.err);
        // Recorded only once the branch is gone, with the commit it stood at, without which the
        // name alone would not lead back to the work. The entry reads like "dev at 1a2b3c in
        // /work/app".
        audit(ctx, "delete branch", p.Name + " at " + d.deleted.Commit + " in " + folder);
        return d.deleted;
      });
  handle<"vcs.tagCreate">(srv, checkouts, runs, noFiles<TagCreateParams>, target<TagCreateParams>,
                          [](const Ctx& ctx, const std::string& folder, const TagCreateParams& p) {
                            return done(CreateTag(ctx, folder, p));
                          });
  handle<"vcs.tagPush">(srv, checkouts, runs, noFiles<TagParams>, target<TagParams>,
                        [](const Ctx& ctx, const std::string& folder, const TagParams& p) -> Result<GitOutput> {
                          auto out = PushTag(ctx, folder, p.Name);
                          if (!out) return Fail(out.error());
                          return GitOutput{std::move(*out)};
                        });
  handle<"vcs.tagDelete">(srv, checkouts, runs, noFiles<TagDeleteParams>, target<TagDeleteParams>,
                          [](const Ctx& ctx, const std::string& folder, const TagDeleteParams& p) {
                            // Goes back as DeleteTag gives it and not through done, which would
                            // reduce the reply to an empty one.
                            return DeleteTag(ctx, folder, p.Name, p.Remote);
                          });
  handle<"vcs.tagRestore">(srv, checkouts, runs, noFiles<TagRestoreParams>, target<TagRestoreParams>,
                           [](const Ctx& ctx, const std::string& folder, const TagRestoreParams& p) {
                             // Takes an object and not a commit: in git an annotated tag is an
                             // object of its own, apart from the commit it marks.
                             return done(RestoreTag(ctx, folder, p.Name, p.Object));
                           });
  handle<"vcs.cherryPick">(srv, checkouts, runs, commitsTouches, target<CommitsParams>,
                           [](const Ctx& ctx, const std::string& folder, const CommitsParams& p) {
                             return conflictsOf(applyCommits(ctx, folder, p.Commits, "cherry-pick"));
                           });
  // Shares commitsTouches with the cherry-pick, since undoing a commit writes the same files as
  // applying it. The git verb in the body is the only difference.
  handle<"vcs.revertCommit">(srv, checkouts, runs, commitsTouches, target<CommitsParams>,
                             [](const Ctx& ctx, const std::string& folder, const CommitsParams& p) {
                               return conflictsOf(applyCommits(ctx, folder, p.Commits, "revert"));
                             });
  handle<"vcs.rebase">(srv, checkouts, runs, rebaseTouches, target<RebaseParams>,
                       [](const Ctx& ctx, const std::string& folder, const RebaseParams& p) {
                         return conflictsOf(Rebase(ctx, folder, p));
                       });
  handle<"vcs.reset">(srv, checkouts, runs, resetTouches, target<ResetParams>,
                      [](const Ctx& ctx, const std::string& folder, const ResetParams& p) {
                        return done(Reset(ctx, folder, p.Commit, p.Mode, p.ExpectedHead));
                      });
  // Takes the same Commit and ExpectedHead as the reset, but no Mode and no list of files, as it
  // only looks.
  handle<"vcs.resetPreview">(srv, checkouts, runs, {}, target<ResetPreviewParams>,
                             [](const Ctx& ctx, const std::string& folder, const ResetPreviewParams& p) {
                               return ResetPreviewOf(ctx, folder, p.Commit, p.ExpectedHead);
                             });
  handle<"vcs.integrate">(srv, checkouts, runs, integrateTouches, target<IntegrateParams>,
                          [](const Ctx& ctx, const std::string& folder, const IntegrateParams& p) {
                            // integrateTouches branches on this same Rebase flag, so the two must
                            // keep reading it the same way.
                            return conflictsOf(Integrate(ctx, folder, p.Branch, p.Rebase));
                          });
  // Continue, skip and abort carry nothing but the checkout. What they write depends on the
  // operation under way, so no list can be made from the request.
  handle<"vcs.continue">(srv, checkouts, runs, changed<CheckoutParams>, target<CheckoutParams>,
                         [](const Ctx& ctx, const std::string& folder, const CheckoutParams&) {
                           return conflictsOf(Continue(ctx, folder));
                         });
  handle<"vcs.skip">(srv, checkouts, runs, changed<CheckoutParams>, target<CheckoutParams>,
                     [](const Ctx& ctx, const std::string& folder, const CheckoutParams&) {
                       return conflictsOf(Skip(ctx, folder));
                     });
  handle<"vcs.abort">(srv, checkouts, runs, changed<CheckoutParams>, target<CheckoutParams>,
                      [](const Ctx& ctx, const std::string& folder, const CheckoutParams&) {
                        // Going back leaves no conflicts to list, so this one answers through
                        // done.
                        return done(Abort(ctx, folder));
                      });
  handle<"vcs.bisect">(srv, checkouts, runs, {}, target<CheckoutParams>,
                       [](const Ctx& ctx, const std::string& folder, const CheckoutParams&) {
                         return BisectStateOf(ctx, folder);
                       });
  // Bisecting checks out commits that git picks between Bad and Good, so files change although the
  // request cannot say which. The same goes for marking one.
  handle<"vcs.bisectStart">(srv, checkouts, runs, changed<BisectStartParams>, target<BisectStartParams>,
                            [](const Ctx& ctx, const std::string& folder, const BisectStartParams& p) {
                              return BisectStart(ctx, folder, p.Bad, p.Good);
                            });
  handle<"vcs.bisectMark">(srv, checkouts, runs, changed<BisectMarkParams>, target<BisectMarkParams>,
                           [](const Ctx& ctx, const std::string& folder, const BisectMarkParams& p) {
                             return BisectMarkCurrent(ctx, folder, p.Mark);
                           });
}

}  // namespace qm::vcs
