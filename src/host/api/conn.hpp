// Conn: one client connection of the RPC server, from ServeConn's start until it
// returns. Handlers see it as the caller: its role, whether it came through the
// relay, its context, and Reserve for the memory they hold for the client.
//
// Threads: the reading task and the writer task are coroutines on the connection's
// strand (the executor ServeConn runs on); request handlers run on the blocking
// pool (up to 64 at once, plus one task for the ordered methods), except those of
// inline methods, which the reader runs itself before it reads again (with the
// connection's context, so they open no stream); an ordered inline method runs
// there only when no ordered request waits or runs, else in its turn on the pool. Any task may queue; what the
// reader queues, an idle writer starts writing inside the reader's call, without
// a post. Everything the host sends goes through two queues: control messages
// (never held back; more than 8 MiB waiting drops the connection) ahead of
// stream data (4 MiB, writers wait for room). Lock order: the server's lock is
// never held while a connection lock is taken; `events` may be held while `mu`
// is taken, never the reverse.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/api/answers.hpp"
#include "host/api/stream.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "proto/wire.hpp"
#include "lib/base/sync.hpp"

namespace qm::api {

class Server;
class Transport;

// A registered method: (request context, connection, raw params JSON) -> the
// result's JSON text, or an error. Params are the bytes the client sent, empty
// when it sent none.
using Handler = std::function<Result<std::string>(const Ctx& ctx, class Conn& c, std::string_view params)>;
// A first try at a method on the connection's event loop, for an answer that
// memory already holds (a copy still known to be current): the handler's
// answer, or none to hand the request to the method's handler as usual. It reads
// no disk, takes no lock held across slow work, and does bounded work.
using QuickHandler =
    std::function<std::optional<Result<std::string>>(const Ctx& ctx, class Conn& c, std::string_view params)>;

// One request being handled; the handler's context carries it under CallKey, so
// that what the handler opens (streams) can find the request it belongs to.
struct Call {
  base::SteadyTime start;
  base::Mutex mu;                                 // guards streams, answered
  std::vector<std::shared_ptr<Stream>> streams QM_GUARDED_BY(mu);  // opened while the handler ran, in order
  bool answered QM_GUARDED_BY(mu) = false;                         // no stream opens once the response is made
};
struct CallKey {
  using type = std::shared_ptr<Call>;
};

// Limits of one connection.
inline constexpr size_t MaxControlQueued = 8388608;    // bytes of whole frames
inline constexpr size_t MaxDataQueued = 4194304;       // payload bytes of data frames
inline constexpr size_t MaxBatch = 65536;              // bytes in one WriteAll
inline constexpr int64_t MaxReservedConn = 100663296;  // 96 MiB
inline constexpr int64_t MaxReservedAll = 402653184;   // 384 MiB
inline constexpr int64_t MaxReservedWatch = 201326592; // 192 MiB, connections not "owner"
inline constexpr int MaxWorkers = 64;
inline constexpr size_t MaxOrderedWaiting = 1024;
inline constexpr size_t MaxWantedEvents = 256;
inline constexpr size_t MaxHeldBytes = 262144;
inline constexpr auto MaxHeldAge = std::chrono::seconds(10);
inline constexpr auto HelloTime = std::chrono::seconds(30);
// The largest result sent; the envelope of the response fits in the rest of 1 MiB.
inline constexpr size_t MaxResult = 1048448;

class Conn : public std::enable_shared_from_this<Conn> {
  struct Private {};

 public:
  Conn(Private, Server& srv, std::shared_ptr<Transport> t, wire::Role role, const Ctx& parent);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // ---- for handlers ----

  // Holds n bytes of the host's memory budget for this client: at most 96 MiB per
  // connection, 384 MiB for all, and 192 MiB for all connections whose role is
  // not "owner". Over a limit: "unavailable", nothing held. The release function
  // frees the bytes on its first call; later calls do nothing.
  Result<std::function<void()>> Reserve(int64_t n);
  // True when the transport says it reaches the host through the relay.
  bool Remote() const;
  // "owner" or "watch", fixed for the connection's life.
  const wire::Role& Role() const { return role_; }
  // Ends when the connection ends; for work a handler starts that should end with it.
  const Ctx& Context() const { return ctx_; }
  // By when the frame being handled had arrived (the steady clock's time of the
  // socket read that brought its last bytes); the latest possible time when that
  // is not known. On the connection's event loop only: for quick answers.
  std::chrono::steady_clock::time_point ReceivedAt() const { return receivedAt_; }

