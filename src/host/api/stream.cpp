/*
 * Moves bytes between a handler and the client under credit kept for each direction, and ties each
 * stream's life to its request and connection. Conn::open puts a new stream in the connection's
 * map and the request's list; startStreams later runs it, through serve on a pool task or feedHere
 * on the event loop, or discards it if the request failed. Client frames enter at streamFrame, and
 * take updates the credit and buffer that Write, Read and Offer use under the stream's mu_. Both
 * serve and Finish end in over, which forgets the stream, sends its last frame, aborts it and
 * releases it.
 */
#include "host/api/stream.hpp"

#include <algorithm>
#include <cstring>

#include "host/api/conn.hpp"
#include "host/api/errors.hpp"
#include "host/api/panic.hpp"
#include "host/api/pool.hpp"
#include "host/api/server.hpp"
#include "proto/frame.hpp"
#include "lib/base/sync.hpp"

namespace qm::api {

namespace {

const Error& errNeedsRequest() {
  static const Error e = base::New("api: a stream needs the request's context");
  return e;
}
const Error& errBeyondCredit() {
  static const Error e = base::New("api: data beyond the stream's credit or after its close");
  return e;
}
const Error& errTooMuchCredit() {
  static const Error e = base::New("api: more credit than was used");
  return e;
}

}  // namespace

const Error& ErrConnClosed() {
  static const Error e = base::New("api: connection closed");
  return e;
}

const Error& ErrStreamReset() {
  static const Error e = base::New("api: the client reset the stream");
  return e;
}

uint32_t NextStreamID(uint32_t last, const std::function<bool(uint32_t)>& open) {
  uint32_t id = last;
  // Unsigned overflow is the wrap: from 4294967295 with 1 and 2 open, id becomes 0, 1, 2 and then
  // 3, which is returned. The loop ends only if some id is free, which the MaxStreams check in
  // Conn::open ensures.
  do ++id;
  while (id == 0 || open(id));
  return id;
}

// ---- Stream ----

Stream::Stream(Private, std::shared_ptr<Conn> c, uint32_t id, Func f, std::vector<std::function<void()>> done,
               std::function<void(Stream&)> feed)
    : c_(std::move(c)),
      id_(id),
      f_(std::move(f)),
      done_(std::move(done)),
      ctx_(Ctx::Background()),
      fed_(bool(feed)),
      feed_(std::move(feed)) {
  auto [ctx, cancel] = base::WithCancel(c_->ctx_);
  ctx_ = ctx;
  cancel_ = cancel;
}

Stream::~Stream() = default;

Status Stream::Write(std::string_view b, size_t* sent) {
  // Taken before mu_ and kept across the waits, so a second writer starts only after this one
  // returns. abort does not need it and can still wake a waiting writer.
  base::Lock w(wmu_);
  size_t n = 0;
  auto out = [&](Status st) {
    if (sent) *sent = n;
    return st;
  };
  while (n < b.size()) {
    size_t chunk;
    {
      base::UniqueLock l(mu_);
      cond_.wait(l.native(), [&]() QM_REQUIRES(mu_) { return err_ || credit_ > 0; });
      if (err_) return out(Fail(err_));
      chunk = std::min({size_t(credit_), b.size() - n, proto::MaxDataPayload});
      // Taken before the frame is queued. Were it taken afterwards, a quick window frame from the
      // client could look to take like more credit than was used.
      credit_ -= int64_t(chunk);
    }
    // mu_ is free during this wait, since take and abort need it.
    if (!c_->room(ctx_, chunk)) {
      base::Lock l(mu_);
      // Without err_ the connection's end was seen here before abort had recorded it.
      return out(Fail(err_ ? err_ : ErrConnClosed()));
    }
    c_->sendFrame(proto::TypeData, id_, b.substr(n, chunk));
    n += chunk;
  }
  return out({});
}

Result<size_t> Stream::Read(char* buf, size_t n) {
  size_t got;
  bool ended;
  {
    base::UniqueLock l(mu_);
    // The order of the checks matters: an abort beats buffered bytes, buffered bytes beat the
    // client's end, and a read of 0 bytes returns instead of waiting.
    for (;;) {
      if (err_) return Fail(err_);
      if (inPos_ < in_.size()) break;
      if (inDone_) return Fail(base::ErrEOF());
      if (n == 0) return 0;
      cond_.wait(l.native());
    }
    got = std::min(n, in_.size() - inPos_);
    std::memcpy(buf, in_.data() + inPos_, got);
    inPos_ += got;
    if (inPos_ == in_.size()) {
      in_.clear();
      inPos_ = 0;
    } else if (inPos_ >= size_t(proto::MaxDataPayload) && 2 * inPos_ >= in_.size()) {
      // The read part is dropped only when it is at least half of the buffer, so an erase never
      // moves more bytes than it removes.
      in_.erase(0, inPos_);
      inPos_ = 0;
    }
    // Raised before the window frame leaves, so data the client sends on this credit is not
    // refused by take.
    owed_ += int64_t(got);
    ended = inDone_;
  }
  // The client sends nothing more after its end, so it needs no more credit.
  if (!ended && got) {
    // Big-endian: 100000 goes out as the bytes 00 01 86 A0.
    const char w[4] = {char(got >> 24), char(got >> 16), char(got >> 8), char(got)};
    c_->sendFrame(proto::TypeWindow, id_, std::string_view(w, sizeof w));
  }
  return got;
}

void Stream::Narrow(int64_t n) {
  n = std::clamp(n, NarrowestWindow, StreamWindow);
  base::Lock l(mu_);
  // Narrow(1000) is clamped to 65536, so 262144 falls by 196608 to 65536. The drop is relative, so
  // credit already used stays counted.
  credit_ += n - StreamWindow;
}

void Stream::abort(const Error& reason) {
  {
    base::Lock l(mu_);
    if (!err_) {
      err_ = reason;
      // The swap gives the buffer's memory back, where clear could keep its capacity.
      std::string().swap(in_);
      inPos_ = 0;
    }
  }
  // Called without mu_, because the callback that open registers on ctx_ enters abort again.
  cancel_();
  cond_.notify_all();
  if (fed_) Poke();
}

void Stream::release() {
  // The failed-request path and over both come here; the exchange lets one caller through.
  if (released_.exchange(true)) return;
  auto done = std::move(done_);
  std::exception_ptr first;
  for (auto& f : done) {
    if (!f) continue;
    try {
      f();
    } catch (...) {
      // A throwing function does not stop the ones after it; only the first exception is reported,
      // once all have run.
      if (!first) first = std::current_exception();
    }
  }
  if (first) c_->dropOnPanic("serving a stream", first);
}

void Stream::serve() {
  Error err;
  try {
    if (f_) {
      Status st = f_(*this);
      if (!st) err = st.error();
    }
  } catch (...) {
    err = c_->internal("stream", base::Sprintf("panic: %v\n%s", PanicValue(std::current_exception()), StackText()));
  }
  f_ = nullptr;  // what it holds goes now, not with the last reference to the stream
  over(err);
}

void Stream::over(const Error& err) {
  bool aborted;
  {
    base::Lock l(mu_);
    aborted = bool(err_);
  }
  // Out of the connection's map before the end goes out: frames the client sends
  // after it has seen the end are then ignored, not taken as a breach of credit.
  c_->forget(*this);
  // Nothing goes back for a stream the client reset or whose connection ended.
  if (!aborted) {
    if (err) c_->sendFrame(proto::TypeReset, id_, Conn::errorJSON(c_->coded("stream", err)));
    else c_->sendFrame(proto::TypeEnd, id_, {});
  }
  // Gives a normally ended stream an error too, so a later Read or Write fails instead of waiting.
  // An earlier reason stays.
  abort(ErrConnClosed());
  release();
}

Status Stream::take(uint8_t type, std::string_view payload) {
  Status st;
  {
    base::Lock l(mu_);
    if (type == proto::TypeData) {
      // Four payloads of 65536 bring owed_ from 262144 to 0, and one more byte is then refused.
      // Data for an aborted stream is still counted but not kept.
      if (int64_t(payload.size()) > owed_ || inDone_) {
        st = Fail(errBeyondCredit());
      } else {
        owed_ -= int64_t(payload.size());
        if (!err_) in_.append(payload);
      }
    } else if (type == proto::TypeWindow) {
      int64_t n = proto::Credit(proto::Frame{type, id_, proto::Bytes(payload)});
      // Credit can never rise above the full window: before anything is sent, even a window of 1
      // is refused.
      if (n > StreamWindow - credit_) st = Fail(errTooMuchCredit());
      else credit_ += n;
    } else if (type == proto::TypeEnd) {
      inDone_ = true;
    }
  }
  // Readers and writers share cond_, so all are woken and each checks its own condition.
  cond_.notify_all();
  if (fed_ && type == proto::TypeWindow) Poke();
  return st;
}

// ---- fed streams ----

void Stream::Poke() {
  if (poked_.exchange(true)) return;
  bool posted = c_->onLoop([self = shared_from_this()] {
    // Cleared before the feed runs, so a poke that comes during the run queues another one instead
    // of being lost.
    self->poked_.store(false);
    self->feedHere();
  });
  // No event loop: the connection has ended, and with it every stream.
  if (!posted) poked_.store(false);
}

void Stream::PokeAfter(std::chrono::nanoseconds d) {
  if (timed_) return;
  timed_ = true;
  // The weak reference keeps a pending timer from holding the stream alive.
  c_->onLoopAfter(d, [weak = weak_from_this()] {
    if (auto s = weak.lock()) {
      s->timed_ = false;
      s->feedHere();
    }
  });
}

void Stream::feedHere() {
  // A poke before the response is queued does nothing; startStreams pokes again after setting
  // started_.
  if (!started_.load() || finished_.load() || !feed_) return;
  try {
    feed_(*this);
  } catch (...) {
    Finish(Fail(c_->internal("stream", base::Sprintf("panic: %v\n%s", PanicValue(std::current_exception()), StackText()))));
  }
  // What the feed holds goes once it is over, not with the last reference.
  if (finished_.load()) feed_ = nullptr;
}

Result<size_t> Stream::Offer(std::string_view b) {
  base::Lock w(wmu_);
  size_t n = 0;
  while (n < b.size()) {
    size_t chunk;
    {
      base::Lock l(mu_);
      if (err_) return Fail(err_);
      if (credit_ <= 0) break;
      chunk = std::min({size_t(credit_), b.size() - n, proto::MaxDataPayload});
    }
    // Credit is only looked at so far, so a full queue costs the stream none.
    if (!c_->tryRoom(chunk, weak_from_this())) break;
    {
      // Only a feed takes credit, one at a time: what was there still is.
      base::Lock l(mu_);
      credit_ -= int64_t(chunk);
    }
    c_->sendFrame(proto::TypeData, id_, b.substr(n, chunk));
    n += chunk;
  }
  return n;
}

void Stream::Finish(const Status& st) {
  // startStreams sets this flag itself for a failed request, so doneWork is never called there
  // without its addWork.
  if (finished_.exchange(true)) return;
  over(st ? Error() : st.error());
  c_->doneWork();
}

// ---- the connection's side ----

Result<uint32_t> Conn::Stream(const Ctx& ctx, std::function<Status(api::Stream&)> f,
                              std::vector<std::function<void()>> release) {
  return open(ctx, std::move(f), std::move(release), {});
}

Result<uint32_t> Conn::FedStream(const Ctx& ctx, std::function<void(api::Stream&)> feed,
                                 std::vector<std::function<void()>> release) {
  if (!feed) return Fail(base::New("api: a fed stream needs its feed"));
  return open(ctx, {}, std::move(release), std::move(feed));
}

Result<uint32_t> Conn::open(const Ctx& ctx, std::function<Status(api::Stream&)> f,
                            std::vector<std::function<void()>> release, std::function<void(api::Stream&)> feed) {
  const auto* found = ctx.Value<CallKey>();
  if (!found || !*found) return Fail(errNeedsRequest());
  Call& call = **found;
  // Held until the stream is in the request's list, so the response cannot be
  // made in between (the call's lock comes before the connection's).
  base::Lock cl(call.mu);
  if (call.answered) return Fail(errNeedsRequest());
  std::shared_ptr<api::Stream> s;
  {
    base::Lock l(mu_);
    // A refusal here comes before release is moved into a stream, so those functions remain the
    // caller's to run.
    if (ctx_.Done()) return Fail(ErrConnClosed());
    if (streams_.size() >= MaxStreams) return Fail(Errorf(CodeUnavailable, "too many streams are open"));
    uint32_t id = NextStreamID(nextStream_, [this](uint32_t x) QM_REQUIRES(mu_) { return streams_.count(x) > 0; });
    nextStream_ = id;
    s = std::make_shared<api::Stream>(api::Stream::Private{}, shared_from_this(), id, std::move(f),
                                      std::move(release), std::move(feed));
    streams_.emplace(id, s);
  }
  // The end of the connection aborts the stream (at once if it has already ended).
  std::weak_ptr<api::Stream> weak = s;
  s->onDone_ = s->ctx_.OnDone([weak] {
    if (auto s = weak.lock()) s->abort(ErrConnClosed());
  });
  call.streams.push_back(s);
  return s->id_;
}

Status Conn::streamFrame(uint8_t type, uint32_t stream, std::string_view payload) {
  std::shared_ptr<api::Stream> s;
  {
    base::Lock l(mu_);
    auto it = streams_.find(stream);
    if (it == streams_.end()) return {};  // never opened, or already over
    // The copy keeps the stream alive once the lock is gone, even if forget removes it meanwhile.
    s = it->second;
  }
  if (type == proto::TypeReset) {
    s->abort(ErrStreamReset());
    return {};
  }
  return s->take(type, payload);
}

void Conn::forget(const api::Stream& s) {
  std::shared_ptr<api::Stream> gone;  // let go of outside the lock
  base::Lock l(mu_);
  auto it = streams_.find(s.id_);
  // Ids wrap and are used again, so the entry must be this very stream and not a later one with
  // its id.
  if (it != streams_.end() && it->second.get() == &s) {
    gone = std::move(it->second);
    streams_.erase(it);
  }
}

void Conn::startStreams(const std::vector<std::shared_ptr<api::Stream>>& opened, bool failed) {
  if (failed) {
    for (const auto& s : opened) {
      // Set before abort, which pokes a fed stream.
      s->finished_.store(true);  // a feed never runs
      s->abort(ErrConnClosed());
      forget(*s);
      s->release();
    }
    return;
  }
  for (const auto& s : opened) {
    // Counted before the task or feed can start, so the matching doneWork cannot come first.
    addWork();
    if (s->fed_) {
      // Fed on the event loop: no task of its own.
      s->started_.store(true);
      s->Poke();
      continue;
    }
    srv_.pool().Submit([self = shared_from_this(), s] {
      try {
        s->serve();
      } catch (...) {
        self->dropOnPanic("serving a stream", std::current_exception());
      }
      self->doneWork();
    });
  }
}

}  // namespace qm::api
