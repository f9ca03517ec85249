#include "host/vcs/register.hpp"

#include "host/vcs/status.hpp"

namespace qm::vcs {

using proto::CheckoutParams;
using proto::Empty;

void Register(api::Server& srv, Resolver resolve, History* history, PullModes* pullModes, Audit audit) {
  History& h = history ? *history : noHistory();
  (void)pullModes;
  if (!audit) audit = [](const Ctx&, std::string_view, std::string_view) {};
  auto checkout = target<CheckoutParams>;

  handle<"vcs.status">(srv, resolve, h, {}, checkout,
                       [](const Ctx& ctx, const std::string& folder, const CheckoutParams& p) {
                         return Status(ctx, p.ProjectID, folder);
                       });
  handle<"vcs.init">(srv, resolve, h, none<CheckoutParams>, checkout,
                     [](const Ctx& ctx, const std::string& folder, const CheckoutParams&) -> Result<Empty> {
                       if (auto r = Init(ctx, folder); !r) return Fail(r.error());
                       return Empty{};
                     });
}

}  // namespace qm::vcs
