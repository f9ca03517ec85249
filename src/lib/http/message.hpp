// HTTP messages as the host's handlers see them, free of any network library, so
// that services (and the programs that share their code) can write handlers
// without seeing Beast or Asio. A handler is a plain blocking function: the server
// runs each call on a worker thread of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"

namespace qm::http {

// Header fields in the order they came, names compared without regard to case.
class Header {
 public:
  struct Field {
    std::string name, value;
  };

  void Add(std::string_view name, std::string_view value);
  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of the name, or "" (Go's Header.Get).
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Field>& Fields() const { return f_; }

 private:
  std::vector<Field> f_;
};

// What a server lets a handler take over: the connection beneath a request, for a
// protocol upgrade. Opaque outside the server.
struct Upgradable {
  virtual ~Upgradable() = default;
};

// A request body larger than the reader's limit (Go's MaxBytesReader text).
const Error& ErrBodyTooLarge();

struct Request {
  std::string method;     // "GET", "POST", ...
  std::string target;     // the request target as sent
  std::string path;       // its path, percent-decoded
  std::string raw_query;  // its query, without "?", as sent
  std::string host;       // the "Host" header (or the authority of an absolute target)
  Header header;
  std::string remote;     // the peer's address, "127.0.0.1:5123"
  int version = 11;       // 10 or 11
  // Ends when the host ends, the server closes, or the client goes away while the
  // handler runs.
  Ctx ctx = Ctx::Background();

  // The body, read on first call within max bytes: ErrBodyTooLarge when it is
  // longer, another error when it cannot be read. Later calls give the same.
  std::function<Result<std::string>(size_t max)> read_body;
  Result<std::string> ReadBody(size_t max) const;

  // The body as it comes, in pieces handed to sink, within max bytes in all
  // (ErrBodyTooLarge when it is longer). A sink's error stops the reading and is
  // returned; the rest of the body is not read then. Only one read of either
  // kind is served. Without read_body_to, the body of read_body in one piece.
  using BodySink = std::function<Status(std::string_view piece)>;
  std::function<Status(size_t max, const BodySink& sink)> read_body_to;
  Status ReadBodyTo(size_t max, const BodySink& sink) const;

  // The first value of a query parameter, decoded ("" when absent).
  std::string Query(std::string_view key) const;

  std::shared_ptr<Upgradable> upgrade;
};

struct Response {
  int status = 200;
  Header header;
  std::string body;
  // The handler took the connection over (a WebSocket); nothing is written.
  bool hijacked = false;
};

using Handler = std::function<Response(Request&)>;

// A plain-text error answer, as Go's http.Error writes it: the text and a line
// break, "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff".
Response ErrorResponse(int status, std::string_view text);

// The reason phrase of a status code ("Not Found"), "" when unknown.
std::string_view StatusText(int status);

// Percent-decoding of a path ("+" stays) or of a query part ("+" is a space);
// false on a bad escape.
bool Unescape(std::string_view in, bool query, std::string* out);

}  // namespace qm::http
