/*
 * Collects the regular files at or below a path by a lenient walkTree inside the folder's confined
 * root. A failure shortens the list and is not reported.
 */
#include <sys/stat.h>

#include "host/files/access.hpp"
#include "host/files/confine.hpp"
#include "host/files/walk.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"

namespace qm::files {

std::vector<std::string> Under(const std::string& folder, const std::string& path, size_t limit) {
  std::vector<std::string> out;
  auto clean = Clean(path);
  if (!clean || limit == 0) return out;
  (void)within(folder, [&](const confine::Root& root) -> Status {
    return walkTree(
        root, *clean,
        [&](const std::string& rel, const struct stat& st) {
          // Tested before adding, so the walk stops at the first entry met once the list is full.
          if (out.size() >= limit) return Step::Stop;
          if (S_ISREG(st.st_mode)) out.push_back(base::Join({*clean, rel}));
          return Step::Go;
        },
        {.lenient = true});
  });
  return out;
}

}  // namespace qm::files
