/*
 * Counts the objects and arrays a JSON text opens, in one pass that tracks only whether it is
 * inside a string.
 */
#include "lib/jsonbound/jsonbound.hpp"

namespace qm::jsonbound {

bool TooManyValues(std::string_view text, int64_t max) {
  int64_t n = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      // With max 0 the first opener already returns true.
      if (++n > max) return true;
    }
  }
  return false;
}

}  // namespace qm::jsonbound
