/*
 * Fills Go-style format strings and renders quoted text and durations in Go's notation. Format
 * scans the string once, gathers flags, width and precision into a Spec, turns the next argument
 * into text by its kind and verb, and passes that text to pad. intText and floatText deal with
 * sign, base and precision, so pad is left with the width alone. Missing or surplus arguments do
 * not stop the call; they leave a marker such as %!d(MISSING) in the output. No state is kept
 * between calls.
 */
#include "lib/base/gofmt.hpp"
#include "lib/base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <utf8proc.h>

namespace qm::base {

namespace {

// Decodes one UTF-8 character; returns its length, or 0 for an invalid byte.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
  utf8proc_int32_t c;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i), utf8proc_ssize_t(s.size() - i), &c);
  // utf8proc reports malformed or cut-off input as a negative length. Both that and zero become 0
  // here, and callers must then step one byte themselves or their loops would not advance.
  if (n <= 0) return 0;
  r = char32_t(c);
  return size_t(n);
}

// Writes exactly the given number of digits, highest first, so 7 with two digits gives 07; bits
// above them are dropped.
void appendHex(std::string& out, uint64_t v, int digits) {
  static const char* hex = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += hex[(v >> (4 * i)) & 0xf];
}

// What stands between the percent sign and the verb. A width or precision of -1 means none was
// given, which differs from an explicit 0.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1, prec = -1;
};

void pad(std::string& out, std::string_view s, const Spec& sp, bool numeric) {
  int n = 0;
  // Width counts characters, as Go does.
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t l = decodeRune(s, i, r);
    // An invalid byte counts as one character.
    i += l ? l : 1;
    ++n;
  }
  // Text is never cut to the width, and an absent width of -1 always ends here.
  if (sp.width <= n) {
    out += s;
    return;
  }
  size_t fill = size_t(sp.width - n);
  if (sp.minus) {
    out += s;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go between the sign and the digits: -5 under %04d gives -005.
    size_t signLen = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    out += s.substr(0, signLen);
    out.append(fill, '0');
    out += s.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += s;
  }
}

std::string intText(const Arg& a, int base, bool upper, const Spec& sp) {
  bool neg = false;
  uint64_t v;
  if (a.kind() == Arg::Kind::Int) {
    neg = a.i() < 0;
    // Negating as unsigned also works for the smallest int64_t, whose positive value does not fit
    // the signed type.
    v = neg ? uint64_t(0) - uint64_t(a.i()) : uint64_t(a.i());
  } else {
    v = a.u();
  }
  // Base 2 needs the most room, 64 digits.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string digits(buf, r.ptr);
  if (upper)
    for (auto& c : digits) c = char(std::toupper(static_cast<unsigned char>(c)));
  // For integers the precision is a minimum number of digits, not counting the sign: -7 under %.3d
  // gives -007.
  if (sp.prec >= 0 && int(digits.size()) < sp.prec) digits.insert(0, size_t(sp.prec) - digits.size(), '0');
  if (sp.sharp && base == 16) digits.insert(0, upper ? "0X" : "0x");
  if (neg) return "-" + digits;
  if (sp.plus) return "+" + digits;
  if (sp.space) return " " + digits;
  return digits;
}

// Verb v, and g without a precision, use the shortest text that reads back as the same double; the
// other cases round to a precision.
std::string floatText(double f, char verb, const Spec& sp) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  char buf[512];
  std::to_chars_result r;
  if (verb == 'v' || (verb == 'g' && sp.prec < 0)) {
    // Go's %v for floats is %g with the shortest representation.
    r = std::to_chars(buf, buf + sizeof buf, f);
    std::string s(buf, r.ptr);
    // Go writes exponents with at least two digits: 1e+21, 1e-07.
    auto e = s.find('e');
    if (e != std::string::npos) {
      std::string mant = s.substr(0, e), ex = s.substr(e + 1);
      char sign = '+';
      if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) {
        sign = ex[0];
        ex = ex.substr(1);
      }
      if (ex.size() < 2) ex = "0" + ex;
      s = mant + "e" + sign + ex;
    } else {
      // to_chars shortest may give plain text for large values where Go's %v uses
      // an exponent (Go switches at exponent < -4 || >= 21).
      double a = std::fabs(f);
      if (a != 0 && (a < 1e-4 || a >= 1e21)) {
        r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
        return floatText(std::stod(std::string(buf, r.ptr)), 'v', sp) ;
      }
    }
    if (sp.plus && f >= 0) s = "+" + s;
    return s;
  }
  // Six is the default, so 1.5 under %f gives 1.500000.
  int prec = sp.prec < 0 ? 6 : sp.prec;
  std::chars_format cf = verb == 'e' ? std::chars_format::scientific
                       : verb == 'g' ? std::chars_format::general
                                     : std::chars_format::fixed;
  r = std::to_chars(buf, buf + sizeof buf, f, cf, prec);
  std::string s(buf, r.ptr);
  if (sp.plus && f >= 0) s = "+" + s;
  return s;
}

}  // namespace

