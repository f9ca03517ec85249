// A small HTTP/1.1 client for the calls that programs make to the host on this
// machine, and for the host's short checks of other services: a fresh connection
// for every call (never reused), no proxy, no redirects followed, plain "http"
// unless a request allows "https" (checked against the system's certificate
// authorities, or the file a request names). Bounded by the context and, when
// given, a total time limit of its own. Blocking; any thread.
//
// It loads no library of its own (Beast over a socket of this thread's own
// loop, OpenSSL only for "https"): the commands Claude Code runs on every hook
// event start with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/http/message.hpp"

namespace qm::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Header header;
  std::string body;
  // The whole exchange, from connecting to the end of the body; zero: none.
  std::chrono::nanoseconds timeout{0};
  // Bytes of the answer's body that are kept; the rest is not read.
  size_t max_body = 16u << 20;
  // Close the answer's body without reading any of it.
  bool skip_body = false;
  // When set, the body is read only for the statuses it accepts; any other is
  // closed unread.
  std::function<bool(int status)> read_body_of;
  // When set, the body is handed over piece by piece as it arrives, with the
  // answer's status, and not kept (max_body does not apply); returning false
  // stops the reading, and the answer so far is the result.
  std::function<bool(int status, std::string_view piece)> on_body;
  // Allow "https" addresses too.
  bool https = false;
  // The certificate authorities to trust for "https" (a PEM file); empty: the system's.
  std::string ca_file;
  // How long the server may stay silent: to answer, and between any two reads
  // that bring data. Zero: no such limit. Ends as a ClientStallError.
  std::chrono::nanoseconds stall{0};
  // Redirects followed, at most this many (zero: none, the 3xx is the answer).
  // A redirect never leaves "https" for "http"; the limits above apply to each hop.
  int redirects = 0;
};

struct ClientResponse {
  int status = 0;
  std::string status_line;  // the code and its text as sent: "404 Not Found"
  Header header;
  std::string body;
  bool cut = false;  // the body was longer than max_body
};

// A time limit of the client's own that passed (reports itself as a time-out).
struct ClientTimeoutError : base::ErrorNode {
  std::string Text() const override { return "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"; }
  bool Timeout() const override { return true; }
};

// The server was silent for longer than the request's stall time.
struct ClientStallError : base::ErrorNode {
  std::chrono::nanoseconds after{0};
  std::string Text() const override;
  bool Timeout() const override { return true; }
};

// More redirects than the request allows, or one the request may not follow.
struct ClientRedirectError : base::ErrorNode {
  std::string text;
  std::string Text() const override { return text; }
};

// One exchange (and the redirects it allows). A failure to connect or to get an answer is a URLError ("Post
// \"url\": cause") whose cause is the system error (connection refused), the
// context's error, or ClientTimeoutError. Any HTTP status is an answer.
Result<ClientResponse> Do(const Ctx& ctx, const ClientRequest& req);

}  // namespace qm::http
