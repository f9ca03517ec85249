/*
 * Turns JSON text arriving in pieces into handler calls for brackets, string pieces and scalars.
 * Feed settles the byte-order mark, then sanitized passes valid UTF-8 to lex, which runs through
 * common input by labels and gives the rest to step, one character at a time. What must outlast a
 * piece sits in members: st_ says what may come next, open_ which containers are open, text_ and
 * the num fields hold a half-read string or number. The first error stays in err_ and stops the
 * reading. End must follow the last Feed, as a top-level number may have nothing after it to end
 * it.
 */
#include "lib/json/stream.hpp"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace qm::json {

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr std::string_view Replacement = "\xEF\xBF\xBD";
// Decoded string bytes handed on at once at most.
constexpr size_t TextPiece = 16 * 1024;
// A number up to this long is read from its text as it stands.
constexpr size_t ShortNumber = 64;
// Significant digits kept of a longer one: enough to round it as its whole text would.
constexpr size_t NumberDigits = 800;

// JSON's own four; std::isspace would also let vertical tab and form feed through.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Eight bytes at once: whether any is below 0x20, is the given byte, or has its
// top bit set (exact answers, as the usual word tricks give them).
constexpr uint64_t Ones = 0x0101010101010101ULL, Tops = 0x8080808080808080ULL;
uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
uint64_t zeroIn(uint64_t w) { return (w - Ones) & ~w & Tops; }
uint64_t controlIn(uint64_t w) { return (w - Ones * 0x20) & ~w & Tops; }
// The XOR turns a byte equal to c into zero, which zeroIn then finds.
uint64_t byteIn(uint64_t w, char c) { return zeroIn(w ^ (Ones * static_cast<unsigned char>(c))); }

bool plain(char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20; }
// The end of the run of plain string bytes (no quote, backslash or control
// character) that starts at p.
const char* plainEnd(const char* p, const char* e) {
  while (e - p >= 8) {
    uint64_t w = load8(p);
    // Each mask's lowest bit is exact (only bytes above a hit may show as
    // false ones), so the lowest of them all is the first stop.
    uint64_t stop = controlIn(w) | byteIn(w, '"') | byteIn(w, '\\');
    if (stop) {
      // The first byte in memory is the lowest in the word here: a quote as fourth byte sets bit
      // 31, and 31 / 8 gives offset 3. On other machines the byte loop below finds the stop.
      if constexpr (std::endian::native == std::endian::little) return p + std::countr_zero(stop) / 8;
      break;
    }
    p += 8;
  }
  while (p < e && plain(*p)) ++p;
  return p;
}
// The end of the run of ASCII that starts at i.
size_t asciiEnd(std::string_view s, size_t i) {
  while (s.size() - i >= 8 && !(load8(s.data() + i) & Tops)) i += 8;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}
bool digit(char c) { return c >= '0' && c <= '9'; }
// A byte that may begin a sequence of two to four bytes.
bool leads(unsigned char c) { return c >= 0xC2 && c <= 0xF4; }
size_t seqNeed(unsigned char c) { return c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2; }

// Takes six bits at a time from the low end, the lead byte getting the rest: U+20AC becomes E2 82
// AC. Surrogates must be replaced by the caller; they would be encoded here like other values.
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

// The value of a number's text as Parse reads it: integers that fit stay
// integers, the rest are doubles; none when it is not finite.
std::optional<Value> numberValue(const std::string& t) {
  bool integral = t.find_first_of(".eE") == std::string::npos;
  if (integral) {
    // The calls below set errno on overflow but don't clear it, so an old value would look like
    // one. 18446744073709551616 is one too large for uint64_t and goes on to strtod.
    errno = 0;
    char* end = nullptr;
    if (t[0] == '-') {
      long long v = std::strtoll(t.c_str(), &end, 10);
      if (errno == 0 && *end == '\0') return Value(int64_t(v));
    } else {
      unsigned long long v = std::strtoull(t.c_str(), &end, 10);
      if (errno == 0 && *end == '\0') return Value(uint64_t(v));
    }
  }
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // Overflow such as 1e999 comes back as infinity; underflow gives zero or a tiny number and
  // passes.
  if (!std::isfinite(d)) return std::nullopt;
  return Value(d);
}

}  // namespace

Status StreamReader::fail(std::string msg) {
  // The first error wins, so a precise one such as "number overflow" outlives the general one a
  // caller adds after it.
  if (!err_) {
    auto n = std::make_shared<base::JSONSyntaxError>();
    n->msg = std::move(msg);
    err_ = Error(std::move(n));
  }
  return Fail(*err_);
}