// Walks the text character by character. ASCII is settled in the first branch, printable longer
// characters are copied whole, and the rest are escaped by code point.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        default: break;
      }
      // Only control characters without a short escape get here, since each continue in the switch
      // moves on to the next character: byte 1 gives \x01.
      if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        appendHex(out, c, 2);
      } else {
        out += char(c);
      }
      continue;
    }
    char32_t r;
    size_t n = decodeRune(s, i, r);
    // Escapes just this one byte and tries again at the next, so valid text after a bad byte is
    // still read properly.
    if (n == 0) {
      out += "\\x";
      appendHex(out, c, 2);
      ++i;
      continue;
    }
    if (IsPrint(r)) {
      out.append(s.substr(i, n));
    } else if (r < 0x10000) {
      out += "\\u";
      appendHex(out, r, 4);
    } else {
      out += "\\U";
      appendHex(out, r, 8);
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string DurationString(Duration d) {
  // A port of Go's time.Duration.String.
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Unsigned negation keeps the most negative duration from overflowing.
  uint64_t u = neg ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  std::string out;
  // Takes digits from the right and starts to keep them at the first non-zero one; what is left of
  // val is returned as the whole part. For 1500 and prec 3 it sets buf to .5 and returns 1.
  auto frac = [](uint64_t val, int prec, std::string& buf) {
    // appends the fraction of val/10^prec (without trailing zeros) to buf's front part
    std::string f;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = int(val % 10);
      print = print || digit != 0;
      if (print) f.insert(f.begin(), char('0' + digit));
      val /= 10;
    }
    if (print) f.insert(f.begin(), '.');
    buf = f;
    return val;
  };
  // Below one second a single unit is used, chosen so that the whole part is at least 1, except
  // for plain nanoseconds.
  if (u < 1000000000ULL) {
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string f;
    uint64_t w = frac(u, prec, f);
    out = std::to_string(w) + f + unit;
  } else {
    std::string f;
    uint64_t w = frac(u, 9, f);
    uint64_t secs = w % 60;
    w /= 60;
    // Built from the right, each larger unit put in front: 5400 whole seconds leave 0s, then 30m,
    // then 1h, giving 1h30m0s.
    out = std::to_string(secs) + f + "s";
    if (w > 0) {
      uint64_t mins = w % 60;
      w /= 60;
      out = std::to_string(mins) + "m" + out;
      if (w > 0) out = std::to_string(w) + "h" + out;
    }
  }
  return (neg ? "-" : "") + out;
}

