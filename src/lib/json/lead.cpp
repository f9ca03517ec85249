#include "lib/json/lead.hpp"

#include <optional>

#include "lib/base/text.hpp"

namespace qm::json {

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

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

// From text[i], the start of a member's value, to the comma or closing brace
// after it (its index), or npos when the text ends first.
size_t valueEnd(std::string_view text, size_t i) {
  size_t depth = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      size_t e = stringEnd(text, i);
      if (e == std::string_view::npos) return e;
      i = e - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      --depth;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// A key's text at text[i, end): decoded when it holds an escape.
std::optional<std::string> keyAt(std::string_view text, size_t i, size_t end) {
  std::string_view raw = text.substr(i + 1, end - i - 2);
  if (raw.find('\\') == std::string_view::npos) return std::string(raw);
  auto v = Parse(text.substr(i, end - i));
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::vector<Member>> Members(std::string_view text) {
  auto bad = [] { return Fail(base::New("not a JSON object")); };
  if (text.starts_with(BOM)) text.remove_prefix(BOM.size());
  size_t i = 0, n = text.size();
  auto skip = [&] {
    while (i < n && space(text[i])) ++i;
  };
  skip();
  if (i == n || text[i] != '{') return bad();
  ++i;
  std::vector<Member> out;
  skip();
  if (i < n && text[i] == '}') {
    ++i;
    skip();
    return i == n ? Result<std::vector<Member>>(std::move(out)) : bad();
  }
  for (;;) {
    skip();
    if (i == n || text[i] != '"') return bad();
    size_t end = stringEnd(text, i);
    if (end == std::string_view::npos) return bad();
    auto key = keyAt(text, i, end);
    if (!key) return bad();
    i = end;
    skip();
    if (i == n || text[i] != ':') return bad();
    ++i;
    size_t stop = valueEnd(text, i);
    if (stop == std::string_view::npos) return bad();
    std::string_view raw = trimmed(text.substr(i, stop - i));
    if (raw.empty()) return bad();
    out.push_back({std::move(*key), raw});
    i = stop + 1;
    if (text[stop] == '}') break;
  }
  skip();
  if (i != n) return bad();
  return out;
}

Lead LeadOf(std::string_view text, const std::vector<LeadKey>& keys) {
  if (text.starts_with(BOM)) text.remove_prefix(BOM.size());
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
    auto decoded = keyAt(text, i, end);
    if (!decoded) return {Lead::bad, {}};
    const std::string& key = *decoded;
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
    i = valueEnd(text, i);
    if (i == std::string_view::npos) return {};
    if (text[i] != ',') return {};  // the object closes: it is all here
    kept = i;
    ++i;
  }
}

}  // namespace qm::json