bool StreamReader::bad(std::string msg) {
  (void)fail(std::move(msg));
  return false;
}

Status StreamReader::Feed(std::string_view text) {
  if (err_) return Fail(*err_);
  std::string work;
  if (!begun_ && head_.empty() && text.size() >= BOM.size()) {
    // The mark is settled by this piece alone: no copy of it.
    begun_ = true;
    if (text.starts_with(BOM)) text.remove_prefix(BOM.size());
  } else if (!begun_) {
    // Bytes gather here while they could still begin the mark: a lone EF is held back, a "{" is
    // read at once.
    head_.append(text);
    if (head_.size() < BOM.size() && BOM.starts_with(head_)) return {};
    begun_ = true;
    work = std::move(head_);
    if (work.starts_with(BOM)) work.erase(0, BOM.size());
    text = work;
  } else if (!carry_.empty()) {
    work = std::move(carry_);
    work.append(text);
    text = work;
  }
  // Cleared before sanitized, which may store a new tail here; after the move above its content is
  // unspecified.
  carry_.clear();
  sanitized(text, false);
  if (err_) return Fail(*err_);
  // Inside a string, what is decoded goes out now instead of waiting for the next piece. A pending
  // high surrogate stays in high_, as its other half may still come.
  if (st_ == St::Str || st_ == St::Esc || st_ == St::Hex || st_ == St::AfterHigh || st_ == St::AfterHighEsc)
    flushText(false);
  return {};
}

Status StreamReader::End() {
  if (err_) return Fail(*err_);
  if (!begun_) {
    begun_ = true;
    std::string work = std::move(head_);
    if (work.starts_with(BOM)) work.erase(0, BOM.size());
    sanitized(work, true);
  } else {
    std::string work = std::move(carry_);
    sanitized(work, true);
  }
  carry_.clear();
  if (err_) return Fail(*err_);
  // A number is ended by the character after it, and here there is none.
  if (st_ == St::Num) {
    if (!endNumber()) return fail("invalid JSON input");
  }
  // any_ is set at the first character of a value, so empty or blank text gets its own message.
  if (st_ != St::Done) return fail(any_ ? "invalid JSON input" : "unexpected end of JSON input");
  return {};
}

void StreamReader::sanitized(std::string_view s, bool final) {
  // s[run, i) is found valid but not yet given to lex, so long valid stretches go on in one call.
  size_t i = 0, run = 0;
  while (i < s.size() && !err_) {
    i = asciiEnd(s, i);
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The next piece may complete the sequence: E2 82 at the end needs one byte more, so both wait
    // in carry_ and Feed puts them before the next text. At most three bytes wait.
    if (!final && leads(c) && s.size() - i < seqNeed(c)) {
      lex(s.substr(run, i - run));
      carry_ = std::string(s.substr(i));
      return;
    }
    if (size_t n = UTF8SeqLen(s, i)) {
      i += n;
      continue;
    }
    // One bad byte costs one U+FFFD, and reading goes on at the byte after it.
    lex(s.substr(run, i - run));
    lex(Replacement);
    run = ++i;
  }
  if (!err_) lex(s.substr(run));
}

