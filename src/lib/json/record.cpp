#include "lib/json/record.hpp"

namespace qm::json {

namespace detail {

bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "null";
  }
}

}  // namespace detail

void ReadState::Mismatch(const Value& v, std::string_view type) {
  if (err) return;
  auto n = std::make_shared<base::JSONTypeError>();
  n->value = std::string(detail::TypeName(v));
  if (v.is_number()) n->value += " " + v.dump();
  n->field = field;
  n->type = std::string(type);
  err = Error(std::move(n));
}

namespace {
Error syntax(std::string msg) {
  auto n = std::make_shared<base::JSONSyntaxError>();
  n->msg = std::move(msg);
  return Error(std::move(n));
}

// The deepest nesting of text, counted outside strings.
size_t depthOf(std::string_view s) {
  size_t d = 0, most = 0;
  bool str = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (str) {
      if (c == '\\') ++i;
      else if (c == '"') str = false;
      continue;
    }
    if (c == '"') str = true;
    else if (c == '[' || c == '{') most = std::max(most, ++d);
    else if ((c == ']' || c == '}') && d) --d;
  }
  return most;
}
}  // namespace

Result<Value> Parse(std::string_view text) {
  if (depthOf(text) > 10000) return Fail(syntax("exceeded max depth"));
  std::string clean;
  if (!ValidUTF8(text)) {
    clean = SanitizeUTF8(text);
    text = clean;
  }
  Value v = Value::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i == text.size()) return Fail(syntax("unexpected end of JSON input"));
    return Fail(syntax("invalid JSON input"));
  }
  return v;
}

}  // namespace qm::json
