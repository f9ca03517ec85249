/*
 * The Unicode helpers walk their text through next, which reports an invalid byte as -1 with
 * length 1, so the loops always move on and can treat such bytes separately. Lower and NFC take a
 * shortcut for pure ASCII. The remaining helpers work on single bytes or on the Unicode category
 * of one character, and both base64 directions share one alphabet.
 */
#include "lib/base/text.hpp"

#include <cstdint>
#include <cstdlib>

#include <utf8proc.h>

namespace qm::base {

namespace {

// One character of s at i: its code point (or -1 for an invalid byte) and length.
int32_t next(std::string_view s, size_t i, size_t& len) {
  utf8proc_int32_t c = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i), utf8proc_ssize_t(s.size() - i), &c);
  if (n <= 0) {
    len = 1;
    return -1;
  }
  len = size_t(n);
  return c;
}

// The -1 of an invalid byte falls to the default and is no space, so trimming stops there.
bool space(int32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len;
    int32_t c = next(s, b, len);
    if (!space(c)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80 && e - st < 4) --st;
    size_t len;
    int32_t c = next(s, st, len);
    // A step back that lands on malformed text gives a length that does not reach e. With a space
    // followed by a stray 0x80, st is at the space and len is 1, so the byte is kept.
    if (st + len != e || !space(c)) break;
    e = st;
  }
  return s.substr(b, e - b);
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  // Each side advances by its own length, since equal characters may differ in size: "K" takes one
  // byte, the Kelvin sign three.
  while (i < a.size() && j < b.size()) {
    size_t la, lb;
    int32_t ca = next(a, i, la), cb = next(b, j, lb);
    // An invalid byte matches only the same raw byte. Valid characters match when either their
    // lower or their upper forms agree; the two small sigmas differ in lower case but share a
    // capital.
    if (ca < 0 || cb < 0) {
      if (a.substr(i, la) != b.substr(j, lb)) return false;
    } else if (ca != cb && utf8proc_tolower(ca) != utf8proc_tolower(cb) &&
               utf8proc_toupper(ca) != utf8proc_toupper(cb)) {
      return false;
    }
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

std::string Lower(std::string_view s) {
  if (IsASCII(s)) return LowerASCII(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    int32_t c = next(s, i, len);
    // An invalid byte has no code point to encode, so it is copied as it is.
    if (c < 0) {
      out.append(s.substr(i, len));
    } else {
      utf8proc_uint8_t buf[4];
      auto n = utf8proc_encode_char(utf8proc_tolower(c), buf);
      out.append(reinterpret_cast<const char*>(buf), size_t(n));
    }
    i += len;
  }
  return out;
}

std::string NFC(std::string_view s) {
  if (IsASCII(s)) return std::string(s);
  utf8proc_uint8_t* out = nullptr;
  // The length is passed explicitly, so a NUL does not end the text. The result is allocated with
  // malloc and must be freed here on both paths.
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), utf8proc_ssize_t(s.size()), &out,
                        utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0 || !out) {
    std::free(out);
    return std::string(s);
  }
  std::string r(reinterpret_cast<const char*>(out), size_t(n));
  std::free(out);
  return r;
}

bool IsASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}


bool HoldsNUL(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // ASCII folding never changes the length, so different sizes settle it.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// U+0020 is the only separator accepted; other spaces, control, format and unassigned characters
// fall to the default.
bool IsPrint(char32_t r) {
  if (r == U' ') return true;
  switch (utf8proc_category(utf8proc_int32_t(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Only decimal digits count: a superscript two is in category No and is refused.
bool IsLetterOrDigit(char32_t r) {
  switch (utf8proc_category(utf8proc_int32_t(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

namespace {
constexpr std::string_view B64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}  // namespace

std::string Base64URL(std::string_view bytes) {
  std::string out;
  // Four characters for three bytes, rounded up: 1, 2 and 3 bytes need 2, 3 and 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  auto at = [&](size_t i) { return uint32_t(static_cast<unsigned char>(bytes[i])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out += B64URL[(v >> shift) & 63];
  }
  // One byte left makes two characters, two make three, with the missing low bits zero: 0xFF
  // becomes "_w".
  if (size_t left = bytes.size() - i; left > 0) {
    uint32_t v = at(i) << 16;
    if (left == 2) v |= at(i + 1) << 8;
    out += B64URL[v >> 18];
    out += B64URL[(v >> 12) & 63];
    if (left == 2) out += B64URL[(v >> 6) & 63];
  }
  return out;
}

// Padding is refused, as "=" is not in the alphabet. "_w" gives 0xFF with four zero bits over;
// "_x" leaves a 1 in them and is refused, so each byte string has one accepted text.
std::optional<std::string> FromBase64URL(std::string_view text) {
  // A single leftover character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    size_t v = B64URL.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    // Old bits are never cleared; they shift out at the top, and at most the low 12 matter.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // The bits left over must be zero, as a canonical encoder leaves them.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace qm::base
