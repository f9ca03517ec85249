// Reading the first JSON value of a text, as a stream decoder reads an answer:
// what follows the value is not looked at.
#pragma once

#include <string_view>

#include "lib/json/record.hpp"

namespace qm::json {

// Parse of the text's first value (Admit's rules, invalid UTF-8 as U+FFFD).
Result<Value> ParseFirst(std::string_view text);

}  // namespace qm::json
