#include "proto/digest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>

#include "lib/base/gofmt.hpp"
#include "lib/base/text.hpp"
#include "lib/json/writer.hpp"

namespace qm::proto {

std::string Digest(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr)) throw std::bad_alloc();
  return base::Base64URL(std::string_view(reinterpret_cast<const char*>(md), 16));
}

namespace {

base::Error syntax(std::string msg) {
  auto n = std::make_shared<base::JSONSyntaxError>();
  n->msg = std::move(msg);
  return base::Error(std::move(n));
}

// Bytes that stand for themselves inside a JSON string: printable ASCII other
// than '"' and '\'.
struct PlainTable {
  bool t[256] = {};
  constexpr PlainTable() {
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  }
};
constexpr PlainTable Plain;

// The four hex digits at s[i]; the caller has checked they are there and valid.
uint32_t hex4(std::string_view s, size_t i) {
  using json::HexValue;
  return uint32_t(HexValue(s[i]) << 12 | HexValue(s[i + 1]) << 8 | HexValue(s[i + 2]) << 4 | HexValue(s[i + 3]));
}

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Decodes the escapes of a string body already checked by the lexer. Raw invalid
// bytes are copied as they are; unpaired surrogates become U+FFFD.
void unescape(std::string_view raw, std::string& out) {
  out.reserve(out.size() + raw.size());
  for (size_t i = 0; i < raw.size();) {
    char c = raw[i];
    if (c != '\\') {
      size_t j = raw.find('\\', i);
      if (j == std::string_view::npos) j = raw.size();
      out.append(raw.substr(i, j - i));
      i = j;
      continue;
    }
    char e = raw[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp = hex4(raw, i);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          if (i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
            uint32_t lo = hex4(raw, i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            } else {
              cp = 0xFFFD;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        appendUTF8(out, cp);
        break;
      }
      default: out += e;  // '"', '\' and '/'
    }
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A string token as the lexer found it.
struct Str {
  std::string_view raw;  // between the quotes
  bool esc = false;      // holds escapes
  bool clean = true;     // may be written back between quotes as it is
};

// The JSON lexer and one-value parser. With a Tree it also records the value's
// nodes for the canonical writer; without one it only checks and skips.
struct Node {
  enum Kind : uint8_t { Null, True, False, Num, Str, Arr, Obj };
  std::string_view key;   // name of this member (for members of objects), sanitized
  std::string_view text;  // Num: canonical text; Str: bytes (raw or unescaped)
  uint32_t end = 0;       // index just past this value's nodes
  Kind kind = Null;
  bool keyClean = true;   // key may be written between quotes as it is
  bool textClean = true;  // Str: text may be written between quotes as it is
};

struct Tree {
  std::vector<Node> nodes;
  std::deque<std::string> owned;  // texts made while parsing; stable addresses
  std::string_view own(std::string s) { return owned.emplace_back(std::move(s)); }
};

struct Parser {
  explicit Parser(std::string_view text) : s(text) {}
  std::string_view s;
  size_t pos = 0;
  base::Error err;

  bool fail(std::string_view what) {
    if (!err) {
      if (pos >= s.size()) err = syntax("unexpected end of JSON input");
      else err = syntax(base::Sprintf("invalid JSON input at byte %d: %s", pos, what));
    }
    return false;
  }

  void ws() {
    while (pos < s.size()) {
      char c = s[pos];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos;
    }
  }

  // Whitespace, then the end of the text.
  bool end() {
    ws();
    return pos == s.size() || fail("text after the value");
  }

  // After a member or an element: true when a comma leads to another, false at
  // the closing byte (taken) and on a fault (err set).
  bool more(char close) {
    ws();
    if (pos < s.size() && s[pos] == ',') {
      ++pos;
      ws();
      return true;
    }
    if (pos < s.size() && s[pos] == close) {
      ++pos;
      return false;
    }
    return fail(close == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
  }

  // A string at pos (the opening quote).
  bool str(Str& out) {
    const size_t n = s.size();
    ++pos;
    const size_t start = pos;
    out.esc = false;
    out.clean = true;
    for (;;) {
      while (pos < n && Plain.t[static_cast<unsigned char>(s[pos])]) ++pos;
      if (pos >= n) return fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(s[pos]);
      if (c == '"') break;
      if (c == '\\') {
        out.esc = true;
        out.clean = false;
        if (pos + 1 >= n) {
          pos = n;
          return fail("unterminated string");
        }
        char e = s[pos + 1];
        if (e == 'u') {
          for (size_t k = 2; k < 6; ++k) {
            if (pos + k >= n) {
              pos = n;
              return fail("unterminated string");
            }
            if (json::HexValue(s[pos + k]) < 0) {
              pos += k;
              return fail("invalid \\u escape");
            }
          }
          pos += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          pos += 2;
        } else {
          ++pos;
          return fail("invalid escape");
        }
        continue;
      }
      if (c < 0x20) return fail("control character in string");
      size_t m = json::UTF8SeqLen(s, pos);  // c >= 0x80 here
      if (m == 0) {
        out.clean = false;
        ++pos;
        continue;
      }
      if (m == 3 && c == 0xE2 && static_cast<unsigned char>(s[pos + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[pos + 2]) & 0xFE) == 0xA8)
        out.clean = false;  // U+2028, U+2029 are escaped
      pos += m;
    }
    out.raw = s.substr(start, pos - start);
    ++pos;
    return true;
  }

  // A number at pos; simple when it is an integer of at most 15 digits, whose
  // canonical text is the text itself.
  bool num(std::string_view& raw, bool& simple) {
    const size_t n = s.size();
    const size_t start = pos;
    if (s[pos] == '-') ++pos;
    if (pos >= n) return fail("invalid number");
    if (s[pos] == '0') {
      ++pos;
    } else if (s[pos] >= '1' && s[pos] <= '9') {
      while (pos < n && isDigit(s[pos])) ++pos;
    } else {
      return fail("invalid number");
    }
    simple = pos - start - (s[start] == '-') <= 15;
    if (pos < n && s[pos] == '.') {
      simple = false;
      ++pos;
      if (pos >= n || !isDigit(s[pos])) return fail("invalid number");
      while (pos < n && isDigit(s[pos])) ++pos;
    }
    if (pos < n && (s[pos] == 'e' || s[pos] == 'E')) {
      simple = false;
      ++pos;
      if (pos < n && (s[pos] == '+' || s[pos] == '-')) ++pos;
      if (pos >= n || !isDigit(s[pos])) return fail("invalid number");
      while (pos < n && isDigit(s[pos])) ++pos;
    }
    raw = s.substr(start, pos - start);
    return true;
  }

  bool lit(std::string_view word) {
    if (s.substr(pos, word.size()) != word) {
      // Point at the first byte that differs, or at the end.
      size_t k = 0;
      while (pos + k < s.size() && k < word.size() && s[pos + k] == word[k]) ++k;
      pos += k;
      return fail("invalid literal");
    }
    pos += word.size();
    return true;
  }

  // The canonical text of a number that is not simple.
  bool numberText(std::string_view raw, Tree& t, std::string_view& out) {
    double d = 0;
    auto r = std::from_chars(raw.data(), raw.data() + raw.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero or a subnormal; overflow has no float64 value.
      std::string z(raw);
      d = std::strtod(z.c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) {
      return fail("invalid number");
    }
    if (!std::isfinite(d)) {
      err = syntax(base::Sprintf("json: number %s is out of the range of a 64-bit float", raw));
      return false;
    }
    out = t.own(json::NumberText(d));
    return true;
  }

  // A member name at pos, then the colon.
  template <bool Build>
  bool key(Tree* t, std::string_view& k, bool& clean) {
    if (pos >= s.size() || s[pos] != '"') return fail("expected a member name");
    Str st;
    if (!str(st)) return false;
    if constexpr (Build) {
      clean = st.clean;
      if (st.clean) {
        k = st.raw;
      } else {
        std::string d;
        if (st.esc) unescape(st.raw, d);
        else d = std::string(st.raw);
        if (!json::ValidUTF8(d)) d = json::SanitizeUTF8(d);
        k = t->own(std::move(d));
      }
    }
    ws();
    if (pos >= s.size() || s[pos] != ':') return fail("expected ':' after a member name");
    ++pos;
    ws();
    return true;
  }

  // Exactly one value from pos (whitespace before it already skipped); pos ends
  // just after it. Containers are tracked on an explicit stack.
  template <bool Build>
  bool value(Tree* t) {
    std::vector<uint32_t> open;  // Build: node index of each open container
    std::vector<char> closers;   // the byte that closes each open container
    std::string_view pendingKey;
    bool pendingClean = true;
    for (;;) {
      // A value at pos.
      if (pos >= s.size()) return fail("expected a value");
      uint32_t idx = 0;
      if constexpr (Build) {
        if (t->nodes.size() >= UINT32_MAX - 1) return fail("too many values");
        idx = uint32_t(t->nodes.size());
        Node& nd = t->nodes.emplace_back();
        nd.key = pendingKey;
        nd.keyClean = pendingClean;
        nd.end = idx + 1;
        pendingKey = {};
        pendingClean = true;
      }
      char c = s[pos];
      bool opened = false;
      switch (c) {
        case '{':
        case '[': {
          ++pos;
          ws();
          char close = c == '{' ? '}' : ']';
          if constexpr (Build) t->nodes[idx].kind = c == '{' ? Node::Obj : Node::Arr;
          if (pos < s.size() && s[pos] == close) {
            ++pos;
            break;
          }
          if (c == '{' && !key<Build>(t, pendingKey, pendingClean)) return false;
          if constexpr (Build) open.push_back(idx);
          closers.push_back(close);
          opened = true;
          break;
        }
        case '"': {
          Str st;
          if (!str(st)) return false;
          if constexpr (Build) {
            Node& nd = t->nodes[idx];
            nd.kind = Node::Str;
            nd.textClean = st.clean;
            if (st.esc) {
              std::string d;
              unescape(st.raw, d);
              nd.text = t->own(std::move(d));
            } else {
              nd.text = st.raw;
            }
          }
          break;
        }
        case 't':
          if (!lit("true")) return false;
          if constexpr (Build) t->nodes[idx].kind = Node::True;
          break;
        case 'f':
          if (!lit("false")) return false;
          if constexpr (Build) t->nodes[idx].kind = Node::False;
          break;
        case 'n':
          if (!lit("null")) return false;
          break;
        default: {
          if (c != '-' && !isDigit(c)) return fail("expected a value");
          std::string_view raw;
          bool simple = false;
          if (!num(raw, simple)) return false;
          if constexpr (Build) {
            std::string_view text = raw;
            if (!simple && !numberText(raw, *t, text)) return false;
            t->nodes[idx].kind = Node::Num;
            t->nodes[idx].text = text;
          }
        }
      }
      if (opened) continue;
      // After a whole value: close containers or move to the next element.
      for (;;) {
        if (closers.empty()) return true;
        ws();
        if (pos >= s.size()) return fail("unterminated container");
        char d = s[pos];
        if (d == ',') {
          ++pos;
          ws();
          if (closers.back() == '}' && !key<Build>(t, pendingKey, pendingClean)) return false;
          break;
        }
        if (d != closers.back()) return fail(closers.back() == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
        ++pos;
        closers.pop_back();
        if constexpr (Build) {
          t->nodes[open.back()].end = uint32_t(t->nodes.size());
          open.pop_back();
        }
      }
    }
  }

  // Whitespace, one value, whitespace, end of text.
  template <bool Build>
  bool whole(Tree* t) {
    ws();
    if (!value<Build>(t)) return false;
    return end();
  }
};

void appendQuoted(std::string& out, std::string_view text, bool clean) {
  if (clean) {
    out += '"';
    out.append(text);
    out += '"';
  } else {
    json::AppendString(out, text);
  }
}

// Writes the tree canonically, without recursion.
std::string write(const Tree& t, size_t sizeHint) {
  const auto& nodes = t.nodes;
  std::string out;
  out.reserve(sizeHint);
  struct Open {
    uint32_t node;
    uint32_t next;       // arrays: index of the next element
    size_t base, at, to; // objects: their slice of the order buffer
    bool obj, first;
  };
  std::vector<Open> stack;
  std::vector<uint32_t> order;  // sorted members of every open object

  auto emit = [&](uint32_t i) {
    const Node& n = nodes[i];
    switch (n.kind) {
      case Node::Null: out += "null"; return;
      case Node::True: out += "true"; return;
      case Node::False: out += "false"; return;
      case Node::Num: out.append(n.text); return;
      case Node::Str: appendQuoted(out, n.text, n.textClean); return;
      case Node::Arr:
        if (n.end == i + 1) {
          out += "[]";
          return;
        }
        out += '[';
        stack.push_back({i, i + 1, 0, 0, 0, false, true});
        return;
      case Node::Obj: {
        if (n.end == i + 1) {
          out += "{}";
          return;
        }
        out += '{';
        size_t base = order.size();
        for (uint32_t c = i + 1; c < n.end; c = nodes[c].end) order.push_back(c);
        auto first = order.begin() + std::ptrdiff_t(base);
        // By name, then by position, so that the last of a repeated name can win.
        std::sort(first, order.end(), [&](uint32_t a, uint32_t b) {
          int cmp = nodes[a].key.compare(nodes[b].key);
          return cmp != 0 ? cmp < 0 : a < b;
        });
        size_t w = base;
        for (size_t r = base; r < order.size(); ++r)
          if (r + 1 == order.size() || nodes[order[r]].key != nodes[order[r + 1]].key) order[w++] = order[r];
        order.resize(w);
        stack.push_back({i, 0, base, base, w, true, true});
        return;
      }
    }
  };

  emit(0);
  while (!stack.empty()) {
    Open& o = stack.back();
    uint32_t c;
    if (o.obj) {
      if (o.at == o.to) {
        out += '}';
        order.resize(o.base);
        stack.pop_back();
        continue;
      }
      c = order[o.at++];
      if (!o.first) out += ',';
      o.first = false;
      appendQuoted(out, nodes[c].key, nodes[c].keyClean);
      out += ':';
    } else {
      if (o.next == nodes[o.node].end) {
        out += ']';
        stack.pop_back();
        continue;
      }
      c = o.next;
      o.next = nodes[c].end;
      if (!o.first) out += ',';
      o.first = false;
    }
    emit(c);  // may grow the stack: o is not used after this
  }
  return out;
}

}  // namespace

Result<std::string> Canonical(std::string_view json) {
  if (json.size() >= UINT32_MAX) return Fail(syntax("json: text too large"));
  Tree t;
  t.nodes.reserve(json.size() / 16 + 4);
  Parser p{json};
  if (!p.whole<true>(&t)) return Fail(p.err);
  return write(t, json.size());
}

Result<std::string> CanonicalDigest(std::string_view json) {
  auto c = Canonical(json);
  if (!c) return Fail(c.error());
  return Digest(*c);
}

Result<std::vector<RawMember>> ScanObject(std::string_view text) {
  Parser p{text};
  std::vector<RawMember> out;
  p.ws();
  if (p.pos >= text.size() || text[p.pos] != '{') {
    p.fail("expected an object");
    return Fail(p.err);
  }
  ++p.pos;
  p.ws();
  if (p.pos < text.size() && text[p.pos] == '}') {
    ++p.pos;
  } else {
    for (;;) {
      if (p.pos >= text.size() || text[p.pos] != '"') {
        p.fail("expected a member name");
        return Fail(p.err);
      }
      Str st;
      if (!p.str(st)) return Fail(p.err);
      RawMember m;
      if (st.esc) unescape(st.raw, m.Key);
      else m.Key = std::string(st.raw);
      if (!json::ValidUTF8(m.Key)) m.Key = json::SanitizeUTF8(m.Key);
      p.ws();
      if (p.pos >= text.size() || text[p.pos] != ':') {
        p.fail("expected ':' after a member name");
        return Fail(p.err);
      }
      ++p.pos;
      p.ws();
      size_t start = p.pos;
      if (!p.value<false>(nullptr)) return Fail(p.err);
      m.Value = text.substr(start, p.pos - start);
      out.push_back(std::move(m));
      if (!p.more('}')) break;
    }
    if (p.err) return Fail(p.err);
  }
  if (!p.end()) return Fail(p.err);
  return out;
}

Result<std::vector<std::string_view>> ScanArray(std::string_view text) {
  Parser p{text};
  std::vector<std::string_view> out;
  p.ws();
  if (p.pos >= text.size() || text[p.pos] != '[') {
    p.fail("expected an array");
    return Fail(p.err);
  }
  ++p.pos;
  p.ws();
  if (p.pos < text.size() && text[p.pos] == ']') {
    ++p.pos;
  } else {
    for (;;) {
      size_t start = p.pos;
      if (!p.value<false>(nullptr)) return Fail(p.err);
      out.push_back(text.substr(start, p.pos - start));
      if (!p.more(']')) break;
    }
    if (p.err) return Fail(p.err);
  }
  if (!p.end()) return Fail(p.err);
  return out;
}

Result<std::string> ScanString(std::string_view text) {
  Parser p{text};
  p.ws();
  if (p.pos >= text.size() || text[p.pos] != '"') {
    p.fail("expected a string");
    return Fail(p.err);
  }
  Str st;
  if (!p.str(st)) return Fail(p.err);
  if (!p.end()) return Fail(p.err);
  std::string out;
  if (st.esc) unescape(st.raw, out);
  else out = std::string(st.raw);
  if (!json::ValidUTF8(out)) out = json::SanitizeUTF8(out);
  return out;
}

}  // namespace qm::proto
