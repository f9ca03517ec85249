// Inside the server: one accepted connection and the server's shared state. Only
// the server's and the WebSocket's sources include this (it pulls in Beast).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "host/api/pool.hpp"
#include "host/httpd/server.hpp"
#include "lib/base/sync.hpp"

namespace qm::httpd::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// A session's executor: its network thread's event loop, which one thread runs,
// so everything posted to it runs in order, as on a strand, without one.
using Strand = asio::io_context::executor_type;
// After the upgrade the WebSocket runs straight over the socket, typed with the
// loop's own executor: the HTTP stream's timer layer has nothing left to time
// (the write limit has its own timer), and each read and write then skips it
// and the type-erased executor. It counts the reads the WebSocket makes of it,
// so a message can be told to have come out of bytes received before.
class WsSocket : public asio::basic_stream_socket<tcp, Strand> {
 public:
  using Base = asio::basic_stream_socket<tcp, Strand>;
  using Base::Base;

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    ++reads;
    return Base::async_read_some(b, std::forward<Token>(token));
  }

  uint64_t reads = 0;  // on the strand
};

// The WebSocket's closing of its socket, as for the plain socket (found by
// argument-dependent lookup, ahead of the library's catch-all).
inline void teardown(beast::role_type role, WsSocket& s, beast::error_code& ec) {
  beast::websocket::teardown(role, static_cast<WsSocket::Base&>(s), ec);
}
template <class Handler>
void async_teardown(beast::role_type role, WsSocket& s, Handler&& h) {
  beast::websocket::async_teardown(role, static_cast<WsSocket::Base&>(s), std::forward<Handler>(h));
}

using WsStream = beast::websocket::stream<WsSocket>;

class WsState;

enum class Phase { Header, Handler, Writing, Hijacked };

// A request body read into a text. Unlike Beast's string body it sets aside room
// for a small announced length only: a body read in pieces holds one piece at a
// time, and a large one read whole grows as it comes.
struct TextBody {
  using value_type = std::string;
  static constexpr std::uint64_t ReserveUpTo = 64 * 1024;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& b) : body_(b) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length && *length <= ReserveUpTo) body_.reserve(static_cast<size_t>(*length));
      ec = {};
    }
    template <class Buffers>
    size_t put(const Buffers& buffers, beast::error_code& ec) {
      size_t n = asio::buffer_size(buffers), at = body_.size();
      body_.resize(at + n);
      ec = {};
      return asio::buffer_copy(asio::buffer(body_.data() + at, n), buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = bhttp::request_parser<TextBody>;
using RequestMessage = bhttp::request<TextBody>;

class Session : public http::Upgradable, public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl* srv, Strand strand, tcp::socket sock, std::string remote);
  ~Session() override;

  Server::Impl* srv;
  Strand strand;
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  std::optional<RequestParser> parser;
  std::string remote;
  std::atomic<Phase> phase{Phase::Header};
  std::atomic<uint64_t> waiting_since{0};  // when it began waiting for a header
  std::atomic<bool> dropped{false};        // closed for waiting too long among many

  // Touched on the strand only.
  asio::steady_timer wake;  // cancelled on every event the session waits for
  bool handler_done = false;
  std::optional<Response> resp;
  bool watching = false;
  bool peer_gone = false;
  bool must_close = false;
  bool reading_body = false;
  std::optional<Result<std::string>> body;  // once read (or refused, or read in pieces)
  bool body_piecewise = false;              // being read in pieces
  base::CancelFunc cancel_req;
  std::weak_ptr<WsState> ws;  // once taken over

  void Wake() { wake.cancel(); }
  // Notices a client that goes away while its handler runs.
  void StartWatch();
  void StopWatch();
  // Closes the connection from any thread.
  void CloseFromAnyThread();
};

// The WebSocket a session became; lives on the session's strand.
class WsState : public std::enable_shared_from_this<WsState> {
 public:
  explicit WsState(Strand s) : strand(std::move(s)), write_timer(std::in_place, *strand) {}

  // The strand and the timer go with the stream in Finish: the transport may be
  // held (by a job that closes it) after the server and its event loop are gone.
  std::optional<Strand> strand;  // read under mu
  std::optional<WsStream> ws;
  beast::flat_buffer rbuf;
  std::optional<asio::steady_timer> write_timer;
  uint64_t reads_before = 0;  // strand only, as are the four below
  bool buffered = false;      // the last message came without reading the socket
  bool timer_armed = false;
  bool writing = false;
  std::chrono::steady_clock::time_point write_started;
  std::atomic<bool> write_timed_out{false};  // read by the caller of Write
  std::chrono::nanoseconds write_limit{std::chrono::seconds(30)};

  base::Mutex mu;
  bool dead QM_GUARDED_BY(mu) = false;  // the stream is gone; nothing may be posted any more

  // Closes the TCP connection at once, without the closing handshake; any thread.
  void CloseNow();
  // After the connection ended: closes and destroys the stream, its timer and
  // strand on the strand, so nothing outlives the server's event loop.
  void Finish();
};

}  // namespace qm::httpd::detail

namespace qm::httpd {

struct Server::Impl {
  explicit Impl(Options o, Handler h);

  Options opts;
  Handler handler;

  base::Mutex mu;
  std::map<detail::Session*, std::weak_ptr<detail::Session>> sessions QM_GUARDED_BY(mu);
  std::atomic<bool> shutting{false};
  std::atomic<bool> closed{false};
  bool serving QM_GUARDED_BY(mu) = false;

  Event serve_done;
  Error serve_err QM_GUARDED_BY(mu);
  std::atomic<uint64_t> waiting_seq{1};
  size_t max_waiting = 0;  // set before accepting starts

  std::unique_ptr<api::BlockingPool> ownPool;  // when none was given
  api::BlockingPool* pool;
  WaitGroup running;  // handler calls submitted and not yet returned
  // The network threads: an event loop each, run by that one thread alone, so the
  // tasks of one connection never wake another thread to hand work on. Accepted
  // connections are dealt out over the loops in turn; accepting runs on the first.
  struct Loop {
    boost::asio::io_context ioc{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops;
  detail::Strand accept_strand;
  size_t next_loop = 0;  // the accept loop's own
  std::optional<boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, detail::Strand>> acceptor;

  void Log(std::string_view line) {
    if (opts.log) opts.log->Print(line);
  }
  void CloseAll();
  // Closes the connection that has waited longest for its request header when
  // more than max_waiting wait.
  void DropWaiting();
  void Stop();  // stops every event loop and joins its thread
};

}  // namespace qm::httpd
