#include "lib/json/lead.hpp"

#include "lib/base/text.hpp"

namespace qm::json {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string whose opening quote is at text[i] (one past the closing
// quote), or npos when the text ends first.
size_t stringEnd(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

}  // namespace

Lead LeadOf(std::string_view text, const std::vector<LeadKey>& keys) {
  if (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
  size_t i = 0, n = text.size();
  auto skip = [&] {
    while (i < n && space(text[i])) ++i;
  };
  skip();
  if (i == n) return {};
  if (text[i] != '{') return {Lead::bad, {}};
  const size_t open = i++;
  size_t kept = i;  // the end of the last member before the cut
  std::vector<bool> met(keys.size());
  for (;;) {
    skip();
    if (i == n) return {};
    if (text[i] == '}') return {};  // the whole object is here
    if (text[i] != '"') return {Lead::bad, {}};
    size_t end = stringEnd(text, i);
    if (end == std::string_view::npos) return {};
    std::string_view raw = text.substr(i + 1, end - i - 2);
    std::string key(raw);
    if (raw.find('\\') != std::string_view::npos) {
      auto v = Parse(text.substr(i, end - i));
      if (!v || !v->is_string()) return {Lead::bad, {}};
      key = v->get<std::string>();
    }
    bool known = false;
    for (size_t k = 0; k < keys.size(); ++k)
      if (base::EqualFoldASCII(key, keys[k].key)) met[k] = known = true;
    if (!known) {
      bool all = true;
      for (size_t k = 0; k < keys.size(); ++k) all = all && (met[k] || !keys[k].always);
      if (all) return {Lead::cut, "{" + std::string(text.substr(open + 1, kept - open - 1)) + "}"};
    }
    i = end;
    skip();
    if (i == n) return {};
    if (text[i] != ':') return {Lead::bad, {}};
    ++i;
    // The value: up to the comma or brace that closes the member.
    size_t depth = 0;
    for (;; ++i) {
      if (i == n) return {};
      char c = text[i];
      if (c == '"') {
        size_t e = stringEnd(text, i);
        if (e == std::string_view::npos) return {};
        i = e - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    if (text[i] != ',') return {};  // the object closes: it is all here
    kept = i;
    ++i;
  }
}

}  // namespace qm::json