void StreamReader::lex(std::string_view s) {
  const char* p = s.data();
  const char* const e = p + s.size();
  // The usual way through a document goes from label to label without the
  // state's switch: a key, its colon, a plain string, literal or short integer,
  // the comma. Anything else (escapes, brackets, long numbers, errors) takes one
  // character through step and starts again from the state.
  while (p < e && !err_) {
    // Each label below expects st_ to match it already, so a return at the end of the piece leaves
    // the right state to go on from.
    switch (st_) {
      case St::Str: goto str;
      case St::ObjFirst:
      case St::ObjKey: goto key;
      case St::Colon: goto colon;
      case St::Value:
      case St::ArrFirst: goto value;
      case St::Next: goto next;
      case St::Done:
        while (p < e && space(*p)) ++p;
        if (p == e) return;
        goto slow;
      default: goto slow;
    }
  str:
    if (p == e) return;
    {
      // The plain run at once; a whole string in this piece goes on as it
      // stands, without a copy.
      const char* q = plainEnd(p, e);
      if (q == p) goto slow;
      // text_ must be empty, or bytes waiting there from before an escape would be left out of the
      // string.
      if (q < e && *q == '"' && text_.empty() && size_t(q - p) <= TextPiece) {
        const bool key = key_;
        endString(std::string_view(p, size_t(q - p)));
        p = q + 1;
        if (key) goto colon;
        goto next;
      }
      text_.append(p, q);
      if (text_.size() >= TextPiece) flushText(false);
      p = q;
      continue;
    }
  key:
    while (p < e && space(*p)) ++p;
    if (p == e) return;
    if (*p != '"') goto slow;
    key_ = true;
    st_ = St::Str;
    ++p;
    goto str;
  colon:
    while (p < e && space(*p)) ++p;
    if (p == e) return;
    if (*p != ':') goto slow;
    st_ = St::Value;
    ++p;
    goto value;
  value:
    while (p < e && space(*p)) ++p;
    if (p == e) return;
    if (*p == '"') {
      any_ = true;
      key_ = false;
      st_ = St::Str;
      ++p;
      goto str;
    }
    if (const char* q = quickValue(p, e)) {
      p = q;
      goto next;
    }
    goto slow;
  next:
    // After a top-level value st_ is Done, where a comma is an error and open_ has no back().
    if (st_ != St::Next) continue;
    while (p < e && space(*p)) ++p;
    if (p == e) return;
    if (*p != ',') goto slow;
    ++p;
    if (open_.back()) {
      st_ = St::ObjKey;
      goto key;
    }
    st_ = St::Value;
    goto value;
  slow:
    if (!step(*p)) return;
    ++p;
  }
}

// Null is returned before anything is changed or handed on, so lex can give the same character to
// step.
const char* StreamReader::quickValue(const char* p, const char* e) {
  const char c = *p;
  if (c == 't' || c == 'f' || c == 'n') {
    std::string_view lit = c == 't' ? "true" : c == 'f' ? "false" : "null";
    if (size_t(e - p) < lit.size()) return nullptr;
    for (size_t i = 1; i < lit.size(); ++i)
      if (p[i] != lit[i]) return nullptr;
    any_ = true;
    h_.Scalar(c == 't' ? Value(true) : c == 'f' ? Value(false) : Value(nullptr));
    afterValue();
    return p + lit.size();
  }
  if (c != '-' && !digit(c)) return nullptr;
  // A short integer that ends in this piece; anything else goes character by
  // character.
  const char* q = p + (c == '-');
  if (q == e || !digit(*q)) return nullptr;
  // At most 18 digits are taken, so v stays below 10^18 and its negative fits int64_t. A 19th
  // digit fails the check after the loop, as does the 1 in 01, which the character path then
  // refuses.
  uint64_t v = 0;
  const char* d = q;
  if (*q == '0') {
    ++q;
  } else {
    while (q < e && digit(*q) && q - d < 18) v = v * 10 + uint64_t(*q++ - '0');
  }
  // At the end of the piece the number may go on in the next one: 12 could still become 123.
  if (q == e || digit(*q) || *q == '.' || *q == 'e' || *q == 'E') return nullptr;
  any_ = true;
  if (c == '-') h_.Scalar(Value(-int64_t(v)));
  else h_.Scalar(Value(v));
  afterValue();
  return q;
}

// rest may be empty when earlier pieces have gone out; the handler still needs the call with end
// set.
void StreamReader::endString(std::string_view rest) {
  if (key_) h_.Key(rest, true);
  else h_.Text(rest, true);
  if (key_) {
    key_ = false;
    st_ = St::Colon;
  } else {
    afterValue();
  }
}

void StreamReader::flushText(bool end) {
  if (text_.empty() && !end) return;
  if (key_) h_.Key(text_, end);
  else h_.Text(text_, end);
  text_.clear();
}

void StreamReader::codepoint(uint32_t cp) {
  appendUTF8(text_, cp);
  if (text_.size() >= TextPiece) flushText(false);
}

