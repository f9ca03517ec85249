/*
 * Moves whole messages over one TLS connection and ends that connection exactly once, whoever asks
 * for it. Incoming bytes go from the raw stream through the TLS state into a plaintext buffer that
 * the record reader drains; outgoing records are gathered, encrypted and written in one go. One
 * thread runs timers and another sends keepalives and runs actions handed to it. Three locks
 * divide the state: mu_ for bookkeeping, writeMu_ for stream order and tlsMu_ for the TLS state,
 * with writeMu_ taken before tlsMu_. Blocking I/O never happens under tlsMu_ or mu_.
 */
#include "host/secure/conn.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "lib/base/gofmt.hpp"
#include "lib/guard/guard.hpp"

namespace qm::secure {

using namespace std::chrono_literals;

SocketRaw::~SocketRaw() { ::close(fd_); }

// Only shuts the socket down, so a thread still inside a read or write wakes up while the
// descriptor number stays ours. Closing it here could let the number be reused under that thread.
void SocketRaw::Close() { ::shutdown(fd_, SHUT_RDWR); }

// ---- Timers ----

Timers::Timers(const base::Clock& clock) : clock_(clock) {
  thread_ = std::thread([this] { run(); });
}

void Timers::Close() {
  {
    base::Lock l(mu_);
    if (closed_) {
      if (!thread_.joinable()) return;
    }
    closed_ = true;
    due_.clear();
    at_.clear();
    wake_();
  }
  // An action that calls Close runs on this very thread, which cannot join itself; the join is
  // then left to a later call.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

uint64_t Timers::Arm(Duration d, std::function<void()> action) {
  base::Lock l(mu_);
  if (closed_) return 0;
  uint64_t id = next_++;
  auto at = clock_.Steady() + d;
  // The id in the key keeps equal times apart and runs them in the order they were armed.
  due_.emplace(std::pair{at, id}, std::move(action));
  at_.emplace(id, at);
  // Only an action due before the thread wakes anyway needs it woken: a
  // watchdog armed and stopped around every read would otherwise wake it
  // every read.
  if (!wakesAt_ || at < *wakesAt_) wake_();
  return id;
}

// Looks up the time in at_ to rebuild the key of due_. False also covers an action already taken
// by run, which may still be executing.
bool Timers::Stop(uint64_t id) {
  base::Lock l(mu_);
  auto it = at_.find(id);
  if (it == at_.end()) return false;
  due_.erase({it->second, id});
  at_.erase(it);
  return true;
}

// Each round either takes the earliest due action or works out how long to sleep. The cancel
// function is stored under the same lock as that decision, so an Arm that slips in before the
// sleep starts cancels its context and is not missed.
void Timers::run() {
  for (;;) {
    std::function<void()> fire;
    std::optional<base::SteadyTime> at;  // none armed: until woken
    base::Ctx ctx = base::Ctx::Background();
    {
      base::Lock l(mu_);
      if (closed_) return;
      if (!due_.empty()) {
        auto it = due_.begin();
        auto now = clock_.Steady();
        if (it->first.first <= now) {
          fire = std::move(it->second);
          at_.erase(it->first.second);
          due_.erase(it);
        } else {
          at = it->first.first;
        }
      }
      if (!fire) {
        auto [c, cancel] = base::WithCancel(base::Ctx::Background());
        ctx = c;
        wake_ = cancel;
        wakesAt_ = at;
      } else {
        // No time is earlier than this, so Arm skips the wake while an action runs; the next round
        // looks at due_ again anyway.
        wakesAt_ = base::SteadyTime::min();
      }
    }
    if (fire) {
      try {
        // Runs without mu_, so an action may itself arm or stop timers.
        fire();
      } catch (...) {
        guard::Recover("running a channel timer");
      }
      continue;
    }
    if (at)
      clock_.SleepUntil(ctx, *at);
    else
      clock_.Sleep(ctx, 24h * 365);
  }
}

// ---- idleConn ----

void idleConn::setIdle(Duration d, Timers* timers) {
  base::Lock l(mu_);
  idle_ = d;
  timers_ = timers;
}

Result<size_t> idleConn::Read(char* buf, size_t n) {
  Duration idle;
  Timers* timers;
  {
    base::Lock l(mu_);
    idle = idle_;
    timers = timers_;
  }
  uint64_t id = 0;
  // The action holds its own reference to the stream. Arm gives 0 once the timers are closed, and
  // then there is nothing to stop.
  if (idle > Duration{} && timers) id = timers->Arm(idle, [raw = raw_] { raw->Close(); });
  auto r = raw_->Read(buf, n);
  if (id) timers->Stop(id);
  return r;
}

// ---- Conn ----

const Error& ErrEmptyMessage() {
  static const Error e = base::New("secure: an empty message is a keepalive");
  return e;
}

std::unique_ptr<Conn> Conn::newConn(std::shared_ptr<idleConn> raw, tls13::Server tc, PublicKeys peer, Timing timing,
                                    const base::Clock& clock, std::string buffered) {
  auto c = std::unique_ptr<Conn>(new Conn(std::move(raw), std::move(tc), std::move(peer), timing, clock));
  c->in_ = std::move(buffered);
  base::Lock l(c->tlsMu_);
  // Bytes the handshake already took come first, then what TLS still holds, which keeps the
  // stream's order. The lock is needed because the constructor has already started the keepalive
  // task.
  c->in_ += c->tc_.TakeData();
  return c;
}

Conn::Conn(std::shared_ptr<idleConn> raw, tls13::Server tc, PublicKeys peer, Timing timing, const base::Clock& clock)
    : timers_(clock), raw_(std::move(raw)), tc_(std::move(tc)), peer_(std::move(peer)) {
  Timing t = timing.withDefaults();
  alpn_ = tc_.Params().protocol;
  limit_ = alpn_ == ProtocolPairing ? PairingLimit : RegularLimit;
  keepaliveEvery_ = t.Keepalive;
  plain_.c = this;
  {
    base::Lock l(mu_);
    lastSent_ = clock.Steady();
  }
  raw_->setIdle(t.Idle, &timers_);
  keepalive_ = std::thread([this] {
    try {
      keepalive();
    } catch (...) {
      guard::Recover("keeping a connection alive");
    }
  });
}

// The order matters: Close wakes the keepalive task so the join can finish, and the watchdog is
// detached before the timers end because raw_ is shared and may outlive them. Joining also means a
// Conn must not be destroyed from its own keepalive task.
Conn::~Conn() {
  Close();
  if (keepalive_.joinable()) keepalive_.join();
  raw_->setIdle(Duration{}, nullptr);
  timers_.Close();
}

// Holds writeMu_ from taking the ciphertext until it is written. TLS records are numbered, so two
// writers swapping places in between would break decryption at the peer.
Status Conn::flush() {
  base::Lock w(writeMu_);
  {
    base::Lock l(tlsMu_);
    tc_.TakeOutput(out_);
  }
  if (out_.empty()) return {};
  return raw_->Write(out_);
}

Status Conn::tlsWrite(std::string_view plain) {
  base::Lock w(writeMu_);
  {
    base::Lock l(tlsMu_);
    if (auto s = tc_.Write(plain); !s) return s;
    tc_.TakeOutput(out_);
  }
  return raw_->Write(out_);
}

// Hands out buffered plaintext before asking the stream for more. With 10 bytes buffered, 6 of
// them used and n of 8, it returns the remaining 4.
Result<size_t> Conn::Plain::Read(char* buf, size_t n) {
  Conn& c = *this->c;
  for (;;) {
    if (c.inAt_ < c.in_.size()) {
      size_t k = std::min(n, c.in_.size() - c.inAt_);
      std::memcpy(buf, c.in_.data() + c.inAt_, k);
      c.inAt_ += k;
      return k;
    }
    bool pending;
    {
      base::Lock l(c.tlsMu_);
      if (c.tc_.PeerClosed()) return size_t(0);
    }
    c.rawBuf_.resize(64 * 1024);
    auto r = c.raw_->Read(c.rawBuf_.data(), c.rawBuf_.size());
    if (!r) return Fail(r.error());
    if (*r == 0) return size_t(0);
    Status fed;
    {
      base::Lock l(c.tlsMu_);
      fed = c.tc_.Feed(std::string_view(c.rawBuf_.data(), *r));
      c.inAt_ = 0;
      c.tc_.TakeData(c.in_);
      pending = c.tc_.Pending();
    }
    // A key update's answer or an alert goes out in order with the writers'.
    if (pending) {
      auto s = c.flush();
      // When both the feed and the flush fail, the feed's error is the one reported, as it is the
      // cause.
      if (!s && fed) return Fail(s.error());
    }
    if (!fed) return Fail(fed.error());
  }
}

Result<std::string> Conn::Read(const base::Ctx& ctx) {
  auto reg = ctx.OnDone([this] { Close(); });
  for (;;) {
    auto rec = readRecord(plain_, limit_);
    if (!rec) {
      Close();
      return Fail(rec.error());
    }
    // Counted before the emptiness check, so keepalives use up the ceiling too. A message that
    // reaches the ceiling is still returned, though the channel is closed by then.
    count(int64_t(RecordSize(rec->size())));
    if (!rec->empty()) return std::move(*rec);
  }
}

// Builds every record before sending, so one oversize message keeps the whole list off the wire.
// It leaves closing after a failure to its callers.
Status Conn::write(const std::vector<std::string_view>& messages) {
  std::string buf;
  if (messages.empty()) {
    (void)appendRecord(buf, {}, limit_);
  } else {
    for (auto m : messages)
      if (auto s = appendRecord(buf, m, limit_); !s) return s;
  }
  if (auto s = tlsWrite(buf); !s) return s;
  {
    base::Lock l(mu_);
    lastSent_ = timers_.clock().Steady();
  }
  // Called with no lock held, since reaching the ceiling calls Close, which takes mu_ and
  // writeMu_.
  count(int64_t(buf.size()));
  return {};
}

Status Conn::WriteAll(const base::Ctx& ctx, const std::vector<std::string_view>& messages) {
  for (auto m : messages)
    if (m.empty()) return Fail(ErrEmptyMessage());
  auto reg = ctx.OnDone([this] { Close(); });
  if (auto s = write(messages); !s) {
    Close();
    return s;
  }
  return {};
}

// The first caller does the work; later ones get success at once, perhaps before the first has
// finished. Timers and hooks are swapped out under mu_ but handled after it is released, so a hook
// may call back into the channel.
Status Conn::Close() {
  std::vector<uint64_t> timers;
  std::vector<std::function<void()>> hooks;
  {
    base::Lock l(mu_);
    if (closed_) return {};
    closed_ = true;
    timers.swap(timerIds_);
    hooks.swap(onClose_);
    posted_.clear();
    kick_();
  }
  done_.Set();
  for (auto id : timers) timers_.Stop(id);
  // close_notify can block on a stuck stream; closing the stream unblocks it.
  uint64_t guardId = timers_.Arm(1s, [raw = raw_] { raw->Close(); });
  Status result;
  {
    base::Lock w(writeMu_);
    {
      base::Lock l(tlsMu_);
      tc_.Close();
      tc_.TakeOutput(out_);
    }
    if (!out_.empty()) result = raw_->Write(out_);
  }
  raw_->Close();
  timers_.Stop(guardId);
  for (auto& h : hooks) h();
  return result;
}

void Conn::post(std::function<void()> fn) {
  base::Lock l(mu_);
  if (closed_) return;
  posted_.push_back(std::move(fn));
  kick_();
}

void Conn::after(Duration d, std::function<void()> action) {
  // Held across Arm and push_back: Close either finds the id in the list or has already set
  // closed_, so no timer slips past it.
  base::Lock l(mu_);
  if (closed_) return;
  // Actions may close the channel, which blocks for up to a second: they run on
  // the keepalive task so the timers stay free to break a stuck close.
  uint64_t id = timers_.Arm(d, [this, a = std::move(action)]() mutable { post(std::move(a)); });
  if (id) timerIds_.push_back(id);
}

void Conn::whenClosed(std::function<void()> action) {
  {
    base::Lock l(mu_);
    if (!closed_) {
      onClose_.push_back(std::move(action));
      return;
    }
  }
  action();
}

void Conn::count(int64_t n) {
  int64_t total, ceiling;
  {
    base::Lock l(mu_);
    bytes_ += n;
    total = bytes_;
    ceiling = maxBytes_;
  }
  // A ceiling of 0 means none. With 3072, a total of 2048 stays open and the next 1024 closes.
  if (ceiling > 0 && total >= ceiling) Close();
}

void Conn::setMaxBytes(int64_t n) {
  base::Lock l(mu_);
  maxBytes_ = n;
}

int64_t Conn::bytes() const {
  base::Lock l(mu_);
  return bytes_;
}

// Writers only update lastSent_ and never wake this task, which corrects its deadline on waking.
// With an interval of 30s and a last write at 20s, it wakes at 30s, finds 20s remaining and sleeps
// until 50s.
void Conn::keepalive() {
  const base::Clock& clock = timers_.clock();
  auto deadline = clock.Steady() + keepaliveEvery_;
  for (;;) {
    base::Ctx ctx = base::Ctx::Background();
    std::vector<std::function<void()>> work;
    {
      base::Lock l(mu_);
      if (closed_) return;
      work.swap(posted_);
      if (work.empty()) {
        auto [c, cancel] = base::WithCancel(base::Ctx::Background());
        ctx = c;
        kick_ = cancel;
      }
    }
    if (!work.empty()) {
      for (auto& w : work) w();
      // Goes round again because the work may have closed the channel or posted more.
      continue;
    }
    auto now = clock.Steady();
    if (now < deadline) {
      clock.SleepUntil(ctx, deadline);
      continue;
    }
    base::SteadyTime last;
    {
      base::Lock l(mu_);
      last = lastSent_;
    }
    Duration remaining = keepaliveEvery_ - (now - last);
    if (remaining < 1ns) {
      if (!write({})) {
        Close();
        return;
      }
      deadline = clock.Steady() + keepaliveEvery_;
    } else {
      deadline = now + remaining;
    }
  }
}

namespace detail {

Result<tls13::Server> serverHandshake(tls13::Stream& raw, tls13::Config config) {
  tls13::Server s(std::move(config));
  std::string out;
  std::string buf(16 * 1024, '\0');
  for (;;) {
    // Output goes out before the Established check, so the server's last bytes are not left behind
    // when the loop ends.
    if (s.Pending()) {
      s.TakeOutput(out);
      if (auto w = raw.Write(out); !w) return Fail(w.error());
    }
    if (s.Established()) return s;
    auto r = raw.Read(buf.data(), buf.size());
    if (!r) return Fail(r.error());
    if (*r == 0) return Fail(base::ErrUnexpectedEOF());
    if (auto f = s.Feed(std::string_view(buf.data(), *r)); !f) {
      s.TakeOutput(out);
      if (!out.empty()) (void)raw.Write(out);
      return Fail(f.error());
    }
  }
}

}  // namespace detail
}  // namespace qm::secure
