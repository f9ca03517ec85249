#include "host/checks/rpc.hpp"

#include "host/api/server.hpp"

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

}  // namespace qm::checks
