/*
 * Builds the environment list a Claude Code launch gets, and answers questions about such a list
 * and the settings files it leads to. launchEnv stacks its sources through repeated calls of
 * override, where a later layer drops earlier entries of the same name, so the order of the calls
 * decides whose value stays. keyedLaunch looks at the entries first, then at settings.json in the
 * folder configDir finds. The settings readers answer false or null when a file can't be read or
 * parsed, just as when the setting is absent.
 */
#include "host/claude/env.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "lib/json/record.hpp"
#include "lib/statefile/statefile.hpp"
#include "lib/base/text.hpp"

namespace qm::claude {

// Only environment uses this list, on the host's entries, so a later layer of launchEnv can bring
// a name such as QUILLMERE_LAUNCH back.
const std::vector<std::string_view> RemovedNames = {
    "CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_SESSION_ID", "CLAUDE_CODE_CHILD_SESSION",
    "CLAUDE_CODE_SSE_PORT", "CLAUDE_CODE_SESSION_ACCESS_TOKEN", "CLAUDE_CODE_MESSAGING_SOCKET",
    "CLAUDE_CODE_MESSAGING_TOKEN", "CLAUDE_PID", "CLAUDE_CODE_CHILD_NOTES_DIR", "CLAUDE_CODE_SESSION_ATTENDED",
    "CLAUDE_CODE_STARTER_READS_FOLDER_SETTINGS", "CLAUDE_CODE_EXECPATH", "CLAUDE_EFFORT", "AI_AGENT",
    "QUILLMERE_HOOK_TOKEN", "QUILLMERE_LAUNCH",
    // The terminal the host was started from is not the session's.
    "TERM", "TERM_PROGRAM", "TERM_PROGRAM_VERSION", "TMUX", "TMUX_PANE", "STY"};

// ANTHROPIC_AUTH_TOKEN and ANTHROPIC_BASE_URL are not listed, so a provider that sets them keeps
// them although the removal runs after its entries are added.
const std::vector<std::string_view> AccountNames = {
    "ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_CUSTOM_HEADERS", "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX", "ANTHROPIC_BEDROCK_BASE_URL", "ANTHROPIC_VERTEX_BASE_URL"};

namespace {

const std::vector<std::string_view> SignInNames = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN"};
const std::vector<std::string_view> KeyedNames = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_USE_VERTEX",
                                                  "CLAUDE_CODE_USE_BEDROCK"};

bool among(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// An entry with a value whose name is among the names.
bool anySet(const Env& entries, const std::vector<std::string_view>& names) {
  for (const auto& e : entries) {
    auto n = envName(e);
    // "A=1" passes the size test (1 < 2), while "A=" (1 < 1) and a bare "A" (1 < 0) don't. For an
    // empty entry the subtraction wraps to a huge number, but its empty name is in neither list.
    if (n.size() < e.size() - 1 && among(names, n)) return true;
  }
  return false;
}

struct UserSettings {
  std::string APIKeyHelper;
  static constexpr auto JsonFields() { return std::tuple{json::Field("apiKeyHelper", &UserSettings::APIKeyHelper)}; }
};

constexpr size_t MaxSettingsBytes = 4u << 20;

}  // namespace

std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::string envValue(const Env& entries, std::string_view name) {
  // Read from the back so the last entry wins. The size check passes over an entry without "=",
  // for which substr would start past the end and throw.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (envName(*it) == name && it->size() > name.size()) return it->substr(name.size() + 1);
  return {};
}

Env environment(const Env& host, const Env& extra) {
  Env kept;
  for (const auto& e : host)
    if (!among(RemovedNames, envName(e))) kept.push_back(e);
  // The host's own COLORTERM gives way, as a later entry of the same name would
  // when the program starts.
  Env added = {"TERM=xterm-256color", "COLORTERM=truecolor"};
  added.insert(added.end(), extra.begin(), extra.end());
  return override(kept, added);
}

Env override(const Env& entries, const Env& replacements) {
  Env out;
  for (const auto& e : entries) {
    auto n = envName(e);
    bool replaced = std::any_of(replacements.begin(), replacements.end(), [&](const auto& r) { return envName(r) == n; });
    if (!replaced) out.push_back(e);
  }
  out.insert(out.end(), replacements.begin(), replacements.end());
  return out;
}

Env launchEnv(const Env& host, const Env& keys, bool clearAccount, const Env& provider, const Env& session) {
  Env env = override(override(environment(host), keys), provider);
  // Runs once the keys and the provider are in, so account names from these go too, the project's
  // own key included. The session's entries come later and are not filtered.
  if (clearAccount) std::erase_if(env, [](const std::string& e) { return among(AccountNames, envName(e)); });
  return override(env, session);
}

bool signsIn(const Env& entries) { return anySet(entries, SignInNames); }

bool keyedLaunch(const Env& entries) {
  if (anySet(entries, KeyedNames)) return true;
  std::string dir = configDir(entries);
  // An empty dir would make the path "/settings.json", at the root of the file system.
  return !dir.empty() && apiKeyHelper(dir);
}

namespace {
// The text of a Claude Code settings file, a leading byte-order mark skipped.
std::optional<std::string> settingsText(const std::string& path) {
  auto bytes = statefile::ReadFile(path, MaxSettingsBytes);
  if (!bytes || !*bytes) return std::nullopt;
  std::string_view text = **bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return std::string(text);
}

// Claude Code's user settings in this folder.
std::optional<std::string> userSettings(const std::string& dir) { return settingsText(dir + "/settings.json"); }

bool namesMode(const std::string& path) {
  auto text = settingsText(path);
  if (!text) return false;
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) return false;
  auto perms = v->find("permissions");
  if (perms == v->end() || !perms->is_object()) return false;
  auto mode = perms->find("defaultMode");
  return mode != perms->end() && mode->is_string() && !base::TrimSpace(mode->get<std::string>()).empty();
}
}  // namespace

