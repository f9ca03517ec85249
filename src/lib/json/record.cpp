/*
 * Checks JSON text and turns it into Values, and builds the errors reported for bad syntax or
 * wrong types. Parsing starts with one pass over the bytes that measures nesting and finds
 * unpaired surrogate escapes, so text is refused or repaired before nlohmann's parser sees it.
 * FlatObject is a shortcut past that parser: DecodeInto tries it first and turns to Parse when it
 * gives nothing, so it may accept a text only where both would yield the same members.
 */
#include "lib/json/record.hpp"

#include <algorithm>
#include <vector>

#include "lib/json/first.hpp"

namespace qm::json {

namespace detail {

std::string_view TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "null";
  }
}

}  // namespace detail

// Later mismatches return at once, so the first one stands. A number is reported with its digits:
// 300 read into an int8_t gives "number 300".
void ReadState::Mismatch(const Value& v, std::string_view type) {
  if (err) return;
  auto n = std::make_shared<base::JSONTypeError>();
  n->value = std::string(detail::TypeName(v));
  if (v.is_number()) n->value += " " + v.dump();
  n->field = field;
  n->type = std::string(type);
  err = Error(std::move(n));
}

namespace {
Error syntax(std::string msg) {
  auto n = std::make_shared<base::JSONSyntaxError>();
  n->msg = std::move(msg);
  return Error(std::move(n));
}

// The \uXXXX escape at s[i] (s[i] is the backslash), or -1.
long escapeAt(std::string_view s, size_t i) {
  // The length test comes first because scan may pass an i beyond the end.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int d = HexValue(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

struct Scan {
  size_t depth = 0;                // the deepest nesting, counted outside strings
  std::vector<size_t> lone;        // where unpaired surrogate escapes stand
};

// Brackets are counted but not matched by kind, since the parser rejects wrong syntax later.
Scan scan(std::string_view s) {
  Scan out;
  size_t d = 0;
  bool str = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (str) {
      if (c == '"') {
        str = false;
      } else if (c == '\\') {
        long cp = escapeAt(s, i);
        if (cp >= 0xD800 && cp < 0xDC00) {
          long lo = escapeAt(s, i + 6);
          if (lo >= 0xDC00 && lo < 0xE000) {
            // A pair takes 12 bytes; the loop's own ++i adds the last one.
            i += 11;
            continue;
          }
          out.lone.push_back(i);
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          out.lone.push_back(i);
        }
        ++i;
      }
      continue;
    }
    // A closer at depth 0 is ignored, which keeps the unsigned d from wrapping.
    if (c == '"') str = true;
    else if (c == '[' || c == '{') out.depth = std::max(out.depth, ++d);
    else if ((c == ']' || c == '}') && d) --d;
  }
  return out;
}

constexpr std::string_view BOM = "\xEF\xBB\xBF";

}  // namespace

// The result is a view into the caller's text, which must outlive it. Bad UTF-8 and lone
// surrogates pass through unchanged.
Result<std::string_view> Admit(std::string_view text) {
  if (text.starts_with(BOM)) text.remove_prefix(BOM.size());
  if (scan(text).depth > MaxDepth) return Fail(syntax("exceeded max depth"));
  return text;
}

namespace {

// With whole false, text may follow the first value, yet the depth limit still covers all of it.
Result<Value> parse(std::string_view given, bool whole) {
  if (given.starts_with(BOM)) given.remove_prefix(BOM.size());
  std::string_view text = given;
  Scan sc = scan(text);
  if (sc.depth > MaxDepth) return Fail(syntax("exceeded max depth"));
  // Declared out here because text may view it until parsing ends.
  std::string clean;
  if (!sc.lone.empty()) {
    // Same length: each lone escape becomes \ufffd in place.
    clean = std::string(text);
    for (size_t at : sc.lone) clean.replace(at + 2, 4, "fffd");
    text = clean;
  }
  if (!ValidUTF8(text)) {
    clean = SanitizeUTF8(text);
    // Pointed again because the assignment may have replaced the buffer text was viewing.
    text = clean;
  }
  Value v;
  // false turns exceptions off, so failures show in the return value and is_errored().
  nlohmann::detail::json_sax_dom_parser<Value> sax(v, false);
  if (!Value::sax_parse(text, &sax, Value::input_format_t::json, whole) || sax.is_errored()) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i == text.size()) return Fail(syntax("unexpected end of JSON input"));
    return Fail(syntax("invalid JSON input"));
  }
  return v;
}

}  // namespace

namespace detail {

// nullopt means "not handled here", not "invalid". A leading byte-order mark also ends up there,
// as the first character must be a brace.
std::optional<std::vector<FlatMember>> FlatObject(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  auto space = [&] {
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  // A string with no escape and no control character in it.
  auto plain = [&](std::string_view& out) {
    if (i >= n || s[i] != '"') return false;
    size_t from = ++i;
    for (; i < n; ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        out = s.substr(from, i - from);
        ++i;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
    }
    return false;
  };
  auto word = [&](std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  };
  if (!ValidUTF8(s)) return std::nullopt;
  space();
  if (i >= n || s[i] != '{') return std::nullopt;
  ++i;
  space();
  std::vector<FlatMember> out;
  if (i < n && s[i] == '}') {
    ++i;
    space();
    if (i != n) return std::nullopt;
    return out;
  }
  for (;;) {
    std::string_view key, text;
    if (!plain(key)) return std::nullopt;
    space();
    if (i >= n || s[i] != ':') return std::nullopt;
    ++i;
    space();
    Value v;
    if (i < n && s[i] == '"') {
      if (!plain(text)) return std::nullopt;
      v = std::string(text);
    } else if (word("true")) {
      v = true;
    } else if (word("false")) {
      v = false;
    } else if (word("null")) {
      v = nullptr;
    } else {
      bool negative = i < n && s[i] == '-';
      if (negative) ++i;
      size_t from = i;
      uint64_t u = 0;
      for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) u = u * 10 + uint64_t(s[i] - '0');
      size_t digits = i - from;
      // Eighteen digits stay below 2^63, so the negation below cannot overflow; longer runs may
      // wrap u but are refused here. No digits at all covers nested values and a bare minus; "01"
      // fails too, while "0" passes.
      if (digits == 0 || digits > 18 || (digits > 1 && s[from] == '0')) return std::nullopt;
      if (i < n && (s[i] == '.' || s[i] == 'e' || s[i] == 'E')) return std::nullopt;
      // as the document reader holds them: negative numbers signed, the rest unsigned
      if (negative) v = -int64_t(u);
      else v = u;
    }
    for (const auto& m : out)
      if (m.key == key) return std::nullopt;  // which one counts is the document reader's rule
    out.push_back({std::string(key), std::move(v)});
    space();
    if (i < n && s[i] == ',') {
      // The next round demands a quote, so {"a":1,} is refused.
      ++i;
      space();
      continue;
    }
    if (i >= n || s[i] != '}') return std::nullopt;
    ++i;
    space();
    if (i != n) return std::nullopt;
    return out;
  }
}

}  // namespace detail

Result<Value> Parse(std::string_view text) { return parse(text, true); }
Result<Value> ParseFirst(std::string_view text) { return parse(text, false); }

}  // namespace qm::json
