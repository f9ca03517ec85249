// Reading JSON text as it comes, in pieces of any size, without holding it whole:
// the reader hands each value to a handler as soon as it is read, strings and
// keys in pieces too, so what it holds is what the handler keeps. It takes text by
// Parse's rules: a byte-order mark at the start is skipped, nesting deeper than
// MaxDepth is a syntax error, invalid UTF-8 and unpaired surrogate escapes read as
// U+FFFD, and the text is one value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record.hpp"

namespace qm::json {

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // "{" (object) or "[".
  virtual void Open(bool object) = 0;
  virtual void Close(bool object) = 0;
  // An object's key or a string value, decoded, in pieces; the last has end set.
  virtual void Key(std::string_view piece, bool end) = 0;
  virtual void Text(std::string_view piece, bool end) = 0;
  // A number, true, false or null, as Parse reads it.
  virtual void Scalar(const Value& v) = 0;
};

class StreamReader {
 public:
  explicit StreamReader(StreamHandler& h) : h_(h) {}

  // The next piece of the text. A syntax error stops the reading; later calls
  // give it again.
  Status Feed(std::string_view text);
  // The text has ended: it must have made one whole value.
  Status End();

 private:
  enum class St { Value, ArrFirst, ObjFirst, ObjKey, Colon, Next, Done, Str, Esc, Hex, AfterHigh, AfterHighEsc, Num, Lit };

  Status fail(std::string msg);
  bool bad(std::string msg);  // fail, as false
  void sanitized(std::string_view s, bool final);  // valid runs and U+FFFD on to lex
  void lex(std::string_view s);
  bool step(char c);  // one character outside a string's plain run; false on error
  bool value(char c);
  // A literal or short integer read whole from [p, e): past it, or null when
  // it needs the character path.
  const char* quickValue(const char* p, const char* e);
  void endString(std::string_view rest);  // the closing quote, after rest
  void afterValue();
  bool close(bool object);
  void codepoint(uint32_t cp);
  void flushText(bool end);
  bool numberChar(char c);  // false when c ends the number
  bool endNumber();

  StreamHandler& h_;
  std::optional<Error> err_;
  bool begun_ = false;  // the byte-order mark is settled
  std::string head_;    // the text's first bytes until then
  std::string carry_;   // an unfinished UTF-8 sequence at the end of a piece
  bool any_ = false;    // anything but white space was seen

  St st_ = St::Value;
  std::vector<bool> open_;  // the open containers, true for an object
  bool key_ = false;        // the string being read is a key
  std::string text_;        // decoded string bytes not yet handed on
  uint32_t hex_ = 0, high_ = 0;
  int hexN_ = 0;

  // A number: its text while short, and always what decides its value when long.
  enum class NumSt { Sign, Zero, Int, Dot, Frac, E, ESign, Exp } num_ = NumSt::Sign;
  std::string numText_;
  size_t numLen_ = 0;
  bool numNeg_ = false, numExpNeg_ = false, numSticky_ = false;
  std::string numDigits_;  // significant digits, leading zeros left out
  int64_t numPoint_ = 0;   // digits of the integer part after leading zeros (negative: zeros after the point)
  int64_t numExp_ = 0;     // the exponent as written, saturated

  std::string_view lit_;
  size_t litAt_ = 0;
};

}  // namespace qm::json
