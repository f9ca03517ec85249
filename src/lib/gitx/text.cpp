/*
 * Splits, joins and converts short texts, and resolves symbolic links in a path. The splitting
 * functions return views into the caller's text, so that text must outlive the result.
 */
#include "lib/gitx/text.hpp"

#include <stdlib.h>

#include <charconv>
#include <memory>

namespace qm::gitx {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

// With n of 2, "a b c" split at the space gives "a" and "b c". An n of 0 or 1 gives the whole text
// as one part.
std::vector<std::string_view> SplitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < n) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  parts.push_back(s);
  return parts;
}

std::vector<std::string_view> Fields(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && !blank(s[i])) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// Trailing characters, a leading plus or space, and overflow all give 0, so a caller cannot tell
// "12x" from a real 0. A leading minus is accepted.
int64_t Decimal(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string JoinWords(const std::vector<std::string>& words, std::string_view sep) {
  std::string o;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) o += sep;
    o += words[i];
  }
  return o;
}

std::optional<std::string> EvalSymlinks(const std::string& p) {
  // With a null buffer realpath allocates the result itself, so it must be released with free.
  std::unique_ptr<char, void (*)(void*)> r(::realpath(p.c_str(), nullptr), ::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

}  // namespace qm::gitx
