/*
 * Defines the audit action names and ties them into the named groups that AuditGroups exposes.
 * Each group is a span over one of the static arrays, so no names are copied and the views stay
 * valid for the whole run.
 */
#include "proto/env.hpp"

namespace qm::proto {
namespace {

constexpr std::string_view devices[] = {"pair_link", "pair",    "email_pairing", "verify",    "confirm",
                                        "role",      "revoke",  "connect",       "refused",   "expire",
                                        "enable",    "disable", "remote on",     "remote off"};
constexpr std::string_view account[] = {"join code", "remove desktop", "delete account"};
constexpr std::string_view quillmere[] = {"update", "restart", "quit", "autostart_on", "autostart_off"};
constexpr std::string_view git[] = {"merge",          "checks_allow",          "delete branch",
                                    "discard branch", "discard detached tree", "discard uncommitted work"};
constexpr std::string_view keys[] = {"key_set", "key_remove", "provider_set", "provider_remove", "provider_pull"};
constexpr std::string_view roles[] = {"role_save",     "role_delete", "spawn_ask",
                                      "spawn_unasked", "spawn_allow", "spawn_refuse"};
constexpr std::string_view runs[] = {"run save",   "run delete", "run start",          "tests start", "tests start with coverage",
                                     "debug start", "debug stop", "debug set variable", "debug breakpoints"};

}  // namespace

// Each span takes its length from its array, so a name added there joins the group with no other
// change. The count 7 is repeated in the header: an extra row fails to compile, but a missing one
// would silently leave an empty group at the end.
const std::array<AuditGroup, 7> AuditGroups{{
    {"devices", devices},
    {"account", account},
    {"quillmere", quillmere},
    {"git", git},
    {"keys and providers", keys},
    {"roles and helpers", roles},
    {"runs and debugging", runs},
}};

}  // namespace qm::proto
