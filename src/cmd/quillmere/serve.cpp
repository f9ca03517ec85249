#include "cmd/quillmere/serve.hpp"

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
#include "host/api/pool.hpp"
#include "host/api/server.hpp"
#include "host/hostctl/hostctl.hpp"
#include "host/testrun/coverage.hpp"
#include "host/trust/trust.hpp"
#include "host/update/updater.hpp"
#include "host/launcher/page.hpp"
#include "host/httpd/ws.hpp"
#include "lib/base/closer.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/version.hpp"
#include "lib/cli/cli.hpp"
#include "lib/gitx/status.hpp"
#include "lib/gitx/temp.hpp"
#include "lib/guard/guard.hpp"
#include "lib/guard/tasks.hpp"
#include "lib/hostlog/hostlog.hpp"
#include "lib/http/addr.hpp"
#include "lib/proctree/proctree.hpp"
#include "lib/redact/redact.hpp"
#include "lib/selfupdate/swap.hpp"
#include "lib/state/state.hpp"
#include "lib/statefile/statefile.hpp"
#include "lib/store/store.hpp"
#include "lib/base/sync.hpp"

namespace qm::quillmere {

using namespace std::chrono_literals;
using base::Sprintf;

const char* const ServeUsage = R"(usage: quillmere serve [--addr <address>]

Runs Quillmere in this shell until Ctrl+C, and prints the address to open
with its token. Use it on a machine with no screen, or to see its log.
It exits 3, and prints the address without the token, when Quillmere is
already running for this user.
)";

namespace {

// Everything the host prints on standard error from here on passes redaction,
// one line at a time.
class RedactingBuf : public std::streambuf {
 public:
  explicit RedactingBuf(std::ostream& out) : out_(out) {}
  ~RedactingBuf() override { flushLine(); }

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    base::Lock l(mu_);
    line_.push_back(char(c));
    if (c == '\n') flushLocked();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    base::Lock l(mu_);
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
    base::Lock l(mu_);
    flushLocked();
  }
  void flushLocked() QM_REQUIRES(mu_) {
    if (line_.empty()) return;
    out_ << redact::Text(line_);
    out_.flush();
    line_.clear();
  }
  std::ostream& out_;
  base::Mutex mu_;
  std::string line_ QM_GUARDED_BY(mu_);
};

// The shutdown watchdog: if closing takes longer than its limit, it says which
// component has not closed, removes "host.json", releases the lock and exits 1.
class Watchdog {
 public:
  Watchdog(std::string dataDir, state::HostLock& lock) : dir_(std::move(dataDir)), lock_(lock) {}
  ~Watchdog() { Stop(); }
  // Where it says what has not closed; until then, nowhere.
  void SetLog(Logger* log) {
    base::Lock l(mu_);
    log_ = log;
  }
  // Arms the watchdog; a second call keeps the first deadline.
  void Start(std::chrono::nanoseconds limit) {
    base::Lock l(mu_);
    if (th_.joinable() || done_) return;
    th_ = std::thread([this, limit] {
      base::UniqueLock l(mu_);
      if (cv_.wait_for(l.native(), limit, [this]() QM_REQUIRES(mu_) { return done_; })) return;
      if (log_) log_->Print(Sprintf("the host did not close within %v: %s has not closed", limit, step_));
      unlink((dir_ + "/host.json").c_str());
      lock_.Release();
      std::_Exit(1);
    });
  }
  void Step(std::string_view what) {
    base::Lock l(mu_);
    step_ = what;
  }
  void Stop() {
    std::thread th;
    {
      base::Lock l(mu_);
      done_ = true;
      th = std::move(th_);
    }
    cv_.notify_all();
    if (th.joinable()) th.join();
  }