// True means c was taken. Leaving the outer switch by break leads to the syntax error at the
// bottom.
bool StreamReader::step(char c) {
  switch (st_) {
    case St::Value:
      if (space(c)) return true;
      return value(c);
    case St::ArrFirst:
      if (space(c)) return true;
      if (c == ']') return close(false);
      return value(c);
    case St::ObjFirst:
    case St::ObjKey:
      if (space(c)) return true;
      if (c == '}' && st_ == St::ObjFirst) return close(true);
      if (c != '"') break;
      key_ = true;
      st_ = St::Str;
      return true;
    case St::Colon:
      if (space(c)) return true;
      if (c != ':') break;
      st_ = St::Value;
      return true;
    case St::Next:
      if (space(c)) return true;
      if (c == ',') {
        // Not ObjFirst or ArrFirst, which would accept a closing bracket: this is how [1,] and
        // {"a":1,} are refused.
        st_ = open_.back() ? St::ObjKey : St::Value;
        return true;
      }
      if (c == '}' && open_.back()) return close(true);
      if (c == ']' && !open_.back()) return close(false);
      break;
    case St::Done:
      if (space(c)) return true;
      break;
    case St::Str:
      if (c == '"') {
        endString(text_);
        text_.clear();
        return true;
      }
      if (c == '\\') {
        st_ = St::Esc;
        return true;
      }
      break;  // a control character
    case St::Esc: {
      char out = 0;
      switch (c) {
        case '"': out = '"'; break;
        case '\\': out = '\\'; break;
        case '/': out = '/'; break;
        case 'b': out = '\b'; break;
        case 'f': out = '\f'; break;
        case 'n': out = '\n'; break;
        case 'r': out = '\r'; break;
        case 't': out = '\t'; break;
        case 'u':
          st_ = St::Hex;
          hex_ = 0;
          hexN_ = 0;
          return true;
        default: return bad("invalid JSON input");
      }
      text_ += out;
      st_ = St::Str;
      return true;
    }
    case St::Hex: {
      int d = HexValue(c);
      if (d < 0) break;
      hex_ = hex_ * 16 + uint32_t(d);
      if (++hexN_ < 4) return true;
      st_ = St::Str;
      uint32_t cp = hex_;
      if (high_) {
        uint32_t hi = high_;
        high_ = 0;
        if (cp >= 0xDC00 && cp < 0xE000) {
          codepoint(0x10000 + ((hi - 0xD800) << 10) + (cp - 0xDC00));
          return true;
        }
        // The high half stood alone; cp may itself begin a new pair and is judged below.
        codepoint(0xFFFD);
      }
      if (cp >= 0xD800 && cp < 0xDC00) {
        high_ = cp;
        st_ = St::AfterHigh;
      } else if (cp >= 0xDC00 && cp < 0xE000) {
        codepoint(0xFFFD);
      } else {
        codepoint(cp);
      }
      return true;
    }
    case St::AfterHigh:
      if (c == '\\') {
        st_ = St::AfterHighEsc;
        return true;
      }
      // No escape follows, so the high half has no partner. A quote or control character must
      // still go through St::Str, to end the string or be refused.
      high_ = 0;
      codepoint(0xFFFD);
      st_ = St::Str;
      if (c != '"' && static_cast<unsigned char>(c) >= 0x20) {
        text_ += c;
        return true;
      }
      return step(c);
    case St::AfterHighEsc:
      if (c == 'u') {
        st_ = St::Hex;
        hex_ = 0;
        hexN_ = 0;
        return true;
      }
      high_ = 0;
      codepoint(0xFFFD);
      st_ = St::Esc;
      return step(c);
    case St::Num:
      if (numberChar(c)) return true;
      // endNumber moves st_ on, so c is then read as what follows a value: the ] of [12] closes
      // the array.
      if (!endNumber()) break;
      return step(c);
    case St::Lit:
      if (c != lit_[litAt_]) break;
      if (++litAt_ < lit_.size()) return true;
      if (lit_ == "true") h_.Scalar(Value(true));
      else if (lit_ == "false") h_.Scalar(Value(false));
      else h_.Scalar(Value(nullptr));
      afterValue();
      return true;
  }
  return bad("invalid JSON input");
}

bool StreamReader::value(char c) {
  any_ = true;
  if (c == '{' || c == '[') {
    if (open_.size() >= MaxDepth) return bad("exceeded max depth");
    open_.push_back(c == '{');
    h_.Open(c == '{');
    st_ = c == '{' ? St::ObjFirst : St::ArrFirst;
    return true;
  }
  if (c == '"') {
    key_ = false;
    st_ = St::Str;
    return true;
  }
  if (c == '-' || digit(c)) {
    // Every num field starts afresh, or the previous number would leak into this one.
    num_ = NumSt::Sign;
    numText_.clear();
    numLen_ = 0;
    numNeg_ = numExpNeg_ = numSticky_ = false;
    numDigits_.clear();
    numPoint_ = numExp_ = 0;
    st_ = St::Num;
    if (c == '-') {
      numNeg_ = true;
      numText_ = "-";
      numLen_ = 1;
      return true;
    }
    return numberChar(c);
  }
  if (c == 't' || c == 'f' || c == 'n') {
    lit_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
    litAt_ = 1;
    st_ = St::Lit;
    return true;
  }
  return bad("invalid JSON input");
}

