/*
 * Works byte by byte, so a character of several bytes becomes several escapes: é, held as C3 A9,
 * gives %C3%A9 unless keep lists those bytes.
 */
#include "lib/base/escape.hpp"

namespace qm::base {

std::string PercentEscape(std::string_view s, std::string_view keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        keep.find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace qm::base
