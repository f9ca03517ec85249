/*
 * Reads and writes framed debug adapter messages. ReadMessage takes header lines from the Reader
 * until an empty one, then exactly the announced bytes, counts the values in them and only then
 * decodes. The Reader keeps unread bytes between at_ and end_, so what arrives along with a header
 * serves the body and the next message. WriteMessage goes the other way: encode, escape, measure,
 * send.
 */
#include "host/debug/dap.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "lib/base/gofmt.hpp"
#include "lib/base/text.hpp"
#include "lib/base/writeall.hpp"
#include "lib/json/lead.hpp"
#include "lib/jsonbound/jsonbound.hpp"

namespace qm::debug {

namespace {

// A decimal integer with an optional sign; none when it does not parse.
std::optional<int64_t> decimal(std::string_view s) {
  bool neg = false;
  // from_chars takes no plus sign, so a sign is read here first: "+12" gives 12, while "12x" gives
  // none because text is left over.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

const Error& errNoLength() {
  static const Error e = base::New("a message without a usable Content-Length");
  return e;
}

Error notJSON(const Error& cause) { return base::Errorf("a message that is not JSON: %w", cause); }

// The envelope's scalars; "arguments" and "body" are taken as text apart.
struct Scalars {
  int64_t Seq = 0;
  std::string Type, Command, Msg, Event;
  int64_t RequestSeq = 0;
  bool Success = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("seq", &Scalars::Seq),         json::Field("type", &Scalars::Type),
                      json::Field("command", &Scalars::Command), json::Field("request_seq", &Scalars::RequestSeq),
                      json::Field("success", &Scalars::Success), json::Field("message", &Scalars::Msg),
                      json::Field("event", &Scalars::Event)};
  }
};

Status decode(std::string_view body, Message& m) {
  // The whole text must be JSON, as the decoder would check it; the large
  // values are then taken from their byte ranges instead of being written out
  // again from the parsed tree.
  auto whole = json::Parse(body);
  if (!whole) return Fail(notJSON(whole.error()));
  if (!whole->is_object()) {
    // A value that is not an object is read into the record just for the error that gives; the
    // fixed text stands in when there is none.
    Scalars s;
    json::ReadState st;
    json::Read(*whole, s, st);
    return Fail(notJSON(st.err ? st.err : base::New("not an object")));
  }
  auto members = json::Members(body);
  if (!members) return Fail(notJSON(members.error()));
  // The small members are put together again without the two large ones:
  // {"seq":3,"body":{},"type":"event"} becomes {"seq":3,"type":"event"}.
  std::string small = "{";
  std::string_view args, payload;
  bool haveArgs = false, havePayload = false;
  for (const auto& mb : *members) {
    if (base::EqualFoldASCII(mb.key, "arguments")) {
      args = mb.raw, haveArgs = true;
    } else if (base::EqualFoldASCII(mb.key, "body")) {
      payload = mb.raw, havePayload = true;
    } else {
      if (small.size() > 1) small += ',';
      json::AppendString(small, mb.key);
      small += ':';
      small += mb.raw;
    }
  }
  small += '}';
  Scalars s;
  if (auto e = json::DecodeInto(small, s)) return Fail(notJSON(e));
  m.Seq = s.Seq, m.Type = std::move(s.Type), m.Command = std::move(s.Command);
  m.RequestSeq = s.RequestSeq, m.Success = s.Success, m.Msg = std::move(s.Msg), m.Event = std::move(s.Event);
  // A null counts as absent. The text is copied because the view must not outlive the body it was
  // taken from.
  if (haveArgs && args != "null") m.Arguments.text = std::string(args);
  if (havePayload && payload != "null") m.Body.text = std::string(payload);
  return {};
}


}  // namespace

const Error& ErrTooMuch() {
  static const Error e = base::New("the debugger sent more than Quillmere reads");
  return e;
}

Reader::Reader(int fd, size_t size) : fd_(fd), buf_(size, '\0') {}

