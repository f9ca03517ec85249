// The host's loopback HTTP server: HTTP/1.1 over Beast on two network threads
// (an event loop each; a connection stays on one), every handler call a job of
// the host's blocking pool (handlers block freely: a request held open, such as a
// hook waiting for the user, never delays another).
//
// A client that is slow to send its request header is cut when the header time-out
// passes, however steadily it trickles bytes; idle clients cost memory only, never
// a thread, and only so many may wait at once, so they cannot keep a new client
// from being answered. Out of descriptors, a new connection is accepted and
// closed at once rather than left waiting.
//
// Each request's context is the server's base context (the host context, marked
// with the caller) with a cancel of its own: it ends when the client goes away
// while its handler runs, and when the server closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/log.hpp"
#include "lib/http/addr.hpp"
#include "lib/http/message.hpp"

namespace qm::api {
class BlockingPool;
}

namespace qm::httpd {

using http::Handler;
using http::LoopbackHost;
using http::Request;
using http::Response;

// A failed network operation, in Go's words: "listen tcp 127.0.0.1:4100: bind:
// address already in use".
struct OpError : base::ErrorNode {
  std::string op, net, addr;
  Error err;
  std::string Text() const override { return op + " " + net + " " + addr + ": " + err.Text(); }
  std::vector<Error> Causes() const override { return {err}; }
};

// A listening TCP socket (close-on-exec, SO_REUSEADDR so a restarted host can take
// the same port back while old connections linger; never SO_REUSEPORT).
class Listener {
 public:
  Listener() = default;
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();

  bool Valid() const { return fd_ >= 0; }
  // "127.0.0.1:4100" or "[::1]:4100", the port as bound.
  std::string Addr() const { return addr_; }
  int Port() const { return port_; }
  void Close();
  // Hands the descriptor over; the listener is empty afterwards.
  int Release();

 private:
  friend Result<Listener> Listen(std::string_view addr);
  int fd_ = -1;
  std::string addr_;
  int port_ = 0;
};

// Listens on host:port, host an IP literal ("127.0.0.1:0" picks a free port).
Result<Listener> Listen(std::string_view addr);

// Routes by path as Go's ServeMux does: a pattern ending in "/" names a subtree,
// any other pattern one path; the longest pattern wins. A path that is not clean
// ("//", "/./") is redirected to its clean form, except one with a ".." segment:
// that goes as it is to the "/" route (the web client's files, which refuse it
// with their own headers), or is not found.
class Mux {
 public:
  void Handle(std::string pattern, Handler h);
  Response Serve(Request& req) const;
  // The handler of the mux, for wrapping.
  Handler AsHandler() const;

 private:
  struct Route {
    std::string pattern;
    Handler h;
  };
  std::vector<Route> routes_;
};

// Answers 403 "forbidden" to every request whose "Host" fails LoopbackHost, and
// passes every other request on unchanged.
Handler RequireLoopback(Handler next);

// What Serve returns once Shutdown or Close was called.
const Error& ErrServerClosed();

struct Options {
  // Time to read a request's header, from the moment the server waits for it.
  std::chrono::nanoseconds headerTimeout = std::chrono::seconds(10);
  // Time to read a request's body once a handler asks for it.
  std::chrono::nanoseconds bodyTimeout = std::chrono::seconds(60);
  // Time to write one answer.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(30);
  // Largest request header.
  size_t maxHeader = 64 * 1024;
  // Connections waiting for a request header (idle keep-alive ones included);
  // past it, the one that has waited longest is closed, so that idle clients
  // cannot take every descriptor. 0: a quarter of the descriptor limit.
  size_t maxWaiting = 0;
  // Every request's context derives from it.
  Ctx base = Ctx::Background();
  Logger* log = nullptr;
  // Where handlers run (the host's pool); none: a pool of the server's own.
  api::BlockingPool* pool = nullptr;
  // Network threads, each running an event loop of its own; connections are
  // dealt out over them as they are accepted.
  int loops = 2;
};

class Server {
 public:
  Server(Options opts, Handler handler);
  ~Server();  // Close, then waits for every handler call
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on the listener until Shutdown or Close; returns ErrServerClosed then,
  // or the error that stopped accepting.
  Status Serve(Listener l);
  // Stops accepting, closes idle connections and waits until the requests in
  // flight are answered or the context ends (its error is returned then). Taken
  // over connections (WebSockets) are not waited for: they end with their context.
  Status Shutdown(const Ctx& ctx);
  // Closes the listener and every connection, taken over ones included, at once.
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::httpd
