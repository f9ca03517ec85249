// Fixed name lists that several services agree on: the environment variables of
// model providers, and the audit trail's actions in the groups the client shows.
// Constant data, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace qm::proto {

// What a Claude Code session on a provider other than Anthropic must not inherit:
// its settings file sets each to the empty text, its launch environment drops them.
inline constexpr std::array<std::string_view, 7> ClearedEnv{
    "ANTHROPIC_API_KEY",       "CLAUDE_CODE_OAUTH_TOKEN",    "ANTHROPIC_CUSTOM_HEADERS",  "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX",  "ANTHROPIC_BEDROCK_BASE_URL", "ANTHROPIC_VERTEX_BASE_URL",
};

namespace detail {
constexpr std::array<std::string_view, 2 + ClearedEnv.size()> reservedEnv() {
  std::array<std::string_view, 2 + ClearedEnv.size()> out{"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN"};
  for (std::size_t i = 0; i < ClearedEnv.size(); ++i) out[2 + i] = ClearedEnv[i];
  return out;
}
}  // namespace detail

// Where a session's requests go and how they sign in: a provider's own extra
// variables may set none of these. The two names, then ClearedEnv in its order.
inline constexpr std::array<std::string_view, 2 + ClearedEnv.size()> ReservedEnv = detail::reservedEnv();

// One group of audit actions, named as the client's audit filter names it.
struct AuditGroup {
  std::string_view Name;
  std::span<const std::string_view> Actions;
};

// The actions the trust store's audit trail records, in seven groups, in order.
// The host's own code writes action texts directly; this list is for grouping.
extern const std::array<AuditGroup, 7> AuditGroups;

}  // namespace qm::proto
