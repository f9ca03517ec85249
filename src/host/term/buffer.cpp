/*
 * Keeps a terminal's printed bytes in a bounded replay ring and passes them on to attached
 * readers. output::publish writes to the ring and to the readers' pending_ under the output's
 * mutex, then signals their Wake objects once that mutex is free; Next and NextPaced go through
 * TryNext, which swaps pending_ out under the same mutex. Reservations follow the bytes: hold adds
 * them to release_, TryNext moves them to given_, and the next TryNext, GiveBack or Close runs
 * them outside the mutex.
 */
#include "host/term/buffer.hpp"
#include "lib/base/sync.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>

namespace qm::term {

const Error& ErrFellBehind() {
  static const Error e = base::New("term: reader fell too far behind");
  return e;
}

namespace detail {

namespace {
constexpr size_t FirstGrowth = 4096;
constexpr size_t PartialLine = 4096;  // how far the partial first line is looked for
}  // namespace

// ---- ring ----

void ring::write(std::string_view p) {
  const size_t n = p.size();
  if (n == 0) return;
  if (full_) {
    writeFull(p);
    return;
  }
  const size_t stored = buf_.size();
  // Strictly less: a total of exactly size_ already takes the wrapping path below, so buf_ holds
  // fewer than size_ bytes as long as full_ is false.
  if (stored + n < size_) {
    if (stored + n > buf_.capacity()) {
      // With 100 bytes stored and 4000 more coming, a capacity of 4096 is too small for 4100 and
      // becomes 8192.
      size_t cap = std::max(buf_.capacity() * 2, FirstGrowth);
      while (cap < stored + n) cap *= 2;
      buf_.reserve(std::min(cap, size_));
    }
    buf_.insert(buf_.end(), p.begin(), p.end());
    return;
  }
  // Full from now on: exactly size bytes that wrap.
  std::vector<char> old;
  // Set aside because assign overwrites buf_. These bytes are fewer than size_, so writing them
  // from next_ = 0 leaves next_ right behind them for p.
  old.swap(buf_);
  buf_.assign(size_, 0);
  next_ = 0;
  full_ = true;
  writeFull(std::string_view(old.data(), old.size()));
  writeFull(p);
}

void ring::writeFull(std::string_view p) {
  const size_t n = p.size();
  if (n == 0) return;
  if (n >= size_) {
    std::memcpy(buf_.data(), p.data() + (n - size_), size_);
    next_ = 0;
    return;
  }
  // With size_ 64, next_ 60 and n 10, 4 bytes go to 60..63 and 6 to 0..5; next_ becomes 6, which
  // is also where the oldest byte now is.
  size_t first = std::min(n, size_ - next_);
  std::memcpy(buf_.data() + next_, p.data(), first);
  if (first < n) std::memcpy(buf_.data(), p.data() + first, n - first);
  next_ = (next_ + n) % size_;
}

std::string ring::range(size_t from, size_t to) const {
  std::string out;
  if (from >= to) return out;
  out.resize(to - from);
  if (!full_) {
    std::memcpy(out.data(), buf_.data() + from, to - from);
    return out;
  }
  // Content position i is buf_[(next_ + i) % size_].
  size_t start = (next_ + from) % size_;
  size_t first = std::min(to - from, size_ - start);
  std::memcpy(out.data(), buf_.data() + start, first);
  if (first < to - from) std::memcpy(out.data() + first, buf_.data(), to - from - first);
  return out;
}

// Searches one contiguous stretch of buf_ at a time, at most two when full, and returns a content
// position, not an index into buf_.
size_t ring::find(size_t from, size_t to, char c) const {
  while (from < to) {
    size_t start = full_ ? (next_ + from) % size_ : from;
    size_t seg = std::min(to - from, full_ ? size_ - start : to - from);
    const void* hit = std::memchr(buf_.data() + start, c, seg);
    if (hit) return from + size_t(static_cast<const char*>(hit) - (buf_.data() + start));
    from += seg;
  }
  return to;
}

// Before the ring is full its first line is whole, so nothing is skipped. Without a line feed in
// the first 4096 bytes the content starts at the oldest byte, rather than losing a very long line.
size_t ring::skip() const {
  if (!full_) return 0;
  size_t lim = std::min(size_, PartialLine);
  size_t lf = find(0, lim, '\n');
  return lf < lim ? lf + 1 : 0;
}

std::string ring::content() const { return range(skip(), len()); }

std::pair<std::string, bool> ring::tail(size_t max) const {
  const size_t total = len();
  const size_t from = skip();
  if (max >= total - from) return {range(from, total), false};
  // For "ab\ncd\nef" and max 5, start is 3 and the line feed is at 5, so "ef" is returned.
  size_t start = total - max;
  size_t lf = find(start, total, '\n');
  if (lf < total) start = lf + 1;
  return {range(start, total), true};
}

}  // namespace detail

// ---- Reader ----

// The reader's wake-up queue with room for one signal; its own lock, so that a
// publisher's wake never waits for anything but a few instructions.
struct Reader::Wake {
  base::Mutex mu;
  std::condition_variable cv;
  // Stays true until a Wait takes it: a signal sent before the wait is not lost, and several merge
  // into one.
  bool set QM_GUARDED_BY(mu) = false;

