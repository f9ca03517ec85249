// Literal text inside a regular expression, the way Go's regexp.QuoteMeta
// writes it: the test patterns the host builds are read by Go's and
// JavaScript's engines, which both take this form.
#pragma once

#include <string>
#include <string_view>

namespace qm::base {

// A backslash before each of \ . + * ? ( ) | [ ] { } ^ $.
std::string QuoteMeta(std::string_view s);

}  // namespace qm::base
