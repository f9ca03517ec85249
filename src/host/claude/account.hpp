// What Claude Code says of itself and of the account it signs in with: whether
// it is installed, its version, whether it is signed in or has a key. Never
// fails: what cannot be learned is left out.
#pragma once

#include <string>

#include "host/claude/env.hpp"
#include "host/claude/program.hpp"
#include "lib/base/ctx.hpp"
#include "proto/session_records.hpp"

namespace qm::claude {

inline constexpr auto StatusLimit = std::chrono::seconds(15);

// The status of the program of that name with the project's key entries.
proto::ClaudeStatus account(const Ctx& ctx, const Finder& finder, const std::string& program, const Env& keys);

// The status of the default program, with no keys and no project.
proto::ClaudeStatus Inspect(const Ctx& ctx);

}  // namespace qm::claude