bool StreamReader::numberChar(char c) {
  auto keep = [&] {
    // numLen_ counts on past the limit, which tells endNumber whether numText_ is whole.
    if (++numLen_ <= ShortNumber) numText_ += c;
  };
  // Keeps the number, before its exponent, as 0.DIGITS times ten to numPoint_: 12.5 gives 125 and
  // 2, 0.05 gives 5 and -1.
  auto sig = [&](bool intPart) {
    if (numDigits_.empty() && c == '0') {
      if (!intPart) --numPoint_;
    } else if (numDigits_.size() < NumberDigits) {
      numDigits_ += c;
      if (intPart) ++numPoint_;
    } else {
      // Past the limit a digit matters only by not being zero, which can decide a tie; integer
      // digits still move the point.
      if (c != '0') numSticky_ = true;
      if (intPart) ++numPoint_;
    }
  };
  switch (num_) {
    case NumSt::Sign:
      if (!digit(c)) return false;
      num_ = c == '0' ? NumSt::Zero : NumSt::Int;
      if (c != '0') sig(true);
      keep();
      return true;
    case NumSt::Zero:
    case NumSt::Int:
      // Zero takes no further digit: in 01 the number ends at the 0, and the 1 is refused after a
      // finished value.
      if (num_ == NumSt::Int && digit(c)) {
        sig(true);
        keep();
        return true;
      }
      if (c == '.') num_ = NumSt::Dot;
      else if (c == 'e' || c == 'E') num_ = NumSt::E;
      else return false;
      keep();
      return true;
    case NumSt::Dot:
    case NumSt::Frac:
      if (digit(c)) {
        num_ = NumSt::Frac;
        sig(false);
        keep();
        return true;
      }
      if (num_ == NumSt::Frac && (c == 'e' || c == 'E')) {
        num_ = NumSt::E;
        keep();
        return true;
      }
      return false;
    case NumSt::E:
      if (c == '+' || c == '-') {
        numExpNeg_ = c == '-';
        num_ = NumSt::ESign;
        keep();
        return true;
      }
      [[fallthrough]];
    case NumSt::ESign:
    case NumSt::Exp:
      if (!digit(c)) return false;
      num_ = NumSt::Exp;
      // Stops growing once it reaches 10^12, so a long exponent can't overflow int64_t.
      if (numExp_ < 1000000000000LL) numExp_ = numExp_ * 10 + (c - '0');
      keep();
      return true;
  }
  return false;
}

bool StreamReader::endNumber() {
  // The text can't stop after -, 1., 1e or 1e+. No error is set here; the callers report it.
  if (num_ == NumSt::Sign || num_ == NumSt::Dot || num_ == NumSt::E || num_ == NumSt::ESign) return false;
  std::optional<Value> v;
  if (numLen_ <= ShortNumber) {
    v = numberValue(numText_);
  } else {
    // Too long to hold: the same value from its significant digits and where
    // the point stands.
    std::string t = numNeg_ ? "-" : "";
    if (numDigits_.empty()) {
      // The point makes numberValue read a double, so a minus sign is kept on the zero.
      t += "0.0";
    } else {
      int64_t e = numPoint_ + (numExpNeg_ ? -numExp_ : numExp_);
      // The digits make a fraction from 0.1 up to 1, so e alone sets the size. Doubles span about
      // 5e-324 to 1.8e308, far inside these limits, so clamping changes no result.
      e = std::clamp<int64_t>(e, -1000000, 1000000);
      // The added 1 stands for the non-zero digits left out and keeps the text just above a tie,
      // as the full one is.
      t += "0." + numDigits_ + (numSticky_ ? "1" : "") + "e" + std::to_string(e);
    }
    v = numberValue(t);
  }
  if (!v) return bad("number overflow");
  h_.Scalar(*v);
  afterValue();
  return true;
}

bool StreamReader::close(bool object) {
  // Popped first, as afterValue decides by what is still open.
  open_.pop_back();
  h_.Close(object);
  afterValue();
  return true;
}

void StreamReader::afterValue() { st_ = open_.empty() ? St::Done : St::Next; }

}  // namespace qm::json
