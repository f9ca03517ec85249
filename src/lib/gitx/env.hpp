// The host's environment as programs that run git themselves get it.
#pragma once

#include <string>
#include <vector>

namespace qm::gitx {

// The host's environment without git's location variables (GIT_DIR,
// GIT_WORK_TREE, GIT_INDEX_FILE and the others no git run of the host gets), so
// that a program started in a folder cannot be pointed at another repository.
std::vector<std::string> EnvWithoutLocation();

}  // namespace qm::gitx
