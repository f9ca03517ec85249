/*
 * Opens a pseudo-terminal pair, moves bytes through its controlling side and runs programs on its
 * terminal side. Read, Write and Control count themselves in as users under the lock, then work on
 * the non-blocking descriptor without it; Read and Write, when it would block, poll it together
 * with an eventfd. Close makes that eventfd readable, waits until the user count is zero and only
 * then closes the descriptors. Starting a command passes the terminal on by name and drops the
 * host's own copy; waiting for it records the exit state and keeps a later context end from
 * stopping anything.
 */
#include "pty/pty.hpp"
#include "lib/base/fd.hpp"
#include "lib/base/sync.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

namespace qm::pty {

namespace {

// Only names the controlling side in errors; posix_openpt does the opening.
const char* MasterName = "/dev/ptmx";

Error invalidCommand() { return base::New("pty: invalid command"); }

// The error of an operation on a pty that is closed or closing.
Error closedErr(const char* op) { return base::PathErr(op, MasterName, EBADF); }

enum class Woken { Ready, Closing, Other };

// Waits until fd is ready for events, wake is readable (Closing) or other is
// (Other; -1: none).
Woken waitReady(int fd, short events, int wake, int other = -1) {
  pollfd p[3] = {{fd, events, 0}, {wake, POLLIN, 0}, {other, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, other >= 0 ? 3 : 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Woken::Ready;  // let the caller's next call report the fault
    // Tested first, so a closing pty ends the wait even when fd or other is ready at the same
    // moment.
    if (p[1].revents) return Woken::Closing;
    if (other >= 0 && p[2].revents) return Woken::Other;
    return Woken::Ready;
  }
}

}  // namespace

// The one implementation.
class unixPty final : public UnixPty {
 public:
  unixPty(int master, int slave, int wake, std::string name)
      : master_(master), slave_(slave), wake_(wake), name_(std::move(name)) {}
  ~unixPty() override { (void)Close(); }

  Status Close() override {
    base::UniqueLock l(mu_);
    // A second caller waits for the first to finish, so the descriptors are closed by the time
    // either returns; it succeeds even if the first one failed.
    if (closed_ || closing_) {
      cv_.wait(l.native(), [&]() QM_REQUIRES(mu_) { return closed_; });
      return {};
    }
    // From here on enter() refuses, so users_ can only fall while Close waits for zero.
    closing_ = true;
    // Wake every Read and Write that waits, and let them leave before any
    // descriptor they use is closed.
    uint64_t one = 1;
    // Nothing reads the eventfd, so it stays readable and wakes each waiter, also one that reaches
    // poll only after this write.
    if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
    cv_.wait(l.native(), [&]() QM_REQUIRES(mu_) { return users_ == 0; });
    std::vector<Error> errs;
    auto closeEnd = [&](base::Fd& fd, const std::string& name) {
      if (!fd) {
        errs.push_back(base::Errno(EINVAL));
        return;
      }
      if (int e = fd.Close()) errs.push_back(base::PathErr("close", name, e));
    };
    closeEnd(master_, MasterName);
    // After a hand-over the terminal side is already closed; closing it again here would add an
    // "invalid argument" error.
    if (!handedOver_) closeEnd(slave_, name_);
    wake_.Close();
    closed_ = true;
    cv_.notify_all();
    if (Error e = base::Join(std::move(errs))) return Fail(e);
    return {};
  }

  Cmd Command(std::string name, std::vector<std::string> args) override {
    std::vector<std::string> all{name};
    for (auto& a : args) all.push_back(std::move(a));
    // The Cmd keeps a plain pointer to this pty, which must therefore outlive its Start and Wait.
    return Cmd(this, std::move(name), std::move(all));
  }

  Cmd CommandContext(const Ctx& ctx, std::string name, std::vector<std::string> args) override {
    Cmd c = Command(std::move(name), std::move(args));
    c.ctx_ = ctx;
    return c;
  }

  int Fd() const override {
    base::Lock l(mu_);
    return master_.get();
  }
  int Master() const override { return Fd(); }
  int Slave() const override {
    base::Lock l(mu_);
    return slave_.get();
  }
  std::string Name() const override { return name_; }

  Result<size_t> Read(char* buf, size_t n) override { return ReadOr(buf, n, -1); }

