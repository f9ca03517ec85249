/*
 * Checks the parser against known nanosecond counts, and the writers at fixed offsets and in a
 * local zone chosen through TZ. TZ belongs to the whole process, so the writing test saves it,
 * changes it and puts it back at the end.
 */
#include "lib/base/rfc3339.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace qm::base {
namespace {

using namespace std::chrono;

// Converts to the clock's own precision as the parser does, so both sides lose the same digits if
// it is coarser than a nanosecond.
SysTime at(int64_t unixNanos) { return SysTime(duration_cast<SysTime::duration>(nanoseconds(unixNanos))); }

TEST(RFC3339, ReadsEveryZoneAndFraction) {
  struct {
    const char* text;
    int64_t unixNanos;
  } cases[] = {
      {"2024-05-01T10:20:30Z", 1714558830000000000},
      {"2024-05-01T12:20:30.25+02:00", 1714558830250000000},
      {"2024-05-01t07:50:30.123456789-02:30", 1714558830123456789},
      {"2024-05-01T10:20:30.1234567891z", 1714558830123456789},
      {"1969-12-31T23:59:59.5Z", -500000000},
  };
  for (auto& c : cases) EXPECT_EQ(ParseRFC3339(c.text), at(c.unixNanos)) << c.text;
  // The last text is well formed but lies beyond what 64-bit nanoseconds can hold.
  for (auto bad : {"", "2024-05-01", "2024-05-01T10:20:30", "2024-13-01T10:20:30Z", "2024-05-01T10:20:30Zjunk",
                   "2024-05-01T10:20:30.Z", "2024-05-01T10:20:30+0200", "yesterday", "9999-01-01T00:00:00Z"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
}

TEST(RFC3339, Writes) {
  EXPECT_EQ(FormatRFC3339UTC(at(1714558830999999999)), "2024-05-01T10:20:30Z") << "truncated, never rounded";
  EXPECT_EQ(FormatRFC3339UTC(at(-500000000)), "1969-12-31T23:59:59Z");
  // At a fixed offset, whatever the local zone.
  EXPECT_EQ(FormatRFC3339At(1714558830, 2 * 3600), "2024-05-01T12:20:30+02:00");
  // 10:20:30 less nine and a half hours is 00:50:30.
  EXPECT_EQ(FormatRFC3339At(1714558830, -(9 * 3600 + 30 * 60)), "2024-05-01T00:50:30-09:30");
  EXPECT_EQ(FormatRFC3339At(1714558830, 0), "2024-05-01T10:20:30Z");
  EXPECT_EQ(FormatRFC3339At(-1, 0), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339At(INT64_MAX / 2, 0), "") << "past year 9999";

  const char* was = getenv("TZ");
  // Copied, because setenv may invalidate the text getenv points to.
  std::string saved = was ? was : "";
  // POSIX counts offsets west of UTC as positive, so -5:30 here is written as +05:30.
  setenv("TZ", "IST-5:30", 1);  // a POSIX zone: no zone files needed
  // localtime_r need not look at TZ again by itself, so each change is followed by tzset.
  tzset();
  EXPECT_EQ(FormatRFC3339Local(at(1714558830000000000)), "2024-05-01T15:50:30+05:30");
  EXPECT_EQ(FormatRFC3339Local(at(1714558830250000000), true), "2024-05-01T15:50:30.25+05:30");
  EXPECT_EQ(FormatRFC3339Local(at(1714558830000000000), true), "2024-05-01T15:50:30+05:30");
  EXPECT_EQ(ParseRFC3339(FormatRFC3339Local(at(1714558830123456789), true)), at(1714558830123456789));
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339Local(at(1714558830000000001), true), "2024-05-01T10:20:30.000000001Z");
  if (was) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace qm::base
