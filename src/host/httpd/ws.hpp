// "/ws": the loopback endpoint where local clients (the browser tab, the desktop
// window, any other local program) open their RPC connection over a WebSocket.
//
// ServeHTTP refuses, in this order: a "Host" that is not a loopback host (403), an
// "Origin" that is not byte for byte "http://" + Host (403), a request that does
// not offer the connection token as the subprotocol "token.<token>" (401). It then
// accepts the upgrade, echoing "quillmere.v1" only when the client offered it
// (never the token), and serves the connection with the role "owner" on the
// network plane until it ends; no worker thread is held meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/api/server.hpp"
#include "host/api/transport.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/http/message.hpp"

namespace qm::httpd {

namespace detail {
class WsState;
}

// The subprotocol of the RPC, and the prefix of the token's subprotocol.
inline constexpr std::string_view Subprotocol = "quillmere.v1";
inline constexpr std::string_view TokenPrefix = "token.";
// One frame with the largest payload (1 MiB) and its 5-byte header.
inline constexpr size_t ReadLimit = 1048581;

// The transport over one accepted WebSocket: its operations run on the
// connection's own strand, whichever executor calls them. One reader and one
// writer at a time; Close from any thread, any number of times.
class socket : public api::Transport, public api::ReadsAhead {
 public:
  explicit socket(std::shared_ptr<detail::WsState> st);
  ~socket() override;

  // The next whole message; a text message fails with "api: text message".
  boost::asio::awaitable<Result<std::string>> Read(Ctx ctx) override;
  // One binary message, within the write limit (30 s) and the context.
  boost::asio::awaitable<Status> Write(Ctx ctx, std::string_view msg) override;
  // Closes at once, without the closing handshake.
  void Close() override;
  // Whether the last message read came out of bytes received with an earlier one.
  bool LastWasBuffered() const override;

 private:
  // The end of an operation's context closes the connection while that operation
  // runs. The registration stays for the next call with the same context (the
  // connection passes its own every time), so a run of reads or writes registers
  // once. One for reads and one for writes, as each has one caller at a time.
  struct Watch {
    Ctx ctx = Ctx::Background();
    base::Registration reg;
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  };
  bool begin(Watch& w, const Ctx& ctx);

  std::shared_ptr<detail::WsState> st_;
  Watch reads_, writes_;
};

// The error of Read for a text message.
const Error& ErrTextMessage();

// Runs one RPC connection over the socket and completes when it has ended.
using ServeConnFunc = std::function<boost::asio::awaitable<void>(Ctx ctx, std::shared_ptr<socket> t)>;

struct WSOptions {
  std::string token;  // the connection token
  ServeConnFunc serve;
  std::chrono::nanoseconds write_limit = std::chrono::seconds(30);
  size_t read_limit = ReadLimit;
};

// Whether the request offers the token as a "token." subprotocol, on any of its
// "Sec-WebSocket-Protocol" lines; compared in constant time.
bool hasToken(const http::Request& req, std::string_view token);

// The "/ws" handler over any connection runner.
http::Handler ServeHTTP(WSOptions opts);
// The "/ws" handler of the RPC server: its token, its ServeConn, the role "owner".
http::Handler ServeHTTP(api::Server& srv);

}  // namespace qm::httpd