  std::shared_ptr<const std::function<void()>> notify QM_GUARDED_BY(mu);

  void Signal() {
    std::shared_ptr<const std::function<void()>> n;
    {
      base::Lock l(mu);
      set = true;
      cv.notify_all();
      n = notify;
    }
    if (n) (*n)();
  }
  // True after a wake; false when ctx ended first.
  static bool Wait(const std::shared_ptr<Wake>& w, const Ctx& ctx) {
    // The callback locks mu so that its notify cannot fall between the waiter's check of
    // ctx.Done() and its sleep, where it would be missed.
    auto reg = ctx.OnDone([w] {
      base::Lock l(w->mu);
      w->cv.notify_all();
    });
    base::UniqueLock l(w->mu);
    w->cv.wait(l.native(), [&]() QM_REQUIRES(w->mu) { return w->set || ctx.Done(); });
    if (!w->set) return false;
    w->set = false;
    return true;
  }
};

Reader::Reader(Private, std::shared_ptr<detail::output> out, Budget budget, bool remote, const base::Clock& clock)
    : out_(std::move(out)), remote_(remote), clock_(clock), ready_(std::make_shared<Wake>()), budget_(std::move(budget)) {}

Reader::~Reader() { Close(); }

// Asks only for what held_ does not cover, rounded up to a step: with 262144 held and 300000
// needed, the missing 37856 becomes another 262144. A refusal leaves held_ and release_ as they
// were and puts the error in refused_ for attach.
bool Reader::hold(size_t n) {
  if (!budget_) return true;
  if (held_ >= int64_t(n)) return true;
  int64_t ask = std::max(int64_t(n) - held_, BudgetStep);
  auto r = budget_(ask);
  if (!r) {
    refused_ = r.error();
    return false;
  }
  held_ += ask;
  release_.push_back(std::move(*r));
  return true;
}

// Tries before it waits, so a wake left over from bytes already taken just costs one more round.
Result<std::string> Reader::Next(const Ctx& ctx) {
  for (;;) {
    auto r = TryNext();
    if (!r || !r->empty()) return r;
    if (!Wake::Wait(ready_, ctx)) return Fail(ctx.Err());
  }
}

Result<std::string> Reader::NextPaced(const Ctx& ctx) {
  if (paced_) {
    auto since = clock_.Steady() - *paced_;
    if (since < Pace && !clock_.Sleep(ctx, Pace - since)) return Fail(ctx.Err());
  }
  auto r = Next(ctx);
  paced_ = clock_.Steady();
  return r;
}

Result<std::string> Reader::TryNext() {
  std::string taken;
  Error err;
  std::vector<std::function<void()>> previous;
  {
    base::Lock l(out_->mu_);
    taken.swap(pending_);
    err = err_;
    previous.swap(given_);
    if (!taken.empty()) {
      // given_ was emptied above, so release_ ends up empty and held_ restarts at 0: later bytes
      // need reservations of their own while the old ones still cover taken.
      given_.swap(release_);
      held_ = 0;
    }
  }
  for (auto& f : previous) f();
  // err_ is not cleared, so pending bytes come out first and later calls repeat the error.
  if (taken.empty() && err) return Fail(err);
  return taken;
}

std::chrono::nanoseconds Reader::PaceLeft() const {
  if (!paced_) return {};
  auto since = clock_.Steady() - *paced_;
  if (since >= Pace) return {};
  return Pace - since;
}

void Reader::Paced() { paced_ = clock_.Steady(); }

void Reader::GiveBack() {
  std::vector<std::function<void()>> previous;
  {
    base::Lock l(out_->mu_);
    previous.swap(given_);
  }
  for (auto& f : previous) f();
}

void Reader::OnReady(std::function<void()> fn) {
  auto n = std::make_shared<const std::function<void()>>(std::move(fn));
  base::Lock l(ready_->mu);
  ready_->notify = std::move(n);
}

bool Reader::Ready() const {
  base::Lock l(out_->mu_);
  return !pending_.empty() || bool(err_);
}

size_t Reader::Pending() const {
  base::Lock l(out_->mu_);
  return pending_.size();
}

// A second call finds both lists empty, so no release runs twice. err_ is set before the signal,
// so a Next that wakes finds it.
void Reader::Close() {
  std::vector<std::function<void()>> release, given;
  {
    base::Lock l(out_->mu_);
    out_->readers_.erase(this);
    pending_.clear();
    pending_.shrink_to_fit();
    err_ = base::ErrEOF();
    release.swap(release_);
    given.swap(given_);
    held_ = 0;
  }
  ready_->Signal();
  for (auto& f : release) f();
  for (auto& f : given) f();
}

// ---- output ----

namespace detail {

Result<output::Attached> output::attach(Budget budget, bool remote) {
  auto r = std::make_shared<Reader>(Reader::Private{}, shared_from_this(), std::move(budget), remote, clock_);
  Error refused;
  size_t n = 0;
  {
    // Reading the replay and joining readers_ under one lock means no byte is missed or delivered
    // twice between the two.
    base::Lock l(mu_);
    std::string replay;
    if (remote) {
      auto [t, cut] = replay_.tail(RemoteReplay);
      replay = cut ? std::string(EarlierNotice) + t : std::move(t);
    } else {
      replay = replay_.content();
    }
    n = replay.size();
    if (!r->hold(n)) {
      refused = r->refused_;
    } else {
      r->pending_ = std::move(replay);
      if (ended_) r->err_ = base::ErrEOF();
      else readers_.insert(r.get());
    }
  }
  // The refused reader is destroyed outside the lock (it closes itself).
  if (refused) return Fail(refused);
  return Attached{std::move(r), n};
}

void output::publish(std::string_view p) {
  if (p.empty()) return;
  std::vector<std::shared_ptr<Reader::Wake>> wake;
  {
    base::Lock l(mu_);
    if (ended_) return;
    replay_.write(p);
    wake.reserve(readers_.size());
    for (auto it = readers_.begin(); it != readers_.end();) {
      Reader* r = *it;
      const size_t a = r->pending_.size() + p.size();
      bool behind = false;
      bool skipped = false;
      if (r->remote_ && a > RemoteBehind) {
        // replay_ already contains p, so this tail ends with it; skipped then keeps p from being
        // appended a second time.
        std::string np = std::string(SkippedNotice) + replay_.tail(RemoteSkipTo).first;
        if (r->hold(np.size())) {
          r->pending_ = std::move(np);
          skipped = true;
        } else {
          behind = true;
        }
      } else if (!r->remote_ && a > LocalBehind) {
        behind = true;
      } else if (!r->hold(a)) {
        behind = true;
      }
      if (!behind && !skipped) r->pending_.append(p);
      // Shared ownership lets the signal below go out without mu_, even if the reader is destroyed
      // by then.
      wake.push_back(r->ready_);
      if (behind) {
        // Its reservations stay until it is closed.
        r->pending_ = std::string();
        r->err_ = ErrFellBehind();
        it = readers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : wake) w->Signal();
}

void output::end() {
  std::vector<std::shared_ptr<Reader::Wake>> wake;
  {
    base::Lock l(mu_);
    ended_ = true;
    for (Reader* r : readers_) {
      r->err_ = base::ErrEOF();
      wake.push_back(r->ready_);
    }
    readers_.clear();
  }
  for (auto& w : wake) w->Signal();
}

size_t output::readersForTest() const {
  base::Lock l(mu_);
  return readers_.size();
}

size_t output::ringCapacityForTest() const {
  base::Lock l(mu_);
  return replay_.capacity();
}

}  // namespace detail
}  // namespace qm::term
