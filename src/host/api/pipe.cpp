/*
 * Joins a test client to a served connection in memory. Client messages pass through in_ to the
 * host's Read, and the host's writes through out_ to Recv; one mutex guards both queues and the
 * flags. The host's coroutines suspend on a wake while client threads block on a condition
 * variable, so a change of state has to signal the side that waits for it. The Harness runs
 * ServeConn on a thread of its own, builds and sorts frames for the client, and at its end closes
 * the pipe, waits for the connection, detaches the wakes and only then stops the loop.
 */
#include "host/api/pipe.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "host/api/plane.hpp"
#include "host/api/serve.hpp"
#include "host/api/wake.hpp"
#include "lib/json/writer.hpp"
#include "proto/frame.hpp"
#include "lib/base/sync.hpp"

namespace qm::api {

namespace {
const Error& errPipeClosed() {
  static const Error e = base::New("api: pipe closed");
  return e;
}
}  // namespace

class PipeHost : public Transport {
 public:
  explicit PipeHost(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}

  asio::awaitable<Result<std::string>> Read(Ctx ctx) override {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<StrandWake> w;
    {
      base::Lock l(p_->mu_);
      // Made by the first Read, on its executor, and kept for later ones. The local copy lets the
      // coroutine wait without the lock and keeps the wake alive across a Detach.
      if (!p_->readWake_) p_->readWake_ = StrandWake::Make(ex);
      w = p_->readWake_;
    }
    // Through the pipe, never the wake itself: the callback may run, and let go
    // of what it holds, on another thread after the event loop is gone.
    auto reg = ctx.OnDone([p = p_] { p->signalHost(); });
    // One wake stands for a new message, a close and the end of the context, so each pass looks at
    // all three again. A signal can come between the unlock and the Wait, and the wake has to
    // remember it.
    for (;;) {
      {
        base::Lock l(p_->mu_);
        // Tested before the queue: messages not yet read when the pipe closes are dropped. Recv
        // does the opposite and hands out what is left first.
        if (p_->closed_) co_return Fail(errPipeClosed());
        if (!p_->in_.empty()) {
          std::string m = std::move(p_->in_.front());
          p_->in_.pop_front();
          co_return m;
        }
      }
      // Tested after the queue, so a message that is already there is still delivered when the
      // context has ended.
      if (ctx.Done()) co_return Fail(ctx.Err());
      co_await w->Wait();
    }
  }

  asio::awaitable<Status> Write(Ctx ctx, std::string_view msg) override {
    // Lives in this coroutine's frame, because put takes the list by reference and may be
    // suspended for long.
    std::vector<std::string_view> one{msg};
    auto op = put(ctx, one, false);
    co_return co_await std::move(op);
  }

  void Close() override {
    // Signalled under the lock: the close may come from any thread, even after the
    // event loop has gone, and Detach (under the same lock) tells it so.
    base::Lock l(p_->mu_);
    p_->closed_ = true;
    // Set nowhere else, whereas closed_ is set by either side. WaitClosed can thus tell that the
    // host itself has closed.
    p_->hostClosed_ = true;
    p_->cv_.notify_all();
    if (p_->readWake_) p_->readWake_->Signal();
    if (p_->writeWake_) p_->writeWake_->Signal();
  }

 protected:
  asio::awaitable<Status> put(Ctx ctx, const std::vector<std::string_view>& msgs, bool all) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<StrandWake> w;
    {
      base::Lock l(p_->mu_);
      if (!p_->writeWake_) p_->writeWake_ = StrandWake::Make(ex);
      w = p_->writeWake_;
    }
    auto reg = ctx.OnDone([p = p_] { p->signalHost(); });
    bool counted = false;
    for (;;) {
      {
        base::Lock l(p_->mu_);
        // Counts a write held by the pause once, however often it wakes. On the first paused pass
        // wait is true and counted false, so held_ goes up by 1; after the pause wait is false and
        // counted true, so it goes down again.
        const bool wait = !p_->closed_ && p_->paused_ && !ctx.Done();
        if (wait != counted) {
          p_->held_ += wait ? 1 : -1;
          counted = wait;
        }
        if (p_->closed_) co_return Fail(errPipeClosed());
        // Comes before the pause is looked at, so a write that is to fail does not wait for the
        // pause to end.
        if (p_->failWrites_) co_return Fail(base::New("api: pipe: write failed"));
        if (!p_->paused_) {
          // Copies the bytes, so the caller's buffers are free once this returns. The whole list
          // goes in under one lock, and no other write can land between its messages.
          for (auto m : msgs) p_->out_.emplace_back(m);
          // Three messages in one WriteAll count as one here, and not at all in writes_.
          if (all) ++p_->writeAlls_;
          else ++p_->writes_;
          p_->cv_.notify_all();
          co_return Status{};
        }
        if (ctx.Done()) co_return Fail(ctx.Err());
      }
      co_await w->Wait();
    }
  }

  std::shared_ptr<Pipe> p_;
};