bool settingsNameMode(const std::string& configDir, const std::string& folder) {
  if (!configDir.empty() && namesMode(configDir + "/settings.json")) return true;
  if (folder.empty()) return false;
  return namesMode(folder + "/.claude/settings.json") || namesMode(folder + "/.claude/settings.local.json");
}

bool apiKeyHelper(const std::string& dir) {
  auto text = userSettings(dir);
  UserSettings s;
  // A true result of DecodeInto means the text did not decode, and then there is no helper.
  if (!text || json::DecodeInto(*text, s)) return false;
  return !base::TrimSpace(s.APIKeyHelper).empty();
}

json::Value userStatusLine(const std::string& dir) {
  auto text = dir.empty() ? std::nullopt : userSettings(dir);
  if (!text) return nullptr;
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) return nullptr;
  auto line = v->find("statusLine");
  if (line == v->end() || !line->is_object()) return nullptr;
  auto type = line->find("type"), command = line->find("command");
  // Each end() is ruled out before its iterator is read, and a "type" that is not a string simply
  // compares unequal. The object is returned whole, its other members unchecked.
  if (type == line->end() || *type != "command" || command == line->end() || !command->is_string() ||
      base::TrimSpace(command->get<std::string>()).empty())
    return nullptr;
  return *line;
}

std::string configDir(const Env& entries) {
  // An empty value counts as unset, since envValue gives "" for both.
  if (auto d = envValue(entries, "CLAUDE_CONFIG_DIR"); !d.empty()) return d;
  if (auto h = envValue(entries, "HOME"); !h.empty()) return h + "/.claude";
  return {};
}

Env hostEnv() {
  Env out;
  // environ ends with a null pointer and may be null itself, for example after clearenv. The
  // strings are copied, so later changes to the process's environment don't reach the result.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace qm::claude
