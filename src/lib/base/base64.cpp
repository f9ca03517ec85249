/*
 * Converts standard base64 by swapping two characters and handling the padding around the URL-safe
 * functions, which do the actual coding.
 */
#include "lib/base/base64.hpp"

#include "lib/base/text.hpp"

namespace qm::base {

std::string Base64(std::string_view bytes) {
  std::string out = Base64URL(bytes);
  for (char& c : out) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (out.size() % 4 != 0) out += '=';
  return out;
}

std::optional<std::string> FromBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two "=" are removed: "Z===" becomes "Z=", which FromBase64URL refuses.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string url(text.substr(0, text.size() - pad));
  for (char& c : url) {
    // Checked before the swap, since the URL alphabet would otherwise pass as standard.
    if (c == '-' || c == '_') return std::nullopt;
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return FromBase64URL(url);
}

}  // namespace qm::base
