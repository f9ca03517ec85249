// The names in a folder, for code that walks a folder of its own files.
#pragma once

#include <string>
#include <vector>

namespace qm::base {

// The entries of the folder without "." and "..", in the order the file system
// gives them; empty when it cannot be read.
std::vector<std::string> Names(const std::string& dir);

}  // namespace qm::base