class PipeAll : public PipeHost, public WritesAll {
 public:
  using PipeHost::PipeHost;
  asio::awaitable<Status> WriteAll(Ctx ctx, const std::vector<std::string_view>& msgs) override {
    auto op = put(ctx, msgs, true);
    co_return co_await std::move(op);
  }
};

// Goes over either kind of host end, so the two options give four types. An ability is a base
// class here, so an end that lacks it must be of another type.
template <class Base>
class PipeRemote : public Base, public ReportsRemote {
 public:
  PipeRemote(std::shared_ptr<Pipe> p, bool remote) : Base(std::move(p)), remote_(remote) {}
  bool Remote() const override { return remote_; }

 private:
  bool remote_;
};

std::shared_ptr<Pipe> Pipe::Make(Options o) {
  auto p = std::shared_ptr<Pipe>(new Pipe());
  p->o_ = o;
  return p;
}

std::shared_ptr<Transport> Pipe::Host() {
  // Each host end shares ownership of the pipe, which therefore lasts as long as the transport
  // does.
  auto self = shared_from_this();
  if (o_.hasRemote) {
    if (o_.writeAll) return std::make_shared<PipeRemote<PipeAll>>(self, o_.remote);
    return std::make_shared<PipeRemote<PipeHost>>(self, o_.remote);
  }
  if (o_.writeAll) return std::make_shared<PipeAll>(self);
  return std::make_shared<PipeHost>(self);
}

void Pipe::Send(std::string msg) {
  base::Lock l(mu_);
  if (closed_) return;
  in_.push_back(std::move(msg));
  if (readWake_) readWake_->Signal();
}

std::optional<std::string> Pipe::Recv(std::chrono::milliseconds limit) {
  base::UniqueLock l(mu_);
  // A close ends the wait early. Messages still queued come out first; after them the caller gets
  // nothing, just as on a time-out.
  cv_.wait_for(l.native(), limit, [&]() QM_REQUIRES(mu_) { return !out_.empty() || closed_; });
  if (out_.empty()) return std::nullopt;
  std::string m = std::move(out_.front());
  out_.pop_front();
  return m;
}

// Run when a context ends. It wakes reader and writer alike, as each checks its own state again,
// and does nothing for a wake not yet made or already detached.
void Pipe::signalHost() {
  base::Lock l(mu_);
  if (readWake_) readWake_->Signal();
  if (writeWake_) writeWake_->Signal();
}

void Pipe::Close() {
  base::Lock l(mu_);
  closed_ = true;
  cv_.notify_all();
  if (readWake_) readWake_->Signal();
  if (writeWake_) writeWake_->Signal();
}

bool Pipe::HostClosed() const {
  base::Lock l(mu_);
  return hostClosed_;
}

bool Pipe::WaitClosed(std::chrono::milliseconds limit) const {
  base::UniqueLock l(mu_);
  return cv_.wait_for(l.native(), limit, [&]() QM_REQUIRES(mu_) { return hostClosed_; });
}

void Pipe::Pause(bool paused) {
  base::Lock l(mu_);
  paused_ = paused;
  if (writeWake_) writeWake_->Signal();
}

int Pipe::Writes() const {
  base::Lock l(mu_);
  return writes_;
}

void Pipe::FailWrites() {
  base::Lock l(mu_);
  failWrites_ = true;
}

// To be called before the event loop is destroyed: a late Signal then finds no wake and cannot
// reach the loop's executor.
void Pipe::Detach() {
  base::Lock l(mu_);
  readWake_.reset();
  writeWake_.reset();
}

int Pipe::Held() const {
  base::Lock l(mu_);
  return held_;
}

int Pipe::WriteAlls() const {
  base::Lock l(mu_);
  return writeAlls_;
}

// ---- Harness ----

struct Harness::Impl {
  asio::io_context io;
  // Keeps run from returning while the connection has nothing to do. Declared after io, it is
  // destroyed before it.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  base::Mutex mu;
  std::condition_variable cv;
  std::optional<Error> result QM_GUARDED_BY(mu);
};

Harness::Harness(Server& srv, wire::Role role, Pipe::Options o, const Ctx& parent)
    : pipe_(Pipe::Make(o)), impl_(std::make_unique<Impl>()) {
  Impl* im = impl_.get();
  // The server is taken by reference and must outlive the harness.
  asio::co_spawn(im->io, ServeConn(srv, parent, pipe_->Host(), std::move(role)),
                 [im](std::exception_ptr, Error e) {
                   base::Lock l(im->mu);
                   im->result = std::move(e);
                   im->cv.notify_all();
                 });
  // One thread: the connection's tasks share its loop, as on a network thread.
  im->threads.emplace_back([im] {
    // Lets handlers that run on this loop see themselves as on the network thread.
    MarkNetworkThread();
    im->io.run();
  });
}

