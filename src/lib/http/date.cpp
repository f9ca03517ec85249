/*
 * Reads an HTTP date written in one of three layouts and gives it as a UTC time. Each layout is a
 * list of parts; parse walks the list while small helpers cut what they recognise off the front of
 * the remaining text. Ranges are checked once the whole text is used up, and ParseTime tries the
 * layouts in order until one fits. A weekday must be a known name but is not compared with the
 * date.
 */
#include "lib/http/date.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/text.hpp"

namespace qm::http {

namespace {

enum class El { Lit, Wkday, Weekday, Day, UnderDay, Month, Year, Year2, Hour, Minute, Second, Zone };

// For Lit the text is what must match, letter case included; for the other kinds it just names the
// part in an error.
struct Part {
  El el;
  std::string_view text;  // as the form writes it
};

// The reading follows parts, while layout appears in error texts alone, so a change to one must be
// made in the other.
struct Form {
  std::string_view layout;
  std::vector<Part> parts;
};

const std::array<Form, 3>& forms() {
  static const std::array<Form, 3> f = {
      Form{"Mon, 02 Jan 2006 15:04:05 GMT",
           {{El::Wkday, "Mon"}, {El::Lit, ", "}, {El::Day, "02"}, {El::Lit, " "}, {El::Month, "Jan"},
            {El::Lit, " "}, {El::Year, "2006"}, {El::Lit, " "}, {El::Hour, "15"}, {El::Lit, ":"},
            {El::Minute, "04"}, {El::Lit, ":"}, {El::Second, "05"}, {El::Lit, " GMT"}}},
      Form{"Monday, 02-Jan-06 15:04:05 MST",
           {{El::Weekday, "Monday"}, {El::Lit, ", "}, {El::Day, "02"}, {El::Lit, "-"}, {El::Month, "Jan"},
            {El::Lit, "-"}, {El::Year2, "06"}, {El::Lit, " "}, {El::Hour, "15"}, {El::Lit, ":"},
            {El::Minute, "04"}, {El::Lit, ":"}, {El::Second, "05"}, {El::Lit, " "}, {El::Zone, "MST"}}},
      Form{"Mon Jan _2 15:04:05 2006",
           {{El::Wkday, "Mon"}, {El::Lit, " "}, {El::Month, "Jan"}, {El::Lit, " "}, {El::UnderDay, "_2"},
            {El::Lit, " "}, {El::Hour, "15"}, {El::Lit, ":"}, {El::Minute, "04"}, {El::Lit, ":"},
            {El::Second, "05"}, {El::Lit, " "}, {El::Year, "2006"}}},
  };
  return f;
}

constexpr std::array<std::string_view, 7> ShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> LongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
// The order matters here: parse takes the index plus one as the month number.
constexpr std::array<std::string_view, 12> Months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool digit(char c) { return c >= '0' && c <= '9'; }

// A name of the list at the start of s, in any letter case; its index or -1.
template <size_t N>
int lookup(const std::array<std::string_view, N>& names, std::string_view& s) {
  // The view is shortened only on a match, so a failed lookup leaves the text as it was. No name
  // in these lists begins another, so the first match is the right one.
  for (size_t i = 0; i < N; i++) {
    auto n = names[i];
    if (s.size() >= n.size() && base::EqualFoldASCII(s.substr(0, n.size()), n)) {
      s.remove_prefix(n.size());
      return int(i);
    }
  }
  return -1;
}

// One or two digits (exactly two when fixed).
std::optional<int> number(std::string_view& s, bool fixed) {
  // Takes two digits when it can: "7:" gives 7, while "123" gives 12 and leaves "3" for the next
  // part to refuse. Not fixed means that a single digit is accepted.
  if (s.empty() || !digit(s[0])) return std::nullopt;
  if (s.size() < 2 || !digit(s[1])) {
    if (fixed) return std::nullopt;
    int v = s[0] - '0';
    s.remove_prefix(1);
    return v;
  }
  int v = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return v;
}

// Takes exactly n digits and leaves s alone on failure. "1994" builds up as 1, 19, 199, 1994.
std::optional<int> digits(std::string_view& s, size_t n) {
  if (s.size() < n) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    if (!digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return v;
}

// A zone abbreviation: three to five capital letters; every one reads as UTC
// (an HTTP date is always in GMT).
bool zone(std::string_view& s) {
  // A sixth capital is left in the text and ends up as the "extra text" error, since the zone
  // closes its layout.
  size_t n = 0;
  while (n < s.size() && n < 5 && s[n] >= 'A' && s[n] <= 'Z') n++;
  if (n < 3) return false;
  s.remove_prefix(n);
  return true;
}

Result<base::SysTime> parse(const Form& f, std::string_view text) {
  std::string_view s = text;
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  for (const auto& p : f.parts) {
    // Kept for the error text, because a part may already have cut something off before it fails.
    std::string_view before = s;
    bool ok = true;
    switch (p.el) {
      case El::Lit:
        ok = s.starts_with(p.text);
        if (ok) s.remove_prefix(p.text.size());
        break;
      case El::Wkday: ok = lookup(ShortDays, s) >= 0; break;
      case El::Weekday: ok = lookup(LongDays, s) >= 0; break;
      case El::Month: {
        int m = lookup(Months, s);
        ok = m >= 0;
        // A failed lookup makes this 0, which is not used because the check after the switch
        // returns first.
        month = m + 1;
        break;
      }
      case El::Day:
      case El::UnderDay: {
        // The literal before this part has taken one space, so in "Nov  6" the second one, the
        // padding, is dropped here. "06" and a bare "6" pass as well.
        if (p.el == El::UnderDay && !s.empty() && s[0] == ' ') s.remove_prefix(1);
        auto v = number(s, p.el == El::Day);
        ok = v.has_value();
        day = v.value_or(0);
        break;
      }
      case El::Year: {
        auto v = digits(s, 4);
        ok = v.has_value();
        year = v.value_or(0);
        break;
      }
      case El::Year2: {
        auto v = digits(s, 2);
        ok = v.has_value();
        // Two-digit years turn at 69: "94" is 1994 and "68" is 2068.
        year = v ? (*v >= 69 ? 1900 + *v : 2000 + *v) : 0;
        break;
      }
      case El::Hour:
      case El::Minute:
      case El::Second: {
        // An hour may have one digit; minutes and seconds need two.
        auto v = number(s, p.el != El::Hour);
        ok = v.has_value();
        int n = v.value_or(0);
        (p.el == El::Hour ? hour : p.el == El::Minute ? minute : second) = n;
        break;
      }
      case El::Zone: ok = zone(s); break;
    }
    if (!ok)
      return Fail(base::New("parsing time \"" + std::string(text) + "\" as \"" + std::string(f.layout) +
                            "\": cannot parse \"" + std::string(before) + "\" as \"" + std::string(p.text) + "\""));
  }
  auto bad = [&](std::string_view what) {
    return Fail(base::New("parsing time \"" + std::string(text) + "\": " + std::string(what)));
  };
  if (!s.empty()) return bad("extra text: \"" + std::string(s) + "\"");
  if (hour >= 24) return bad("hour out of range");
  if (minute >= 60) return bad("minute out of range");
  // A leap second written as 60 is refused too.
  if (second >= 60) return bad("second out of range");
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)), std::chrono::day(unsigned(day))};
  // ok() knows the length of each month and leap years: 29 Feb passes for 2024 but not for 2023.
  if (day < 1 || !ymd.ok()) return bad("day out of range");
  return base::SysTime(sys_days(ymd)) + hours(hour) + minutes(minute) + seconds(second);
}

}  // namespace

Result<base::SysTime> ParseTime(std::string_view text) {
  Error last;
  for (const auto& f : forms()) {
    auto t = parse(f, text);
    if (t) return t;
    // When no layout fits, the caller sees the error of the last one, even if the text was nearly
    // right for the first.
    last = t.error();
  }
  return Fail(last);
}

}  // namespace qm::http
