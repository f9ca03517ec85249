// RFC 3339 time texts as the host writes and reads them: "2024-05-01T10:20:30Z",
// "2024-05-01T12:20:30.25+02:00".
//
// Pure functions; the local zone is the process's (TZ).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/clock.hpp"

namespace qm::base {

// A time with "T" or "t", up to nine fractional digits (more are read and
// dropped), and "Z", "z" or an offset; nothing before or after. A text whose
// time the clock cannot hold (before 1678 or after 2262) is none.
std::optional<SysTime> ParseRFC3339(std::string_view s);

// UTC to the whole second (truncated), ending in "Z".
std::string FormatRFC3339UTC(SysTime t);

// The local zone with its offset ("Z" when the offset is 0), to the second; with
// nanos, followed by up to nine fractional digits, trailing zeros dropped.
std::string FormatRFC3339Local(SysTime t, bool nanos = false);

// Seconds since the epoch at a fixed offset east of UTC, to the second ("Z"
// when the offset is 0); empty when the year would not fit four digits.
std::string FormatRFC3339At(int64_t unixSeconds, int offsetSeconds);

}  // namespace qm::base
