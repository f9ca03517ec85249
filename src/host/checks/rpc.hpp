// The check methods: "checks.get", "checks.allow", "checks.run", "checks.output";
// and the merge of a worktree branch behind the checks: "vcs.mergePreview",
// "vcs.merge".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/checks/checks.hpp"
#include "host/vcs/adapter.hpp"
#include "lib/base/ctx.hpp"
#include "proto/records.hpp"

namespace qm::api {
class Server;
}

namespace qm::checks {

// The absolute folder a request's checkout address names.
using Resolver = std::function<Result<std::string>(const proto::CheckoutParams&)>;
// Records one audit entry: (request context, action word, target).
using Audit = std::function<void(const Ctx&, std::string_view action, std::string_view target)>;

// The handlers keep the runner alive.
void Register(api::Server& srv, std::shared_ptr<Runner> runner, Resolver resolve, Audit audit = {});
// runs: the local history's git runs.
void RegisterMerge(api::Server& srv, std::shared_ptr<Runner> runner, Resolver resolve, Audit audit,
                   std::shared_ptr<vcs::GitRuns> runs);

}  // namespace qm::checks
