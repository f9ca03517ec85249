// The helper team's methods: the agent roles, the team as the client sees it,
// a session's stopped helpers, and the user's answer to a helper request; and
// the helper team as a module of the host.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/api/module.hpp"
#include "host/api/server.hpp"
#include "host/files/records.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/log.hpp"

namespace qm::claude {
class Manager;
}

namespace qm::provider {
class Service;
}

namespace qm::team {

class Team;
class Roles;
class ManagerSessions;

// Notes an action and its target in the audit trail, the caller taken from the
// request's context. Only successful calls are noted.
using Recorder = std::function<void(const Ctx& ctx, std::string_view action, std::string_view target)>;

// Registers "team.roles.list", "team.roles.save", "team.roles.delete",
// "team.tree", "team.results" and "team.approveSpawn".
void Register(api::Server& srv, Team& team, Recorder record);

// The agent roles ("roles.json"), the team over them ("results") and its
// methods. The session manager is made after it and gets Team; Bind then hands
// the team the manager and the model providers and mounts the helper tools'
// endpoint "/spawn". Closing it waits for the team's collection tasks.
class Module final : public api::Module {
 public:
  struct Deps {
    std::string dataDir{};
    Logger* log = nullptr;
    std::function<Result<files::Project>(const std::string&)> project{};
    api::Notifier<"team.changed"> changed{};
    std::function<void(const std::vector<std::string>&, const std::string&)> made{};  // commits, session name
    Recorder record{};
  };
  static Result<std::unique_ptr<Module>> Open(Deps d);
  ~Module() override;
  void Register(api::Server& srv) override;
  void Close() override;

  Roles& roles() const { return *roles_; }
  Team& team() const { return *team_; }
  // At start-up, once, before serving begins: helpers start through the
  // manager with providers looked up in the model providers, and the tools of
  // the sessions this host run starts (which carry its hook token) call "/spawn".
  void Bind(claude::Manager& manager, const provider::Service& providers, httpd::Mux& mux);

 private:
  explicit Module(Deps d);
  Deps d_;
  std::unique_ptr<Roles> roles_;
  const provider::Service* providers_ = nullptr;  // fixed at Bind, before any request
  std::unique_ptr<ManagerSessions> sessions_;
  std::unique_ptr<Team> team_;
};

}  // namespace qm::team