  // Opens a stream inside the request being handled (ctx must be the handler's
  // own): its id, for the handler to return under "stream". The function f runs
  // once the response has been queued; if the request fails instead, the stream
  // is released without f running. Fails with "api: a stream needs the request's
  // context", ErrConnClosed, or "unavailable", "too many streams are open" (128);
  // then nothing is registered and the release functions have not run: the
  // caller runs them.
  Result<uint32_t> Stream(const Ctx& ctx, std::function<Status(api::Stream&)> f,
                          std::vector<std::function<void()>> release = {});
  // The same for a fed stream (see stream.hpp): feed runs on the connection's
  // event loop, first once the response has been queued; it never runs if the
  // request fails.
  Result<uint32_t> FedStream(const Ctx& ctx, std::function<void(api::Stream&)> feed,
                             std::vector<std::function<void()>> release = {});

  // ---- inside the package (answers, streams) ----

  // Queues a control frame holding json. One that cannot be framed (over 1 MiB)
  // is logged and dropped.
  void sendControl(std::string_view json);
  // Queues a stream frame: window frames on the control queue, data, end and reset
  // frames on the data queue (so an end never overtakes the data before it). A data
  // frame's bytes must have been taken with room first.
  void sendFrame(uint8_t type, uint32_t stream, std::string_view payload);
  // Takes room for n payload bytes in the data queue, waiting while it is full;
  // false when ctx ends first.
  bool room(const Ctx& ctx, size_t n);
  // The same without waiting: false when the queue is full, and then the stream
  // is poked once the writer has taken data from it.
  bool tryRoom(size_t n, std::weak_ptr<api::Stream> s);
  // Runs fn on the connection's event loop soon (after d); false when the loop is
  // gone (the connection has ended).
  bool onLoop(std::function<void()> fn);
  void onLoopAfter(std::chrono::nanoseconds d, std::function<void()> fn);
  // Ends the connection: cancels its context and closes the transport (once, on a
  // task of its own, so a slow close never blocks the caller).
  void drop();
  // Builds the response to a request and queues it, then starts the streams the
  // request opened (or, when it failed, releases them). A result over MaxResult
  // becomes "too_large"; an error is sent as coded("response", err). A result of
  // 1 KiB or more to a request that opened no stream carries its digest and is
  // remembered; it becomes "same" when it equals the client's copy ("have"), or a
  // patch when the copy is known and the patch at most half the result's size.
  // "result" always holds the bytes exactly as given. Without a call record (hello,
  // events.want, refusals) the answer is sent whole and forgotten.
  void respond(uint64_t id, std::string_view result, const Error& err, const std::shared_ptr<Call>& call,
               std::string_view have, std::string_view key);
  // What the client sees of a failure: a coded error as it is; a full or read-only
  // disk as "unavailable" (logged); anything else as internal.
  Error coded(std::string_view label, const Error& err);
  // "internal", "something went wrong", with a fresh 8-hex incident id as detail;
  // the log gets the id and the detail.
  Error internal(std::string_view label, std::string_view detail);
  // The JSON of the Error record a coded error is sent as.
  static std::string errorJSON(const Error& coded);
  // On the way out of a task that is unwinding from an exception nothing caught:
  // reports it under the phrase and drops the connection.
  void dropOnPanic(std::string_view phrase, std::exception_ptr e);

  Server& server() const { return srv_; }
  bool greeted() const { return greeted_.load(); }

  // Called by Server::Broadcast for each greeted connection that may see the
  // event; applies this connection's event wishes. msg is the whole control frame.
  void event(std::string_view name, const std::shared_ptr<const std::string>& msg);

  // The client's frame for a stream (read loop); an error ends the connection.
  Status streamFrame(uint8_t type, uint32_t stream, std::string_view payload);

  // Used by ServeConn.
  static std::shared_ptr<Conn> Make(Server& srv, std::shared_ptr<Transport> t, wire::Role role, const Ctx& parent);

 private:
  friend struct ConnTasks;
  friend class api::Stream;

  using Msg = std::shared_ptr<const std::string>;
  struct Queued {
    Msg frame;
    size_t counted = 0;  // payload bytes counted against the data budget
  };
  struct Held {
    base::SteadyTime at;
    std::string name;
    Msg msg;
    size_t size = 0;
  };
  struct Request {
    uint64_t id = 0;
    std::string method;
    std::string params;
    std::string have;
  };
  struct Ordered {
    Request req;
    const Handler* h = nullptr;
  };

