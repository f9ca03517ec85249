/*
 * Binds the version-control calls to the RPC server, mostly through the shared adapter: a row
 * gives a method name, a function that lists the files the call will change, one that picks the
 * checkout out of the parameters, and a body. A body gets the resolved folder, hands the work to a
 * free function of this namespace and passes its error on as a failed Result. The log, summary,
 * comparison and show bodies also look up a session in the shared history for their commits. The
 * bodies run long after Register has returned, so what they capture has to be a copy or an object
 * that outlives the server.
 */
#include "host/vcs/register.hpp"

#include "host/api/errors.hpp"
#include "host/vcs/blame.hpp"
#include "host/vcs/branches.hpp"
#include "host/vcs/commit.hpp"
#include "host/vcs/commit_records.hpp"
#include "host/vcs/conflicts.hpp"
#include "host/vcs/diff.hpp"
#include "host/vcs/fileat.hpp"
#include "host/vcs/hunk.hpp"
#include "host/vcs/linelog.hpp"
#include "host/vcs/log.hpp"
#include "host/vcs/patch.hpp"
#include "host/vcs/remote.hpp"
#include "host/vcs/revert.hpp"
#include "host/vcs/show.hpp"
#include "host/vcs/stage.hpp"
#include "host/vcs/stash_methods.hpp"
#include "host/vcs/status.hpp"
#include "host/vcs/unlock.hpp"

