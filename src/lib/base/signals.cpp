#include "lib/base/signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "lib/base/sync.hpp"

namespace qm::base {

namespace {

// Byte 1 is a signal, byte 0 the end of the watch. Only the first signal is
// written, so the pipe never fills while nobody reads it.
int wake[2] = {-1, -1};
std::atomic<bool> caught{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void onSignal(int) {
  if (caught.exchange(true)) return;
  int saved = errno;
  char c = 1;
  [[maybe_unused]] auto n = ::write(wake[1], &c, 1);
  errno = saved;
}

struct Watcher {
  base::Mutex mu;
  bool catching QM_GUARDED_BY(mu) = false;
  bool stopped QM_GUARDED_BY(mu) = false;
  CancelFunc cancel QM_GUARDED_BY(mu);
  std::thread th QM_GUARDED_BY(mu);
};

// Never freed: a joinable thread must not meet a static destructor.
Watcher& watcher() {
  static Watcher* w = new Watcher();
  return *w;
}

}  // namespace

Result<Ctx> CatchSignals() {
  if (::pipe2(wake, O_CLOEXEC) != 0) return Fail(Errno(errno));
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  {
    auto& w = watcher();
    base::Lock l(w.mu);
    w.catching = true;
    w.cancel = cancel;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  return ctx;
}

void WatchSignals() {
  auto& w = watcher();
  CancelFunc cancel;
  {
    base::Lock l(w.mu);
    if (!w.catching || w.stopped) return;
    cancel = w.cancel;
    if (!w.th.joinable())
      w.th = std::thread([cancel] {
        for (;;) {
          char c = 0;
          ssize_t n = ::read(wake[0], &c, 1);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0 || c == 0) return;
          cancel();
        }
      });
  }
  // The watcher would end it too, but later than this call returns.
  if (caught.load()) cancel();
}

bool SignalCaught() { return caught.load(); }

void StopWatchingSignals() {
  auto& w = watcher();
  std::thread th;
  {
    base::Lock l(w.mu);
    w.stopped = true;
    th = std::move(w.th);
  }
  if (!th.joinable()) return;
  char end = 0;
  while (::write(wake[1], &end, 1) < 0 && errno == EINTR) {
  }
  th.join();
}

}  // namespace qm::base