  void queue(Msg frame, bool control, size_t counted);
  std::vector<Msg> next(bool batching);
  void nextLocked(bool batching, std::vector<Msg>& out) QM_REQUIRES(mu_);
  void wake();
  void closeTransport();
  void addWork();
  void doneWork();
  void dropUnsent(base::SteadyTime now) QM_REQUIRES(events_);
  void hello(uint64_t id, std::string_view params);
  void want(uint64_t id, std::string_view params);
  // Points into the server's routes, which stay put while it serves.
  struct Route {
    const Handler* h = nullptr;
    bool ordered = false;
    bool inl = false;
    const QuickHandler* quick = nullptr;  // none when the method has no quick answer
  };
  Result<Route> route(const std::string& method);
  void run(const Request& r, const Handler& h, bool inl = false);
  // The quick answer when q gives one (true), else false and nothing is sent.
  bool runQuick(const Request& r, const QuickHandler& q);
  void finish(const Request& r, Result<std::string> res, const std::shared_ptr<Call>& call);
  bool pushOrdered(Request r, const Handler* h);
  // True when no ordered request waits or runs.
  bool orderedIdle();
  void drainOrdered();
  Result<uint32_t> open(const Ctx& ctx, std::function<Status(api::Stream&)> f,
                        std::vector<std::function<void()>> release, std::function<void(api::Stream&)> feed);
  void forget(const api::Stream& s);
  void startStreams(const std::vector<std::shared_ptr<api::Stream>>& opened, bool failed);
  void sendEnvelope(std::string msg);
  std::string answer(uint64_t id, std::string_view r, std::string_view have, std::string_view key);
  base::SteadyTime now() const;

  Server& srv_;
  std::shared_ptr<Transport> t_;
  const wire::Role role_;
  Ctx ctx_;
  CancelFunc cancel_;
  base::Registration closeOnDone_;
  std::atomic<bool> greeted_{false};

  base::Mutex events_;  // guards wants_, unsent_, unsentLen_
  std::optional<std::unordered_set<std::string>> wants_ QM_GUARDED_BY(events_);
  std::deque<Held> unsent_ QM_GUARDED_BY(events_);
  size_t unsentLen_ QM_GUARDED_BY(events_) = 0;

  std::atomic<bool> dropping_{false};
  std::atomic<bool> closed_{false};

  base::Mutex mu_;  // guards the queues, space_, streams_, nextStream_
  std::deque<Msg> control_ QM_GUARDED_BY(mu_);
  size_t controlLen_ QM_GUARDED_BY(mu_) = 0;
  std::deque<Queued> data_ QM_GUARDED_BY(mu_);
  size_t dataLen_ QM_GUARDED_BY(mu_) = 0;
  std::optional<Event> space_ QM_GUARDED_BY(mu_);
  std::vector<std::weak_ptr<api::Stream>> roomWaiters_ QM_GUARDED_BY(mu_);  // fed streams refused room
  std::unordered_map<uint32_t, std::shared_ptr<api::Stream>> streams_ QM_GUARDED_BY(mu_);
  uint32_t nextStream_ QM_GUARDED_BY(mu_) = 0;  // the last stream id handed out

  int64_t held_ = 0;  // guarded by the server's lock

  sentAnswers sent_;  // this connection's latest answers, 8 MiB

  std::atomic<int> running_{0};  // requests on workers

  base::Mutex ordMu_;  // guards ordered_, ordRunning_
  std::deque<Ordered> ordered_ QM_GUARDED_BY(ordMu_);
  bool ordRunning_ QM_GUARDED_BY(ordMu_) = false;

  base::Mutex workMu_;  // guards work_
  int work_ QM_GUARDED_BY(workMu_) = 0;

  std::atomic<bool> wakeFlag_{false};
  bool queuedHere_ = false;  // the reader's own: it queued output for a busy writer while handling a frame
  std::chrono::steady_clock::time_point receivedAt_ = std::chrono::steady_clock::time_point::max();  // the reader's own
  uint64_t helloTimer_ = 0;

  // The network side (strand, wake-ups), defined with the coroutines; set while
  // ServeConn runs, so the connection holds nothing of the event loop after it.
  struct Net;
  base::Mutex netMu_;  // guards net_
  std::shared_ptr<Net> net_ QM_GUARDED_BY(netMu_);
  // The same for the reader's own wake-ups, on its thread, without the lock: set
  // and cleared by ServeConn, which holds the Net the whole time the reader runs.
  Net* readerNet_ = nullptr;
};

}  // namespace qm::api
