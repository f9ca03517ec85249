#include "cmd/quillmere/remoteaccess.hpp"

#include <algorithm>

namespace qm::quillmere {

bool Descends(pid_t pid, const std::map<pid_t, pid_t>& parents, const std::vector<pid_t>& roots) {
  for (size_t hops = 0; pid > 0 && hops <= parents.size(); hops++) {
    if (std::find(roots.begin(), roots.end(), pid) != roots.end()) return true;
    auto up = parents.find(pid);
    if (up == parents.end() || up->second == pid) return false;
    pid = up->second;
  }
  return false;
}

}  // namespace qm::quillmere
