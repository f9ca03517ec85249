/*
 * Parses command-line flags into typed variables owned by the flag set. Registering a typed flag
 * stores its default in a deque and hands back a reference; a setter captures the same variable
 * and turns text into its value. Parse looks each name up in the map, finds the value text and
 * calls the setter, so callers register first, then parse, then read through their references,
 * which last as long as the set. A setter's error is wrapped with the flag's name, printed and
 * returned.
 */
#include "lib/cli/flags.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "lib/base/gofmt.hpp"

namespace qm::cli {

using qm::base::Sprintf;

// Parse returns this after printing the usage, with no complaint line, when "-h" or "-help" is not
// itself a registered flag.
const Error ErrHelp = qm::base::New("flag: help requested");

// Exact spellings only: "tRUE" or "yes" is an error, not false.
Result<bool> ParseBool(std::string_view s) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto y : yes)
    if (s == y) return true;
  for (auto n : no)
    if (s == n) return false;
  return Fail(qm::base::New("invalid syntax"));
}

// Sums number-and-unit pairs in nanoseconds; one leading sign covers the whole sum. "1h30m" is 1 *
// 3600e9 + 30 * 60e9 = 5400000000000, and "-1h30m" is the negative of that.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  // The loop eats s from the front, so the errors quote this copy, sign included.
  const std::string orig(s);
  auto bad = [&] { return Fail(qm::base::New("time: invalid duration " + qm::base::Quote(orig))); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit. The sign is already gone, so "-0" passes too.
  if (s == "0") return std::chrono::nanoseconds(0);
  // Catches a lone sign as well as empty text; the loop below would otherwise be skipped and yield
  // zero.
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) i++;
    if (i == 0) return bad();
    // strtold needs a terminated string, which a view does not promise. The scan lets in digits
    // and dots only, so an exponent or hex prefix never reaches it.
    std::string num(s.substr(0, i));
    if (num == "." || std::count(num.begin(), num.end(), '.') > 1) return bad();
    long double v = std::strtold(num.c_str(), nullptr);
    s.remove_prefix(i);
    // The unit runs up to the next digit or dot, so a space belongs to it: "1h 30m" fails on the
    // unknown unit "h ".
    size_t j = 0;
    while (j < s.size() && !std::isdigit(static_cast<unsigned char>(s[j])) && s[j] != '.') j++;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double mul;
    // Each factor is the unit's length in nanoseconds. Microseconds have three accepted spellings.
    if (unit == "ns") mul = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mul = 1e3;
    else if (unit == "ms") mul = 1e6;
    else if (unit == "s") mul = 1e9;
    else if (unit == "m") mul = 60e9;
    else if (unit == "h") mul = 3600e9;
    else if (unit.empty()) return Fail(qm::base::New("time: missing unit in duration " + qm::base::Quote(orig)));
    else return Fail(qm::base::New("time: unknown unit " + qm::base::Quote(unit) + " in duration " + qm::base::Quote(orig)));
    total += v * mul;
  }
  // Checked before the conversion, because llround has no defined result for a value that does not
  // fit.
  if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return bad();
  // Fractions of a nanosecond round half away from zero, and the sign comes after: "-1.5ns" gives
  // -2.
  auto n = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds(neg ? -n : n);
}

// Registering a name again replaces the earlier flag; the earlier variable stays in its deque but
// no setter writes to it any more.
FlagSet::Flag& FlagSet::add(const std::string& name, Kind k, std::string usage, std::string def,
                            std::function<Status(std::string_view)> set) {
  auto f = std::make_unique<Flag>(Flag{name, std::move(usage), k, std::move(def), std::move(set)});
  auto& ref = *f;
  flags_[name] = std::move(f);
  return ref;
}

bool& FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  // A deque holds real bools, and growing at the end leaves references to its elements valid. Both
  // the caller and the setter depend on that.
  bool& v = bools_.emplace_back(def);
  add(name, Kind::Bool, std::move(usage), def ? "true" : "false", [&v](std::string_view s) -> Status {
    auto b = ParseBool(s);
    if (!b) return Fail(b.error());
    v = *b;
    return {};
  });
  return v;
}

std::string& FlagSet::String(const std::string& name, std::string def, std::string usage) {
  std::string& v = strings_.emplace_back(def);
  add(name, Kind::String, std::move(usage), def, [&v](std::string_view s) -> Status {
    v = s;
    return {};
  });
  return v;
}

