/*
 * Decides by exact, case-sensitive text comparison whether a role covers a need.
 */
#include "proto/wire.hpp"

namespace qm::wire {

bool Allows(std::string_view role, std::string_view need) {
  if (role == Owner) return need == Owner || need == Watch;
  if (role == Watch) return need == Watch;
  return false;
}

}  // namespace qm::wire
