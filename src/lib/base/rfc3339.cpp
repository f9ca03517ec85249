/*
 * Reads a time text by fixed positions up to the seconds, then an optional fraction and the zone,
 * and adds it all up as seconds since 1970 less the offset. Writing goes the other way: split
 * floors the clock's time to whole seconds, the C library turns those into calendar fields, and
 * the fraction and offset are appended by hand. The fixed-offset writer shifts the seconds first
 * and formats them as UTC, so the process's zone plays no part.
 */
#include "lib/base/rfc3339.hpp"

#include <ctime>

#include "lib/base/gofmt.hpp"

namespace qm::base {

namespace {

// Checks the bounds itself and sets out only when all n characters are digits.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Whole seconds (floored) and the nanoseconds after them.
std::pair<time_t, int64_t> split(SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  // Division rounds toward zero, so half a second before 1970 gives 0 and -500000000; this turns
  // it into -1 and 500000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  return {time_t(secs), frac};
}

}  // namespace

std::optional<SysTime> ParseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  // The length test must come before the direct indexing that follows it: 19 characters of date
  // and time and at least one of zone.
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  // Second 60, a leap second, is let through and counts as the first second of the next minute.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    // The first digit is worth 100000000 ns, so ".25" gives 200000000 + 50000000. After nine
    // digits the scale is 0 and further ones add nothing.
    int64_t scale = 100000000;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    // Positive east of UTC and subtracted below: 12:20:30+02:00 becomes 10:20:30Z.
    offset = (int64_t(oh) * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // As timegm counts (a day past the month's end runs into the next), without
  // its search through the C library's calendar.
  using namespace std::chrono;
  // Counted from the first of the month, so 2024-02-30 gives March 1.
  auto date = sys_days(year(Y) / month(unsigned(M)) / 1) + days(D - 1);
  int64_t secs = int64_t(date.time_since_epoch().count()) * 86400 + int64_t(h) * 3600 + int64_t(m) * 60 + sec - offset;
  constexpr int64_t limit = 9200000000LL;  // what nanoseconds since 1970 in 64 bits hold
  // Tested in seconds, before the conversion to nanoseconds could overflow.
  if (secs < -limit || secs > limit) return std::nullopt;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) +
                                                               std::chrono::nanoseconds(nanos)));
}

std::string FormatRFC3339UTC(SysTime t) {
  time_t secs = split(t).first;
  struct tm u {};
  ::gmtime_r(&secs, &u);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &u);
  return std::string(buf, n);
}

std::string FormatRFC3339Local(SysTime t, bool nanos) {
  auto [secs, frac] = split(t);
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string s(buf, n);
  if (nanos && frac) {
    // Padded to nine digits before the zeros are cut, so 1 ns stays "000000001" and 250000000
    // becomes "25". A non-zero fraction guarantees that the cutting stops.
    std::string f = Sprintf("%09d", frac);
    while (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return s + Sprintf("%c%02d:%02d", sign, int(off / 3600), int(off % 3600 / 60));
}

std::string FormatRFC3339At(int64_t unixSeconds, int offsetSeconds) {
  constexpr int64_t limit = 253402300799LL;  // 9999-12-31T23:59:59Z
  constexpr int64_t first = -62135596800LL;  // 0001-01-01T00:00:00Z
  // A rough bound first, so that adding the offset cannot overflow; the spare day lets through
  // times that the offset brings back into range.
  if (unixSeconds < first - 86400 || unixSeconds > limit + 86400) return {};
  int64_t local = unixSeconds + offsetSeconds;
  if (local < first || local > limit) return {};
  time_t secs = time_t(local);
  struct tm u {};
  ::gmtime_r(&secs, &u);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &u);
  std::string s(buf, n);
  if (offsetSeconds == 0) return s + "Z";
  char sign = offsetSeconds < 0 ? '-' : '+';
  int off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  return s + Sprintf("%c%02d:%02d", sign, off / 3600, off % 3600 / 60);
}

}  // namespace qm::base
