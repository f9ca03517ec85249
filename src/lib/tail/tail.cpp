#include "lib/tail/tail.hpp"

namespace qm::tail {

namespace {

bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the UTF-8 sequence starting at s[i]; its length in len (0: invalid).
char32_t decode(std::string_view s, size_t i, size_t& len) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    len = 0;
    return 0;
  }
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      len = 0;
      return 0;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  return c;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    char32_t c = decode(s, start, len);
    if (len == 0 || !isSpace(c)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last sequence.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    size_t len;
    char32_t c = decode(s, b, len);
    if (len == 0 || b + len != end || !isSpace(c)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

Result<size_t> Writer::Write(std::string_view b) {
  std::lock_guard l(mu_);
  size_t keep = Size > 0 ? size_t(Size) : 0;
  if (b.size() >= keep) {
    kept_.assign(b.substr(b.size() - keep));
  } else {
    kept_.append(b);
    if (kept_.size() > keep) kept_.erase(0, kept_.size() - keep);
  }
  return b.size();
}

std::string Writer::String() const {
  std::lock_guard l(mu_);
  return std::string(TrimSpace(kept_));
}

}  // namespace qm::tail
