#include "host/api/conn.hpp"
#include "host/api/loop.hpp"

#include <openssl/rand.h>

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "host/api/panic.hpp"
#include "host/api/pool.hpp"
#include "host/api/serve.hpp"
#include "host/api/timers.hpp"
#include "host/api/wake.hpp"
#include "lib/json/writer.hpp"
#include "proto/control.hpp"
#include "proto/digest.hpp"
#include "proto/frame.hpp"
#include "lib/id/id.hpp"
#include "lib/base/sync.hpp"

namespace qm::api {

struct Conn::Net {
  asio::any_io_executor strand;
  std::shared_ptr<StrandWake> wake;      // the writer's
  std::shared_ptr<StrandWake> workDone;  // ServeConn's, when the last task ends
};

namespace {

const Error& errBadRequest() {
  static const Error e = base::New("api: bad request");
  return e;
}
const Error& errTooManyWaiting() {
  static const Error e = base::New("api: too many requests waiting");
  return e;
}

proto::Error wireError(const Error& e) {
  const base::CodedError* c = AsCoded(e);
  if (!c) return proto::Error{std::string(CodeInternal.text), e.Text(), {}, {}};
  return proto::Error{c->code, c->message, c->detail, c->reason};
}

}  // namespace

// ---- construction ----

Conn::Conn(Private, Server& srv, std::shared_ptr<Transport> t, wire::Role role, const Ctx& parent)
    : srv_(srv), t_(std::move(t)), role_(std::move(role)), ctx_(Ctx::Background()) {
  auto [ctx, cancel] = base::WithCancel(parent.WithValue<PoolKey>(&srv.pool()));
  ctx_ = ctx;
  cancel_ = cancel;
}

Conn::~Conn() = default;

std::shared_ptr<Conn> Conn::Make(Server& srv, std::shared_ptr<Transport> t, wire::Role role, const Ctx& parent) {
  return std::make_shared<Conn>(Private{}, srv, std::move(t), std::move(role), parent);
}

base::SteadyTime Conn::now() const { return srv_.clock().Steady(); }

// ---- queries for handlers ----

Result<std::function<void()>> Conn::Reserve(int64_t n) {
  if (n < 0) n = 0;
  const bool watch = role_ != wire::Owner;
  {
    base::Lock l(srv_.mu_);
    if (held_ + n > MaxReservedConn || srv_.held_ + n > MaxReservedAll ||
        (watch && srv_.heldWatch_ + n > MaxReservedWatch))
      return Fail(Errorf(CodeUnavailable, "too much is waiting to be received; try again shortly"));
    held_ += n;
    srv_.held_ += n;
    if (watch) srv_.heldWatch_ += n;
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  return std::function<void()>([self = shared_from_this(), n, watch, once] {
    if (once->exchange(true)) return;
    base::Lock l(self->srv_.mu_);
    self->held_ -= n;
    self->srv_.held_ -= n;
    if (watch) self->srv_.heldWatch_ -= n;
  });
}

bool Conn::Remote() const {
  auto* r = dynamic_cast<const ReportsRemote*>(t_.get());
  return r && r->Remote();
}

// ---- the write path ----

void Conn::queue(Msg frame, bool control, size_t counted) {
  if (ctx_.Done()) return;  // nobody will write it
  size_t cl;
  {
    base::Lock l(mu_);
    if (control) {
      controlLen_ += frame->size();
      control_.push_back(std::move(frame));
    } else {
      // A data frame's bytes were counted when its writer took room.
      data_.push_back({std::move(frame), counted});
    }
    cl = controlLen_;
  }
  if (cl > MaxControlQueued) drop();
  else wake();
}

std::vector<Conn::Msg> Conn::next(bool batching) {
  std::vector<Msg> out;
  std::vector<std::weak_ptr<api::Stream>> roomy;
  {
    base::Lock l(mu_);
    nextLocked(batching, out);
    if (!roomWaiters_.empty() && dataLen_ < MaxDataQueued) roomy.swap(roomWaiters_);
  }
  for (const auto& w : roomy)
    if (auto s = w.lock()) s->Poke();
  return out;
}

void Conn::nextLocked(bool batching, std::vector<Msg>& out) {
  size_t total = 0;
  while (total < MaxBatch && (batching || out.empty())) {
    if (!control_.empty()) {
      Msg m = std::move(control_.front());
      control_.pop_front();
      controlLen_ -= m->size();
      total += m->size();
      out.push_back(std::move(m));
    } else if (!data_.empty()) {
      Queued q = std::move(data_.front());
      data_.pop_front();
      dataLen_ -= q.counted;
      total += q.frame->size();
      out.push_back(std::move(q.frame));
      if (space_) {
        space_->Set();
        space_.reset();
      }
    } else {
      break;
    }
  }
}

namespace {
// The connection whose reader is handling a frame on this thread right now, so
// that what it queues wakes the writer in place rather than through a post.
thread_local const Conn* readingHere = nullptr;

struct ReadingHere {
  explicit ReadingHere(const Conn* c) { readingHere = c; }
  ~ReadingHere() { readingHere = nullptr; }
  ReadingHere(const ReadingHere&) = delete;
  ReadingHere& operator=(const ReadingHere&) = delete;
};
}  // namespace

void Conn::wake() {
  const bool here = readingHere == this;
  if (wakeFlag_.exchange(true)) {
    // A wake-up is already on its way: the writer is busy and takes this next.
    if (here) queuedHere_ = true;
    return;
  }
  if (here && readerNet_) {
    // An idle writer starts the write right here, before the reader goes on; a
    // busy one takes it when its write completes. The reader's ServeConn holds
    // the wake meanwhile.
    if (!readerNet_->wake->SignalHere()) queuedHere_ = true;
    return;
  }
  // Signalled under the lock, as doneWork does: once ServeConn has let go of the
  // Net its event loop may be destroyed, and a post to it from here would reach
  // freed memory.
  base::Lock l(netMu_);
  if (net_) net_->wake->Signal();
}

void Conn::sendControl(std::string_view json) {
  auto f = proto::Encode(proto::Frame{proto::TypeControl, 0, proto::Bytes(json)});
  if (!f) {
    srv_.log().Printf("api: %v", f.error());
    return;
  }
  queue(std::make_shared<const std::string>(std::move(*f)), true, 0);
}

void Conn::sendFrame(uint8_t type, uint32_t stream, std::string_view payload) {
  auto f = proto::Encode(proto::Frame{type, stream, proto::Bytes(payload)});
  if (!f) {
    srv_.log().Printf("api: %v", f.error());
    return;
  }
  auto msg = std::make_shared<const std::string>(std::move(*f));
  if (type == proto::TypeWindow) queue(std::move(msg), true, 0);
  else queue(std::move(msg), false, type == proto::TypeData ? payload.size() : 0);
}

bool Conn::room(const Ctx& ctx, size_t n) {
  for (;;) {
    Event sp;
    {
      base::Lock l(mu_);
      // An empty queue always takes the frame, so no writer waits for ever.
      if (dataLen_ + n <= MaxDataQueued || dataLen_ == 0) {
        dataLen_ += n;
        return true;
      }
      if (!space_) space_.emplace();
      sp = *space_;
    }
    if (!sp.Wait(ctx)) return false;
  }
}

bool Conn::tryRoom(size_t n, std::weak_ptr<api::Stream> s) {
  base::Lock l(mu_);
  if (dataLen_ + n <= MaxDataQueued || dataLen_ == 0) {
    dataLen_ += n;
    return true;
  }
  roomWaiters_.push_back(std::move(s));
  return false;
}

bool Conn::onLoop(std::function<void()> fn) {
  base::Lock l(netMu_);
  if (!net_) return false;
  asio::post(net_->strand, std::move(fn));
  return true;
}

void Conn::onLoopAfter(std::chrono::nanoseconds d, std::function<void()> fn) {
  base::Lock l(netMu_);
  if (!net_) return;
  auto t = std::make_shared<asio::steady_timer>(net_->strand, std::chrono::duration_cast<asio::steady_timer::duration>(d));
  t->async_wait([t, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (!ec) fn();
  });
}

void Conn::closeTransport() {
  if (closed_.exchange(true)) return;
  srv_.pool().Submit([t = t_] { t->Close(); });
}

void Conn::drop() {
  dropping_.store(true);
  cancel_();
  closeTransport();
  wake();
}

void Conn::addWork() {
  base::Lock l(workMu_);
  ++work_;
}

void Conn::doneWork() {
  // Signalled under the lock, so ServeConn cannot finish (and its event loop go)
  // between the count reaching 0 and the signal.
  base::Lock l(workMu_);
  if (--work_ > 0) return;
  base::Lock n(netMu_);
  if (net_) net_->workDone->Signal();
}

// ---- answers and errors ----

Error Conn::internal(std::string_view label, std::string_view detail) {
  std::string id = id::New(4);
  srv_.log().Printf("api: %s: error %s: %v", label, id, detail);
  return CodedErr(CodeInternal, "something went wrong", id);
}

Error Conn::coded(std::string_view label, const Error& err) {
  if (auto* c = AsCoded(err)) return base::Coded(c->code, c->message, c->detail, c->reason);
  if (DiskFull(err)) {
    srv_.log().Printf("api: %s: %v", label, err);
    return Errorf(CodeUnavailable, "the disk is full; free some space, then try again");
  }
  if (ReadOnly(err)) {
    srv_.log().Printf("api: %s: %v", label, err);
    return Errorf(CodeUnavailable, "the disk is read-only, so nothing could be saved on it");
  }
  return internal(label, err.Text());
}

std::string Conn::errorJSON(const Error& coded) { return json::Encode(wireError(coded)); }

void Conn::sendEnvelope(std::string msg) {
  // msg begins with room for the frame's header, so the answer is copied once less.
  std::string_view payload = std::string_view(msg).substr(proto::HeaderSize);
  if (payload.size() > proto::MaxControlPayload) {
    srv_.log().Printf("api: %v", proto::check(proto::Frame{proto::TypeControl, 0, proto::Bytes(payload)}).error());
    return;
  }
  msg[0] = char(proto::TypeControl);
  msg[1] = msg[2] = msg[3] = msg[4] = '\0';
  queue(std::make_shared<const std::string>(std::move(msg)), true, 0);
}

namespace {

// The start of a response envelope, after room for the frame's header.
std::string envelope(uint64_t id, size_t more) {
  std::string m;
  m.reserve(proto::HeaderSize + 32 + more);
  m.append(proto::HeaderSize, '\0');
  m += "{\"id\":";
  m += std::to_string(id);
  return m;
}

}  // namespace

std::string Conn::answer(uint64_t id, std::string_view r, std::string_view have, std::string_view key) {
  // The base of a patch: this connection's last answer to the same method and
  // params, or an earlier answer of the same role that the client names. An
  // answer the same as the last one keeps its digest and bytes.
  sentAnswer base;
  SharedText raw;
  std::string d;
  if (auto same = sent_.getSame(key, r)) {
    base = std::move(*same);
    raw = base.raw;
    d = base.digest;
  } else {
    raw = std::make_shared<const std::string>(r);
    d = proto::Digest(r);
    base = sent_.swap(std::string(key), d, raw);
  }
  // The host-wide key, built in this thread's buffer: the same answer again
  // (as a client polling a listing gets) allocates nothing there.
  thread_local std::string k;
  k.clear();
  k += role_;
  k += '\0';
  k += key;
  k += '\0';
  const size_t prefix = k.size();
  if (!have.empty() && have != base.digest) {
    k += have;
    if (auto e = srv_.earlier_.get(k)) base = std::move(*e);
    k.resize(prefix);
  }
  k += d;
  if (!srv_.earlier_.touch(k, d)) srv_.earlier_.swap(k, d, raw);
  if (k.capacity() > 4096) std::string().swap(k);  // a large params' buffer is not kept

  if (have == d) {
    std::string m = envelope(id, 64);
    m += ",\"digest\":\"";
    m += d;
    m += "\",\"same\":true}";
    return m;
  }
  if (!have.empty() && have == base.digest) {
    if (auto p = makePatch(base.text(), r)) {
      if (auto check = proto::CanonicalDigest(r)) {
        p->Check = std::move(*check);
        std::string pt = json::Encode(*p);
        std::string m = envelope(id, 64 + pt.size());
        m += ",\"digest\":\"";
        m += d;
        m += "\",\"patch\":";
        m += pt;
        m += '}';
        return m;
      }
    }
  }
  std::string m = envelope(id, r.size() + 24 + d.size());
  m += ",\"result\":";
  m += r;
  m += ",\"digest\":\"";
  m += d;
  m += "\"}";
  return m;
}

void Conn::respond(uint64_t id, std::string_view result, const Error& err, const std::shared_ptr<Call>& call,
                   std::string_view have, std::string_view key) {
  std::vector<std::shared_ptr<api::Stream>> opened;
  if (call) {
    // Taken, so that a context the handler kept does not keep its streams alive.
    base::Lock l(call->mu);
    opened.swap(call->streams);
    call->answered = true;
  }
  Error e = err;
  std::string msg;
  if (!e) {
    std::string_view r = result.empty() ? std::string_view("null") : result;
    if (r.size() > MaxResult) {
      e = Errorf(CodeTooLarge, "the answer is too large to send");
    } else if (!call || !opened.empty() || r.size() < MinDigested) {
      msg = envelope(id, r.size() + 12);
      msg += ",\"result\":";
      msg += r;
      msg += '}';
    } else {
      msg = answer(id, r, have, key);
    }
  }
  if (e) {
    msg = envelope(id, 128);
    msg += ",\"error\":";
    msg += errorJSON(coded("response", e));
    msg += '}';
  }
  sendEnvelope(std::move(msg));
  // The response is queued before any data of the streams it opened.
  if (!opened.empty()) startStreams(opened, bool(e));
}

void Conn::dropOnPanic(std::string_view phrase, std::exception_ptr e) {
  if (srv_.opts_.onPanic) {
    srv_.opts_.onPanic(phrase, e);
  } else {
    srv_.log().Printf("panic in %s, recovered: %v\n%s", phrase, PanicValue(e), StackText());
  }
  drop();
}

// ---- events ----

void Conn::dropUnsent(base::SteadyTime now) {
  while (!unsent_.empty() && (unsentLen_ > MaxHeldBytes || now - unsent_.front().at > MaxHeldAge)) {
    unsentLen_ -= unsent_.front().size;
    unsent_.pop_front();
  }
}

void Conn::event(std::string_view name, const std::shared_ptr<const std::string>& msg) {
  base::Lock l(events_);
  if (!wants_ || wants_->count(std::string(name))) {
    queue(msg, true, 0);
    return;
  }
  auto t = now();
  size_t size = msg->size() - proto::HeaderSize;
  unsent_.push_back(Held{t, std::string(name), msg, size});
  unsentLen_ += size;
  dropUnsent(t);
}

// ---- the reading side ----

void Conn::hello(uint64_t id, std::string_view params) {
  proto::HelloParams p;
  if (params.empty() || json::DecodeInto(params, p) || p.Major != proto::ProtocolMajor) {
    respond(id, {}, Errorf(CodeInvalid, "reload the page to update it"), nullptr, {}, {});
    return;
  }
  proto::HelloResult r{proto::ProtocolMajor, proto::ProtocolMinor, srv_.opts_.version, role_, srv_.opts_.machine};
  // Greeted before the answer goes out (it may be written right here), so a client
  // holding the answer is greeted; events wait on events_ until the answer is
  // queued, so none reaches the client before it.
  base::Lock l(events_);
  greeted_.store(true);
  respond(id, json::Encode(r), {}, nullptr, {}, {});
}

void Conn::want(uint64_t id, std::string_view params) {
  proto::EventsWantParams p;
  if (params.empty() || json::DecodeInto(params, p) || p.Events.size() > MaxWantedEvents) {
    respond(id, {}, Errorf(CodeInvalid, "name at most %d events", MaxWantedEvents), nullptr, {}, {});
    return;
  }
  {
    base::Lock l(events_);
    wants_.emplace(p.Events.begin(), p.Events.end());
    dropUnsent(now());
    std::deque<Held> kept;
    for (auto& h : unsent_) {
      if (wants_->count(h.name)) {
        unsentLen_ -= h.size;
        queue(h.msg, true, 0);
      } else {
        kept.push_back(std::move(h));
      }
    }
    unsent_.swap(kept);
  }
  respond(id, "{}", {}, nullptr, {}, {});
}

Result<Conn::Route> Conn::route(const std::string& method) {
  const proto::Method* m = proto::FindMethod(method);
  if (!m) return Fail(Errorf(CodeInvalid, "unknown method"));
  if (!greeted_.load()) return Fail(Errorf(CodeInvalid, "say hello first"));
  if (!wire::Allows(role_, m->Need)) {
    if (srv_.opts_.onForbidden) {
      // It may write to disk (the audit trail): not on the network plane.
      srv_.pool().Submit([f = srv_.opts_.onForbidden, role = role_, method] { f(role, method); });
    }
    return Fail(WatchOnly("this device can only watch"));
  }
  base::Lock l(srv_.mu_);
  auto it = srv_.routes_.find(method);
  if (it == srv_.routes_.end()) return Fail(Errorf(CodeUnavailable, "not in this version"));
  const auto& rt = it->second;
  return Route{&rt.h, rt.ordered, rt.inl, rt.quick ? &rt.quick : nullptr};
}

void Conn::run(const Request& r, const Handler& h, bool inl) {
  if (ctx_.Done()) return;
  auto call = std::make_shared<Call>();
  call->start = now();
  // An inline handler opens no stream, so it needs no context of its own to
  // carry the call: it gets the connection's.
  Ctx hctx = inl ? ctx_ : ctx_.WithValue<CallKey>(call);
  Result<std::string> res = Fail(Error());
  try {
    res = h(hctx, *this, r.params);
  } catch (...) {
    res = Fail(internal(r.method, base::Sprintf("panic: %v\n%s", PanicValue(std::current_exception()), StackText())));
  }
  finish(r, std::move(res), call);
}

bool Conn::runQuick(const Request& r, const QuickHandler& q) {
  if (ctx_.Done()) return true;
  auto call = std::make_shared<Call>();
  call->start = now();
  std::optional<Result<std::string>> res;
  try {
    res = q(ctx_, *this, r.params);
  } catch (...) {
    res = Fail(internal(r.method, base::Sprintf("panic: %v\n%s", PanicValue(std::current_exception()), StackText())));
  }
  if (!res) return false;
  finish(r, std::move(*res), call);
  return true;
}

void Conn::finish(const Request& r, Result<std::string> res, const std::shared_ptr<Call>& call) {
  std::string result;
  Error err;
  if (res) result = std::move(*res);
  else err = coded(r.method, res.error());  // a panic's error is coded already
  // Built in this thread's buffer: respond keeps a copy only of a new answer's.
  thread_local std::string key;
  key.assign(r.method);
  key += '\0';
  key += r.params;
  respond(r.id, result, err, call, r.have, key);
  if (key.capacity() > 4096) std::string().swap(key);
}

bool Conn::pushOrdered(Request r, const Handler* h) {
  base::Lock l(ordMu_);
  if (ordered_.size() >= MaxOrderedWaiting) return false;
  ordered_.push_back(Ordered{std::move(r), h});
  if (!ordRunning_) {
    ordRunning_ = true;
    addWork();
    srv_.pool().Submit([self = shared_from_this()] { self->drainOrdered(); });
  }
  return true;
}

bool Conn::orderedIdle() {
  base::Lock l(ordMu_);
  return ordered_.empty() && !ordRunning_;
}

void Conn::drainOrdered() {
  try {
    for (;;) {
      Ordered o;
      {
        base::Lock l(ordMu_);
        if (ordered_.empty() || ctx_.Done()) {
          ordered_.clear();
          ordRunning_ = false;
          break;
        }
        o = std::move(ordered_.front());
        ordered_.pop_front();
      }
      run(o.req, *o.h);
    }
  } catch (...) {
    {
      base::Lock l(ordMu_);
      ordered_.clear();
      ordRunning_ = false;
    }
    dropOnPanic("a connection's event loop", std::current_exception());
  }
  doneWork();
}

// ---- the tasks on the network plane ----

struct ConnTasks {
  static asio::any_io_executor loopOf(const Stream& s) {
    Conn& c = *s.c_;
    base::Lock l(c.netMu_);
    return c.net_ ? c.net_->strand : asio::any_io_executor();
  }
  static asio::awaitable<Error> serve(std::shared_ptr<Conn> c);
  static asio::awaitable<void> writer(std::shared_ptr<Conn> c, std::shared_ptr<Conn::Net> net);
  static asio::awaitable<Error> read(std::shared_ptr<Conn> c);
  static void admit(const std::shared_ptr<Conn>& c, proto::Request& req, bool& stop, Error& why);
};

asio::any_io_executor LoopOf(const Stream& s) { return ConnTasks::loopOf(s); }

asio::awaitable<void> ConnTasks::writer(std::shared_ptr<Conn> c, std::shared_ptr<Conn::Net> net) {
  try {
    auto* all = dynamic_cast<WritesAll*>(c->t_.get());
    std::vector<std::string_view> views;
    for (;;) {
      if (c->ctx_.Done()) break;
      c->wakeFlag_.store(false);
      auto batch = c->next(all != nullptr);
      if (batch.empty()) {
        co_await net->wake->Wait();
        continue;
      }
      Status st;
      Ctx ctx = c->ctx_;
      if (batch.size() == 1) {
        std::string_view m = *batch[0];
        auto op = c->t_->Write(ctx, m);
        st = co_await std::move(op);
      } else {
        views.clear();
        for (const auto& m : batch) views.push_back(*m);
        auto op = all->WriteAll(ctx, views);
        st = co_await std::move(op);
      }
      if (!st) {
        c->drop();
        break;
      }
    }
  } catch (...) {
    c->dropOnPanic("a connection's writer", std::current_exception());
  }
  c->doneWork();
}

void ConnTasks::admit(const std::shared_ptr<Conn>& c, proto::Request& req, bool& stop, Error& why) {
  if (req.Method == "hello") return c->hello(req.ID, req.Params.text);
  if (req.Method == "events.want") return c->want(req.ID, req.Params.text);
  auto rt = c->route(req.Method);
  if (!rt) return c->respond(req.ID, {}, rt.error(), nullptr, {}, {});
  Conn::Request r{req.ID, std::move(req.Method), std::move(req.Params.text), std::move(req.Have)};
  if (rt->inl && (!rt->ordered || c->orderedIdle())) {
    // Memory-only: answered here, before the next frame is read, and written
    // without a hand-off to another thread. An ordered one only when none of
    // its kind waits: the reader reads nothing more until it is answered, so
    // none can overtake it either.
    c->run(r, *rt->h, true);
    return;
  }
  // A quick answer, when the method has one and memory holds it, is sent from
  // here like an inline one; otherwise the request goes on as usual.
  if (rt->quick && !rt->ordered && c->runQuick(r, *rt->quick)) return;
  if (rt->ordered) {
    if (!c->pushOrdered(std::move(r), rt->h)) {
      stop = true;
      why = errTooManyWaiting();
    }
    return;
  }
  if (c->running_.fetch_add(1) >= MaxWorkers) {
    c->running_.fetch_sub(1);
    return c->respond(r.id, {}, Errorf(CodeUnavailable, "too many requests at once"), nullptr, {}, {});
  }
  c->addWork();
  c->srv_.pool().Submit([c, r = std::move(r), h = rt->h] {
    try {
      c->run(r, *h);
    } catch (...) {
      c->dropOnPanic("answering a request", std::current_exception());
    }
    c->running_.fetch_sub(1);
    c->doneWork();
  });
}

asio::awaitable<Error> ConnTasks::read(std::shared_ptr<Conn> c) {
  auto ex = co_await asio::this_coro::executor;
  const auto* ahead = dynamic_cast<const ReadsAhead*>(c->t_.get());
  for (;;) {
    Ctx ctx = c->ctx_;
    auto op = c->t_->Read(ctx);
    auto msg = co_await std::move(op);
    if (!msg) co_return msg.error();
    // A message read from the socket just now arrived by now; one taken from
    // bytes an earlier read brought, by that read.
    if (ahead && !ahead->LastWasBuffered()) c->receivedAt_ = std::chrono::steady_clock::now();
    auto f = proto::Decode(*msg);
    if (!f) co_return f.error();
    Error why;
    {
      ReadingHere here(c.get());  // no co_await inside: the mark is this thread's
      if (f->Type != proto::TypeControl) {
        auto st = c->streamFrame(f->Type, f->Stream, f->Payload.view());
        if (!st) why = st.error();
      } else if (auto req = proto::ReadRequest(f->Payload.view()); !req) {
        why = errBadRequest();
      } else {
        bool stop = false;
        admit(c, *req, stop, why);
        if (!stop) why = Error();
      }
    }
    if (why) co_return why;
    if (c->queuedHere_) {
      c->queuedHere_ = false;
      // The writer was busy: it goes first, so the answer leaves before a read
      // that may find nothing received yet is set up. Not while the requests come
      // out of what was received already: then the writer takes this one when
      // its write completes, with no turn of its own.
      if (!ahead || !ahead->LastWasBuffered()) {
        auto yield = asio::post(ex, asio::use_awaitable);
        co_await std::move(yield);
      }
    }
  }
}

asio::awaitable<Error> ConnTasks::serve(std::shared_ptr<Conn> c) {
  auto ex = co_await asio::this_coro::executor;
  auto net = std::make_shared<Conn::Net>(Conn::Net{ex, StrandWake::Make(ex), StrandWake::Make(ex)});
  {
    base::Lock l(c->netMu_);
    c->net_ = net;
  }
  c->readerNet_ = net.get();
  std::weak_ptr<Conn> weak = c;
  c->closeOnDone_ = c->ctx_.OnDone([weak] {
    if (auto c = weak.lock()) {
      c->closeTransport();
      c->wake();
    }
  });
  Server& srv = c->srv_;
  {
    base::Lock l(srv.mu_);
    if (srv.conns_.empty()) srv.present_.Set();
    srv.conns_.insert(c);
  }
  c->helloTimer_ = srv.timers().After(HelloTime, [weak] {
    if (auto c = weak.lock(); c && !c->greeted()) c->drop();
  });

  c->addWork();
  auto w = writer(c, net);
  asio::co_spawn(ex, std::move(w), asio::detached);

  Error err;
  try {
    auto op = read(c);
    err = co_await std::move(op);
  } catch (...) {
    auto e = std::current_exception();
    err = base::New("api: " + PanicValue(e));
    c->dropOnPanic("a connection's reader", e);
  }

  c->cancel_();
  c->closed_.store(true);
  c->t_->Close();
  {
    base::Lock l(srv.mu_);
    srv.conns_.erase(c);
    if (srv.conns_.empty()) srv.present_ = Event();
  }
  std::vector<std::shared_ptr<Stream>> open;
  {
    base::Lock l(c->mu_);
    for (const auto& [id, s] : c->streams_) open.push_back(s);
  }
  for (const auto& s : open) s->abort(ErrConnClosed());
  open.clear();
  for (;;) {
    {
      base::Lock l(c->workMu_);
      if (c->work_ == 0) break;
    }
    co_await net->workDone->Wait();
  }
  srv.timers().Stop(c->helloTimer_);
  {
    // Every stream has been forgotten by now; let go of any that was not, since a
    // stream holds its connection.
    std::unordered_map<uint32_t, std::shared_ptr<Stream>> left;
    {
      base::Lock l(c->mu_);
      left.swap(c->streams_);
    }
  }
  c->readerNet_ = nullptr;
  {
    base::Lock l(c->netMu_);
    c->net_.reset();
  }
  co_return err;
}

asio::awaitable<Error> ServeConn(Server& srv, Ctx ctx, std::shared_ptr<Transport> t, wire::Role role) {
  auto c = Conn::Make(srv, std::move(t), std::move(role), ctx);
  auto task = ConnTasks::serve(c);
  Error err = co_await std::move(task);
  co_return err;
}

}  // namespace qm::api
