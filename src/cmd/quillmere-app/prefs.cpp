/*
 * Builds the kept files' paths; an unknown folder gives an empty path, which keeps load and save
 * off the disk.
 */
#include "cmd/quillmere-app/prefs.hpp"

#include "lib/base/path.hpp"

namespace qm::app {

std::string keptPath(const std::string& dir, const char* name) { return dir.empty() ? "" : base::Join({dir, name}); }

keptFile<attention::Prefs> newPrefsFile(const std::string& dir) {
  return {keptPath(dir, NotificationsFile), attention::Prefs{}};
}

}  // namespace qm::app
