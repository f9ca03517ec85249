#include "host/vcs/register.hpp"

#include "host/vcs/refs.hpp"
#include "host/vcs/tags.hpp"
#include "host/vcs/touched.hpp"

namespace qm::vcs {

using proto::CheckoutParams;
using proto::Empty;

namespace {

// A switch writes the files that differ between HEAD and the branch.
std::vector<std::string> switchTouches(const Ctx& ctx, const std::string& folder, const SwitchParams& p) {
  return Touched(ctx, folder, {"HEAD", (p.Remote ? "refs/remotes/" : "refs/heads/") + p.Branch});
}

// Only a new branch switched to from elsewhere changes files.
std::vector<std::string> createTouches(const Ctx& ctx, const std::string& folder, const BranchCreateParams& p) {
  if (!p.Switch || p.From.empty()) return {};
  return Touched(ctx, folder, {"HEAD", p.From});
}

Result<Empty> done(qm::Status s) {
  if (!s) return Fail(s.error());
  return Empty{};
}

}  // namespace

void registerBranches(api::Server& srv, const Resolver& resolve, GitRuns& runs, const Audit& audit) {
  handle<"vcs.refs">(srv, resolve, runs, {}, target<CheckoutParams>,
                     [](const Ctx& ctx, const std::string& folder, const CheckoutParams&) { return Refs(ctx, folder); });
  handle<"vcs.switch">(srv, resolve, runs, switchTouches, target<SwitchParams>,
                       [](const Ctx& ctx, const std::string& folder, const SwitchParams& p) {
                         return done(Switch(ctx, folder, p.Branch, p.Remote));
                       });
  handle<"vcs.branchCreate">(srv, resolve, runs, createTouches, target<BranchCreateParams>,
                             [](const Ctx& ctx, const std::string& folder, const BranchCreateParams& p) {
                               return done(CreateBranch(ctx, folder, p.Name, p.From, p.Switch));
                             });
  handle<"vcs.branchRename">(srv, resolve, runs, noFiles<BranchRenameParams>, target<BranchRenameParams>,
                             [](const Ctx& ctx, const std::string& folder, const BranchRenameParams& p) {
                               return done(RenameBranch(ctx, folder, p.Name, p.To));
                             });
  handle<"vcs.branchDelete">(
      srv, resolve, runs, noFiles<BranchDeleteParams>, target<BranchDeleteParams>,
      [audit](const Ctx& ctx, const std::string& folder, const BranchDeleteParams& p) -> Result<BranchDeleted> {
        branchDeletion d = DeleteBranch(ctx, folder, p.Name, p.Force);
        if (d.err) return Fail(d.err);
        audit(ctx, "delete branch", p.Name + " at " + d.deleted.Commit + " in " + folder);
        return d.deleted;
      });
  handle<"vcs.tagCreate">(srv, resolve, runs, noFiles<TagCreateParams>, target<TagCreateParams>,
                          [](const Ctx& ctx, const std::string& folder, const TagCreateParams& p) {
                            return done(CreateTag(ctx, folder, p));
                          });
  handle<"vcs.tagPush">(srv, resolve, runs, noFiles<TagParams>, target<TagParams>,
                        [](const Ctx& ctx, const std::string& folder, const TagParams& p) -> Result<GitOutput> {
                          auto out = PushTag(ctx, folder, p.Name);
                          if (!out) return Fail(out.error());
                          return GitOutput{std::move(*out)};
                        });
  handle<"vcs.tagDelete">(srv, resolve, runs, noFiles<TagDeleteParams>, target<TagDeleteParams>,
                          [](const Ctx& ctx, const std::string& folder, const TagDeleteParams& p) {
                            return DeleteTag(ctx, folder, p.Name, p.Remote);
                          });
  handle<"vcs.tagRestore">(srv, resolve, runs, noFiles<TagRestoreParams>, target<TagRestoreParams>,
                           [](const Ctx& ctx, const std::string& folder, const TagRestoreParams& p) {
                             return done(RestoreTag(ctx, folder, p.Name, p.Object));
                           });
}

}  // namespace qm::vcs