 private:
  std::string dir_;
  state::HostLock& lock_;
  base::Mutex mu_;
  std::condition_variable cv_;
  Logger* log_ QM_GUARDED_BY(mu_) = nullptr;
  bool done_ QM_GUARDED_BY(mu_) = false;
  std::string step_ QM_GUARDED_BY(mu_) = "the host";
  std::thread th_ QM_GUARDED_BY(mu_);
};

// The serving task's outcome: a channel with room for one value.
struct ServeResult {
  base::Mutex mu;
  std::condition_variable cv;
  bool done QM_GUARDED_BY(mu) = false;
  Status result QM_GUARDED_BY(mu);
  void Put(Status s) {
    {
      base::Lock l(mu);
      done = true;
      result = std::move(s);
    }
    cv.notify_all();
  }
};

}  // namespace

Result<httpd::Listener> listenLoopback(std::string_view addr) {
  auto hp = http::SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  if (!http::LoopbackIP(hp->host)) {
    return Fail(base::New(Sprintf("--addr must be a loopback IP address such as 127.0.0.1, not %q", hp->host)));
  }
  return httpd::Listen(addr);
}

bool taken(const Error& err, std::string_view addr) {
  auto* op = base::As<httpd::OpError>(err);
  if (!op || op->op != "listen") return false;
  auto hp = http::SplitHostPort(addr);
  return hp && !hp->port.empty() && hp->port != "0";
}

