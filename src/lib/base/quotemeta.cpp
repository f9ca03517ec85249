/*
 * Quotes in one pass, byte by byte, so NUL bytes and multi-byte UTF-8 characters pass through
 * unchanged.
 */
#include "lib/base/quotemeta.hpp"

namespace qm::base {

std::string QuoteMeta(std::string_view s) {
  constexpr std::string_view special = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace qm::base
