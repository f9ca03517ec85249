/*
 * Multiplies f_bavail, which leaves out blocks reserved for root, by f_frsize, both widened to 64
 * bits first.
 */
#include "lib/diskfree/diskfree.hpp"

#include <sys/statvfs.h>

#include <cerrno>

namespace qm::diskfree {

Result<uint64_t> Free(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return Fail(base::PathErr("statfs", path, errno));
  return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
}

}  // namespace qm::diskfree