Harness::~Harness() {
  pipe_->Close();
  // However long the connection takes to end (a handler may hold it, a loaded
  // machine may stall it): until ServeConn returns, its tasks on the pool and the
  // timers still post to the event loop, which must not be gone by then. A
  // connection that never ends shows as the test's time-out.
  {
    base::UniqueLock l(impl_->mu);
    impl_->cv.wait(l.native(), [&]() QM_REQUIRES(impl_->mu) { return impl_->result.has_value(); });
  }
  pipe_->Detach();
  impl_->guard.reset();
  impl_->io.stop();
  // The thread uses impl_ through a bare pointer, so it must have finished before that is freed.
  for (auto& t : impl_->threads) t.join();
}

std::optional<Error> Harness::Wait(std::chrono::milliseconds limit) {
  base::UniqueLock l(impl_->mu);
  impl_->cv.wait_for(l.native(), limit, [&]() QM_REQUIRES(impl_->mu) { return impl_->result.has_value(); });
  // A copy, so Wait can be called again and the destructor still finds the result; empty if the
  // time ran out.
  return impl_->result;
}

void Harness::SendFrame(uint8_t type, uint32_t stream, std::string_view payload) {
  std::string m(proto::HeaderSize + payload.size(), '\0');
  m[0] = char(type);
  // The stream goes in with its high byte first: 0x01020304 becomes the bytes 1, 2, 3, 4, and recv
  // puts them together in the same order.
  m[1] = char(stream >> 24);
  m[2] = char(stream >> 16);
  m[3] = char(stream >> 8);
  m[4] = char(stream);
  std::copy(payload.begin(), payload.end(), m.begin() + proto::HeaderSize);
  pipe_->Send(std::move(m));
}

void Harness::Send(uint64_t id, std::string_view method, std::string_view params, std::string_view have) {
  std::string j = "{\"id\":" + std::to_string(id) + ",\"method\":";
  json::AppendString(j, method);
  if (!params.empty()) {
    j += ",\"params\":";
    // Put in as it is, without quoting or checking, so a test can send any JSON, even of the wrong
    // shape.
    j += params;
  }
  if (!have.empty()) {
    j += ",\"have\":";
    json::AppendString(j, have);
  }
  j += '}';
  SendFrame(proto::TypeControl, 0, j);
}

std::optional<ClientFrame> Harness::Next(std::chrono::milliseconds limit) {
  // Frames that Response set aside come first, in the order they arrived. Answers and events it
  // has stored are not returned here.
  if (!frames_.empty()) {
    ClientFrame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  return recv(limit);
}

std::optional<ClientFrame> Harness::recv(std::chrono::milliseconds limit) {
  auto m = pipe_->Recv(limit);
  if (!m || m->size() < proto::HeaderSize) return std::nullopt;
  ClientFrame f;
  f.type = uint8_t((*m)[0]);
  // The cast matters where char is signed: a byte of 0xff would otherwise be -1 and set all the
  // higher bits.
  for (int i = 1; i < 5; ++i) f.stream = (f.stream << 8) | uint8_t((*m)[i]);
  f.payload = m->substr(proto::HeaderSize);
  return f;
}

std::optional<std::string> Harness::Response(uint64_t id, std::chrono::milliseconds limit) {
  auto matches = [id](const std::string& j) {
    // Parsing without exceptions gives a value that is no object for bad JSON, so such text simply
    // does not match.
    auto v = nlohmann::json::parse(j, nullptr, false);
    return v.is_object() && v.contains("id") && v["id"].is_number_unsigned() && v["id"].get<uint64_t>() == id;
  };
  // Answers may come in any order, so one that an earlier call read and did not want may already
  // be here.
  for (auto it = responses_.begin(); it != responses_.end(); ++it)
    if (matches(*it)) {
      std::string r = std::move(*it);
      responses_.erase(it);
      return r;
    }
  // One deadline for the whole search, so a stream of other frames cannot stretch the wait. A
  // limit of zero looks at the stored answers only.
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = recv(left);
    if (!f) return std::nullopt;
    if (f->type != proto::TypeControl) {
      frames_.push_back(std::move(*f));
      continue;
    }
    // An event is told by "event" being the object's first key; an answer that has the word
    // further in, as in {"id":3,"result":{"event":1}}, is not taken for one.
    if (f->payload.find("\"event\"") != std::string::npos && f->payload.rfind("{\"event\"", 0) == 0) {
      events_.push_back(std::move(f->payload));
      continue;
    }
    if (matches(f->payload)) return std::move(f->payload);
    responses_.push_back(std::move(f->payload));
  }
}

std::optional<std::string> Harness::Call(std::string_view method, std::string_view params) {
  uint64_t id = nextID_++;
  Send(id, method, params);
  return Response(id);
}

std::optional<std::string> Harness::Hello() { return Call("hello", "{\"major\":1,\"minor\":20}"); }

std::vector<std::string> Harness::TakeEvents() {
  std::vector<std::string> e;
  // Leaves the store empty, so an event is handed out once. Events get there only while Response
  // is reading.
  e.swap(events_);
  return e;
}

}  // namespace qm::api
