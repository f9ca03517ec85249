// WriteAll: every byte to a descriptor, through short writes and signals.
#pragma once

#include <string_view>

#include "lib/base/error.hpp"

namespace qm::base {

// Writes every byte of b to fd. A socket is written without SIGPIPE (a closed
// peer is an error, not the end of the process); any other descriptor with write.
Status WriteAll(int fd, std::string_view b);

}  // namespace qm::base
