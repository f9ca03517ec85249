#include "cmd/quillmere/serve.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <sstream>
#include <thread>

#include "cmd/quillmere/commands.hpp"
#include "cmd/quillmere/handover.hpp"
#include "cmd/quillmere/services.hpp"
#include "host/api/server.hpp"
#include "host/hostctl/hostctl.hpp"
#include "host/launcher/page.hpp"
#include "host/httpd/ws.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/version.hpp"
#include "lib/cli/cli.hpp"
#include "lib/diskroom/diskroom.hpp"
#include "lib/gitx/temp.hpp"
#include "lib/guard/guard.hpp"
#include "lib/hostlog/hostlog.hpp"
#include "lib/redact/redact.hpp"
#include "lib/state/state.hpp"
#include "lib/statefile/statefile.hpp"
#include "lib/store/store.hpp"

namespace qm::quillmere {

using namespace std::chrono_literals;
using base::Sprintf;

const char* const kServeUsage = R"(usage: quillmere serve [--addr <address>]

Runs Quillmere in this shell until Ctrl+C, and prints the address to open
with its token. Use it on a machine with no screen, or to see its log.
It exits 3, and prints the address without the token, when Quillmere is
already running for this user.
)";

namespace {

// Splits "host:port" as Go's net.SplitHostPort does.
bool splitHostPort(std::string_view a, std::string* host, std::string* port) {
  if (!a.empty() && a[0] == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':') return false;
    *host = a.substr(1, close - 1);
    *port = a.substr(close + 2);
    return port->find(':') == std::string::npos;
  }
  auto colon = a.rfind(':');
  if (colon == std::string_view::npos) return false;
  *host = a.substr(0, colon);
  *port = a.substr(colon + 1);
  return host->find(':') == std::string::npos;
}

bool loopbackIP(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

// Everything the host prints on standard error from here on passes redaction,
// one line at a time.
class RedactingBuf : public std::streambuf {
 public:
  explicit RedactingBuf(std::ostream& out) : out_(out) {}
  ~RedactingBuf() override { flushLine(); }

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    std::lock_guard l(mu_);
    line_.push_back(char(c));
    if (c == '\n') flushLocked();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard l(mu_);
    for (std::streamsize i = 0; i < n; i++) {
      line_.push_back(s[i]);
      if (s[i] == '\n') flushLocked();
    }
    return n;
  }
  int sync() override {
    flushLine();
    return 0;
  }

 private:
  void flushLine() {
    std::lock_guard l(mu_);
    flushLocked();
  }
  void flushLocked() {
    if (line_.empty()) return;
    out_ << redact::Text(line_);
    out_.flush();
    line_.clear();
  }
  std::ostream& out_;
  std::mutex mu_;
  std::string line_;
};

// The shutdown watchdog: if closing takes longer than its limit, it says which
// component has not closed, removes "host.json", releases the lock and exits 1.
class Watchdog {
 public:
  Watchdog(Logger& log, std::string dataDir) : log_(log), dir_(std::move(dataDir)) {}
  ~Watchdog() { Stop(); }
  // Arms the watchdog; a second call keeps the first deadline.
  void Start(std::chrono::nanoseconds limit, state::HostLock* lock) {
    if (th_.joinable()) return;
    lock_ = lock;
    th_ = std::thread([this, limit] {
      std::unique_lock l(mu_);
      if (cv_.wait_for(l, limit, [this] { return done_; })) return;
      log_.Print(Sprintf("the host did not close within %v: %s has not closed", limit, step_));
      unlink((dir_ + "/host.json").c_str());
      if (lock_) lock_->Release();
      std::_Exit(1);
    });
  }
  void Step(std::string what) {
    std::lock_guard l(mu_);
    step_ = std::move(what);
  }
  void Stop() {
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (th_.joinable()) th_.join();
  }

 private:
  Logger& log_;
  std::string dir_;
  state::HostLock* lock_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string step_ = "the host";
  std::thread th_;
};

// The serving task's outcome: a channel with room for one value.
struct ServeResult {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Status result;
  void Put(Status s) {
    {
      std::lock_guard l(mu);
      done = true;
      result = std::move(s);
    }
    cv.notify_all();
  }
};

}  // namespace

