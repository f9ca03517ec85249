// Free space on a disk, as an ordinary user may use it.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/error.hpp"

namespace qm::diskfree {

// The bytes available to an unprivileged user on the file system holding path.
Result<uint64_t> Free(const std::string& path);

}  // namespace qm::diskfree