Status Reader::fill() {
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n > 0) {
      end_ += size_t(n);
      return {};
    }
    // The end is orderly only with no unread bytes left; half a line in the buffer makes it
    // unexpected.
    if (n == 0) return Fail(end_ == at_ ? base::ErrEOF() : base::ErrUnexpectedEOF());
    if (errno != EINTR) return Fail(base::Errno(errno));
  }
}

// The returned view points into buf_, so it holds only until the next Line, which may move or
// overwrite those bytes.
Result<std::string_view> Reader::Line() {
  size_t from = at_;
  for (;;) {
    if (const void* nl = std::memchr(buf_.data() + from, '\n', end_ - from)) {
      size_t stop = size_t(static_cast<const char*>(nl) - buf_.data()) + 1;
      std::string_view line(buf_.data() + at_, stop - at_);
      at_ = stop;
      return line;
    }
    // A full buffer without a newline cannot grow. Past this check the move below leaves at least
    // one free byte, so fill never asks read for zero bytes, whose 0 would look like the end of
    // the stream.
    if (end_ - at_ == buf_.size()) return Fail(ErrTooMuch());
    if (at_ > 0) {
      std::memmove(buf_.data(), buf_.data() + at_, end_ - at_);
      end_ -= at_;
      at_ = 0;
    }
    from = end_;
    if (auto s = fill(); !s) return Fail(s.error());
  }
}

Status Reader::Full(char* out, size_t n) {
  // Takes what is buffered first and reads the rest straight into out: with 30 of 100 bytes
  // buffered, 30 are copied and 70 read.
  size_t have = std::min(n, end_ - at_);
  std::memcpy(out, buf_.data() + at_, have);
  at_ += have, out += have, n -= have;
  if (at_ == end_) at_ = end_ = 0;
  while (n > 0) {
    ssize_t got = ::read(fd_, out, n);
    if (got == 0) return Fail(base::ErrUnexpectedEOF());
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(base::Errno(errno));
    }
    out += got, n -= size_t(got);
  }
  return {};
}

Status ReadMessage(Reader& r, Message& m) {
  m = Message{};
  std::optional<int64_t> length;
  size_t headerBytes = 0;
  for (;;) {
    auto line = r.Line();
    if (!line) return Fail(line.error());
    // Counted over all lines with their ends, so many short lines meet the cap just as one long
    // line does.
    headerBytes += line->size();
    if (headerBytes > MaxHeaderBytes) return Fail(ErrTooMuch());
    std::string_view t = *line;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    if (t.empty()) break;
    size_t colon = t.find(':');
    if (colon == std::string_view::npos) continue;
    if (!base::EqualFold(base::TrimSpace(t.substr(0, colon)), "Content-Length")) continue;
    length = decimal(base::TrimSpace(t.substr(colon + 1)));
  }
  if (!length || *length < 0) return Fail(errNoLength());
  if (*length > MaxBodyBytes) return Fail(ErrTooMuch());
  std::string body(size_t(*length), '\0');
  if (auto s = r.Full(body.data(), body.size()); !s) return Fail(s.error());
  if (jsonbound::TooManyValues(body, MaxBodyValues)) return Fail(ErrTooMuch());
  Message got;
  if (auto s = decode(body, got); !s) return s;
  m = std::move(got);
  return {};
}

std::string EscapeHTML(std::string j) {
  size_t extra = 0;
  // One byte becomes six, five more: "a<b" grows from 3 bytes to 8.
  for (char c : j) extra += (c == '<' || c == '>' || c == '&') ? 5 : 0;
  if (extra == 0) return j;
  std::string out;
  out.reserve(j.size() + extra);
  for (char c : j) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::string EncodeClassic(const Message& m) { return EscapeHTML(json::Encode(m)); }

Status WriteMessage(int fd, const Message& m) {
  std::string body = EncodeClassic(m);
  // The length is taken after escaping, since it must count the bytes that are sent.
  return base::WriteAll(fd, base::Sprintf("Content-Length: %d\r\n\r\n", body.size()) + body);
}

}  // namespace qm::debug