Result<httpd::Listener> listenLoopback(std::string_view addr) {
  std::string host, port;
  if (!splitHostPort(addr, &host, &port)) {
    return Fail(base::New(Sprintf("address %s: missing port in address", addr)));
  }
  if (!loopbackIP(host)) return Fail(base::New(Sprintf("--addr must be a loopback IP address such as 127.0.0.1, not %q", host)));
  return httpd::Listen(addr);
}

bool taken(const Error& err, std::string_view addr) {
  auto* op = base::As<httpd::OpError>(err);
  if (!op || op->op != "listen") return false;
  std::string host, port;
  if (!splitHostPort(addr, &host, &port)) return false;
  return !port.empty() && port != "0";
}

ServeOutcome serve(const Ctx& processCtx, const Args& args, std::ostream& out, std::ostream& rawErr) {
  // 1–3: flags and arguments.
  auto fs = cli::flags("serve", kServeUsage, rawErr);
  auto& addr = fs->String("addr", "127.0.0.1:0",
                          "the `address` and port to listen on, on this machine only; port 0 picks a free one");
  if (cli::help(args, out, fs.get(), kServeUsage)) return {cli::kDone, {}};
  if (!fs->Parse(args)) return {cli::kNotUnderstood, {}};
  if (!fs->Args().empty()) {
    rawErr << Sprintf("quillmere: %s. Run quillmere %s -h for its usage.",
                      Sprintf("serve takes no argument %q", fs->Args()[0]), "serve")
           << "\n";
    return {cli::kNotUnderstood, {}};
  }
  RedactingBuf errBuf(rawErr);
  std::ostream err(&errBuf);

  // 4–5: the data folder and the single-instance lock.
  auto dir = store::Dir();
  if (!dir) return {cli::sayError(err, dir.error()), {}};
  auto lock = state::LockHost(*dir);
  if (!lock) {
    if (!base::Is(lock.error(), state::ErrAlreadyRunning())) return {cli::sayError(err, lock.error()), {}};
    cli::sayError(err, lock.error());
    if (auto h = state::ReadHost(*dir))
      err << Sprintf("quillmere: it is listening at http://%s/. To open it, run quillmere with no command.", h->Addr)
          << "\n";
    return {cli::kAlreadyRunning, {}};
  }

  // 6–8: the quit marker, old temporary files, the hand-over.
  ClearQuit(*dir);
  state::SweepTemps(*dir, 1h);
  gitx::SweepTemp(1h);
  launcher::SweepPages(*dir);
  std::string listenAddr = addr, handedToken;
  if (auto h = takeHandover(*dir)) {
    listenAddr = h->addr;
    handedToken = h->token;
  }

  // 9: the root and host contexts.
  auto [rootCtx, rootCancel] = base::WithCancel(processCtx);
  auto [hostCtx, hostCancel] = base::WithCancel(rootCtx);
  std::atomic<bool> restartFlag{false};

  // 10–12: listen, the machine's name, the log.
  auto ln = listenLoopback(listenAddr);
  if (!ln) {
    cli::sayError(err, ln.error());
    if (taken(ln.error(), listenAddr))
      err << "quillmere: pick another port with --addr, or leave --addr out to use a free one.\n";
    rootCancel();
    return {cli::kFailed, {}};
  }
  const std::string boundAddr = ln->Addr();
  const int port = ln->Port();
  const std::string machine = cli::machineName();
  auto opened = hostlog::Open(*dir);
  std::shared_ptr<hostlog::Log> logFile = opened.log;
  if (opened.err) err << "quillmere: no log file: " << opened.err.Text() << "\n";
  std::shared_ptr<base::Logger> logger;
  if (logFile && !opened.err)
    logger = std::make_shared<hostlog::LineLogger>(hostlog::Beside(logFile, hostlog::Stderr()));
  else
    logger = std::make_shared<hostlog::LineLogger>(hostlog::Stderr());
  guard::SetLogger(logger);
  if (logFile) guard::InstallCrashHandlers(logFile->Path());

  Watchdog watchdog(*logger, *dir);

  // 13: the services, in order.
  Services svc;
  svc.dataDir = *dir;
  svc.hostCtx = hostCtx;
  svc.log = logger.get();
  svc.logFile = logFile;
  svc.version = std::string(base::Version());
  svc.machine = machine;
  svc.quit = [dataDir = *dir, hostCancel] {
    MarkQuit(dataDir);
    hostCancel();
  };
  svc.restart = [&restartFlag, hostCancel] {
    restartFlag.store(true);
    hostCancel();
  };
  if (auto st = svc.Open(handedToken); !st) {
    cli::sayError(err, st.error());
    svc.Close([&watchdog](std::string s) { watchdog.Step(std::move(s)); });
    if (logFile) logFile->Close();
    hostCancel();
    rootCancel();
    return {cli::kFailed, {}};
  }

  // 14: the routes.
  httpd::Mux mux;
  svc.Mount(mux);

  // 15: state files moved aside while the stores opened.
  for (const auto& moved : statefile::SetAside())
    logger->Print(Sprintf("a state file could not be read: it was moved to %s, and the host started without it", moved));

  // 17: the HTTP server, in a task of its own.
  httpd::Options ho;
  ho.header_timeout = 10s;
  ho.base = hostCtx.WithValue<hostctl::CallerKey>(hostctl::kShell);
  ho.log = logger.get();
  auto server = std::make_unique<httpd::Server>(ho, httpd::RequireLoopback(mux.AsHandler()));
  auto served = std::make_shared<ServeResult>();
  std::thread serving([&server, served, l = std::move(*ln)]() mutable { served->Put(server->Serve(std::move(l))); });

  auto closeAll = [&](bool signalled) {
    // Closing runs under the watchdog; what has not closed in 30 s is named.
    watchdog.Start(30s, &*lock);
    watchdog.Step("the HTTP server");
    server->Close();
    if (serving.joinable()) serving.join();
    server.reset();  // every connection, WebSockets included, has ended here
    svc.Close([&watchdog](std::string s) { watchdog.Step(std::move(s)); });
    watchdog.Step("the log file");
    if (logFile) logFile->Close();
    hostCancel();
    if (signalled) MarkQuit(*dir);
    rootCancel();
    watchdog.Step("the lock");
    lock->Release();
    watchdog.Stop();
  };

  // 18–19: "host.json", then the address.
  if (auto st = state::WriteHost(*dir, boundAddr, port, svc.token(), getpid()); !st) {
    closeAll(false);
    return {cli::sayError(err, st.error()), {}};
  }
  out << Sprintf("Quillmere is at %s", Sprintf("http://%s/#%s=%s", boundAddr, "token", svc.token())) << "\n";
  out.flush();

  // 20–22: background work.
  svc.StartBackground();

  // 23: wait for the end of the host or of serving.
  {
    // Taking the lock before notifying: the waiter may be between testing the
    // context and going to sleep, and an unlocked notify would be lost.
    auto reg = hostCtx.OnDone([served] {
      std::lock_guard l(served->mu);
      served->cv.notify_all();
    });
    std::unique_lock l(served->mu);
    served->cv.wait(l, [&] { return served->done || hostCtx.Done(); });
  }
  Status outcome;
  bool servingFirst;
  {
    std::lock_guard l(served->mu);
    servingFirst = served->done && !hostCtx.Done();
    if (servingFirst) outcome = served->result;
  }
  // From here on the whole way out runs under the watchdog.
  watchdog.Start(30s, &*lock);
  watchdog.Step("the HTTP server");
  if (!servingFirst) {
    auto [sctx, scancel] = base::WithTimeout(Ctx::Background(), 5s);
    outcome = server->Shutdown(sctx);
    scancel();
    if (serving.joinable()) serving.join();
  }
  const bool signalled = rootCtx.Done();
  closeAll(signalled);

  if (!outcome && !base::Is(outcome.error(), httpd::ErrServerClosed())) return {cli::sayError(err, outcome.error()), {}};
  if (!restartFlag.load()) return {cli::kDone, {}};

  // The restart: after everything is closed and the lock is released.
  const std::string token = svc.token();
  auto program = HostProgram();
  Args again{"serve"};
  again.insert(again.end(), args.begin(), args.end());
  std::string dataDir = *dir;
  return {cli::kDone, [dataDir, boundAddr, token, program, again]() -> Status {
            if (auto st = writeHandover(dataDir, boundAddr, token); !st) return st;
            if (!program) return Fail(program.error());
            return startAgain(*program, again);
          }};
}

}  // namespace qm::quillmere
