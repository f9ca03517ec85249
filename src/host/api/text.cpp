/*
 * Inspects, counts and cuts UTF-8 text. Hidden and Runes step through it by code point using
 * utf8proc, and a failed decode advances one byte, so broken input cannot stall them. HasControl
 * and Clip look at raw bytes instead.
 */
#include "host/api/text.hpp"

#include <utf8proc.h>

namespace qm::api {

bool HiddenRune(char32_t r) {
  if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return true;
  if (r == 0x2028 || r == 0x2029) return true;
  // The range is wider than category Cf: unassigned U+2065 is caught here and not by the lookup
  // below.
  if (r >= 0x2060 && r <= 0x206F) return true;
  if (r >= 0xE0000 && r <= 0xE007F) return true;
  return utf8proc_category(utf8proc_int32_t(r)) == UTF8PROC_CATEGORY_CF;
}

bool Hidden(std::string_view s) {
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t r = 0;
    auto n = utf8proc_iterate(p + i, utf8proc_ssize_t(s.size() - i), &r);
    if (n <= 0) {
      // An invalid byte stands for U+FFFD, which shows.
      ++i;
      continue;
    }
    if (HiddenRune(char32_t(r))) return true;
    i += size_t(n);
  }
  return false;
}

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F encode as C2 80..C2 9F, so C2 85 matches while C2 A0, the no-break space,
    // does not.
    if (c == 0xc2 && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}

char32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  utf8proc_int32_t r = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i), utf8proc_ssize_t(s.size() - i), &r);
  if (n <= 0) {
    len = 1;
    return 0xFFFD;
  }
  len = size_t(n);
  return char32_t(r);
}

size_t Runes(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0, len = 0; i < s.size(); i += len, ++count) DecodeRune(s, i, len);
  return count;
}

std::string Clip(std::string_view s, size_t n) {
  // Past this check s[n] exists and is the first byte dropped. For C3 A9 with n = 1 it is a
  // continuation byte, so n falls to 0.
  if (s.size() <= n) return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

}  // namespace qm::api
