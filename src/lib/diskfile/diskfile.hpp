// Whether file information describes a plain file: not a folder, link, pipe,
// socket or device. Readers of files check it before they open anything.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string_view>

namespace qm::diskfile {

// The path is not consulted on Linux; it is part of the call for systems where
// the answer depends on more than the mode.
inline bool Regular(const struct stat& info, std::string_view /*path*/) { return S_ISREG(info.st_mode); }
inline bool Regular(const std::filesystem::file_status& info, std::string_view /*path*/) {
  return info.type() == std::filesystem::file_type::regular;
}

}  // namespace qm::diskfile