// Arguments are taken strictly in order, one for each verb.
std::string Format(std::string_view fmt, std::initializer_list<Arg> args, std::vector<Error>* wrapped) {
  std::string out;
  auto it = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may come in any order. A leading 0 is taken here as a flag, so %05d means zero padding
    // and width 5.
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '0') sp.zero = true;
      else if (f == ' ') sp.space = true;
      else if (f == '#') sp.sharp = true;
      else break;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') sp.width = (sp.width < 0 ? 0 : sp.width * 10) + (fmt[i++] - '0');
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A dot without digits means precision 0, so %.f equals %.0f.
      sp.prec = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') sp.prec = sp.prec * 10 + (fmt[i++] - '0');
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i];
    // Tested before an argument is fetched, because %% uses none.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (it == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = *it++;
    std::string s;
    bool numeric = false;
    switch (a.kind()) {
      case Arg::Kind::Err:
        // Without a wrapped list, as in Sprintf, %w only prints the error's text.
        if (verb == 'w' && wrapped) wrapped->push_back(a.err());
        s = a.err() ? a.err().Text() : "%!" + std::string(1, verb) + "(<nil>)";
        if (!a.err() && (verb == 'v' || verb == 's' || verb == 'w')) s = "<nil>";
        if (verb == 'q') s = Quote(s);
        break;
      case Arg::Kind::Str:
        if (verb == 'q') s = Quote(a.str());
        else if (verb == 'x' || verb == 'X') {
          // Hex output goes by bytes, not characters: é gives c3a9.
          for (unsigned char ch : a.str()) {
            static const char* lo = "0123456789abcdef";
            static const char* up = "0123456789ABCDEF";
            const char* h = verb == 'x' ? lo : up;
            s += h[ch >> 4];
            s += h[ch & 15];
          }
        } else {
          s = std::string(a.str());
          if (sp.prec >= 0) {
            // precision counts characters
            size_t k = 0, n = 0;
            while (k < s.size() && int(n) < sp.prec) {
              char32_t r;
              size_t l = decodeRune(s, k, r);
              k += l ? l : 1;
              ++n;
            }
            // The cut falls between characters: été under %.2s keeps ét, which is three bytes.
            s.resize(k);
          }
        }
        break;
      case Arg::Kind::Int:
      case Arg::Kind::Uint:
        // Lets pad honour the 0 flag; text that is not numeric is filled with spaces.
        numeric = true;
        if (verb == 'x') s = intText(a, 16, false, sp);
        else if (verb == 'X') s = intText(a, 16, true, sp);
        else if (verb == 'o') s = intText(a, 8, false, sp);
        else if (verb == 'b') s = intText(a, 2, false, sp);
        else if (verb == 'c') {
          char32_t r = char32_t(a.kind() == Arg::Kind::Int ? a.i() : int64_t(a.u()));
          utf8proc_uint8_t b[4];
          auto n = utf8proc_encode_char(utf8proc_int32_t(r), b);
          // A value beyond 0x10FFFF encodes to length 0, which leaves s empty.
          s.assign(reinterpret_cast<char*>(b), size_t(n));
        } else if (verb == 'q') {
          char32_t r = char32_t(a.kind() == Arg::Kind::Int ? a.i() : int64_t(a.u()));
          utf8proc_uint8_t b[4];
          auto n = utf8proc_encode_char(utf8proc_int32_t(r), b);
          std::string q = Quote(std::string_view(reinterpret_cast<char*>(b), size_t(n)));
          // Swaps Quote's double quotes for single ones: 65 gives 'A'.
          s = "'" + q.substr(1, q.size() - 2) + "'";
        } else if (verb == 'f' || verb == 'g' || verb == 'e') {
          // An integer under a float verb is converted first, so 3 under %f gives 3.000000.
          s = floatText(a.kind() == Arg::Kind::Int ? double(a.i()) : double(a.u()), verb, sp);
        } else s = intText(a, 10, false, sp);
        break;
      case Arg::Kind::Float:
        numeric = true;
        s = floatText(a.f(), verb == 's' || verb == 'd' ? 'v' : verb, sp);
        break;
      case Arg::Kind::Bool:
        s = a.u() ? "true" : "false";
        break;
      case Arg::Kind::Char:
        // A char acts like Go's byte, a number under d and v: 'A' gives 65 there, but A under c or
        // s.
        if (verb == 'd' || verb == 'v') {
          s = std::to_string(a.u());
          numeric = true;
        } else if (verb == 'q') {
          char ch = char(a.u());
          std::string q = Quote(std::string_view(&ch, 1));
          s = "'" + q.substr(1, q.size() - 2) + "'";
        } else s = std::string(1, char(a.u()));
        break;
    }
    pad(out, s, sp, numeric);
  }
  // Arguments left over are listed with their Go type and value, so a stray 5 adds %!(EXTRA
  // int=5).
  if (it != args.end()) {
    out += "%!(EXTRA ";
    bool first = true;
    for (; it != args.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      switch (it->kind()) {
        case Arg::Kind::Str: out += "string="; out += it->str(); break;
        case Arg::Kind::Int: out += "int=" + std::to_string(it->i()); break;
        case Arg::Kind::Uint: out += "uint=" + std::to_string(it->u()); break;
        case Arg::Kind::Float: out += "float64=" + floatText(it->f(), 'v', Spec{}); break;
        case Arg::Kind::Bool: out += it->u() ? "bool=true" : "bool=false"; break;
        case Arg::Kind::Err: out += "error=" + it->err().Text(); break;
        case Arg::Kind::Char: out += "uint8=" + std::to_string(it->u()); break;
      }
    }
    out += ")";
  }
  return out;
}

}  // namespace qm::base
