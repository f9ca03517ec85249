// Reading the adapter's answers and event bodies, and cutting its texts to
// what the host passes on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/json/record.hpp"

namespace qm::debug {

// At most max bytes of s, cut at a character boundary, with "…" when cut.
inline std::string cut(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n)) + "…";
}

// The body as an object; anything else reads as an empty one.
inline json::Value object(std::string_view text) {
  auto v = json::Parse(text.empty() ? "{}" : text);
  if (!v || !v->is_object()) return json::Value::object();
  return std::move(*v);
}

inline std::string text(const json::Value& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline int64_t number(const json::Value& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// The list under key, or an empty one.
inline const json::Value& list(const json::Value& o, const char* key) {
  static const json::Value none = json::Value::array();
  auto it = o.find(key);
  return it != o.end() && it->is_array() ? *it : none;
}

inline std::string dump(const json::Value& v) { return v.dump(-1, ' ', false, json::Value::error_handler_t::replace); }

}  // namespace qm::debug
