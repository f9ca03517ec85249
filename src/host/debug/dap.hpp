// The Debug Adapter Protocol's wire: one message record for requests, answers
// and events, framed as "Content-Length: n", an empty line and n bytes of JSON.
//
// Messages are written the classic way: map keys sorted, an absent list as
// null (a list that may be absent is a std::optional), and "<", ">" and "&"
// escaped inside strings; keys are read whatever their letter case.
// "arguments" and "body" stay JSON text, undecoded.
//
// A hostile or broken adapter costs at most one 64 KiB buffer and one body of
// at most 4 MiB per message: the header is capped, the length is checked before
// the body is read, and the body's brackets are counted before it is decoded.
//
// Threads: a Reader belongs to one reading thread; WriteMessage may run on any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/json/record.hpp"

namespace qm::debug {

inline constexpr size_t ReadBufferBytes = 64 << 10;
inline constexpr size_t MaxHeaderBytes = 8192;
inline constexpr int64_t MaxBodyBytes = 4 << 20;
inline constexpr int64_t MaxBodyValues = 100000;

struct Message {
  int64_t Seq = 0;
  std::string Type;  // "request", "response" or "event"
  std::string Command;
  json::RawJSON Arguments;
  int64_t RequestSeq = 0;
  bool Success = false;  // always written, so requests carry false
  std::string Msg;
  json::RawJSON Body;
  std::string Event;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("seq", &Message::Seq),
                      json::Field("type", &Message::Type),
                      json::Field("command", &Message::Command, json::OmitEmpty),
                      json::Field("arguments", &Message::Arguments, json::OmitEmpty),
                      json::Field("request_seq", &Message::RequestSeq, json::OmitEmpty),
                      json::Field("success", &Message::Success),
                      json::Field("message", &Message::Msg, json::OmitEmpty),
                      json::Field("body", &Message::Body, json::OmitEmpty),
                      json::Field("event", &Message::Event, json::OmitEmpty)};
  }
  bool operator==(const Message&) const = default;
};

// "the debugger sent more than Quillmere reads": a cap was passed.
const Error& ErrTooMuch();

// A buffered reader of a stream descriptor, with one fixed buffer.
class Reader {
 public:
  explicit Reader(int fd, size_t size = ReadBufferBytes);
  // One line up to and including "\n"; a line longer than the buffer fails
  // with ErrTooMuch; the end of the stream with base::ErrEOF (nothing read
  // yet) or base::ErrUnexpectedEOF.
  Result<std::string_view> Line();
  // Exactly n bytes into out.
  Status Full(char* out, size_t n);

 private:
  Status fill();
  int fd_;
  std::string buf_;
  size_t at_ = 0, end_ = 0;
};

// One framed message. On any failure m is left empty.
Status ReadMessage(Reader& r, Message& m);
// The classic encoding of a message.
std::string EncodeClassic(const Message& m);
// Any value in the classic encoding.
template <class T>
std::string EncodeClassicValue(const T& v);
// The header and the encoded message, in one write.
Status WriteMessage(int fd, const Message& m);

// Escapes "<", ">" and "&" in encoded JSON, where they can only stand inside
// strings, as \u003c, \u003e and \u0026.
std::string EscapeHTML(std::string json);

template <class T>
std::string EncodeClassicValue(const T& v) {
  return EscapeHTML(json::Encode(v));
}

}  // namespace qm::debug
