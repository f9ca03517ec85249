// An open channel to one device: whole messages as padded records over TLS,
// with keepalives when this side was silent, a watchdog on the peer's silence,
// an age limit and a byte ceiling, and hooks run once when it closes.
//
// Threads: a Conn owns two threads, its timers and its keepalive task, both
// joined by the destructor (which closes the channel first). One thread reads;
// any number may write, each WriteAll one uninterrupted TLS write. Close may be
// called from any thread, any number of times.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/secure/channel.hpp"
#include "host/secure/identity.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/sync.hpp"
#include "lib/tls13/tls13.hpp"

namespace qm::secure {

// The tunnel stream under TLS. Close must unblock a pending Read or Write and
// is safe from any thread, any number of times.
class RawStream : public tls13::Stream {
 public:
  virtual void Close() = 0;
};

// A RawStream over a connected socket it owns; Close shuts it down both ways,
// the descriptor goes with the object.
class SocketRaw : public RawStream {
 public:
  explicit SocketRaw(int fd) : fd_(fd), io_(fd) {}
  ~SocketRaw() override;
  Result<size_t> Read(char* buf, size_t n) override { return io_.Read(buf, n); }
  Status Write(std::string_view bytes) override { return io_.Write(bytes); }
  void Close() override;

 private:
  int fd_;
  tls13::SocketStream io_;
};

// Actions run at a time of a clock, one after another on one owned thread.
// Actions must not block: they close streams or hand work elsewhere.
class Timers {
 public:
  explicit Timers(const base::Clock& clock);
  ~Timers() { Close(); }
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // An id for Stop; 0 once closed (nothing is armed).
  uint64_t Arm(Duration d, std::function<void()> action);
  // Whether the action had not run and now never will.
  bool Stop(uint64_t id);
  // Drops what is armed and joins the thread; Arm arms nothing after it.
  void Close();
  const base::Clock& clock() const { return clock_; }

 private:
  void run();
  const base::Clock& clock_;
  base::Mutex mu_;
  std::map<std::pair<base::SteadyTime, uint64_t>, std::function<void()>> due_ QM_GUARDED_BY(mu_);
  std::map<uint64_t, base::SteadyTime> at_ QM_GUARDED_BY(mu_);
  uint64_t next_ QM_GUARDED_BY(mu_) = 1;
  bool closed_ QM_GUARDED_BY(mu_) = false;
  base::CancelFunc wake_ QM_GUARDED_BY(mu_);
  // When the thread wakes by itself: none while it sleeps until woken, the
  // distant past while it is up.
  std::optional<base::SteadyTime> wakesAt_ QM_GUARDED_BY(mu_) = base::SteadyTime::min();
  std::thread thread_;
};

// The raw stream with a watchdog: a read that waits longer than idle closes
// the stream. Every other operation goes straight through.
class idleConn : public RawStream {
 public:
  explicit idleConn(std::shared_ptr<RawStream> raw) : raw_(std::move(raw)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Status Write(std::string_view bytes) override { return raw_->Write(bytes); }
  void Close() override { raw_->Close(); }
  // 0 turns the watchdog off; timers must outlive the reads.
  void setIdle(Duration d, Timers* timers);

 private:
  std::shared_ptr<RawStream> raw_;
  base::Mutex mu_;
  Duration idle_ QM_GUARDED_BY(mu_){};
  Timers* timers_ QM_GUARDED_BY(mu_) = nullptr;
};

// "secure: an empty message is a keepalive".
const Error& ErrEmptyMessage();

class Conn {
 public:
  // Takes the established TLS server. The limit follows its protocol; the
  // watchdog gets the timing's Idle and the keepalive task starts.
  // buffered: application data the handshake already took from TLS.
  static std::unique_ptr<Conn> newConn(std::shared_ptr<idleConn> raw, tls13::Server tc, PublicKeys peer,
                                       Timing timing, const base::Clock& clock = base::SystemClock(),
                                       std::string buffered = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next message that is not a keepalive. Any failure closes the channel.
  Result<std::string> Read(const base::Ctx& ctx);
  Status Write(const base::Ctx& ctx, std::string_view message) { return WriteAll(ctx, {message}); }
  // Consecutive records in one TLS write; an empty list is one keepalive.
  Status WriteAll(const base::Ctx& ctx, const std::vector<std::string_view>& messages);
  Status Close();

  const PublicKeys& Peer() const { return peer_; }
  const base::Event& Done() const { return done_; }
  const std::string& ALPN() const { return alpn_; }
  size_t Limit() const { return limit_; }

  // The action once after d, unless the channel closed first; it runs on the
  // keepalive task, so it may close the channel.
  void after(Duration d, std::function<void()> action);
  // The action when the channel closes, or now when it is closed already.
  void whenClosed(std::function<void()> action);
  // Adds n to the bytes carried and closes the channel at the ceiling.
  void count(int64_t n);
  void setMaxBytes(int64_t n);
  int64_t bytes() const;

 private:
  Conn(std::shared_ptr<idleConn> raw, tls13::Server tc, PublicKeys peer, Timing timing, const base::Clock& clock);
  Status write(const std::vector<std::string_view>& messages);
  Status tlsWrite(std::string_view plain);
  Status flush();
  void keepalive();
  void post(std::function<void()> fn);

  // A tls13::Stream over the TLS connection, for readRecord.
  struct Plain : tls13::Stream {
    Conn* c;
    Result<size_t> Read(char* buf, size_t n) override;
    Status Write(std::string_view) override { return Fail(base::New("read only")); }
  };

  Timers timers_;
  std::shared_ptr<idleConn> raw_;
  base::Mutex tlsMu_;  // the TLS state, shared by the reader and the writers
  tls13::Server tc_ QM_GUARDED_BY(tlsMu_);
  std::string alpn_;
  PublicKeys peer_;
  size_t limit_;
  Duration keepaliveEvery_;
  base::Mutex writeMu_;  // one whole TLS write at a time, in order on the stream
  std::string out_ QM_GUARDED_BY(writeMu_);

  // Reader's own state.
  std::string in_;
  size_t inAt_ = 0;
  std::string rawBuf_;
  Plain plain_;

  mutable base::Mutex mu_;
  base::CancelFunc kick_ QM_GUARDED_BY(mu_);  // wakes the keepalive task
  int64_t bytes_ QM_GUARDED_BY(mu_) = 0;
  int64_t maxBytes_ QM_GUARDED_BY(mu_) = 0;
  base::SteadyTime lastSent_ QM_GUARDED_BY(mu_);
  std::vector<uint64_t> timerIds_ QM_GUARDED_BY(mu_);
  std::vector<std::function<void()>> onClose_ QM_GUARDED_BY(mu_);
  std::vector<std::function<void()>> posted_ QM_GUARDED_BY(mu_);
  bool closed_ QM_GUARDED_BY(mu_) = false;
  Error closeErr_ QM_GUARDED_BY(mu_);
  base::Event done_;
  std::thread keepalive_;
};

namespace detail {
// Runs the TLS server handshake over the stream; the alert of a failure has
// been written when it returns.
Result<tls13::Server> serverHandshake(tls13::Stream& raw, tls13::Config config);
}  // namespace detail

}  // namespace qm::secure