  Result<size_t> ReadOr(char* buf, size_t n, int other) override {
    if (!enter()) return Fail(closedErr("read"));
    Leave leave{this};
    for (;;) {
      ssize_t r = ::read(master_.get(), buf, n);
      if (r >= 0) {
        // Zero bytes mean the end only if some were asked for; a read with n = 0 succeeds with 0.
        if (r == 0 && n > 0) return Fail(base::ErrEOF());
        return size_t(r);
      }
      if (errno == EINTR) continue;
      // Linux reports EIO here once no process holds the terminal side and its output has been
      // read.
      if (errno != EAGAIN) return Fail(base::PathErr("read", MasterName, errno));
      switch (waitReady(master_.get(), POLLIN, wake_.get(), other)) {
        case Woken::Closing: return Fail(closedErr("read"));
        case Woken::Other: return 0;
        case Woken::Ready: break;
      }
    }
  }

  Result<size_t> Write(std::string_view b) override {
    if (!enter()) return Fail(closedErr("write"));
    Leave leave{this};
    size_t done = 0;
    while (done < b.size()) {
      ssize_t r = ::write(master_.get(), b.data() + done, b.size() - done);
      if (r > 0) {
        // With 10 bytes to write and 4 taken, done is 4 and the next write offers the last 6.
        done += size_t(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN) return Fail(base::PathErr("write", MasterName, errno));
      if (waitReady(master_.get(), POLLOUT, wake_.get()) == Woken::Closing) return Fail(closedErr("write"));
    }
    return done;
  }

  Result<size_t> TryWrite(std::string_view b) override {
    if (!enter()) return Fail(closedErr("write"));
    Leave leave{this};
    size_t done = 0;
    while (done < b.size()) {
      ssize_t r = ::write(master_.get(), b.data() + done, b.size() - done);
      if (r > 0) {
        done += size_t(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN) return Fail(base::PathErr("write", MasterName, errno));
      // The terminal takes no more now; the caller gets the count so far and keeps the rest.
      break;
    }
    return done;
  }

  Status Resize(int cols, int rows) override {
    Winsize ws;
    // The kernel's record has 16-bit fields, so callers keep both sizes within 0 to 65535.
    ws.Rows = uint16_t(rows);
    ws.Cols = uint16_t(cols);
    return SetWinsize(ws);
  }

  Status SetWinsize(const Winsize& ws) override {
    return Control([&](int fd) -> Status {
      struct winsize w{};
      w.ws_row = ws.Rows;
      w.ws_col = ws.Cols;
      w.ws_xpixel = ws.X;
      w.ws_ypixel = ws.Y;
      if (::ioctl(fd, TIOCSWINSZ, &w) != 0) return Fail(base::Errno(errno));
      return {};
    });
  }

  Status Control(const std::function<Status(int fd)>& fn) override {
    if (!enter()) return Fail(base::Errno(EINVAL));
    Leave leave{this};
    if (!master_) return Fail(base::Errno(EINVAL));
    // Runs without the lock but counted as a user, so the descriptor stays open meanwhile. fn must
    // not call Close, which would wait for fn itself to return.
    return fn(master_.get());
  }

  // The started program holds the terminal side now; the host lets its own
  // copy go, so the end of output shows once every holder has gone.
  void handOver() {
    base::Lock l(mu_);
    // Safe to repeat, and also while Close waits for users: Close reads handedOver_ only after
    // that wait.
    if (closed_ || handedOver_) return;
    slave_.Close();
    handedOver_ = true;
  }

 private:
  struct Leave {
    unixPty* p;
    ~Leave() { p->leave(); }
  };
  bool enter() {
    base::Lock l(mu_);
    if (closing_ || closed_) return false;
    ++users_;
    return true;
  }
  void leave() {
    base::Lock l(mu_);
    // Wakes all, since a Close waiting for users and a second Close waiting for closed_ share cv_;
    // waking just one could pick the wrong one.
    if (--users_ == 0) cv_.notify_all();
  }

  mutable base::Mutex mu_;
  std::condition_variable cv_;
  // master_ and wake_ change only in Close, under mu_ once users_ is 0; a user
  // (between enter and leave) reads them without the lock.
  base::Fd master_;
  base::Fd slave_ QM_GUARDED_BY(mu_);
  base::Fd wake_;  // an eventfd, readable once Close has begun
  const std::string name_;
  int users_ QM_GUARDED_BY(mu_) = 0;  // Read, Write and Control calls under way
  bool closing_ QM_GUARDED_BY(mu_) = false;
  bool closed_ QM_GUARDED_BY(mu_) = false;
  bool handedOver_ QM_GUARDED_BY(mu_) = false;
};

Result<std::unique_ptr<UnixPty>> New() {
  // O_NOCTTY keeps the host from gaining a controlling terminal, and O_CLOEXEC keeps the
  // descriptor out of programs it executes.
  base::Fd m(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!m) return Fail(base::PathErr("open", MasterName, errno));
  if (::grantpt(m.get()) != 0) return Fail(base::PathErr("grantpt", MasterName, errno));
  // Must come before the terminal side is opened, which fails while the pair is locked.
  if (::unlockpt(m.get()) != 0) return Fail(base::PathErr("unlockpt", MasterName, errno));
  char name[128];
  if (::ptsname_r(m.get(), name, sizeof name) != 0) return Fail(base::PathErr("ptsname", MasterName, errno));
  // Close-on-exec matters here too: a copy inherited by an unrelated program would hold back the
  // end of output.
  base::Fd s(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!s) return Fail(base::PathErr("open", name, errno));
  int fl = ::fcntl(m.get(), F_GETFL);
  // Adds the flag to those already set. The terminal side is a separate open file and stays
  // blocking for the program.
  if (fl < 0 || ::fcntl(m.get(), F_SETFL, fl | O_NONBLOCK) != 0) return Fail(base::PathErr("open", MasterName, errno));
  base::Fd w(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!w) return Fail(base::PathErr("open", MasterName, errno));
  return std::unique_ptr<UnixPty>(std::make_unique<unixPty>(m.Release(), s.Release(), w.Release(), name));
}

// ---- Cmd ----

// What the context's callback needs once the program runs: whether it may still
// stop it, and how. It owns a copy of the process's pidfd, so a late callback
// never signals a stranger that took a reused id.
struct Cmd::Stopper {
  base::Mutex mu;
  bool waited QM_GUARDED_BY(mu) = false;
  std::function<void()> cancel QM_GUARDED_BY(mu);
  base::Fd pidfd QM_GUARDED_BY(mu);
  void Stop() {
    // Held while cancel runs, so Cmd::Wait cannot mark the program as waited for until cancel
    // returns; cancel must not call that Wait.
    base::Lock l(mu);
    if (waited) return;
    if (cancel) cancel();
    else if (pidfd) proctree::detail::SignalPidfd(pidfd.get(), SIGKILL);
  }
};

Cmd::Cmd(Pty* pty, std::string path, std::vector<std::string> args)
    : Path(std::move(path)), Args(std::move(args)), pty_(pty) {}
Cmd::Cmd(Cmd&&) noexcept = default;
Cmd& Cmd::operator=(Cmd&&) noexcept = default;
Cmd::~Cmd() = default;

Status Cmd::Start() {
  if (Process) return Fail(base::New("exec: already started"));
  auto* own = dynamic_cast<unixPty*>(pty_);
  if (!own) return Fail(invalidCommand());
  proctree::Command c;
  c.program = Path;
  // Path already names the program, so the first entry is dropped: {"/bin/sh", "-c", "echo hi"}
  // passes on "-c" and "echo hi".
  if (Args.size() > 1) c.args.assign(Args.begin() + 1, Args.end());
  c.dir = Dir;
  c.env = Env;
  c.terminal = own->Name();
  auto t = proctree::Spawn(c, proctree::Leader::Session);
  if (!t) return Fail(t.error());
  Process.emplace(std::move(*t));
  // Only after a successful start; a failed one leaves Process empty and the terminal side open,
  // so Start can be called again.
  own->handOver();
  if (ctx_) {
    stopper_ = std::make_shared<Stopper>();
    {
      base::Lock l(stopper_->mu);
      stopper_->cancel = Cancel;
      // The copy is numbered 3 or higher, clear of the standard streams.
      if (Process->Pidfd() >= 0) stopper_->pidfd = base::Fd(::fcntl(Process->Pidfd(), F_DUPFD_CLOEXEC, 3));
    }
    // Registered last, because the callback needs a filled stopper. It holds the shared stopper
    // and not this Cmd, so the Cmd may be moved.
    stop_ = ctx_->OnDone([s = stopper_] { s->Stop(); });
  }
  return {};
}

Status Cmd::Wait() {
  if (!Process) return Fail(base::New("exec: not started"));
  if (ProcessState) return Fail(base::New("exec: Wait was already called"));
  if (!dynamic_cast<unixPty*>(pty_)) return Fail(invalidCommand());
  // Waits without the stopper's lock, so the context can still stop the program meanwhile.
  Status st = Process->Wait();
  ExitState es;
  if (st) {
    es.Status = 0;
  } else if (auto* x = base::As<base::ExitError>(st.error())) {
    // An exit with status 3 is stored as Status 3 and still returned as an error; other wait
    // errors leave -1 and 0.
    es.Status = x->status;
    es.Signal = x->signal;
  }
  ProcessState = es;
  if (stopper_) {
    base::Lock l(stopper_->mu);
    // Set before the registration is stopped, so a callback already under way finds it and does
    // nothing. The lock is released first, so that callback can finish.
    stopper_->waited = true;
  }
  stop_.Stop();
  return st;
}

}  // namespace qm::pty
