#include "host/vcs/register.hpp"

#include "host/api/errors.hpp"
#include "host/vcs/commit.hpp"
#include "host/vcs/commit_records.hpp"
#include "host/vcs/diff.hpp"
#include "host/vcs/hunk.hpp"
#include "host/vcs/log.hpp"
#include "host/vcs/patch.hpp"
#include "host/vcs/revert.hpp"
#include "host/vcs/show.hpp"
#include "host/vcs/stage.hpp"
#include "host/vcs/status.hpp"

namespace qm::vcs {

using proto::CheckoutParams;
using proto::Empty;
using proto::PathsParams;

namespace {

// The files a pasted patch changes; none when it is only tried, or refused
// (the body answers the refusal).
std::vector<std::string> patchTouches(const Ctx& ctx, const std::string& folder, const ApplyPatchParams& p) {
  if (p.Check) return {};
  auto files = patchFiles(ctx, folder, p.Patch);
  return files ? std::move(*files) : std::vector<std::string>{};
}

// A reverted hunk changes the file; a staged or unstaged one only the index.
std::vector<std::string> hunkTouches(const Ctx&, const std::string&, const HunkParams& p) {
  if (p.Action == "revert") return {p.Path};
  return {};
}

// An undone hunk's path is from the top of the repository; the history keeps
// files by their path in the checkout.
std::vector<std::string> undoTouches(const Ctx& ctx, const std::string& folder, const UndoHunkParams& p) {
  auto where = repoAsking(ctx, folder, {});
  if (!where || !p.Path.starts_with(where->prefix)) return {};
  return {p.Path.substr(where->prefix.size())};
}

}  // namespace

void Register(api::Server& srv, Resolver resolve, History* history, PullModes* pullModes, Audit audit) {
  History& h = history ? *history : noHistory();
  History* book = &h;
  (void)pullModes;
  if (!audit) audit = [](const Ctx&, std::string_view, std::string_view) {};
  auto checkout = target<CheckoutParams>;

  handle<"vcs.status">(srv, resolve, h, {}, checkout,
                       [](const Ctx& ctx, const std::string& folder, const CheckoutParams& p) {
                         return Status(ctx, p.ProjectID, folder);
                       });
  handle<"vcs.diff">(srv, resolve, h, {}, target<DiffParams>,
                     [](const Ctx& ctx, const std::string& folder, const DiffParams& p) -> Result<DiffResult> {
                       if (!p.Commit.empty()) return CommitDiff(ctx, folder, p.Commit, p.Path);
                       if (p.Staged && p.Unstaged)
                         return Fail(api::CodedErr(api::CodeInvalid, "a diff is staged or unstaged, not both"));
                       diffKind kind = p.Staged ? diffKind::staged : p.Unstaged ? diffKind::unstaged : diffKind::head;
                       return Diff(ctx, folder, p.Path, kind);
                     });
  handle<"vcs.worktreeDiff">(srv, resolve, h, {}, target<WorktreeDiffParams>,
                             [](const Ctx& ctx, const std::string& folder, const WorktreeDiffParams& p) {
                               if (!p.From.empty()) return CommitsDiff(ctx, folder, p.From, p.Ref);
                               return WorktreeDiffOf(ctx, folder, p.Ref);
                             });
  handle<"vcs.patch">(srv, resolve, h, {}, target<PathsParams>,
                      [](const Ctx& ctx, const std::string& folder, const PathsParams& p) {
                        return Patch(ctx, folder, p.Paths);
                      });
  handle<"vcs.applyPatch">(srv, resolve, h, patchTouches, target<ApplyPatchParams>,
                           [](const Ctx& ctx, const std::string& folder,
                              const ApplyPatchParams& p) -> Result<ApplyPatchResult> {
                             auto files = ApplyPatch(ctx, folder, p.Patch, p.Check);
                             if (!files) return Fail(files.error());
                             return ApplyPatchResult{std::move(*files)};
                           });
  handle<"vcs.log">(srv, resolve, h, {}, target<LogParams>,
                    [book](const Ctx& ctx, const std::string& folder, const LogParams& p) -> Result<LogResult> {
                      auto page = Log(ctx, folder, p);
                      if (!page) return Fail(page.error());
                      for (auto& c : page->Commits) c.Session = book->CommitSession(c.ID);
                      return page;
                    });
  handle<"vcs.show">(srv, resolve, h, {}, target<ShowParams>,
                     [book](const Ctx& ctx, const std::string& folder, const ShowParams& p) -> Result<CommitDetail> {
                       auto detail = Show(ctx, folder, p.Commit);
                       if (!detail) return Fail(detail.error());
                       detail->Session = book->CommitSession(detail->ID);
                       return detail;
                     });
  handle<"vcs.stage">(srv, resolve, h, byName<PathsParams>, target<PathsParams>,
                      [](const Ctx& ctx, const std::string& folder, const PathsParams& p) -> Result<Empty> {
                        if (auto r = Stage(ctx, folder, p.Paths); !r) return Fail(r.error());
                        return Empty{};
                      });
  handle<"vcs.hunk">(srv, resolve, h, hunkTouches, target<HunkParams>,
                     [](const Ctx& ctx, const std::string& folder, const HunkParams& p) -> Result<Empty> {
                       if (auto r = ApplyHunk(ctx, folder, p); !r) return Fail(r.error());
                       return Empty{};
                     });
  handle<"vcs.undoHunk">(srv, resolve, h, undoTouches, target<UndoHunkParams>,
                         [](const Ctx& ctx, const std::string& folder, const UndoHunkParams& p) -> Result<Empty> {
                           if (auto r = UndoHunk(ctx, folder, p); !r) return Fail(r.error());
                           return Empty{};
                         });
  handle<"vcs.revert">(srv, resolve, h, byName<PathsParams>, target<PathsParams>,
                       [](const Ctx& ctx, const std::string& folder, const PathsParams& p) -> Result<Empty> {
                         if (auto r = Revert(ctx, folder, p.Paths); !r) return Fail(r.error());
                         return Empty{};
                       });
  handle<"vcs.unstage">(srv, resolve, h, byName<PathsParams>, target<PathsParams>,
                        [](const Ctx& ctx, const std::string& folder, const PathsParams& p) -> Result<Empty> {
                          if (auto r = Unstage(ctx, folder, p.Paths); !r) return Fail(r.error());
                          return Empty{};
                        });
  handle<"vcs.commit">(srv, resolve, h, none<CommitParams>, target<CommitParams>,
                       [](const Ctx& ctx, const std::string& folder, const CommitParams& p) -> Result<CommitResult> {
                         Result<std::string> id =
                             p.Staged ? CommitStaged(ctx, folder, p.Paths, p.Message, p.ExpectedHead, p.Amend)
                             : p.Amend ? Amend(ctx, folder, p.Paths, p.Message, p.ExpectedHead)
                                       : commit(ctx, folder, p.Paths, p.Message, p.ExpectedHead, false, false);
                         if (!id) return Fail(id.error());
                         return CommitResult{std::move(*id)};
                       });
  handle<"vcs.lastCommit">(srv, resolve, h, {}, checkout,
                           [](const Ctx& ctx, const std::string& folder, const CheckoutParams&) {
                             return LastCommitOf(ctx, folder);
                           });
  handle<"vcs.init">(srv, resolve, h, none<CheckoutParams>, checkout,
                     [](const Ctx& ctx, const std::string& folder, const CheckoutParams&) -> Result<Empty> {
                       if (auto r = Init(ctx, folder); !r) return Fail(r.error());
                       return Empty{};
                     });
}

}  // namespace qm::vcs
