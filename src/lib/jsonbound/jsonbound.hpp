// The count of a JSON text's values before it is decoded: answers of language
// servers and debug adapters, and test and coverage reports, are refused when
// they hold too many, for one pass over their bytes and no decoding.
//
// Threads: pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace qm::jsonbound {

// Whether text holds more than max values, where each "{" or "[" outside a
// string is one. Inside a string a backslash makes the next byte plain. The
// scan stops as soon as the count passes max.
bool TooManyValues(std::string_view text, int64_t max);

}  // namespace qm::jsonbound
