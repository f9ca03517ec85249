/*
 * Registers the stash calls under their "vcs." names. Each registration hands over a source for
 * the files the call will touch, a target taken from the parameters, and a body that calls one
 * function of stash.hpp. The bodies pass errors on unchanged and wrap results in the record that
 * goes on the wire.
 */
#include "host/vcs/stash_methods.hpp"

#include "host/vcs/stash.hpp"

namespace qm::vcs {

using proto::CheckoutParams;
using proto::Empty;

namespace {

// What applying the stash writes: the changed files and those the stash changes.
std::vector<std::string> unstashTouches(const Ctx& ctx, const std::string& folder, const StashIDParams& p) {
  // "^1" is a stash commit's first parent, the commit it was made on, so the pair spans what the
  // stash changed over its base. Being a commit id, p.ID can be used here without looking up a
  // position.
  return Touched(ctx, folder, {p.ID + "^1", p.ID});
}

// A branch at the stash's base, then the stash: both lists, each with the changed files.
std::vector<std::string> stashBranchTouches(const Ctx& ctx, const std::string& folder, const StashBranchParams& p) {
  // Checking out the base rewrites files that differ between HEAD and it, even those the stash
  // leaves alone. If later commits changed a.txt and the stash holds b.txt, both are needed; a
  // file in both lists appears twice.
  auto out = Touched(ctx, folder, {"HEAD", p.ID + "^1"});
  auto more = Touched(ctx, folder, {p.ID + "^1", p.ID});
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// An empty list means that the stash applied cleanly.
OperationResult conflictsOf(std::vector<ConflictFile> files) { return OperationResult{std::move(files)}; }

}  // namespace

void registerStashes(api::Server& srv, const Checkouts& checkouts, GitRuns& h) {
  // Listing writes no file, hence the {} in place of a function.
  handle<"vcs.stashes">(srv, checkouts, h, {}, target<CheckoutParams>,
                        [](const Ctx& ctx, const std::string& folder, const CheckoutParams&) -> Result<StashList> {
                          auto list = Stashes(ctx, folder);
                          if (!list) return Fail(list.error());
                          return StashList{std::move(*list)};
                        });
  handle<"vcs.stash">(srv, checkouts, h, changed<StashParams>, target<StashParams>,
                      [](const Ctx& ctx, const std::string& folder, const StashParams& p) -> Result<Empty> {
                        if (auto r = StashChanges(ctx, folder, p.Message, p.Untracked, p.Paths); !r)
                          return Fail(r.error());
                        return Empty{};
                      });
  handle<"vcs.stashBranch">(
      srv, checkouts, h, stashBranchTouches, target<StashBranchParams>,
      [](const Ctx& ctx, const std::string& folder, const StashBranchParams& p) -> Result<OperationResult> {
        auto r = StashBranch(ctx, folder, p.ID, p.Name);
        if (!r) return Fail(r.error());
        return conflictsOf(std::move(*r));
      });
  handle<"vcs.unstash">(srv, checkouts, h, unstashTouches, target<StashIDParams>,
                        [](const Ctx& ctx, const std::string& folder, const StashIDParams& p) -> Result<OperationResult> {
                          // Conflicts are a result and not an error: the call succeeds and carries
                          // the files.
                          auto r = Unstash(ctx, folder, p.ID, p.Keep);
                          if (!r) return Fail(r.error());
                          return conflictsOf(std::move(*r));
                        });
  // Dropping takes an entry off the list and leaves the working tree alone, so no files are named.
  // What DropStash returns is the answer as it stands.
  handle<"vcs.stashDrop">(srv, checkouts, h, noFiles<StashIDParams>, target<StashIDParams>,
                          [](const Ctx& ctx, const std::string& folder, const StashIDParams& p) {
                            return DropStash(ctx, folder, p.ID);
                          });
  // Storing only adds to the list; the changes reach the checkout with a later "vcs.unstash" or
  // "vcs.stashBranch".
  handle<"vcs.stashRestore">(srv, checkouts, h, noFiles<StashRestoreParams>, target<StashRestoreParams>,
                             [](const Ctx& ctx, const std::string& folder, const StashRestoreParams& p) -> Result<Empty> {
                               if (auto r = RestoreStash(ctx, folder, p.Commit, p.Message); !r) return Fail(r.error());
                               return Empty{};
                             });
}

}  // namespace qm::vcs
