/*
 * Cleans and cuts texts by whole characters, so that no multi-byte one is split, and turns random
 * hex digits into ids of the UUID form.
 */
#include "host/claude/text.hpp"

#include "host/api/text.hpp"
#include "lib/id/id.hpp"
#include "lib/base/text.hpp"

namespace qm::claude {

std::string shorten(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  t = t.substr(0, t.find('\n'));
  std::string kept;
  for (size_t i = 0, len = 0; i < t.size(); i += len) {
    char32_t r = api::DecodeRune(t, i, len);
    if (r == '\t') kept += ' ';
    else if (!api::HiddenRune(r)) kept.append(t.substr(i, len));
  }
  std::string_view k = base::TrimSpace(kept);
  size_t end = 0, count = 0;
  // Counts characters while end moves in bytes, so 60 two-byte letters keep 120 bytes.
  for (size_t len = 0; end < k.size() && count < MaxName; end += len, ++count) api::DecodeRune(k, end, len);
  return std::string(k.substr(0, end));
}

std::string firstWord(std::string_view text) {
  text = base::TrimSpace(text);
  return std::string(text.substr(0, text.find_first_of(" \t\r\n")));
}

std::string newID() {
  std::string h = id::New(16);
  h[12] = '4';
  static constexpr char variant[] = "89ab";
  // The low two bits of the random digit choose the variant digit: "f" is 15, 15 & 3 is 3, giving
  // "b".
  h[16] = variant[std::string_view("0123456789abcdef").find(h[16]) & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace qm::claude
