// The JSON-RPC link to one language server process: messages framed as the
// Language Server Protocol frames them ("Content-Length", an empty line, the
// body) over the server's standard input and output. Requests are matched to
// answers by id, a request whose caller gave up is cancelled at the server, the
// server's own requests and notifications go to two handlers, and each answer
// is held to a byte and value cap for its method before it is decoded.
//
// Sending never waits for the server: frames queue (64 MiB at most, after which
// the link closes) and a writer thread drains them. When the link ends, every
// request still waiting fails at once with Stopped().
//
// Threads: Call, Notify, Send and Close from any thread. Run is the reader's
// body, on a thread of its caller's; it starts the writer and joins it before it
// returns. The handlers run on the reader's thread, one message at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/fd.hpp"
#include "lib/base/sync.hpp"
#include "lib/json/record.hpp"

namespace qm::lsp {

// An error a server answered with; as an error its text is the message alone.
struct RPCError {
  int64_t Code = 0;
  std::string Message;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("code", &RPCError::Code), json::Field("message", &RPCError::Message)};
  }
};
struct ServerError : base::ErrorNode {
  RPCError e;
  std::string Text() const override { return e.Message; }
};
Error ServerErr(RPCError e);

// One JSON-RPC message; "jsonrpc" is always written, the rest only when set.
struct Message {
  std::string JSONRPC;
  json::RawJSON ID;
  std::string Method;
  json::RawJSON Params;
  json::RawJSON Result;
  std::optional<RPCError> Error;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("jsonrpc", &Message::JSONRPC),
                      json::Field("id", &Message::ID, json::OmitEmpty),
                      json::Field("method", &Message::Method, json::OmitEmpty),
                      json::Field("params", &Message::Params, json::OmitEmpty),
                      json::Field("result", &Message::Result, json::OmitEmpty),
                      json::Field("error", &Message::Error, json::OmitEmpty)};
  }
};

// The caps on one answer of a method.
struct AnswerLimit {
  int64_t bytes = 0;
  int64_t values = 0;
};
AnswerLimit LimitOf(std::string_view method);

// The link ended (a read failed, or it closed while a request waited); compared
// by identity.
const Error& Stopped();
// "too_large": the answer passed its method's caps.
const Error& TooLarge();

inline constexpr size_t ReadBuffer = 4096;
inline constexpr int MaxHeaderLines = 33;  // 32 headers and the empty line
inline constexpr int64_t MaxBody = 32 << 20;
inline constexpr int64_t MaxQueued = 64 << 20;

// A buffered reader of a descriptor (the server's standard output).
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // One line up to and including "\n"; a line longer than the buffer fails.
  Result<std::string> Line();
  // Exactly n bytes; a stream that ends first fails.
  Status Full(char* out, size_t n);

 private:
  Status fill();
  int fd_;
  char buf_[ReadBuffer];
  size_t at_ = 0, end_ = 0;
};

// One framed message's body.
Result<std::string> ReadMessage(Reader& r);

class RPC {
 public:
  // The answer to a server's request: the result as JSON (empty is null), or
  // the error.
  struct Answer {
    std::string result;
    std::optional<RPCError> error;
  };
  using OnCall = std::function<Answer(const std::string& method, const json::RawJSON& params)>;
  using OnNotify = std::function<void(const std::string& method, const json::RawJSON& params)>;

  // in: the server's standard input, closed by Close.
  RPC(base::Fd in, OnCall onCall, OnNotify onNotify);
  ~RPC();
  RPC(const RPC&) = delete;
  RPC& operator=(const RPC&) = delete;

  // Reads and dispatches messages from the server's output until a read fails;
  // closes the link on every way out. Call once.
  void Run(int out);

  // Queues a message with "jsonrpc" set to "2.0"; dropped once closed.
  void Send(Message m);
  // A notification; params is JSON text (empty sends null).
  void Notify(std::string method, std::string params);
  // A request; params is JSON text. With result, the raw answer, checked against
  // the method's caps, is put there.
  Status Call(const Ctx& ctx, const std::string& method, std::string params, std::string* result);
  // A request with typed parameters and result.
  template <class P, class R>
    requires(!std::is_convertible_v<const P&, std::string_view>)
  Status Call(const Ctx& ctx, const std::string& method, const P& params, R* result);

  void Close();
  bool Closed() const;

 private:
  struct Slot;
  void write();
  void dispatch(const std::string& body);

  // Written by the writer thread alone, which also closes it (under mu_, so that
  // Close never shuts down a number the system gave out again).
  base::Fd in_;
  OnCall onCall_;
  OnNotify onNotify_;
  mutable base::Mutex mu_;
  std::condition_variable wake_;
  int64_t next_ QM_GUARDED_BY(mu_) = 0;
  std::map<int64_t, std::shared_ptr<Slot>> wait_ QM_GUARDED_BY(mu_);
  std::deque<std::string> out_ QM_GUARDED_BY(mu_);
  int64_t outLen_ QM_GUARDED_BY(mu_) = 0;
  bool closed_ QM_GUARDED_BY(mu_) = false;
  Event done_;
  std::thread writer_;
};

// ---- implementation ----

template <class P, class R>
  requires(!std::is_convertible_v<const P&, std::string_view>)
Status RPC::Call(const Ctx& ctx, const std::string& method, const P& params, R* result) {
  std::string raw;
  if (auto s = Call(ctx, method, json::Encode(params), result ? &raw : nullptr); !s) return s;
  if (result == nullptr || raw.empty()) return {};
  if (auto e = json::DecodeInto(raw, *result)) return Fail(e);
  return {};
}

}  // namespace qm::lsp
