#include "host/checks/rpc.hpp"

#include "host/api/server.hpp"
#include "host/vcs/merge.hpp"

namespace qm::checks {

void Register(api::Server& srv, std::shared_ptr<Runner> runner, Resolver resolve, Audit audit) {
  if (!audit) audit = [](const Ctx&, std::string_view, std::string_view) {};
  srv.Handle<"checks.get">(
      [runner, resolve](const Ctx& ctx, api::Conn&, const proto::CheckoutParams& p) -> Result<proto::ChecksState> {
        auto folder = resolve(p);
        if (!folder) return Fail(folder.error());
        return runner->Get(ctx, p.ProjectID, *folder);
      });
  srv.Handle<"checks.allow">([runner, resolve, audit](const Ctx& ctx, api::Conn&,
                                                         const proto::CheckAllowParams& p) -> Result<proto::Empty> {
    auto folder = resolve(p.Target());
    if (!folder) return Fail(folder.error());
    if (Status st = runner->Allow(p.ProjectID, *folder, p.Hash); !st) return Fail(st.error());
    audit(ctx, "checks_allow", *folder);
    return proto::Empty{};
  });
  srv.Handle<"checks.run">(
      [runner, resolve](const Ctx& ctx, api::Conn&, const proto::CheckoutParams& p) -> Result<proto::Empty> {
        auto folder = resolve(p);
        if (!folder) return Fail(folder.error());
        if (Status st = runner->Run(ctx, p.ProjectID, *folder); !st) return Fail(st.error());
        return proto::Empty{};
      });
  srv.Handle<"checks.output">(
      [runner](const Ctx&, api::Conn&, const proto::CheckOutputParams& p) -> Result<proto::CheckOutput> {
        return runner->Output(p.ProjectID, p.LogFile);
      });
}

namespace {

// The branch folder a request names and the main checkout of its repository.
struct folders {
  std::string branch, main;
};
Result<folders> foldersOf(const Resolver& resolve, const proto::CheckoutParams& p) {
  auto branch = resolve(p);
  if (!branch) return Fail(branch.error());
  auto main = vcs::Main(resolve, p, *branch);
  if (!main) return Fail(main.error());
  return folders{*branch, *main};
}

}  // namespace

void RegisterMerge(api::Server& srv, std::shared_ptr<Runner> runner, Resolver resolve, Audit audit,
                   std::shared_ptr<vcs::GitRuns> runs) {
  if (!audit) audit = [](const Ctx&, std::string_view, std::string_view) {};
  srv.Handle<"vcs.mergePreview">([runner, resolve](const Ctx& ctx, api::Conn&,
                                                   const vcs::MergePreviewParams& p) -> Result<vcs::MergeState> {
    auto f = foldersOf(resolve, p.Target());
    if (!f) return Fail(f.error());
    PreviewFn fn = p.Summary ? vcs::MergeSummary : p.IgnoreSpace ? vcs::MergePreviewIgnoringSpace : vcs::MergePreview;
    return runner->preview(ctx, p.ProjectID, f->branch, f->main, fn);
  });
  auto changed = srv.Notify<"vcs.changed">();
  srv.Handle<"vcs.merge">([runner, resolve, audit, runs, changed](
                              const Ctx& ctx, api::Conn&, const vcs::MergeParams& p) -> Result<vcs::MergeResult> {
    auto f = foldersOf(resolve, p.Target());
    if (!f) return Fail(f.error());
    auto end = vcs::GitRun(*runs, resolve, p.ProjectID, f->main, {});
    // A client that goes away does not stop a merge under way.
    auto r = runner->Merge(base::WithoutCancel(ctx), p.ProjectID, f->branch, f->main, p.Commit, p.IntoCommit,
                           p.FastForward);
    if (!r) {
      end();
      return Fail(r.error());
    }
    audit(ctx, "merge", p.Commit + " into " + f->main);
    proto::CheckoutParams at{p.ProjectID, "", f->main};
    if (auto project = resolve({p.ProjectID, "", ""}); project && *project == f->main) at.Checkout.clear();
    changed(at);
    end();
    return r;
  });
}

}  // namespace qm::checks
