// The three forms a "Date" (or "Retry-After") header may take: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday,
// 06-Nov-94 08:49:37 GMT") and the C asctime form ("Sun Nov  6 08:49:37 1994"),
// tried in that order. Names of days and months match in any letter case; the
// day of the week is read but not checked against the date.
//
// Pure functions.
#pragma once

#include <string_view>

#include "lib/base/clock.hpp"
#include "lib/base/error.hpp"

namespace qm::http {

// The first form that parses wins; otherwise the error of the last one tried:
// `parsing time "<text>" as "<form>": cannot parse "<rest>" as "<element>"`.
Result<base::SysTime> ParseTime(std::string_view text);

}  // namespace qm::http
