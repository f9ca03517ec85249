// Random identifiers for projects, terminals, sessions and the other things the
// host names, and the test of whether a text may serve as one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::id {

// n bytes from the system's cryptographic random source as 2n lowercase hex digits.
// Never fails: a random source that cannot deliver ends the process.
std::string New(size_t n);

// 1 to 64 characters of ASCII letters, digits, "-" and "_", not beginning with "-".
bool Valid(std::string_view text);

}  // namespace qm::id
