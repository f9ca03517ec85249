// The environment Claude Code runs with, and what it tells of the account:
// the host's own entries without the names that would confuse a new Claude Code
// (those of a Claude Code the host itself may run inside, and the host's
// per-session names), the project's saved keys, the provider's entries, and the
// session's own two entries. Entries are "NAME=value"; names compare exactly.
//
// Pure functions, except apiKeyHelper and keyedLaunch, which read Claude Code's
// user settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record.hpp"

namespace qm::claude {

using Env = std::vector<std::string>;

// The names removed from the host's environment, in order.
extern const std::vector<std::string_view> RemovedNames;
// Account names that a provider other than Anthropic must not see.
extern const std::vector<std::string_view> AccountNames;

// The part of an entry before its first "=".
std::string_view envName(std::string_view entry);
// The value of the last entry of that name, or "".
std::string envValue(const Env& entries, std::string_view name);
// The host's entries without the removed names, then the terminal's two and the
// extra ones (each replacing a host entry of its name).
Env environment(const Env& host, const Env& extra = {});
// Removes every entry named like one of the replacements, then appends them.
Env override(const Env& entries, const Env& replacements);

// The environment of a launch: the host's (as environment makes it), the
// project's saved keys, the provider's entries, without the account names when
// clearAccount, and the session's own entries last.
Env launchEnv(const Env& host, const Env& keys, bool clearAccount, const Env& provider, const Env& session);

// An entry with a value signs in (an API key, an auth token or an OAuth token).
bool signsIn(const Env& entries);
// The launch uses a key of its own (a key, a token, Bedrock, Vertex, or a key
// helper in Claude Code's user settings), so its usage limit is not the account's.
bool keyedLaunch(const Env& entries);
// Claude Code's user settings in this folder hold a key helper that is not blank.
bool apiKeyHelper(const std::string& configDir);
// The user's own status line in Claude Code's user settings of this folder: the
// "statusLine" object when its "type" is "command" and its "command" a text that
// is not blank; null otherwise (also for missing or broken settings).
json::Value userStatusLine(const std::string& configDir);
// The user's Claude Code settings in this folder, or the project settings of
// the working folder (shared or local), choose a permission mode of their own.
bool settingsNameMode(const std::string& configDir, const std::string& folder);
// Claude Code's own folder as these entries give it: CLAUDE_CONFIG_DIR, else
// ".claude" in HOME; "" when neither is set.
std::string configDir(const Env& entries);

// The process's own environment.
Env hostEnv();

}  // namespace qm::claude
