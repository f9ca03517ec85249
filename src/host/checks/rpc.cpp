/*
 * Ties the check runner to the server's request methods and to the project list. Module::Open
 * makes the runner, drops what belongs to unknown projects and listens for later removals;
 * Module::Register then adds the handlers. The handlers share the runner by shared pointer, but
 * the merge handlers hold the checkouts by reference, so those must outlive them.
 */
#include "host/checks/rpc.hpp"

#include "host/api/server.hpp"
#include "host/files/checkout_method.hpp"
#include "host/vcs/merge.hpp"

namespace qm::checks {

void Register(api::Server& srv, std::shared_ptr<Runner> runner, const files::Checkouts& checkouts, Audit audit) {
  // Calling an empty std::function throws, so a missing audit becomes one that does nothing and
  // the handlers need no test.
  if (!audit) audit = [](const Ctx&, std::string_view, std::string_view) {};
  files::HandleCheckout<"checks.get">(
      srv, checkouts,
      [runner](const Ctx& ctx, api::Conn&, const files::Place& in,
               const proto::CheckoutParams& p) -> Result<proto::ChecksState> {
        return runner->Get(ctx, p.ProjectID, in.folder);
      });
  files::HandleCheckout<"checks.allow">(srv, checkouts,
                                        [runner, audit](const Ctx& ctx, api::Conn&, const files::Place& in,
                                                        const proto::CheckAllowParams& p) -> Result<proto::Empty> {
                                          if (Status st = runner->Allow(p.ProjectID, in.folder, p.Hash); !st)
                                            return Fail(st.error());
                                          audit(ctx, "checks_allow", in.folder);
                                          return proto::Empty{};
                                        });
  files::HandleCheckout<"checks.run">(
      srv, checkouts,
      [runner](const Ctx& ctx, api::Conn&, const files::Place& in,
               const proto::CheckoutParams& p) -> Result<proto::Empty> {
        if (Status st = runner->Run(ctx, p.ProjectID, in.folder); !st) return Fail(st.error());
        return proto::Empty{};
      });
  // A log is named by project and file, not by working tree, so no checkout is resolved first.
  srv.Handle<"checks.output">(
      [runner](const Ctx&, api::Conn&, const proto::CheckOutputParams& p) -> Result<proto::CheckOutput> {
        return runner->Output(p.ProjectID, p.LogFile);
      });
}

void RegisterMerge(api::Server& srv, std::shared_ptr<Runner> runner, const files::Checkouts& checkouts, Audit audit,
                   std::shared_ptr<vcs::GitRuns> runs) {
  if (!audit) audit = [](const Ctx&, std::string_view, std::string_view) {};
  // The branch folder is the one the request names; the merge goes into the
  // main checkout of its repository.
  files::HandleCheckout<"vcs.mergePreview">(
      srv, checkouts,
      [runner, &checkouts](const Ctx& ctx, api::Conn&, const files::Place& in,
                           const vcs::MergePreviewParams& p) -> Result<vcs::MergeState> {
        auto main = vcs::Main(checkouts, in.at, in.folder);
        if (!main) return Fail(main.error());
        // Summary wins when both flags are set.
        PreviewFn fn =
            p.Summary ? vcs::MergeSummary : p.IgnoreSpace ? vcs::MergePreviewIgnoringSpace : vcs::MergePreview;
        return runner->preview(ctx, p.ProjectID, in.folder, *main, fn);
      });
  auto changed = srv.Notify<"vcs.changed">();
  files::HandleCheckout<"vcs.merge">(
      srv, checkouts,
      [runner, &checkouts, audit, runs, changed](const Ctx& ctx, api::Conn&, const files::Place& in,
                                                 const vcs::MergeParams& p) -> Result<vcs::MergeResult> {
        auto main = vcs::Main(checkouts, in.at, in.folder);
        if (!main) return Fail(main.error());
        // The git run is open from here until end(), so each later return has to call it; on
        // success that comes after the audit and the change event.
        auto end = vcs::GitRun(*runs, checkouts, p.ProjectID, *main, {});
        // A client that goes away does not stop a merge under way.
        auto r = runner->Merge(base::WithoutCancel(ctx), p.ProjectID, in.folder, *main, p.Commit, p.IntoCommit,
                               p.FastForward);
        if (!r) {
          end();
          return Fail(r.error());
        }
        audit(ctx, "merge", p.Commit + " into " + *main);
        proto::CheckoutParams at{p.ProjectID, "", *main};
        // An empty Checkout stands for the project's own folder; when that folder is not main, or
        // cannot be resolved, the event keeps main's path.
        if (auto project = checkouts.Folder({p.ProjectID, "", ""}); project && *project == *main) at.Checkout.clear();
        changed(at);
        end();
        return r;
      });
}

Result<std::unique_ptr<Module>> Module::Open(Deps d) {
  // The shared pointer has an empty owner, so it never deletes the logger, which must outlive the
  // runner.
  auto opened = Runner::Open(d.dataDir, d.changed, std::shared_ptr<base::Logger>(std::shared_ptr<void>(), d.log));
  if (!opened) return Fail(opened.error());
  std::shared_ptr<Runner> runner = std::move(*opened);
  // Captures copies of the pointers, so it stays valid after d is moved into the module; the
  // listener also keeps the runner alive.
  auto forget = [runner, projects = d.projects, log = d.log] {
    Status st = runner->Forget([projects](const std::string& id) { return projects->Known(id); });
    if (!st && log) log->Printf("checks: forgetting removed projects: %v", st.error());
  };
  // Run once now for projects removed while no listener was registered; each later call sweeps the
  // whole list and ignores the id it is told.
  forget();
  d.projects->WhenForgotten([forget](const std::string&) { forget(); });
  return std::unique_ptr<Module>(new Module(std::move(runner), std::move(d)));
}

void Module::Register(api::Server& srv) {
  checks::Register(srv, runner_, *d_.checkouts, d_.audit);
  RegisterMerge(srv, runner_, *d_.checkouts, d_.audit, d_.runs);
}

}  // namespace qm::checks
