// A WebSocket client for the host's own connections out (the relay): request
// headers of the caller's choosing and no subprotocol, a per-message read
// limit, whole messages or a byte stream read frame by frame, pings and close
// codes. Blocking; one reader and any number of writers at a time (writes go
// one after another), Close from any thread.
//
// Threads: none of its own. A call runs the connection's I/O on its own
// thread; a call made while another one runs it hands its operation over.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/http/client.hpp"
#include "lib/http/message.hpp"

namespace qm::http {

struct WSOptions {
  std::string url;  // "http" or "https" (then TLS, checked against ca_file or the system's authorities)
  Header header;
  std::chrono::nanoseconds timeout{0};  // the dial and the upgrade; zero: none
  size_t readLimit = 0;                 // bytes a whole message may hold; zero: no limit
  size_t refusalBody = 4096;            // bytes kept of an answer that refuses the upgrade
  std::string ca_file;
};

// The server answered with something other than the upgrade.
struct WSRefusedError : base::ErrorNode {
  ClientResponse answer;
  std::string Text() const override { return "websocket: bad handshake (" + answer.status_line + ")"; }
};

// The peer closed the connection with a close frame.
struct WSClosedError : base::ErrorNode {
  int code = 0;  // 1005 when the frame held no code
  std::string reason;
  std::string Text() const override;
};

struct WSMessage {
  bool binary = false;
  std::string data;
};

class WebSocket {
 public:
  static Result<std::unique_ptr<WebSocket>> Dial(const Ctx& ctx, const WSOptions& o);
  virtual ~WebSocket() = default;

  // The next whole message, within the read limit.
  virtual Result<WSMessage> Read(const Ctx& ctx) = 0;
  // Up to n bytes of the binary messages as one stream, as frames arrive:
  // never more than n are held, however large a message.
  virtual Result<size_t> ReadSome(const Ctx& ctx, char* buf, size_t n) = 0;
  virtual Status Write(const Ctx& ctx, std::string_view data, bool binary) = 0;
  virtual Status Ping(const Ctx& ctx) = 0;
  // A close frame with code and reason, then the connection goes.
  virtual void CloseWith(int code, std::string_view reason) = 0;
  // Drops the connection at once; pending reads and writes fail.
  virtual void Close() = 0;
};

}  // namespace qm::http
