#include "host/team/team.hpp"

namespace qm::team {

// Nothing is handed over yet: answers reach a parent through the team's
// records until the hand-over is built.
std::string Team::Handover(const std::string&) { return ""; }

}  // namespace qm::team
