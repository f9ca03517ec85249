// The window program's client of the host: one WebSocket connection to "/ws"
// that speaks the binary frame and control messages, greets the host, and
// follows the session list as events come.
//
// Threads: a Client owns one thread that runs its connection (the reader and
// the writes); it is joined by the destructor. Call, Close and the accessors
// may be used from any thread; Sessions from one thread at a time.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/sync.hpp"
#include "lib/json/record.hpp"
#include "proto/control.hpp"
#include "proto/records.hpp"
#include "proto/session_records.hpp"

namespace qm::desk {

// Bytes in one message the client takes: a whole control frame and its header.
inline constexpr size_t ReadLimit = 1048582;
// Events held for the reader of the list before newer ones are dropped.
inline constexpr size_t EventRoom = 64;

// The token of a page address's fragment ("token=..."): none when the fragment
// does not read as a query, or its first "token" is missing or empty.
std::optional<std::string> tokenIn(std::string_view fragment);

// The address the window shows for the host's page address: "?window=app"
// before the fragment.
std::string AppURL(std::string_view page);

class Client {
 public:
  // Connects to the host of a page address and greets it. Only a loopback IP
  // address with a port and a non-empty token are tried.
  static Result<std::unique_ptr<Client>> Dial(const Ctx& ctx, std::string_view page,
                                              const std::string& clientVersion);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request; the answer's result goes into *result when given. Requests
  // from several threads overlap; their frames never interleave.
  Status CallRaw(const Ctx& ctx, const std::string& method, std::string params, std::string* result);
  template <class P, class R>
  Status Call(const Ctx& ctx, const std::string& method, const P& params, R* result) {
    std::string out;
    if (auto s = CallRaw(ctx, method, json::Encode(params), result ? &out : nullptr); !s) return s;
    if (result) {
      if (auto e = json::DecodeInto(out, *result)) return Fail(e);
    }
    return {};
  }

  // Calls onList with the whole list at once and after every change, until
  // the connection or the context ends.
  Status Sessions(const Ctx& ctx, const std::function<void(const std::vector<proto::Session>&)>& onList);
  // What to call when the paired devices may have changed.
  void OnDevicesChanged(std::function<void()> fn);

  // The next event, waiting until one comes, the connection ends (none) or the
  // context ends (none). stale is set when events were dropped since the last
  // call that reported it.
  std::optional<proto::Notification> NextEvent(const Ctx& ctx, bool* stale);
  const base::Event& Done() const { return done_; }
  // The error the connection ended with; none while it lives.
  Error Err() const;
  const std::string& HostVersion() const { return hello_.Version; }
  const proto::HelloResult& Hello() const { return hello_; }
  // Ends the connection at once, without a closing handshake.
  void Close();

 private:
  Client();
  void read();
  void finish(Error e);
  void writeNext();
  void devices();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer in_;
  std::thread thread_;

  // Writes, on the connection's thread only.
  struct Out {
    std::string msg;
    std::function<void(Error)> done;
  };
  std::deque<Out> out_;
  bool writing_ = false;

  mutable base::Mutex mu_;
  std::condition_variable cv_;
  uint64_t nextID_ QM_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::optional<proto::Response>> waiting_ QM_GUARDED_BY(mu_);
  Error err_ QM_GUARDED_BY(mu_);
  std::function<void()> devicesChanged_ QM_GUARDED_BY(mu_);
  std::deque<proto::Notification> events_ QM_GUARDED_BY(mu_);
  bool stale_ QM_GUARDED_BY(mu_) = false;
  bool ended_ QM_GUARDED_BY(mu_) = false;
  base::Event done_;
  proto::HelloResult hello_;
};

}  // namespace qm::desk
