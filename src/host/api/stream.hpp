// Stream: a byte stream a handler opens on its connection for bulk bytes (a file's
// content, an upload, a log). The handler opens it with Conn::Stream while it
// handles the request and returns the id under "stream" in its result; the stream
// function then runs on a task of its own once the response has been queued. Bytes
// travel as data frames paced by credit in each direction (256 KiB when the stream
// opens, returned by window frames), and the host's side ends with one end frame
// (the function returned no error) or one reset frame (it failed), unless the
// stream was aborted first: by the client's reset, or by the end of the connection.
//
//   auto id = c.Stream(ctx, [](Stream& s) -> Status { return s.Write(bytes); }, {release});
//   if (!id) { release(); return Fail(id.error()); }
//   return proto::StreamResult{*id};
//
// A stream opens only while its request is being handled, with the handler's own
// context. Release functions run exactly once when the stream is over: after its function
// returned, or, if the request failed, without the function ever running.
//
// A fed stream (Conn::FedStream) has no task of its own: its feed function runs
// on the connection's event loop once the response has been queued, and again
// after every Poke (from any thread), whenever credit comes back or the
// connection's data queue makes room, and once the stream is aborted. The feed
// offers bytes with Offer, which sends what fits now and never waits, and ends
// the stream with Finish. Feeds of one stream never run at the same time.
//
//   auto id = c.FedStream(ctx, [src](Stream& s) {
//     if (s.Context().Done()) return s.Finish({});
//     auto n = s.Offer(src->bytes());            // the rest when poked again
//     ...
//   }, {release});
//
// Threads: Write and Read may be called from any thread while the function runs;
// concurrent writers never interleave their bytes. The stream's lock is never held
// while the connection's lock is taken or a frame is queued.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/sync.hpp"

namespace qm::api {

class Conn;
struct ConnTasks;

inline constexpr size_t MaxStreams = 128;            // open at once on one connection
inline constexpr int64_t StreamWindow = 262144;      // each side's credit when a stream opens
inline constexpr int64_t NarrowestWindow = 65536;    // the least Narrow leaves

// "api: connection closed": the connection ended, or the stream is over.
const Error& ErrConnClosed();
// "api: the client reset the stream".
const Error& ErrStreamReset();

class Stream : public std::enable_shared_from_this<Stream> {
  struct Private {};

 public:
  using Func = std::function<Status(Stream&)>;

  Stream(Private, std::shared_ptr<Conn> c, uint32_t id, Func f, std::vector<std::function<void()>> done,
         std::function<void(Stream&)> feed = {});
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint32_t ID() const { return id_; }

  // Sends all of b as data frames, waiting for the client's credit and for room in
  // the connection's data queue. Fails with the stream's error once it is aborted,
  // or with ErrConnClosed when the connection ends while it waits; sent (when
  // given) gets the number of bytes sent either way. b may be reused on return.
  Status Write(std::string_view b, size_t* sent = nullptr);

  // Up to n bytes the client sent, into buf; waits while none are buffered. After
  // the client's end and the last buffered byte: base::ErrEOF(). Once the stream is
  // aborted: its error. Each read returns credit to the client.
  Result<size_t> Read(char* buf, size_t n);

  // Lowers the sending window from 256 KiB to n bytes (at least 64 KiB, at most
  // 256 KiB). Call it before the first Write.
  void Narrow(int64_t n);

  // Ends when the client resets the stream, when the stream is over or when the
  // connection ends; the stream function watches it.
  const Ctx& Context() const { return ctx_; }

  // ---- fed streams ----

  // Runs the feed on the connection's event loop soon; from any thread. Pokes
  // that come while one is on its way are one.
  void Poke();
  // Pokes once d has passed (at most one such wait at a time is kept).
  void PokeAfter(std::chrono::nanoseconds d);
  // In the feed: sends what the credit and the connection's data queue take of b
  // now, never waiting: the bytes sent (0: the feed runs again once more fits).
  // Once the stream is aborted: its error.
  Result<size_t> Offer(std::string_view b);
  // In the feed: ends the stream as a function's return does (an end frame, or a
  // reset frame for an error, neither once aborted), forgets it and runs the
  // release functions. The feed never runs again.
  void Finish(const Status& st);

 private:
  friend class Conn;
  friend struct ConnTasks;

  // Runs the function, sends the end or reset frame, forgets the stream and runs
  // the release functions.
  void serve();
  // Sends the end or reset frame unless aborted, forgets the stream, aborts it and
  // runs the release functions.
  void over(const Error& err);
  // On the connection's event loop: a fed stream's feed, unless it is finished.
  void feedHere();
  // Ends the stream; the first reason wins and buffered input is discarded.
  void abort(const Error& reason);
  // Runs the release functions, once.
  void release();

  // The client's frames for this stream (data, window or end); an error ends the
  // connection.
  Status take(uint8_t type, std::string_view payload);

  const std::shared_ptr<Conn> c_;
  const uint32_t id_;
  Func f_;
  std::vector<std::function<void()>> done_;
  std::atomic<bool> released_{false};
  Ctx ctx_;
  CancelFunc cancel_;
  base::Registration onDone_;

  base::Mutex mu_;  // guards the fields below
  std::condition_variable cond_;
  int64_t credit_ QM_GUARDED_BY(mu_) = StreamWindow;  // bytes the host may still send
  int64_t owed_ QM_GUARDED_BY(mu_) = StreamWindow;    // bytes the client may still send
  std::string in_ QM_GUARDED_BY(mu_);                 // received, not yet read, from inPos_ on
  size_t inPos_ QM_GUARDED_BY(mu_) = 0;
  bool inDone_ QM_GUARDED_BY(mu_) = false;  // the client sent its end frame
  Error err_ QM_GUARDED_BY(mu_);            // why the stream was aborted

  base::Mutex wmu_;  // held for the whole of one Write

  // A fed stream's: its feed (the event loop's only), whether a run of it is on
  // its way, whether a timed poke waits (the event loop's only), whether the
  // response has been queued, and whether it is over.
  const bool fed_;
  std::function<void(Stream&)> feed_;
  std::atomic<bool> poked_{false};
  bool timed_ = false;
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
};

// The id after last for a new stream: the next unsigned 32-bit number, wrapping,
// skipping 0 and every id for which open is true.
uint32_t NextStreamID(uint32_t last, const std::function<bool(uint32_t)>& open);

}  // namespace qm::api
