// Percent-escaping of text for URLs: every byte but ASCII letters, digits and
// the characters a use keeps becomes "%" and two upper-case hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace qm::base {

std::string PercentEscape(std::string_view s, std::string_view keep);

}  // namespace qm::base
