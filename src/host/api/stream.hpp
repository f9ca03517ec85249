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
// Threads: Write and Read may be called from any thread while the function runs;
// concurrent writers never interleave their bytes. The stream's lock is never held
// while the connection's lock is taken or a frame is queued.
#pragma once

#include <atomic>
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

  Stream(Private, std::shared_ptr<Conn> c, uint32_t id, Func f, std::vector<std::function<void()>> done);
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

 private:
  friend class Conn;
  friend struct ConnTasks;

  // Runs the function, sends the end or reset frame, forgets the stream and runs
  // the release functions.
  void serve();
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
};

// The id after last for a new stream: the next unsigned 32-bit number, wrapping,
// skipping 0 and every id for which open is true.
uint32_t NextStreamID(uint32_t last, const std::function<bool(uint32_t)>& open);

}  // namespace qm::api
