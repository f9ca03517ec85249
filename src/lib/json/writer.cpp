/*
 * Builds JSON text in memory. Writer appends to out_ and keeps a stack_ entry for each open
 * container, noting whether it holds anything yet; Key and the value methods call beforeValue
 * first, which places commas and the line breaks before elements. Begin and End calls must pair
 * up, and in an object each value needs a Key before it. The free functions escape strings, lay
 * out doubles and re-indent finished text.
 */
#include "lib/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace qm::json {

namespace {

const char Hex[] = "0123456789abcdef";

}  // namespace

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = UTF8SeqLen(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

// Each rejected byte becomes a three-byte U+FFFD, so the result can outgrow the reserve.
std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = UTF8SeqLen(s, i);
    if (!n) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  // s[start, i) waits to be copied as it stands; an escape first writes it out, then moves start
  // past the escaped bytes.
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += Hex[c >> 4];
          out += Hex[c & 15];
      }
      start = ++i;
      continue;
    }
    size_t n = UTF8SeqLen(s, i);
    if (!n) {
      out.append(s.substr(start, i - start));
      out += "\xEF\xBF\xBD";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029, legal in JSON strings but line breaks in older JavaScript source. n == 3
    // means both later bytes can be read.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out.append(s.substr(start, i - start));
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out += '"';
}

std::string NumberText(double d) {
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  if (!std::isfinite(d)) return "null";  // JSON has no such numbers
  char buf[64];
  // Shortest round-trip digits in scientific form, then laid out as ECMAScript does.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, size_t(r.ptr - buf));
  bool neg = s[0] == '-';
  if (neg) s.remove_prefix(1);
  auto e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  int k = int(digits.size());
  // For 1.5e+03, n is 4 and 1500 comes out; 1.25e+01 has n 2 and gives 12.5, 1e-05 has n -4 and
  // gives 0.00001. 1e21 (n 22) and 1e-7 (n -6) reach the last branch and keep an exponent.
  int n = exp + 1;  // position of the decimal point relative to the digits
  std::string out = neg ? "-" : "";
  if (k <= n && n <= 21) {
    out += digits;
    out.append(size_t(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, size_t(n));
    out += '.';
    out += digits.substr(size_t(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(size_t(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += (n - 1) >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

void Writer::newline(size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

void Writer::beforeValue() {
  // The comma and line break already went before the key, so its value adds neither.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  auto& l = stack_.back();
  if (l.any) out_ += ',';
  l.any = true;
  if (indent_ && stack_.size() <= IndentLevels) newline(stack_.size());
}

void Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({});
}

void Writer::EndObject() {
  bool any = stack_.back().any;
  stack_.pop_back();
  // stack_ is popped by now, so < here matches the <= used for the elements. An empty container
  // stays {}.
  if (indent_ && any && stack_.size() < IndentLevels) newline(stack_.size());
  out_ += '}';
}

void Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({});
}

// Arrays close by the same steps, then the } just written is replaced.
void Writer::EndArray() { EndObject(), out_.back() = ']'; }

void Writer::Key(std::string_view k) {
  beforeValue();
  AppendString(out_, k);
  out_ += indent_ && stack_.size() <= IndentLevels ? ": " : ":";
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
}

void Writer::Int(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void Writer::Uint(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void Writer::Double(double v) {
  beforeValue();
  out_ += NumberText(v);
}

void Writer::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

// json is not parsed, so it must be one whole value. Empty text becomes null, so a key or comma
// before it still gets a value.
void Writer::Raw(std::string_view json) {
  beforeValue();
  if (json.empty()) {
    out_ += "null";
    return;
  }
  if (indent_) out_ += Indent(json, stack_.size());
  else out_.append(json);
}

// depth is the nesting around s; the first line gets no indent of its own. White space outside
// strings is dropped and set anew.
std::string Indent(std::string_view s, size_t depth) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  auto nl = [&](size_t d) {
    out += '\n';
    out.append(d * 2, ' ');
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case ' ': case '\t': case '\n': case '\r':
        break;
      case '"': {
        // A backslash takes the next character along, so \" doesn't end the string. Without a
        // closing quote j runs past the end, and the min below keeps the copy within s.
        size_t j = i + 1;
        while (j < s.size() && s[j] != '"') j += (s[j] == '\\') ? 2 : 1;
        out.append(s.substr(i, std::min(j, s.size() - 1) - i + 1));
        i = j;
        break;
      }
      case '{': case '[': {
        // Empty containers stay as "{}" and "[]".
        size_t j = i + 1;
        while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
        if (j < s.size() && (s[j] == '}' || s[j] == ']')) {
          out += c;
          out += s[j];
          i = j;
          break;
        }
        out += c;
        ++depth;
        if (depth <= IndentLevels) nl(depth);
        break;
      }
      case '}': case ']':
        // depth is unsigned, so an extra closing bracket would wrap it round.
        if (depth) --depth;
        if (depth < IndentLevels) nl(depth);
        out += c;
        break;
      case ',':
        out += ',';
        if (depth <= IndentLevels) nl(depth);
        break;
      case ':':
        out += depth <= IndentLevels ? ": " : ":";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace qm::json