int64_t& FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  int64_t& v = ints_.emplace_back(def);
  // Accepts a sign and a 0x prefix: "-0x1F" drops both, becomes "-1F" in base 16 and gives -31. On
  // failure the variable keeps its old value.
  add(name, Kind::Int, std::move(usage), std::to_string(def), [&v](std::string_view s) -> Status {
    int64_t x;
    int base = 10;
    std::string_view t = s;
    bool neg = false;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
      neg = t[0] == '-';
      t.remove_prefix(1);
    }
    // The length test leaves a bare "0x" in base 10, where reading stops at the "x" and the text
    // is refused.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) base = 16, t.remove_prefix(2);
    // The minus goes back in front so the smallest int64, whose magnitude does not fit, can still
    // be read.
    std::string txt = (neg ? "-" : "") + std::string(t);
    auto [p, ec] = std::from_chars(txt.data(), txt.data() + txt.size(), x, base);
    if (ec != std::errc() || p != txt.data() + txt.size() || t.empty())
      return Fail(qm::base::New(ec == std::errc::result_out_of_range ? "value out of range" : "parse error"));
    v = x;
    return {};
  });
  return v;
}

uint64_t& FlagSet::Uint(const std::string& name, uint64_t def, std::string usage) {
  uint64_t& v = uints_.emplace_back(def);
  add(name, Kind::Uint, std::move(usage), std::to_string(def), [&v](std::string_view s) -> Status {
    uint64_t x;
    // Decimal digits only: a sign is refused, and "0x10" stops at the "x" and fails the end check.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty())
      return Fail(qm::base::New(ec == std::errc::result_out_of_range ? "value out of range" : "parse error"));
    v = x;
    return {};
  });
  return v;
}

double& FlagSet::Float(const std::string& name, double def, std::string usage) {
  double& v = floats_.emplace_back(def);
  add(name, Kind::Float, std::move(usage), qm::base::Sprintf("%v", def), [&v](std::string_view s) -> Status {
    double x;
    // Unlike the integer flags, a number out of range is reported as a plain parse error here.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return Fail(qm::base::New("parse error"));
    v = x;
    return {};
  });
  return v;
}

std::chrono::nanoseconds& FlagSet::Duration(const std::string& name, std::chrono::nanoseconds def, std::string usage) {
  auto& v = durations_.emplace_back(def);
  add(name, Kind::Duration, std::move(usage), qm::base::DurationString(def), [&v](std::string_view s) -> Status {
    auto d = ParseDuration(s);
    // The detailed duration error is dropped; Parse adds the value and the flag name around this
    // short text.
    if (!d) return Fail(qm::base::New("parse error"));
    v = *d;
    return {};
  });
  return v;
}

void FlagSet::Var(const std::string& name, Value val, std::string usage) {
  // The getter runs once, at registration, to record the default text; without one the default is
  // empty.
  add(name, Kind::Value, std::move(usage), val.get ? val.get() : "", std::move(val.set));
}

bool FlagSet::Given(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second->given;
}

// The map keeps names sorted, and the pointers stay owned by the set.
std::vector<const FlagSet::Flag*> FlagSet::Flags() const {
  std::vector<const Flag*> out;
  for (auto& [_, f] : flags_) out.push_back(f.get());
  return out;
}

// Prints the complaint, then the usage if one is set, and returns the same text as an error.
Error FlagSet::fail(const std::string& msg) {
  *out_ << msg << "\n";
  if (Usage) Usage();
  return qm::base::New(msg);
}

// Flags are applied one by one, so those before a failing one keep their new values. Values and
// given marks also carry over to a later Parse; just the leftover words are cleared.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    // A lone "-" is shorter than two characters and so ends the flags as an ordinary word.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags and is consumed
        i++;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(fail("bad flag syntax: " + a));
    std::string value;
    bool hasValue = false;
    // Splits at the first "=", so "-a=b=c" gives "b=c", and "-a=" gives an empty value rather than
    // a missing one.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        if (Usage) Usage();
        return Fail(ErrHelp);
      }
      return Fail(fail("flag provided but not defined: -" + name));
    }
    Flag& f = *it->second;
    if (f.kind == Kind::Bool) {
      // The next argument is never consulted: in "--json false" the word "false" ends the flags
      // and is left over.
      if (!hasValue) value = "true";
      if (auto st = f.set(value); !st)
        return Fail(fail(Sprintf("invalid boolean value %q for -%s: %v", value, name, st.error())));
    } else {
      if (!hasValue) {
        if (i + 1 >= args.size()) return Fail(fail("flag needs an argument: -" + name));
        // The next argument is taken whatever it looks like, so "-n -5" works and "--addr --json"
        // sets the address to "--json".
        value = args[++i];
      }
      if (auto st = f.set(value); !st)
        return Fail(fail(Sprintf("invalid value %q for flag -%s: %v", value, name, st.error())));
    }
    f.given = true;
  }
  // i stands at the first word not consumed, past "--" if there was one.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace qm::cli