namespace qm::vcs {

// This request names one file, not a list, so its Path becomes a list of one: "src/a.txt" gives
// {"src/a.txt"}. It stands ahead of Register because C++ wants an explicit specialisation declared
// before the first use that would instantiate the general template.
template <>
struct named<ResolveParams> {
  static std::vector<std::string> of(const ResolveParams& p) { return {p.Path}; }
};

using proto::CheckoutParams;
using proto::Empty;
using proto::PathsParams;

namespace {

// The files a pasted patch changes; none when it is only tried, or refused
// (the body answers the refusal).
std::vector<std::string> patchTouches(const Ctx& ctx, const std::string& folder, const ApplyPatchParams& p) {
  // A trial writes nothing, so the patch is not even parsed for its file names here.
  if (p.Check) return {};
  auto files = patchFiles(ctx, folder, p.Patch);
  return files ? std::move(*files) : std::vector<std::string>{};
}

// A reverted hunk changes the file; a staged or unstaged one only the index.
std::vector<std::string> hunkTouches(const Ctx&, const std::string&, const HunkParams& p) {
  // The test is for this one word: with another action, known or not, the list stays empty and the
  // body decides what to do with it.
  if (p.Action == "revert") return {p.Path};
  return {};
}

// An undone hunk's path is from the top of the repository; the history keeps
// files by their path in the checkout.
std::vector<std::string> undoTouches(const Ctx& ctx, const std::string& folder, const UndoHunkParams& p) {
  // Looked up only for the prefix, the part of the path between the top of the repository and the
  // checkout's folder.
  auto where = repoAsking(ctx, folder, {});
  // A path outside the checkout has no name within it, so it is left out, as is everything when
  // the lookup fails. With the prefix "app/", "lib/b.c" gives no files and "app/src/a.c" goes on
  // to the next line.
  if (!where || !p.Path.starts_with(where->prefix)) return {};
  // Cuts the prefix off the front: "app/src/a.c" with the prefix "app/" becomes "src/a.c". An
  // empty prefix leaves the path whole.
  return {p.Path.substr(where->prefix.size())};
}

// What a watch connection holds while a branch summary is made.
template <class P>
struct summaryRule {
  static constexpr int64_t budget = 8 * MiB;
  // The request names a checkout and no single file, so there is no path to give, whatever P
  // holds.
  static std::vector<std::string> paths(const P&) { return {}; }
};

// "vcs.branchSummary": its checkout is compared with the repository's main
// checkout, and a watch connection holds 8 MiB meanwhile.
void branchSummary(api::Server& srv, const Checkouts& checkouts, History* book) {
  // The body uses book without a null check. That holds because Register passes the address of a
  // real History, its fallback included. checkouts is captured by reference and must outlive the
  // server.
  files::HandleCheckout<"vcs.branchSummary", summaryRule>(
      srv, checkouts,
      [&checkouts, book](const Ctx& ctx, api::Conn&, const files::Place& in,
                         const CheckoutParams&) -> Result<BranchSummary> {
        // The main checkout is found from the place already resolved for this request, and a
        // failure here ends the call before any commits are compared.
        auto main = Main(checkouts, in.at, in.folder);
        if (!main) return Fail(main.error());
        auto s = BranchSummaryOf(ctx, in.folder, *main, SummaryCommits);
        if (!s) return Fail(s.error());
        // Filled in here because BranchSummaryOf is not given the history and so cannot set it.
        for (auto& commit : s->Commits) commit.Session = book->CommitSession(commit.ID);
        return s;
      });
}

// "vcs.fileAt", bound directly: the content goes on a stream of its own, and
// a watch connection's read budget is given back as soon as the file is read.
void fileAt(api::Server& srv, const Checkouts& checkouts) {
  // The adapter's steps are written out by hand: resolve the folder, settle the path, take the
  // read budget, read, give the budget back, send. Each step needs the result of the one before,
  // and an early return before the budget is taken leaves nothing to release.
  srv.Handle<"vcs.fileAt">([&checkouts](const Ctx& ctx, api::Conn& c, const FileAtParams& p) -> Result<FileAtResult> {
    auto folder = checkouts.Folder(p.Target());
    if (!folder) return Fail(folder.error());
    auto inside = watchTop(ctx, c, *folder, p);
    if (!inside) return Fail(inside.error());
    // On success this holds a function that gives the budget back. It has to be called on each way
    // out from here on, which is why no return stands between this check and the call.
    auto release = watchRead(c, *folder, *inside);
    if (!release) return Fail(release.error());
    // Top decides what the path is relative to: the top of the repository when set, the checkout's
    // folder otherwise.
    auto file = p.Top ? FileAtTop(ctx, *folder, p.Path, p.Ref) : FileAt(ctx, *folder, p.Path, p.Ref);
    (*release)();
    // Looked at only after the release above, so a failed read gives its budget back too.
    if (!file) return Fail(file.error());
    // A file that is missing at that Ref is an answer, not an error: no stream is opened and the
    // result goes back with Missing set. Otherwise a failed send fails the whole call.
    if (!file->result.Missing)
      if (auto sent = sendFile(ctx, c, std::move(file->content), file->result); !sent) return Fail(sent.error());
    return file->result;
  });
}

}  // namespace

// Settles the optional arguments first, so that the rows below can use the history, the pull modes
// and the audit recorder without testing for null.
void Register(api::Server& srv, const Checkouts& checkouts, History* history, PullModes* pullModes, Audit audit) {
  History& h = history ? *history : noHistory();
  // Bodies capture this pointer by value. It comes from a reference, so it cannot be null.
  History* book = &h;
  // The pull body captures modes by reference. As modes is itself a reference, the capture is
  // bound to the object behind it, not to this local name, and stays good after Register returns
  // for as long as that object lives.
  PullModes& modes = pullModes ? *pullModes : noPullModes();
  // Replaced by one that does nothing, so the branch deletion in registerBranches can call it
  // unconditionally.
  if (!audit) audit = [](const Ctx&, std::string_view, std::string_view) {};
  // Named once because several rows take nothing more than a checkout.
  auto checkout = target<CheckoutParams>;

  // The {} stands where changing calls give their list of touched files. Calls that only ask pass
  // {}; calls that change something pass a function there, even when it is none<P>.
  handle<"vcs.status">(srv, checkouts, h, {}, checkout,
                       [](const Ctx& ctx, const std::string& folder, const CheckoutParams& p) {
                         return Status(ctx, p.ProjectID, folder);
                       });
  handle<"vcs.diff">(srv, checkouts, h, {}, target<DiffParams>,
                     [](const Ctx& ctx, const std::string& folder, const DiffParams& p) -> Result<DiffResult> {
                       // A commit wins over the two flags: when it is set, Staged and Unstaged are
                       // not looked at, not even to refuse both.
                       if (!p.Commit.empty()) return CommitDiff(ctx, folder, p.Commit, p.Path);
                       // One diff has one kind, so both flags together are refused rather than
                       // letting one silently win.
                       if (p.Staged && p.Unstaged)
                         return Fail(api::CodedErr(api::CodeInvalid, "a diff is staged or unstaged, not both"));
                       // With neither flag the kind is head. Staged false and Unstaged true gives
                       // unstaged.
                       diffKind kind = p.Staged ? diffKind::staged : p.Unstaged ? diffKind::unstaged : diffKind::head;
                       return Diff(ctx, folder, p.Path, kind);
                     });
  handle<"vcs.worktreeDiff">(srv, checkouts, h, {}, target<WorktreeDiffParams>,
                             [](const Ctx& ctx, const std::string& folder, const WorktreeDiffParams& p) {
                               // With From set, both ends are named and the two are compared; with
                               // From empty, only Ref goes along and the worktree is the other
                               // end.
                               if (!p.From.empty()) return CommitsDiff(ctx, folder, p.From, p.Ref);
                               return WorktreeDiffOf(ctx, folder, p.Ref);
                             });
  handle<"vcs.patch">(srv, checkouts, h, {}, target<PathsParams>,
                      [](const Ctx& ctx, const std::string& folder, const PathsParams& p) {
                        return Patch(ctx, folder, p.Paths);
                      });
  handle<"vcs.applyPatch">(srv, checkouts, h, patchTouches, target<ApplyPatchParams>,
                           [](const Ctx& ctx, const std::string& folder,
                              const ApplyPatchParams& p) -> Result<ApplyPatchResult> {
                             // Check goes through to the work itself, the same flag that made
                             // patchTouches answer with no files. The two have to agree, or a real
                             // change would be announced as none.
                             auto files = ApplyPatch(ctx, folder, p.Patch, p.Check);
                             if (!files) return Fail(files.error());
                             return ApplyPatchResult{std::move(*files)};
                           });
  handle<"vcs.log">(srv, checkouts, h, {}, target<LogParams>,
                    [book](const Ctx& ctx, const std::string& folder, const LogParams& p) -> Result<LogResult> {
                      auto page = Log(ctx, folder, p);
                      if (!page) return Fail(page.error());
                      // The page is complete before the sessions are added, one history lookup for
                      // each commit on it.
                      for (auto& c : page->Commits) c.Session = book->CommitSession(c.ID);
                      return page;
                    });
  branchSummary(srv, checkouts, book);
  handle<"vcs.blame">(srv, checkouts, h, {}, target<proto::PathParams>,
                      [](const Ctx& ctx, const std::string& folder, const proto::PathParams& p) {
                        return Blame(ctx, folder, p.Path);
                      });
  handle<"vcs.lineLog">(srv, checkouts, h, {}, target<LineLogParams>,
                        [](const Ctx& ctx, const std::string& folder, const LineLogParams& p) {
                          return LineLog(ctx, folder, p);
                        });
  handle<"vcs.compareBranches">(
      srv, checkouts, h, {}, target<CompareBranchesParams>,
      [book](const Ctx& ctx, const std::string& folder, const CompareBranchesParams& p) -> Result<CompareBranchesResult> {
        auto r = CompareBranches(ctx, folder, p.A, p.B);
        if (!r) return Fail(r.error());
        // Pointers, so that Session is written into the reply's own two lists. A braced list of
        // the lists themselves would hold copies, and the sessions would be lost with them.
        for (auto* side : {&r->OnlyA, &r->OnlyB})
          for (auto& commit : *side) commit.Session = book->CommitSession(commit.ID);
        return r;
      });
  handle<"vcs.show">(srv, checkouts, h, {}, target<ShowParams>,
                     [book](const Ctx& ctx, const std::string& folder, const ShowParams& p) -> Result<CommitDetail> {
                       auto detail = Show(ctx, folder, p.Commit);
                       if (!detail) return Fail(detail.error());
                       // Looked up by the ID that Show answered with, not by the text the client
                       // sent.
                       detail->Session = book->CommitSession(detail->ID);
                       return detail;
                     });
  fileAt(srv, checkouts);
  // The versions before are read while the status is: the bodies wait for them
  // before they change anything.
  handle<"vcs.stage", true>(srv, checkouts, h, byName<PathsParams>, target<PathsParams>,
                      [](const Ctx& ctx, const std::string& folder, const PathsParams& p) -> Result<Empty> {
                        if (auto r = Stage(ctx, folder, p.Paths); !r) return Fail(r.error());
                        return Empty{};
                      });
  // The action inside p decides both what ApplyHunk does and whether hunkTouches names the file,
  // so a new action that writes the file has to be added there as well.
  handle<"vcs.hunk">(srv, checkouts, h, hunkTouches, target<HunkParams>,
                     [](const Ctx& ctx, const std::string& folder, const HunkParams& p) -> Result<Empty> {
                       if (auto r = ApplyHunk(ctx, folder, p); !r) return Fail(r.error());
                       return Empty{};
                     });
  handle<"vcs.undoHunk">(srv, checkouts, h, undoTouches, target<UndoHunkParams>,
                         [](const Ctx& ctx, const std::string& folder, const UndoHunkParams& p) -> Result<Empty> {
                           if (auto r = UndoHunk(ctx, folder, p); !r) return Fail(r.error());
                           return Empty{};
                         });
  handle<"vcs.revert", true>(srv, checkouts, h, byName<PathsParams>, target<PathsParams>,
                       [](const Ctx& ctx, const std::string& folder, const PathsParams& p) -> Result<Empty> {
                         if (auto r = Revert(ctx, folder, p.Paths); !r) return Fail(r.error());
                         return Empty{};
                       });
  handle<"vcs.unstage">(srv, checkouts, h, byName<PathsParams>, target<PathsParams>,
                        [](const Ctx& ctx, const std::string& folder, const PathsParams& p) -> Result<Empty> {
                          if (auto r = Unstage(ctx, folder, p.Paths); !r) return Fail(r.error());
                          return Empty{};
                        });
  handle<"vcs.commit">(srv, checkouts, h, none<CommitParams>, target<CommitParams>,
                       [](const Ctx& ctx, const std::string& folder, const CommitParams& p) -> Result<CommitResult> {
                         // Staged is tested first and takes Amend along as an argument, so both
                         // flags together end in CommitStaged. Amend alone goes to Amend, and
                         // neither flag to a plain commit. All three are given ExpectedHead.
                         Result<std::string> id =
                             p.Staged ? CommitStaged(ctx, folder, p.Paths, p.Message, p.ExpectedHead, p.Amend)
                             : p.Amend ? Amend(ctx, folder, p.Paths, p.Message, p.ExpectedHead)
                                       : commit(ctx, folder, p.Paths, p.Message, p.ExpectedHead, false, false);
                         if (!id) return Fail(id.error());
                         return CommitResult{std::move(*id)};
                       });
  handle<"vcs.lastCommit">(srv, checkouts, h, {}, checkout,
                           [](const Ctx& ctx, const std::string& folder, const CheckoutParams&) {
                             return LastCommitOf(ctx, folder);
                           });
  handle<"vcs.pushPlan">(srv, checkouts, h, {}, checkout,
                         [](const Ctx& ctx, const std::string& folder, const CheckoutParams&) {
                           return PlanPush(ctx, folder);
                         });
  handle<"vcs.init">(srv, checkouts, h, none<CheckoutParams>, checkout,
                     [](const Ctx& ctx, const std::string& folder, const CheckoutParams&) -> Result<Empty> {
                       if (auto r = Init(ctx, folder); !r) return Fail(r.error());
                       return Empty{};
                     });
  handle<"vcs.unlock">(srv, checkouts, h, none<UnlockParams>, target<UnlockParams>,
                       [](const Ctx& ctx, const std::string& folder, const UnlockParams& p) -> Result<Empty> {
                         if (auto r = Unlock(ctx, folder, p.Lock); !r) return Fail(r.error());
                         return Empty{};
                       });
  // Fetch takes just the context and the folder and returns text, so output can wrap it into a
  // GitOutput. Push needs its parameters too and therefore has a body of its own below.
  handle<"vcs.fetch">(srv, checkouts, h, byName<CheckoutParams>, checkout,
                      output<GitOutput, CheckoutParams>(Fetch));
  handle<"vcs.pull">(srv, checkouts, h, none<PullParams>, target<PullParams>,
                     [&modes](const Ctx& ctx, const std::string& folder, const PullParams& p) {
                       // The mode in the request goes before the project's setting, which is read
                       // anew for each pull, so a changed setting counts from the next call. If
                       // that is empty too, Pull takes its path for no mode.
                       std::string mode = p.Mode.empty() ? modes.PullMode(p.ProjectID) : p.Mode;
                       return Pull(ctx, folder, mode);
                     });
  handle<"vcs.push">(srv, checkouts, h, none<PushParams>, target<PushParams>,
                     [](const Ctx& ctx, const std::string& folder, const PushParams& p) -> Result<GitOutput> {
                       auto out = Push(ctx, folder, p);
                       if (!out) return Fail(out.error());
                       return GitOutput{std::move(*out)};
                     });
  handle<"vcs.conflicts">(srv, checkouts, h, {}, checkout,
                          [](const Ctx& ctx, const std::string& folder, const CheckoutParams&) -> Result<ConflictList> {
                            auto files = Conflicts(ctx, folder);
                            if (!files) return Fail(files.error());
                            return ConflictList{std::move(*files)};
                          });
  handle<"vcs.resolve">(srv, checkouts, h, byName<ResolveParams>, target<ResolveParams>,
                        [](const Ctx& ctx, const std::string& folder, const ResolveParams& p) -> Result<Empty> {
                          if (auto r = Resolve(ctx, folder, p.Path, p.Take); !r) return Fail(r.error());
                          return Empty{};
                        });
  // audit is a parameter of this function and is gone when it returns, so the row that needs it
  // has to keep a copy, not a reference.
  registerBranches(srv, checkouts, h, audit);
  registerStashes(srv, checkouts, h);
  // The repository's own folder, whatever checkout the client names.
  handle<"vcs.branches">(srv, checkouts, h, {}, [](const proto::RepoParams& p) { return p.Checkout(); },
                         [](const Ctx& ctx, const std::string& folder, const proto::RepoParams&) {
                           return Branches(ctx, folder);
                         });
}

}  // namespace qm::vcs
