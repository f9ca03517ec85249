// A terminal's output: everything its program prints passes through one output,
// which keeps the newest 512 KiB in a replay ring and hands every byte printed
// after a reader attached to that reader. A reader that attaches late starts with
// a replay of the ring, so its screen shows what the terminal shows.
//
// A reader never holds memory without limit: every byte it has not taken yet is
// reserved against the Budget its owner gave (a connection's receive budget, or
// the screen readers' shared one). A remote reader that falls behind by more than
// 128 KiB skips ahead to the newest output, with a notice; a local reader that
// falls behind by more than 4 MiB, or whose budget refuses, is cut off
// (ErrFellBehind) and leaves. The publisher never waits for a reader.
//
//   auto a = out->attach(budget, false);   // the reader, and the replay's length
//   while (auto chunk = a->reader->NextPaced(ctx)) send(*chunk);
//   a->reader->Close();                    // gives back everything it holds
//
// Threads: publish comes from the terminal's reading task (and the runner's
// Print); attach, Next, NextPaced and Close from the readers' own threads (or,
// for a reader driven by OnReady, TryNext from one thread at a time). The
// output's lock guards the ring, the reader set and every reader's state but its
// pacing time, which only the reader's own thread touches. Budgets are asked
// with that lock held, so a Budget must never call back into the terminal;
// release functions run outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/sync.hpp"

namespace qm::term {

// Reserves n bytes: a release function that acts once, or a refusal.
using Budget = std::function<Result<std::function<void()>>(int64_t n)>;

// "term: reader fell too far behind".
const Error& ErrFellBehind();

// The newest output every terminal keeps for replay.
inline constexpr size_t RingSize = 524288;
// What a remote reader starts with at most, and how far it may fall behind
// before it skips ahead to the newest 16 KiB.
inline constexpr size_t RemoteReplay = 65536;
inline constexpr size_t RemoteBehind = 131072;
inline constexpr size_t RemoteSkipTo = 16384;
// How far a local reader may fall behind before it is cut off.
inline constexpr size_t LocalBehind = 4194304;
// Budgets are asked for at least this much at a time.
inline constexpr int64_t BudgetStep = 262144;
// NextPaced returns at most once in this time.
inline constexpr auto Pace = std::chrono::milliseconds(16);

// Put in front of a remote reader's replay that was cut, and in place of what a
// remote reader skipped ("\033c" resets the client's screen first).
inline constexpr std::string_view EarlierNotice = "\033[2m[Earlier output not loaded]\033[0m\r\n";
inline constexpr std::string_view SkippedNotice = "\033c\033[2m[Skipped ahead to the latest output]\033[0m\r\n";

namespace detail {

// The replay buffer: the newest min(written, size) bytes. It grows from 4 KiB as
// it is used, so idle terminals stay small, and wraps once full. Not locked: the
// output's lock guards it.
class ring {
 public:
  explicit ring(size_t size = RingSize) : size_(size) {}
  void write(std::string_view p);
  // The bytes held.
  size_t len() const { return full_ ? size_ : buf_.size(); }
  // Up to max of the newest bytes, without the partial first line; cut when the
  // content was longer than max, and then starting after its first line feed.
  std::pair<std::string, bool> tail(size_t max) const;
  // The whole content without its partial first line.
  std::string content() const;
  // The buffer's capacity now (lazy growth).
  size_t capacity() const { return buf_.capacity(); }

 private:
  // Where the content starts once its partial first line is skipped.
  size_t skip() const;
  // Bytes [from, to) of the content in order.
  std::string range(size_t from, size_t to) const;
  // The first position in [from, to) of the content holding c, or to.
  size_t find(size_t from, size_t to, char c) const;
  void writeFull(std::string_view p);

  std::vector<char> buf_;
  size_t size_;
  size_t next_ = 0;  // once full: where the next byte goes
  bool full_ = false;
};

class output;

}  // namespace detail

// One reader of a terminal's output, from attach until Close. It hands out its
// pending bytes before its ending error: end of output (base::ErrEOF()),
// ErrFellBehind, or end of output after Close.
class Reader {
  struct Private {};

 public:
  Reader(Private, std::shared_ptr<detail::output> out, Budget budget, bool remote, const base::Clock& clock);
  ~Reader();  // closes
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Everything pending, waiting while there is nothing; then the ending error;
  // ctx's error when it ends first. The bytes handed out by the call before are
  // given back to the budget only now, when the caller comes back for more.
  Result<std::string> Next(const Ctx& ctx);
  // Next, but never twice within 16 ms: at most about sixty chunks a second.
  Result<std::string> NextPaced(const Ctx& ctx);

  // The same without waiting, for a reader driven by OnReady: everything
  // pending, or empty when nothing is; then the ending error.
  Result<std::string> TryNext();
  // How long until the next chunk may be taken under the pacing of NextPaced
  // (0: now); TryNext takes no notice of it.
  std::chrono::nanoseconds PaceLeft() const;
  // Marks a chunk as taken now for that pacing.
  void Paced();
  // True when TryNext would return something: bytes or the ending error.
  bool Ready() const;
  // The bytes pending: what TryNext would return now.
  size_t Pending() const;
  // Gives back to the budget the bytes the last call handed out, once the
  // caller is done with them and before it comes back for more.
  void GiveBack();
  // Called (from the publisher's thread, or Close's) each time something is
  // pending or the reader ends; it must not call back into the reader.
  void OnReady(std::function<void()> fn);
  // Detaches and gives back everything held; a Next waiting returns end of
  // output. Safe to call more than once.
  void Close();

  bool Remote() const { return remote_; }

 private:
  friend class detail::output;
  struct Wake;

  // Under the output's lock: makes sure n bytes are reserved.
  bool hold(size_t n);

  const std::shared_ptr<detail::output> out_;
  const bool remote_;
  const base::Clock& clock_;
  const std::shared_ptr<Wake> ready_;
  std::optional<base::SteadyTime> paced_;  // the reader's own thread only

  // Guarded by the output's lock.
  std::string pending_;
  Error err_;
  Budget budget_;
  int64_t held_ = 0;
  std::vector<std::function<void()>> release_;
  std::vector<std::function<void()>> given_;
  Error refused_;
};

namespace detail {

// The ring and the readers of one terminal.
class output : public std::enable_shared_from_this<output> {
 public:
  explicit output(const base::Clock& clock = base::SystemClock(), size_t size = RingSize)
      : clock_(clock), replay_(size) {}

  struct Attached {
    std::shared_ptr<Reader> reader;
    size_t replay = 0;  // bytes at the start of the reader's output that are replay
  };
  // A new reader starting with the replay (the newest 64 KiB for a remote one,
  // else the whole ring), or the budget's refusal. After the end, the reader
  // gets the replay and then end of output.
  Result<Attached> attach(Budget budget, bool remote);
  // Freshly printed bytes: to the ring and every reader. Dropped after end.
  void publish(std::string_view p);
  // The program's output is finished: every reader gets what it has and then
  // end of output.
  void end();

  // For tests.
  size_t readersForTest() const;
  size_t ringCapacityForTest() const;

 private:
  friend class term::Reader;
  const base::Clock& clock_;
  mutable base::Mutex mu_;  // guards everything below and the readers' state
  ring replay_ QM_GUARDED_BY(mu_);
  std::unordered_set<Reader*> readers_ QM_GUARDED_BY(mu_);
  bool ended_ QM_GUARDED_BY(mu_) = false;
};

}  // namespace detail
}  // namespace qm::term