ServeOutcome serve(const Ctx& processCtx, const Args& args, std::ostream& out, std::ostream& rawErr) {
  auto fs = cli::flags("serve", ServeUsage, rawErr);
  auto& addr = fs->String("addr", "127.0.0.1:0",
                          "the `address` and port to listen on, on this machine only; port 0 picks a free one");
  if (cli::help(args, out, fs.get(), ServeUsage)) return {cli::Done, {}};
  if (!fs->Parse(args)) return {cli::NotUnderstood, {}};
  if (!fs->Args().empty()) {
    cli::sayUsage(rawErr, Sprintf("serve takes no argument %q", fs->Args()[0]), "serve");
    return {cli::NotUnderstood, {}};
  }
  RedactingBuf errBuf(rawErr);
  std::ostream err(&errBuf);

  // Many connections must not run the host out of descriptors at the limit it
  // inherited; the programs it starts get that limit back.
  proctree::RaiseFileLimit();
  gitx::PrepareDigests();

  // The data folder and the single-instance lock.
  auto dir = store::Dir();
  if (!dir) return {cli::sayError(err, dir.error()), {}};
  auto lock = state::LockHost(*dir);
  if (!lock) {
    if (!base::Is(lock.error(), state::ErrAlreadyRunning())) return {cli::sayError(err, lock.error()), {}};
    cli::sayError(err, lock.error());
    if (auto h = state::ReadHost(*dir))
      err << Sprintf("quillmere: it is listening at http://%s/. To open it, run quillmere with no command.", h->Addr)
          << "\n";
    return {cli::AlreadyRunning, {}};
  }

  // Made before the closer, so that services closing can still reach it; its
  // restart wait is ended before they close.
  std::unique_ptr<update::Updater> updater;

  // From here every step pushes its close action; every way out runs them in
  // reverse under the watchdog, so the lock, pushed first, is released last.
  Watchdog watchdog(*dir, *lock);
  base::Closer closer;
  closer.OnStep([&watchdog](std::string_view what) { watchdog.Step(what); });
  base::Defer unwind([&] {
    watchdog.Start(30s);
    closer.Close();
    watchdog.Stop();
  });
  closer.Push("the lock", [&lock] { lock->Release(); });

  // The quit marker, old temporary files, the hand-over.
  ClearQuit(*dir);
  state::SweepTemps(*dir, 1h);
  // What an update left beside the program, before anything can start another.
  if (auto self = HostProgram()) selfupdate::Sweep(*self);
  gitx::SweepTemp(1h);
  // Coverage folders of runs a stopped host left behind; a big one takes a while.
  closer.Own("the coverage folder sweep", std::make_unique<guard::Tasks>())
      .Go("removing old coverage folders", [] { testrun::RemoveStaleCoverDirs(24h); });
  launcher::SweepPages(*dir);
  std::string listenAddr = addr, handedToken;
  if (auto h = takeHandover(*dir)) {
    listenAddr = h->addr;
    handedToken = h->token;
  }

  // The root and host contexts: the host context ends first, the quit marker is
  // written when a signal ended the root context, the root context ends last.
  auto root = base::WithCancel(processCtx);
  Ctx rootCtx = root.first;
  CancelFunc rootCancel = root.second;
  auto host = base::WithCancel(rootCtx);
  Ctx hostCtx = host.first;
  CancelFunc hostCancel = host.second;
  closer.Push("the root context", rootCancel);
  closer.Push("the quit marker", [rootCtx, dataDir = *dir] {
    if (rootCtx.Done()) MarkQuit(dataDir);
  });
  closer.Push("the host context", hostCancel);
  // A signal while the host is still starting ends it too: the way out notices
  // it once start-up is done, and should start-up hang, the watchdog ends the
  // host when its limit has passed.
  auto startingSignal = rootCtx.OnDone([&watchdog] {
    watchdog.Step("start-up");
    watchdog.Start(30s);
  });
  auto restartFlag = std::make_shared<std::atomic<bool>>(false);

  // Listen, the machine's name, the log.
  auto ln = listenLoopback(listenAddr);
  if (!ln) {
    cli::sayError(err, ln.error());
    if (taken(ln.error(), listenAddr))
      err << "quillmere: pick another port with --addr, or leave --addr out to use a free one.\n";
    return {cli::Failed, {}};
  }
  const std::string boundAddr = ln->Addr();
  const int port = ln->Port();
  auto& listener = closer.Own("the listener", std::make_unique<httpd::Listener>(std::move(*ln)));
  const std::string machine = cli::machineName();
  auto opened = hostlog::Open(*dir);
  std::shared_ptr<hostlog::Log> logFile = opened.log;
  if (opened.err) err << "quillmere: no log file: " << opened.err.Text() << "\n";
  if (logFile) closer.Push("the log file", [logFile] { logFile->Close(); });
  std::shared_ptr<base::Logger> logger;
  if (logFile && !opened.err)
    logger = std::make_shared<hostlog::LineLogger>(hostlog::Beside(logFile, hostlog::Stderr()));
  else
    logger = std::make_shared<hostlog::LineLogger>(hostlog::Stderr());
  guard::SetLogger(logger);
  if (logFile) guard::InstallCrashHandlers(logFile->Path());
  watchdog.SetLog(logger.get());
  closer.Push("the watchdog's log", [&watchdog, logger] { watchdog.SetLog(nullptr); });

  // The services, in order, and their routes.
  auto& mux = closer.Own("the routes", std::make_unique<httpd::Mux>());
  Basics basics;
  basics.dataDir = *dir;
  basics.addr = boundAddr;
  basics.hostCtx = hostCtx;
  basics.log = logger.get();
  basics.logFile = logFile;
  basics.version = std::string(base::Version());
  basics.machine = machine;
  basics.token = handedToken;
  basics.quit = [dataDir = *dir, hostCancel] {
    MarkQuit(dataDir);
    hostCancel();
  };
  basics.restart = [restartFlag, hostCancel] {
    restartFlag->store(true);
    hostCancel();
  };
  auto links = std::make_shared<UpdateLinks>();
  {
    auto self = HostProgram();
    update::Options uo;
    uo.Dir = *dir + "/update";
    uo.Current = basics.version;
    uo.Exe = self ? *self : std::string();
    uo.Sessions = [links] {
      base::Lock l(links->mu);
      return links->sessions ? links->sessions() : update::SessionCount{};
    };
    uo.Restart = basics.restart;
    uo.Changed = [links] {
      base::Lock l(links->changedMu);
      if (links->changed) links->changed();
    };
    uo.Log = logger.get();
    updater = std::make_unique<update::Updater>(std::move(uo));
  }
  closer.Push("the updater", [&updater] { updater->Close(); });
  basics.updater = updater.get();
  basics.updateLinks = links;
  auto rpc = OpenServices(basics, closer, mux);
  if (!rpc) return {cli::sayError(err, rpc.error()), {}};
  // Runs once the HTTP server has closed: no request can start an update now.
  // A restart puts the staged release in place first; should that fail, the old
  // version simply starts again.
  closer.Push("the staged update", [&updater, restartFlag, logger] {
    updater->Close();
    if (!restartFlag->load()) return;
    if (auto e = updater->Apply()) logger->Print("update: " + e.Text());
  });
  const std::string token = (*rpc)->Token();

  // State files moved aside while the stores opened.
  for (const auto& moved : statefile::SetAside())
    logger->Print(Sprintf("a state file could not be read: it was moved to %s, and the host started without it", moved));

  // The HTTP server, in a task of its own. It closes before every service: once
  // its close has returned, no connection is left to reach one.
  httpd::Options ho;
  ho.headerTimeout = 10s;
  ho.base = trust::Local(hostCtx);
  ho.log = logger.get();
  ho.pool = &(*rpc)->pool();
  auto& server = closer.Own("the HTTP server's handler",
                            std::make_unique<httpd::Server>(ho, httpd::RequireLoopback(mux.AsHandler())));
  auto served = std::make_shared<ServeResult>();
  auto serving = std::make_shared<std::thread>(
      [&server, served, l = std::move(listener)]() mutable { served->Put(server.Serve(std::move(l))); });
  closer.Push("the HTTP server", [&server, serving] {
    server.Close();
    serving->join();
  });

  // "host.json", then the address.
  if (auto st = state::WriteHost(*dir, boundAddr, port, token, getpid()); !st) return {cli::sayError(err, st.error()), {}};
  out << Sprintf("Quillmere is at %s", Sprintf("http://%s/#%s=%s", boundAddr, "token", token)) << "\n";
  out.flush();

  StartBackground(basics, closer);
  startingSignal.Stop();

  // Wait for the end of the host or of serving.
  {
    // Taking the lock before notifying: the waiter may be between testing the
    // context and going to sleep, and an unlocked notify would be lost.
    auto reg = hostCtx.OnDone([served] {
      base::Lock l(served->mu);
      served->cv.notify_all();
    });
    base::UniqueLock l(served->mu);
    served->cv.wait(l.native(), [&]() QM_REQUIRES(served->mu) { return served->done || hostCtx.Done(); });
  }
  Status outcome;
  bool servingFirst;
  {
    base::Lock l(served->mu);
    servingFirst = served->done && !hostCtx.Done();
    if (servingFirst) outcome = served->result;
  }
  // From here on the whole way out runs under the watchdog.
  watchdog.Start(30s);
  watchdog.Step("the HTTP server");
  if (!servingFirst) {
    auto [sctx, scancel] = base::WithTimeout(Ctx::Background(), 5s);
    outcome = server.Shutdown(sctx);
    scancel();
  }
  unwind.Dismiss();
  closer.Close();
  watchdog.Stop();

  if (!outcome && !base::Is(outcome.error(), httpd::ErrServerClosed())) return {cli::sayError(err, outcome.error()), {}};
  if (!restartFlag->load()) return {cli::Done, {}};

  // The restart: after everything is closed and the lock is released.
  auto program = HostProgram();
  Args again{"serve"};
  again.insert(again.end(), args.begin(), args.end());
  std::string dataDir = *dir;
  return {cli::Done, [dataDir, boundAddr, token, program, again]() -> Status {
            if (auto st = writeHandover(dataDir, boundAddr, token); !st) return st;
            if (!program) return Fail(program.error());
            return startAgain(*program, again);
          }};
}

}  // namespace qm::quillmere
