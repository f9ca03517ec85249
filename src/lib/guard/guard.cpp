/*
 * Turns an exception caught at a task's edge into a log entry and an Error, and writes a stack
 * before the process dies from a fatal signal or std::terminate. Recover, Do and Recovered meet in
 * report, which gets the text and stack from describe; Loop repeats Do with growing waits. The
 * logger, the list of loops that gave up and the crash path are shared by the whole process: the
 * first is swapped atomically, the second sits behind a mutex. onSignal and onTerminate share one
 * flag, so whichever comes first writes the report.
 */
#include "lib/guard/guard.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "lib/base/gofmt.hpp"
#include "lib/base/sync.hpp"

namespace qm::guard {

namespace {

// Go's default logger: standard error, "2006/01/02 15:04:05 " before each line.
class StderrLogger : public base::Logger {
 public:
  void Print(std::string_view line) override {
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    // Stamp, text and newline are joined first so that they leave in a single write instead of
    // mixing with another thread's output. A line that already ends in a newline gets no second
    // one.
    std::string out = stamp;
    out.append(line);
    if (out.empty() || out.back() != '\n') out += '\n';
    (void)!::write(2, out.data(), out.size());
  }
};

// Built on first use, so it is ready whenever the first panic comes. A caller loads its own
// shared_ptr, which keeps a logger alive while it prints even if SetLogger replaces it meanwhile.
std::atomic<std::shared_ptr<base::Logger>>& loggerRef() {
  static std::atomic<std::shared_ptr<base::Logger>> l{std::make_shared<StderrLogger>()};
  return l;
}

base::Mutex& stoppedMu() {
  static base::Mutex m;
  return m;
}
std::vector<std::string>& stoppedList() {
  static std::vector<std::string> l;
  return l;
}

std::string stackText(size_t skip) {
  // The extra 1 drops stackText's own frame, so skip counts from its caller; the maximum size_t
  // means no limit on depth.
  return boost::stacktrace::to_string(boost::stacktrace::stacktrace(skip + 1, static_cast<size_t>(-1)));
}

// The demangled name is allocated with malloc and has to be freed here; free accepts the null left
// by a failure, in which case the raw name is returned.
std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

// The panic value as text and its stack.
struct Described {
  std::string value;
  std::string stack;
};

// Rethrows the exception to sort it by type. Panic has to be tried before std::exception, its base
// class, or the stack it carries from the throw would be lost.
Described describe(std::exception_ptr p) {
  Described d;
  try {
    std::rethrow_exception(p);
  } catch (const Panic& e) {
    d.value = e.what();
    d.stack = e.Stack();
  } catch (const std::exception& e) {
    d.value = e.what();
  } catch (const char* s) {
    d.value = s ? s : "";
  } catch (const std::string& s) {
    d.value = s;
  } catch (...) {
    // A value of some other type has no text to show, so its type name stands in: throw 42 gives
    // "int".
    auto* t = abi::__cxa_current_exception_type();
    d.value = t ? demangle(t->name()) : "unknown exception";
  }
  // No stack came with the exception, so the current one is used; 2 leaves out describe and
  // report. onTerminate takes just the value and writes its own stack.
  if (d.stack.empty()) d.stack = stackText(2);
  return d;
}

// The stack goes to the log alone; the returned Error carries the phrase and the value.
Error report(std::string_view phrase, std::exception_ptr p) {
  Described d = describe(p);
  std::shared_ptr<base::Logger> l = loggerRef().load();
  l->Printf("panic in %s, recovered: %v\n%s", phrase, d.value, d.stack);
  return base::Errorf("%s: internal error: %v", phrase, d.value);
}

// ---- crash handlers: only async-signal-safe calls until the stack is out ----

char crashPath[4096];
// Set by the first crash and never cleared. A fault while the report is being written, or the
// SIGABRT that ends onTerminate, finds it set and goes straight to dying.
std::atomic<bool> crashing{false};
std::atomic<bool> installed{false};

// A negative fd is skipped, so when the log could not be opened the report still reaches standard
// error.
void put(int fd, const char* s) {
  if (fd >= 0) (void)!::write(fd, s, std::strlen(s));
}

void putHex(int fd, uintptr_t v) {
  // Room for "0x", two digits per byte and the end mark: 19 bytes for an 8-byte address. Digits
  // are filled in from the back, so 0x1f stores f, then 1, then the prefix; the do loop makes zero
  // come out as 0x0.
  char buf[2 + 2 * sizeof v + 1];
  char* p = buf + sizeof buf;
  *--p = '\0';
  do {
    *--p = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v);
  *--p = 'x';
  *--p = '0';
  put(fd, p);
}

void putNumber(int fd, unsigned v) {
  char buf[16];
  char* p = buf + sizeof buf;
  *--p = '\0';
  do {
    *--p = char('0' + v % 10);
    v /= 10;
  } while (v);
  put(fd, p);
}

void writeBoth(const char* s, int fd) {
  put(fd, s);
  put(2, s);
}

void crashStack(int fd, size_t skip) {
  // Raw addresses first: nothing here can block or allocate.
  void* frames[64];
  size_t n = boost::stacktrace::safe_dump_to(skip, frames, sizeof frames);
  for (size_t i = 0; i < n; ++i) {
    for (int out : {fd, 2}) {
      put(out, "  #");
      putNumber(out, unsigned(i));
      put(out, " ");
      putHex(out, reinterpret_cast<uintptr_t>(frames[i]));
      put(out, "\n");
    }
  }
  // Then names and lines, which need the allocator: an alarm ends the process
  // should the crash have left it locked.
  ::alarm(3);
  std::string named = boost::stacktrace::to_string(boost::stacktrace::stacktrace(skip, static_cast<size_t>(-1)));
  writeBoth(named.c_str(), fd);
}

void onSignal(int sig, siginfo_t*, void*) {
  if (!crashing.exchange(true)) {
    // Appends, so what the log already holds stays.
    int fd = ::open(crashPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // Gives the name without its prefix, SEGV for 11, and null for a number it does not know.
    const char* abbrev = sigabbrev_np(sig);
    for (int out : {fd, 2}) {
      put(out, "quillmere: fatal signal ");
      putNumber(out, unsigned(sig));
      put(out, " (SIG");
      put(out, abbrev ? abbrev : "?");
      put(out, "); stack:\n");
    }
    crashStack(fd, 1);
    if (fd >= 0) ::close(fd);
  }
  // The signal is blocked while its handler runs, so the raise stays pending until the return and
  // then meets the default action: the process dies of the original signal, and its parent sees
  // that.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

void onTerminate() {
  if (!crashing.exchange(true)) {
    std::string what = "no exception";
    // Null when terminate was called with no exception being handled.
    if (auto p = std::current_exception()) what = describe(p).value;
    int fd = ::open(crashPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    std::string head = "quillmere: terminate called: " + what + "; stack:\n";
    writeBoth(head.c_str(), fd);
    crashStack(fd, 1);
    if (fd >= 0) ::close(fd);
  }
  std::abort();
}

}  // namespace

struct Panic::Frames {
  boost::stacktrace::stacktrace st;
};

// Skips the constructor's own frame so the stack begins where the Panic was made. The frames are
// shared, so copies of the exception do not copy them.
Panic::Panic(std::string what)
    : what_(std::move(what)), frames_(std::make_shared<Frames>(Frames{boost::stacktrace::stacktrace(1, static_cast<size_t>(-1))})) {}

std::string Panic::Stack() const { return frames_ ? boost::stacktrace::to_string(frames_->st) : std::string(); }

void SetLogger(std::shared_ptr<base::Logger> logger) {
  if (!logger) logger = std::make_shared<StderrLogger>();
  loggerRef().store(std::move(logger));
}

void Recover(std::string_view phrase) {
  if (auto p = std::current_exception()) report(phrase, p);
}

Error Do(std::string_view phrase, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    return report(phrase, std::current_exception());
  }
  return Error();
}

Error Recovered(std::string_view phrase, std::exception_ptr panic) {
  if (!panic) return Error();
  return report(phrase, panic);
}

// attempt counts restarts, so fn runs at most six times: once, then after waits of 1, 2, 4, 8 and
// 16 s. The sixth failure finds attempt at 5 and gives up before any further wait.
void Loop(const Ctx& ctx, std::string_view phrase, const std::function<void(const Ctx&)>& fn, const base::Clock& clock) {
  std::chrono::nanoseconds wait = FirstWait;
  for (int attempt = 0;; ++attempt) {
    Error e = Do(phrase, [&] { fn(ctx); });
    // Checked after Do, so a panic that comes once the context has ended is still logged but leads
    // to neither a wait nor an entry in the stopped list.
    if (!e || ctx.Done()) return;
    if (attempt == MaxRestarts) {
      loggerRef().load()->Printf("%s stopped for good after %d restarts; it runs again when the host starts again", phrase,
                                 MaxRestarts);
      base::Lock l(stoppedMu());
      stoppedList().emplace_back(phrase);
      return;
    }
    // False means the context ended during the wait.
    if (!clock.Sleep(ctx, wait)) return;
    wait = std::min<std::chrono::nanoseconds>(wait * 2, MaxWait);
  }
}

std::vector<std::string> Stopped() {
  base::Lock l(stoppedMu());
  return stoppedList();
}

void InstallCrashHandlers(const std::string& logFile) {
  // The path is swapped while no crash is being written; a crash during the
  // swap may see a mix, which only loses that crash's file copy.
  std::snprintf(crashPath, sizeof crashPath, "%s", logFile.c_str());
  if (installed.exchange(true)) return;

  // Warm up the unwinder outside a signal handler: its first use may load code.
  void* warm[4];
  (void)boost::stacktrace::safe_dump_to(0, warm, sizeof warm);

  // A stack overflow leaves no room to run a handler on the normal stack. Static, because the
  // kernel keeps using this memory after the function returns.
  static char altStack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = onSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &sa, nullptr);
  std::set_terminate(onTerminate);
}

}  // namespace qm::guard
