#include "host/tunnel/conns.hpp"

#include "host/api/plane.hpp"
#include "lib/base/gofmt.hpp"

namespace qm::tunnel {

using namespace std::chrono_literals;

namespace {
const Error& errClosed() {
  static const Error e = base::New("use of closed network connection");
  return e;
}
// Messages read ahead of the RPC connection; the reader waits beyond this.
constexpr size_t ReadAhead = 8;
constexpr auto WriteTimeout = 30s;
}  // namespace

Result<size_t> streamConn::Read(char* buf, size_t n) {
  if (closed_) return Fail(errClosed());
  auto r = ws_->ReadSome(Ctx::Background(), buf, n);
  if (!r && closed_) return Fail(errClosed());
  if (!r && base::As<http::WSClosedError>(r.error())) return Fail(base::ErrEOF());
  return r;
}

Status streamConn::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (closed_) return Fail(errClosed());
    size_t n = std::min(bytes.size(), TunnelMessageMost);
    if (auto s = ws_->Write(Ctx::Background(), bytes.substr(0, n), true); !s) {
      if (closed_) return Fail(errClosed());
      return s;
    }
    bytes.remove_prefix(n);
  }
  return {};
}

void streamConn::Close() {
  std::call_once(once_, [this] {
    closed_ = true;
    if (dropped_) dropped_();
    ws_->Close();
  });
}

apiConn::apiConn(std::shared_ptr<secure::Conn> c) : c_(std::move(c)) {
  reader_ = std::thread([this] { readLoop(); });
}

apiConn::~apiConn() { Join(); }

void apiConn::Join() {
  Close();
  // The reading thread holds no reference to this connection and runs the
  // loop only while attached, so it can never be the one that lets go of it.
  if (reader_.joinable()) reader_.join();
}

void apiConn::signal() {
  if (wake_) wake_->Signal();
}

void apiConn::readLoop() {
  api::MarkNetworkThread();
  for (;;) {
    auto m = c_->Read(Ctx::Background());
    base::UniqueLock l(mu_);
    if (!m) {
      if (!err_) err_ = m.error();
      closed_ = true;
      signal();
      return;
    }
    in_.push_back(std::move(*m));
    signal();
    // This thread is awake already: waking the loop's own takes longer than
    // running the message's work here. The strand keeps the two apart.
    if (asio::io_context* io = loop_) {
      running_ = true;
      l.unlock();
      io->poll();
      l.lock();
      running_ = false;
      ran_.notify_all();
    }
    while (in_.size() >= ReadAhead && !closed_) room_.wait(l);
    if (closed_) return;
  }
}

asio::awaitable<Result<std::string>> apiConn::Read(Ctx ctx) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<api::StrandWake> w;
  {
    base::Lock l(mu_);
    if (!wake_) wake_ = api::StrandWake::Make(ex);
    w = wake_;
  }
  auto reg = ctx.OnDone([this] {
    base::Lock l(mu_);
    signal();
  });
  for (;;) {
    {
      base::Lock l(mu_);
      // A context that ended fails the read even with a message waiting.
      if (ctx.Done()) co_return Fail(ctx.Err());
      if (!in_.empty()) {
        std::string m = std::move(in_.front());
        in_.pop_front();
        room_.notify_all();
        co_return m;
      }
      if (closed_) co_return Fail(err_ ? err_ : errClosed());
    }
    co_await w->Wait();
  }
}

asio::awaitable<Status> apiConn::Write(Ctx ctx, std::string_view msg) {
  std::vector<std::string_view> one{msg};
  co_return co_await WriteAll(std::move(ctx), one);
}

asio::awaitable<Status> apiConn::WriteAll(Ctx ctx, const std::vector<std::string_view>& msgs) {
  // The loop is this tunnel's own, so the write may hold it: the reading
  // thread keeps taking messages meanwhile.
  auto [wctx, cancel] = base::WithTimeout(ctx, WriteTimeout);
  auto s = c_->WriteAll(wctx, msgs);
  cancel();
  co_return s;
}

void apiConn::Close() {
  {
    base::Lock l(mu_);
    closed_ = true;
    room_.notify_all();
    signal();
  }
  c_->Close();
}

void apiConn::Attach(asio::io_context& io) {
  base::Lock l(mu_);
  loop_ = &io;
}

void apiConn::Detach() {
  base::UniqueLock l(mu_);
  wake_.reset();
  loop_ = nullptr;
  while (running_) ran_.wait(l);
}

}  // namespace qm::tunnel
