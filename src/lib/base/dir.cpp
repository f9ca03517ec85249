/*
 * Lists one directory level, copying each name out because the next readdir call may overwrite the
 * entry.
 */
#include "lib/base/dir.hpp"

#include <dirent.h>

namespace qm::base {

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  return out;
}

}  // namespace qm::base
