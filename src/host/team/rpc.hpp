// The helper team's methods: the agent roles, the team as the client sees it,
// a session's stopped helpers, and the user's answer to a helper request.
#pragma once

#include <functional>
#include <string_view>

#include "lib/base/ctx.hpp"

namespace qm::api {
class Server;
}

namespace qm::team {

class Team;

// Notes an action and its target in the audit trail, the caller taken from the
// request's context. Only successful calls are noted.
using Recorder = std::function<void(const Ctx& ctx, std::string_view action, std::string_view target)>;

// Registers "team.roles.list", "team.roles.save", "team.roles.delete",
// "team.tree", "team.results" and "team.approveSpawn".
void Register(api::Server& srv, Team& team, Recorder record);

}  // namespace qm::team
