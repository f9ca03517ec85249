// The two connections a tunnel becomes: streamConn, the tunnel WebSocket as
// the byte stream under the secure channel, read frame by frame into the
// caller's buffer so that one huge message never sits in memory whole; and
// apiConn, the secure channel as the transport of an RPC connection.
//
// Threads: streamConn as RawStream wants (one reader, writers one at a time,
// Close from anywhere). apiConn owns one reading thread, joined by Join or the
// destructor, never from itself; its Read and Write run on the connection's
// strand of a loop that only this tunnel uses. While attached to that loop the
// reading thread runs the loop's ready work itself after handing a message on,
// so that a call is answered without waiting for the loop's own thread to wake.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "host/api/transport.hpp"
#include "host/api/wake.hpp"
#include "host/secure/conn.hpp"
#include "lib/base/sync.hpp"
#include "lib/http/websocket.hpp"

namespace qm::tunnel {

namespace asio = boost::asio;

// A tunnel message carries at most this much.
inline constexpr size_t TunnelMessageMost = 65536;

class streamConn : public secure::RawStream {
 public:
  streamConn(std::shared_ptr<http::WebSocket> ws, std::function<void()> dropped)
      : ws_(std::move(ws)), dropped_(std::move(dropped)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Status Write(std::string_view bytes) override;
  void Close() override;

 private:
  std::shared_ptr<http::WebSocket> ws_;
  std::function<void()> dropped_;
  std::atomic<bool> closed_{false};
  std::once_flag once_;
};

class apiConn : public api::Transport, public api::WritesAll, public api::ReportsRemote {
 public:
  explicit apiConn(std::shared_ptr<secure::Conn> c);
  ~apiConn() override;
  asio::awaitable<Result<std::string>> Read(Ctx ctx) override;
  asio::awaitable<Status> Write(Ctx ctx, std::string_view msg) override;
  asio::awaitable<Status> WriteAll(Ctx ctx, const std::vector<std::string_view>& msgs) override;
  void Close() override;
  bool Remote() const override { return true; }
  // The loop the connection's strand belongs to, which the reading thread may run too.
  void Attach(asio::io_context& io);
  // The loop is ending: no wake-up reaches it, and the reading thread runs it
  // no more, from here on.
  void Detach();
  // Closes and waits for the reading thread, which must not be the caller.
  void Join();

 private:
  void readLoop();
  void signal() QM_REQUIRES(mu_);

  std::shared_ptr<secure::Conn> c_;
  base::Mutex mu_;
  std::condition_variable_any room_;
  std::deque<std::string> in_ QM_GUARDED_BY(mu_);
  Error err_ QM_GUARDED_BY(mu_);
  bool closed_ QM_GUARDED_BY(mu_) = false;
  std::shared_ptr<api::StrandWake> wake_ QM_GUARDED_BY(mu_);
  asio::io_context* loop_ QM_GUARDED_BY(mu_) = nullptr;
  bool running_ QM_GUARDED_BY(mu_) = false;  // the reading thread runs the loop
  std::condition_variable_any ran_;
  std::thread reader_;
};

}  // namespace qm::tunnel
