// JSON writing with exact bytes: compact for the wire, two-space indented for state
// files. Strings are valid UTF-8 on the way out (invalid bytes become U+FFFD);
// U+2028 and U+2029 are escaped; "<", ">" and "&" are left as they are. Numbers:
// integers exact, doubles in the shortest text that reads back the same.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::json {

// Appends s as a quoted JSON string.
void AppendString(std::string& out, std::string_view s);
// The shortest text that reads back as the same double, in ECMAScript's form:
// plain from 1e-6 up to 1e21, else d.ddde±x; negative zero is "-0".
std::string NumberText(double d);
// The length of the valid UTF-8 sequence at s[i] (1 for ASCII), or 0 when the
// bytes there are not one.
inline size_t UTF8SeqLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}
// The value of a hexadecimal digit, or -1.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Whether s is valid UTF-8.
bool ValidUTF8(std::string_view s);
// s with every invalid byte replaced by U+FFFD (as Go's decoder reads it).
std::string SanitizeUTF8(std::string_view s);

class Writer {
 public:
  explicit Writer(bool indent = false) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool b);
  void Null();
  // Already-encoded JSON; re-indented when this writer indents.
  void Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline(size_t depth);
  std::string out_;
  bool indent_;
  struct Level {
    bool any = false;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// The deepest level that indented JSON lays out on lines of its own; what is
// nested deeper is written compact. Indenting every level would make a deeply
// nested value grow with the square of its depth.
inline constexpr size_t IndentLevels = 32;

// Re-indents compact or spaced JSON text with two spaces, the way Go's
// MarshalIndent lays it out (up to IndentLevels); depth is the indentation level
// it starts at. Linear in the size of the text.
std::string Indent(std::string_view json, size_t depth = 0);

}  // namespace qm::json
