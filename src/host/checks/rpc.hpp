// The check methods: "checks.get", "checks.allow", "checks.run", "checks.output";
// and the merge of a worktree branch behind the checks: "vcs.mergePreview",
// "vcs.merge". The project checks as a module of the host: the one runner, those
// methods, and a forgotten project's allowance and runs dropped with it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/api/module.hpp"
#include "host/api/server.hpp"
#include "host/checks/checks.hpp"
#include "host/files/checkouts.hpp"
#include "host/files/projects.hpp"
#include "lib/base/log.hpp"
#include "host/vcs/adapter.hpp"
#include "lib/base/ctx.hpp"
#include "proto/records.hpp"

namespace qm::api {
class Server;
}

namespace qm::checks {

// Records one audit entry: (request context, action word, target).
using Audit = std::function<void(const Ctx&, std::string_view action, std::string_view target)>;

// The handlers keep the runner alive.
void Register(api::Server& srv, std::shared_ptr<Runner> runner, const files::Checkouts& checkouts, Audit audit = {});
// runs: the local history's git runs.
void RegisterMerge(api::Server& srv, std::shared_ptr<Runner> runner, const files::Checkouts& checkouts, Audit audit,
                   std::shared_ptr<vcs::GitRuns> runs);

// Opening it opens the runner ("checks/state.json") and drops the allowances
// and runs of projects no longer known; closing it stops every check.
class Module final : public api::Module {
 public:
  struct Deps {
    std::string dataDir{};
    Logger* log = nullptr;
    api::Notifier<"check.changed"> changed{};
    files::Projects* projects = nullptr;           // a forgotten project's checks go with it
    const files::Checkouts* checkouts = nullptr;
    std::shared_ptr<vcs::GitRuns> runs{};          // the local history's, for the merge
    Audit audit{};
  };
  static Result<std::unique_ptr<Module>> Open(Deps d);
  void Register(api::Server& srv) override;
  void Close() override { runner_->Close(); }

 private:
  Module(std::shared_ptr<Runner> r, Deps d) : runner_(std::move(r)), d_(std::move(d)) {}
  std::shared_ptr<Runner> runner_;
  Deps d_;
};

}  // namespace qm::checks
