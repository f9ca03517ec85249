/*
 * Starts, watches and stops one "ollama serve" process per provider, and loads or downloads models
 * through its HTTP interface. Prepare takes the server's slot and calls bringUp, which starts the
 * process if needed, checks model and memory, and loads; Pull uses the slot only to start the
 * server and then transfers without it. Two tasks follow each process, one reading its output and
 * one waiting for its end, and a third tells the server through watch. Whoever ends a process on
 * purpose first clears proc, which is how watch tells that from a process that stopped by itself.
 * Idle timers carry a generation number so that a late one does nothing.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <re2/re2.h>

#include "host/httpd/server.hpp"
#include "host/ollama/detail.hpp"
#include "lib/base/closer.hpp"
#include "lib/base/fd.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/store/store.hpp"
#include "lib/guard/guard.hpp"
#include "lib/procstat/procstat.hpp"

// The process's own environment, copied once by the Runtime constructor.
extern char** environ;

namespace qm::ollama {

using namespace std::chrono_literals;

namespace detail {

// ---- GPU log ----

void GPULog::Write(std::string_view b) {
  // Output arrives in pieces that can break anywhere, so the unfinished end of a line waits in
  // partial_ for the next piece. Only whole lines are looked at, and only the first GPULines
  // matching ones are kept.
  base::Lock l(mu_);
  partial_.append(b);
  size_t at = 0;
  for (size_t nl; (nl = partial_.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string_view line = std::string_view(partial_).substr(at, nl - at);
    if (line.find("msg=\"inference compute\"") != std::string_view::npos && lines_.size() < GPULines)
      lines_.emplace_back(line);
  }
  partial_.erase(0, at);
  // A line that grows past the cap without ending is thrown away, so output without line breaks
  // cannot fill memory.
  if (partial_.size() > GPUPartialCap) partial_.clear();
}

// The summed GPU memory, and whether it is known. A line with total="8.0 GiB" adds 8 * 2^30 =
// 8589934592 bytes. Lines for the cpu are passed over, so a machine with only those gives {0,
// true}: known to have none. No line at all, or one whose total cannot be read, gives {0, false},
// and weigh then lets the download go on.
std::pair<uint64_t, bool> GPULog::Memory() const {
  static const RE2 library(R"(\blibrary=(\S+))");
  static const RE2 total(R"re(\btotal="([0-9.]+) (GiB|MiB|KiB|B)")re");
  base::Lock l(mu_);
  uint64_t sum = 0;
  for (const auto& line : lines_) {
    std::string lib;
    if (RE2::PartialMatch(line, library, &lib)) {
      std::string_view v = lib;
      while (v.starts_with('"')) v.remove_prefix(1);
      while (v.ends_with('"')) v.remove_suffix(1);
      if (v == "cpu") continue;
    }
    std::string num, unit;
    if (!RE2::PartialMatch(line, total, &num, &unit)) return {0, false};
    char* end = nullptr;
    double n = std::strtod(num.c_str(), &end);
    if (num.empty() || end != num.c_str() + num.size()) return {0, false};
    double mult = unit == "GiB" ? double(1ull << 30) : unit == "MiB" ? double(1ull << 20) : unit == "KiB" ? 1024.0 : 1.0;
    sum += uint64_t(n * mult);
  }
  return {sum, !lines_.empty()};
}

// ---- server process ----

void Process::Stop() {
  // Callers at the same moment share one ending: the later ones wait here until the first is
  // through.
  std::call_once(once, [this] { tree.End(&exited, 5s); });
}

// The last line that is not blank, used as the reason a user is shown; empty when nothing was
// written.
std::string Process::LastLine() const {
  std::string all = output.String();
  std::string_view t = base::TrimSpace(all);
  size_t nl = t.rfind('\n');
  if (nl != std::string_view::npos) t = t.substr(nl + 1);
  return std::string(base::TrimSpace(t));
}

Error Process::ExitError() const {
  std::string text = "Ollama stopped";
  // exitState is written before exited is set, so it may be read only once the event is seen.
  if (exited.IsSet()) text += " (" + exitState + ")";
  if (auto line = LastLine(); !line.empty()) text += ": " + line;
  return base::New(text);
}

// Both output streams go into one pipe. On success the process belongs to the returned object,
// which the two tasks keep alive until the output is read and the end is told.
Result<std::shared_ptr<Process>> StartServe(guard::Tasks& tasks, const std::string& program,
                                             const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(base::Errno(errno));
  base::Fd rd(fds[0]), wr(fds[1]);
  proctree::Command cmd;
  cmd.program = program;
  cmd.args = {"serve"};
  cmd.env = env;
  cmd.stdoutFd = wr.get();
  cmd.stderrFd = wr.get();
  auto tree = proctree::Spawn(cmd, proctree::Leader::Session);
  // The host's copy of the writing end must go, or the reader would never see the end of the
  // output.
  wr.Close();
  if (!tree) return Fail(tree.error());
  auto p = std::make_shared<Process>();
  p->output.Size = int64_t(OutputTail);
  p->tree = std::move(*tree);
  auto out = std::make_shared<base::Fd>(std::move(rd));
  bool reading = tasks.Go("reading the model runtime's output", [p, out] {
    char buf[8192];
    for (;;) {
      // A process it left behind may hold the output open: once the runtime's
      // end has been told, a quiet pipe is let go.
      pollfd pf{out->get(), POLLIN, 0};
      int ready = ::poll(&pf, 1, 100);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        if (p->exited.IsSet()) break;
        continue;
      }
      ssize_t n = ::read(out->get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view b(buf, size_t(n));
      (void)p->output.Write(b);
      p->gpus.Write(b);
    }
    out->Close();
    p->drained.Set();
  });
  auto wait = [p] {
    auto st = p->tree.Wait();
    // What it wrote last is read before its end is told, unless a process it
    // left behind holds the output open.
    p->drained.WaitFor(2s);
    p->exitState = st ? "exit status 0" : st.error().Text();
    p->exited.Set();
  };
  if (!reading || !tasks.Go("waiting for the model runtime", wait)) {
    // The runtime is closing: nothing may be left running.
    p->drained.Set();
    p->tree.End(nullptr, {});
    wait();
    return Fail(base::New("the model runtime is shutting down"));
  }
  return p;
}

// ---- the preparation slot ----

qm::Status Slot::Take(const Ctx& ctx) {
  // The callback takes the lock before it notifies, so a cancel cannot fall unnoticed between the
  // check of the condition and the sleep.
  base::Registration wake = ctx.OnDone([this] {
    base::Lock l(mu_);
    cv_.notify_all();
  });
  base::UniqueLock l(mu_);
  cv_.wait(l.native(), [&]() QM_REQUIRES(mu_) { return !held_ || ctx.Done(); });
  // A free slot is given even when the context has already ended; only a slot still held by
  // another fails with the context's error.
  if (held_) return Fail(ctx.Err());
  held_ = true;
  return {};
}

void Slot::Give() {
  base::Lock l(mu_);
  held_ = false;
  cv_.notify_all();
}

// ---- one server ----

void Server::setLocked(Status s) {
  // An equal status is not told again, so listeners hear of real changes only.
  if (s == status) return;
  status = s;
  if (rt->opts_.changed) rt->opts_.changed(id, status);
}

void Server::set(Status s) {
  base::Lock l(mu);
  setLocked(std::move(s));
}

void Server::cancelIdle() {
  base::Lock l(mu);
  if (idle) idle();
  idle = nullptr;
  // Stopping the timer is not enough, as it may have fired already and be waiting for the slot.
  // With the number raised from 3 to 4, idleStop(3) finds itself outdated.
  ++idleGen;
}

// Replaces a timer still pending, so the idle time counts from the latest call. The timer holds
// the server weakly and does not keep it alive.
void Server::scheduleIdleLocked() {
  if (!proc) return;
  if (idle) idle();
  uint64_t gen = ++idleGen;
  std::weak_ptr<Server> self = weak_from_this();
  auto tasks = rt->tasks_;
  idle = rt->opts_.afterFunc(spec.IdleTimeout, [tasks, self, gen] {
    // Handed to a task because idleStop can wait long for the slot and for the process to end,
    // which would hold up the timer's thread.
    tasks->Go("stopping an idle model runtime", [self, gen] {
      if (auto s = self.lock()) s->idleStop(gen);
    });
  });
}

void Server::idleIfUnused() {
  base::Lock l(mu);
  if (refs == 0) scheduleIdleLocked();
}

// Everything is checked again after the slot is taken, since a session or a download may have come
// in while this waited.
void Server::idleStop(uint64_t gen) {
  if (!prep.Take(Ctx::Background())) return;
  bool doStop = false;
  {
    base::Lock l(mu);
    if (gen == idleGen && refs == 0 && !pulling) {
      idle = nullptr;
      doStop = true;
    }
  }
  if (doStop) stop();
  prep.Give();
}

// The caller holds the slot. With no process the status is left alone, so an earlier refusal stays
// visible.
void Server::stop() {
  std::shared_ptr<Process> p;
  {
    base::Lock l(mu);
    // Cleared before the process is ended, so watch finds another proc and does not take this for
    // a stop by itself.
    p = std::move(proc);
    proc = nullptr;
    loaded = false;
  }
  if (!p) return;
  p->Stop();
  set(Status{});
}

// Does nothing while sessions use the server: their model still runs and one refused request must
// not end it. Otherwise the process goes first and the refusal is set after, because stop sets the
// plain stopped status.
void Server::fail(const Error& e) {
  {
    base::Lock l(mu);
    if (refs >= 1) return;
  }
  stop();
  set(Status{.State = std::string(StateRefused), .Reason = Explain(e), .Code = CodeOf(e)});
}

// Asks every 100 ms until the server answers, the process ends or the start timeout passes. The
// end of the process or of the context wakes the wait early, and the exit is checked first so that
// its last line becomes the reason rather than a timeout.
qm::Status Server::waitAnswering(const Ctx& ctx, const std::string& base, const std::shared_ptr<Process>& p) {
  auto [c, cancel] = base::WithTimeout(ctx, rt->opts_.startTimeout);
  Event wake;
  base::Registration onDone = c.OnDone([wake]() mutable { wake.Set(); });
  p->exited.OnSet([wake]() mutable { wake.Set(); });
  Error why;
  for (;;) {
    if (Probe(c, base, rt->opts_.client)) break;
    if (p->exited.IsSet()) {
      why = p->ExitError();
      break;
    }
    if (c.Done()) {
      why = base::Errorf("Ollama did not answer within %s", rt->opts_.startTimeout);
      break;
    }
    wake.WaitFor(100ms);
  }
  cancel();
  if (why) return Fail(why);
  return {};
}

// Makes the process run with exactly these settings; the caller holds the slot. A running server
// with the same settings is kept, one with others is replaced only when no session uses it. On
// failure the status is left for the caller to set.
qm::Status Server::start(const Ctx& ctx, const Spec& s) {
  bool running, same;
  int users;
  Spec cur;
  {
    base::Lock l(mu);
    running = Running();
    same = spec.Same(s);
    users = refs;
    cur = spec;
  }
  if (running && same) return {};
  if (running && users >= 1) {
    if (!SameModel(cur.Model, s.Model))
      return Fail(base::Errorf(
          "Ollama is running %s for this provider's other sessions and loads one model at a time. Use %s, or end "
          "those sessions to use %s",
          cur.Model, cur.Model, s.Model));
    return Fail(base::New("Ollama is running with this provider's earlier settings; end its sessions to use the new ones"));
  }
  stop();
  auto program = rt->opts_.program();
  if (!program) return Fail(program.error());
  std::string base;
  {
    base::Lock l(mu);
    spec = s;
    setLocked(Status{.State = std::string(StateStarting)});
    base = Base();
  }
  // Checked before the start: a foreign server on the port would answer the probe in waitAnswering
  // and be taken for this one.
  if (Taken(ctx, s.Port, rt->opts_.client))
    return Fail(base::Errorf(
        "port %d is already in use by another program. Choose another port for this provider in Settings > Providers",
        s.Port));
  auto p = StartServe(*rt->tasks_, *program, ServerEnv(rt->env_, s));
  if (!p) return Fail(base::Errorf("could not start Ollama: %w", p.error()));
  {
    base::Lock l(mu);
    proc = *p;
  }
  std::weak_ptr<Server> self = weak_from_this();
  auto started = *p;
  // The watcher holds the server weakly. If the task is refused, the runtime is closing and nobody
  // would notice the process, so it is stopped here.
  if (!rt->tasks_->Go("watching the model runtime", [self, started] {
        started->exited.Wait(Ctx::Background());
        if (auto sv = self.lock()) sv->watch(started);
      }))
    started->Stop();
  return waitAnswering(ctx, base, *p);
}

// Advice only: when the app is not there, does not answer within two seconds or has nothing
// loaded, the text is empty and the load goes on.
std::string Server::trayWarning(const Ctx& ctx) {
  std::string url = rt->opts_.trayURL;
  while (url.ends_with('/')) url.pop_back();
  auto [c, cancel] = base::WithTimeout(ctx, 2s);
  LoadedList list;
  auto st = API(url, rt->opts_.client).Call(c, "GET", "/api/ps", nullptr, &list);
  cancel();
  if (!st || list.Models.empty()) return "";
  std::string names;
  for (const auto& m : list.Models) names += (names.empty() ? "" : ", ") + m.Name;
  return base::Format(
      "The Ollama app has %s loaded as well, so both models are using GPU memory. Quit the Ollama app or unload its "
      "model if this one runs slowly.",
      {base::Arg(names)});
}

// Exactly the floor is enough. A figure that cannot be read counts as a failure, so no model is
// loaded blind.
qm::Status Server::checkMemory() {
  auto free = rt->opts_.memory->Free();
  if (!free) return Fail(base::Errorf("could not read free memory, so the model was not loaded: %w", free.error()));
  if (*free >= rt->opts_.memoryFloor) return {};
  return Fail(base::Errorf("%w: %s free, at least %s needed", ErrLowMemory(), GB(*free), GB(rt->opts_.memoryFloor)));
}

Result<uint64_t> Server::load(const Ctx& ctx, const std::string& base, const std::string& model) {
  auto timed = base::WithTimeout(ctx, rt->opts_.loadTimeout);
  const Ctx& c = timed.first;
  CancelFunc cancel = timed.second;
  base::Defer end([cancel] { cancel(); });
  API api(base, rt->opts_.client);
  // A generate request without a prompt only loads the model.
  json::Value body = {{"model", model}};
  if (auto st = api.Call(c, "POST", "/api/generate", &body); !st) {
    if (auto* a = base::As<APIError>(st.error()); a && a->status == 404)
      return Fail(base::Errorf("%w: %s", ErrModelMissing(), model));
    return Fail(base::Errorf("Ollama could not load %s: %w", model, st.error()));
  }
  LoadedList ps;
  if (auto st = api.Call(c, "GET", "/api/ps", nullptr, &ps); !st) return Fail(st.error());
  const Loaded* found = nullptr;
  // The answer to the request does not tell where the model sits, so the list of loaded models is
  // asked. Either name may match.
  for (const auto& m : ps.Models)
    if (SameModel(m.Name, model) || SameModel(m.Model, model)) {
      found = &m;
      break;
    }
  if (!found) return Fail(base::Errorf("Ollama did not report %s as loaded", model));
  // All of it must be in GPU memory: 5 GiB of 5 GiB passes, 4 GiB of 5 GiB is unloaded again and
  // refused.
  if (found->SizeVRAM >= found->Size) return found->SizeVRAM;
  // Partly in GPU memory: unloaded even when the caller has given up meanwhile.
  auto [uc, ucancel] = base::WithTimeout(base::WithoutCancel(ctx), 30s);
  json::Value unload = {{"model", model}, {"keep_alive", 0}};
  auto st = api.Call(uc, "POST", "/api/generate", &unload);
  ucancel();
  if (!st)
    return Fail(base::Errorf("%w (%s of %s in GPU memory), and unloading it failed: %v", ErrNoGPUFit(),
                             GB(found->SizeVRAM), GB(found->Size), st.error()));
  return Fail(base::Errorf("%w (%s of %s in GPU memory)", ErrNoGPUFit(), GB(found->SizeVRAM), GB(found->Size)));
}

// Decides whether a download is worth going on with, first by disk, then by GPU memory. A figure
// that cannot be had lets it pass.
qm::Status Server::weigh(int64_t total, int64_t completed, const std::string& model) {
  const auto& o = rt->opts_;
  uint64_t left = total - completed < 1 ? 0 : uint64_t(total - completed);
  // One GiB is kept beyond what is left to fetch: with 5 GiB in total and 2 GiB there, 4 GiB must
  // be free.
  uint64_t needed = left + (1ull << 30);
  auto free = o.diskFree(Existing(o.modelsDir));
  if (free && *free < needed)
    return Fail(base::Errorf("%w: %s needs about %s more, and the disk that holds %s has %s free", ErrNoDiskSpace(),
                             model, GB(needed), o.modelsDir, GB(*free)));
  std::shared_ptr<Process> p;
  {
    base::Lock l(mu);
    p = proc;
  }
  if (!p) return {};
  auto [mem, known] = p->gpus.Memory();
  if (!known) return {};
  if (mem == 0)
    return Fail(base::Errorf(
        "%w: Ollama found no GPU it can use on this machine, and a model runs here only wholly in GPU memory",
        ErrTooBig()));
  if (mem >= uint64_t(total)) return {};
  return Fail(base::Errorf("%w: %s is about %s, more than this machine's %s of GPU memory, so it would download and "
                           "then not load",
                           ErrTooBig(), model, GB(uint64_t(total)), GB(mem)));
}

// The caller holds the slot. The order goes from cheap to costly, and loading comes last because
// it fills GPU memory. A model already loaded with the same settings returns at once, without a
// new memory check.
qm::Status Server::bringUp(const Ctx& ctx, const Spec& s) {
  {
    base::Lock l(mu);
    if (loaded && Running() && spec.Same(s)) return {};
  }
  if (auto st = start(ctx, s); !st) return st;
  std::string base;
  {
    base::Lock l(mu);
    base = Base();
  }
  auto has = API(base, rt->opts_.client).Has(ctx, s.Model);
  if (!has) return Fail(has.error());
  if (!*has) return Fail(base::Errorf("%w: %s", ErrModelMissing(), s.Model));
  std::string warning = trayWarning(ctx);
  if (auto st = checkMemory(); !st) return st;
  set(Status{.State = std::string(StateLoading), .Warning = warning});
  auto vram = load(ctx, base, s.Model);
  if (!vram) return Fail(vram.error());
  // The lock is held to the end so that loaded and the ready status change together.
  base::Lock l(mu);
  loaded = true;
  setLocked(Status{.State = std::string(StateReady), .VRAM = *vram, .Warning = warning});
  return {};
}

void Server::watch(std::shared_ptr<Process> p) {
  base::Lock l(mu);
  // Another process, or none, means stop or Pull has already dealt with this one.
  if (proc != p) return;
  proc = nullptr;
  loaded = false;
  // A download under way tells its own outcome.
  if (pulling) return;
  std::string reason = "Ollama stopped by itself";
  if (auto line = p->LastLine(); !line.empty()) reason += " (it said: " + line + ")";
  auto now = rt->clock_->Now();
  // One restart per minute at most, and only for sessions. After a restart at 0 s, a stop at 40 s
  // is refused and one at 70 s is restarted again.
  if (refs >= 1 && (!restarted || now - *restarted >= 60s) && !rt->life_.Done()) {
    restarted = now;
    setLocked(Status{.State = std::string(StateStarting), .Reason = reason + ". Starting it again for the sessions using it."});
    std::weak_ptr<Server> self = weak_from_this();
    // Done in a task of its own, since restart takes the slot and then the server's lock, which is
    // held here.
    rt->tasks_->Go("starting the model runtime again", [self] {
      if (auto s = self.lock()) s->restart();
    });
  } else if (refs == 0) {
    setLocked(Status{.State = std::string(StateStopped), .Reason = reason + ". It starts again with the next session."});
  } else {
    setLocked(Status{.State = std::string(StateRefused),
                     .Reason = reason + ", again within a minute of starting. Its sessions cannot go on until it "
                                        "runs: check Ollama, then restart them."});
  }
}

void Server::restart() {
  auto op = rt->opContext(Ctx::Background());
  if (!prep.Take(op.ctx)) return;
  base::Defer give([this] { prep.Give(); });
  Spec s;
  {
    base::Lock l(mu);
    // While this waited for the slot the sessions may have ended, or a Prepare may have started
    // the server already.
    if (refs == 0 || proc) return;
    s = spec;
  }
  // The status is set directly because fail does nothing while sessions remain, and here they are
  // the ones to be told.
  if (auto st = bringUp(op.ctx, s); !st)
    set(Status{.State = std::string(StateRefused),
               .Reason = "Ollama stopped by itself and could not be started again. " + Explain(st.error()),
               .Code = CodeOf(st.error())});
}

// The probe finds an Ollama that answers; trying to listen finds any other program that holds the
// port.
bool Taken(const Ctx& ctx, int64_t port, const Client& client) {
  if (Probe(ctx, "http://127.0.0.1:" + std::to_string(port), client)) return true;
  return !httpd::Listen("127.0.0.1:" + std::to_string(port));  // closed again at once
}

// The models folder may not exist before the first download, so free space is asked of its nearest
// existing parent. With only /data there, /data/ollama/models gives /data. The walk ends where a
// path is its own parent.
std::string Existing(const std::string& path) {
  std::string p = path;
  for (;;) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return p;
    std::string parent = base::Dir(p);
    if (parent == p) return p;
    p = parent;
  }
}

// Goes by the wording, in any letter case, because the failure can reach the host as text from the
// server.
bool NoSpace(const Error& e) {
  std::string t = base::Lower(e.Text());
  return t.find("no space left on device") != std::string::npos ||
         t.find("not enough space on the disk") != std::string::npos;
}

}  // namespace detail

// ---- the runtime ----

Result<uint64_t> SystemMemory::Free() { return procstat::Free(); }

Result<std::string> Find() {
  auto p = proctree::LookPath("ollama");
  // Every failed lookup becomes this one error, which Refusal turns into the advice to install
  // Ollama.
  if (!p) return Fail(ErrNotInstalled());
  return p;
}

std::string ModelsDir() {
  // A variable that is set but empty counts as unset.
  if (const char* m = std::getenv("OLLAMA_MODELS"); m && *m) return m;
  if (const char* h = std::getenv("HOME"); h && *h) return base::Join({h, ".ollama", "models"});
  return ".";
}

Runtime::Runtime(Options opts) : opts_(std::move(opts)), tasks_(std::make_shared<guard::Tasks>()) {
  if (!opts_.program) opts_.program = Find;
  if (!opts_.memory) opts_.memory = std::make_shared<SystemMemory>();
  if (opts_.memoryFloor == 0) opts_.memoryFloor = DefaultMemoryFloor;
  if (opts_.trayURL.empty()) opts_.trayURL = DefaultTrayURL;
  if (opts_.startTimeout <= Duration::zero()) opts_.startTimeout = DefaultStartTimeout;
  if (opts_.loadTimeout <= Duration::zero()) opts_.loadTimeout = DefaultLoadTimeout;
  if (!opts_.client) opts_.client = http::Do;
  if (!opts_.diskFree) opts_.diskFree = store::Free;
  if (opts_.modelsDir.empty()) opts_.modelsDir = ModelsDir();
  // Chosen before the timers below, which are made with it.
  clock_ = opts_.clock ? opts_.clock : &base::SystemClock();
  opts_.afterFunc = api::AfterOrOwn(std::move(opts_.afterFunc), ownTimers_, *clock_);
  auto [life, end] = base::WithCancel(Ctx::Background());
  life_ = life;
  end_ = end;
  for (char** e = environ; e && *e; ++e) env_.emplace_back(*e);
}

Runtime::~Runtime() { Close(); }

// The context ends with the caller's, with the runtime's life or when the Op is dropped. The Op is
// built in place for the caller, so its cancelling destructor runs only at the end of the caller's
// scope.
Runtime::Op Runtime::opContext(const Ctx& caller) {
  auto made = base::WithCancel(caller);
  CancelFunc cancel = made.second;
  return Op{made.first, cancel, life_.OnDone([cancel] { cancel(); })};
}

Runtime::Op::~Op() {
  link.Stop();
  cancel();
}

// Finds or makes the server of an id but starts nothing. For a server that exists the new settings
// are not stored here; start does that once it may replace the process.
Result<Runtime::ServerPtr> Runtime::server(const Spec& spec) {
  if (auto st = Validate(spec); !st) return Fail(st.error());
  int64_t port = spec.Port > 0 ? spec.Port : DefaultPort;
  base::Lock l(mu_);
  if (closed_) return Fail(base::New("Quillmere is shutting down"));
  for (const auto& [id, o] : servers_) {
    if (id == spec.ID) continue;
    base::Lock ol(o->mu);
    // Only servers with a process count, so two providers may share a port as long as they do not
    // run together.
    if (o->proc && o->spec.Port == port)
      return Fail(base::Errorf(
          "port %d is in use by the Ollama provider %s. Give each provider its own port in Settings > Providers", port,
          id));
  }
  auto& s = servers_[spec.ID];
  if (!s) {
    s = std::make_shared<detail::Server>();
    s->rt = this;
    s->id = spec.ID;
    base::Lock sl(s->mu);
    s->spec = Complete(spec);
  }
  return s;
}

Runtime::ServerPtr Runtime::lookup(const std::string& id) {
  base::Lock l(mu_);
  auto it = servers_.find(id);
  return it == servers_.end() ? nullptr : it->second;
}

// Each success adds one session and needs one Release. A failure adds none, and stops the server
// if nobody else uses it.
Result<std::string> Runtime::Prepare(const Ctx& ctx, const Spec& spec) {
  auto op = opContext(ctx);
  auto s = server(spec);
  if (!s) return Fail(s.error());
  auto& sv = **s;
  if (auto st = sv.prep.Take(op.ctx); !st) return Fail(st.error());
  base::Defer give([&sv] { sv.prep.Give(); });
  {
    base::Lock l(sv.mu);
    if (sv.pulling) return Fail(base::Errorf("%w: %s", ErrDownloading(), spec.Model));
  }
  // Before bringUp, so that a timer that has already fired cannot stop the server just prepared
  // once the slot is free.
  sv.cancelIdle();
  Spec full = Complete(spec);
  if (auto st = sv.bringUp(op.ctx, full); !st) {
    sv.fail(st.error());
    return Fail(st.error());
  }
  base::Lock l(sv.mu);
  ++sv.refs;
  return sv.Base();
}

void Runtime::Release(const Spec& spec) {
  auto s = lookup(spec.ID);
  if (!s) return;
  base::Lock l(s->mu);
  // A Release too many is ignored, so the count never falls below zero.
  if (s->refs == 0) return;
  if (--s->refs == 0) s->scheduleIdleLocked();
}

Status Runtime::StatusOf(const std::string& id) {
  auto s = lookup(id);
  if (!s) return Status{};
  base::Lock l(s->mu);
  return s->status;
}

// Blocks until the transfer ends. The slot covers only the start; after that the pulling flag
// keeps Prepare, a second Pull and the idle stop away.
qm::Status Runtime::Pull(const Ctx& ctx, const Progress& progress, const Spec& spec) {
  auto op = opContext(ctx);
  auto found = server(spec);
  if (!found) return Fail(found.error());
  auto sv = *found;
  if (auto st = sv->prep.Take(op.ctx); !st) return Fail(st.error());
  {
    base::Lock l(sv->mu);
    if (sv->pulling) {
      sv->prep.Give();
      return Fail(base::Errorf("%w: %s", ErrDownloading(), spec.Model));
    }
  }
  sv->cancelIdle();
  Spec full = Complete(spec);
  if (auto st = sv->start(op.ctx, full); !st) {
    sv->fail(st.error());
    sv->prep.Give();
    return Fail(st.error());
  }
  Status before;
  bool loadedBefore;
  std::string base;
  {
    base::Lock l(sv->mu);
    // Kept for a server that already has its model loaded, which gets this status back at the end.
    before = sv->status;
    loadedBefore = sv->loaded;
    sv->pulling = true;
    sv->setLocked(Status{.State = std::string(StateDownloading)});
    base = sv->Base();
  }
  sv->prep.Give();

  auto transfer = base::WithCancel(op.ctx);
  Ctx tctx = transfer.first;
  CancelFunc tcancel = transfer.second;
  // The process this transfer began with, to tell its end apart from that of a later one.
  std::shared_ptr<detail::Process> noted;
  {
    base::Lock l(sv->mu);
    sv->stopPull = tcancel;
    sv->hasStopPull = true;
    sv->cancelled = false;
    noted = sv->proc;
  }
  const std::string& model = spec.Model;
  Error weighErr;
  bool weighed = false;
  auto step = [&](const std::string& status, int64_t total, int64_t completed) {
    // After a refusal by weigh the transfer may still deliver lines; they must not change the
    // status.
    if (weighErr) return;
    if (!weighed && total > 0) {
      // Weighed once, at the first line that gives a size. step returns nothing, so the refusal is
      // kept in weighErr and the transfer is ended by cancelling it.
      weighed = true;
      if (auto st = sv->weigh(total, completed, model); !st) {
        weighErr = st.error();
        tcancel();
        return;
      }
    }
    {
      base::Lock l(sv->mu);
      // A line without a size (the closing ones, "success" among them) leaves the
      // progress where it is rather than back at zero.
      bool samePercent = total <= 0 || (total == sv->status.Total &&
                                        completed * 100 / total == sv->status.Completed * 100 / total);
      if (!samePercent)
        sv->setLocked(Status{.State = std::string(StateDownloading), .Completed = completed, .Total = total});
    }
    if (progress) progress(status, total, completed);
  };
  auto pulled = API(base, opts_.client).Pull(tctx, model, step);
  Error err = pulled ? Error() : pulled.error();
  bool exitedSoon = false;
  // A dying server breaks the connection a little before its end is known, so a short wait lets
  // the reason be the exit and not just a lost connection. A cancelled transfer needs no such
  // wait.
  if (err && !tctx.Done() && noted) exitedSoon = noted->exited.WaitFor(2s);

  Error result;
  {
    base::Lock l(sv->mu);
    bool wasCancelled = sv->cancelled;
    // A process that ended under the download is the download's to tell of.
    if (noted && noted->exited.IsSet() && sv->proc == noted) {
      sv->proc = nullptr;
      sv->loaded = false;
    }
    sv->stopPull = CancelFunc();
    sv->hasStopPull = false;
    sv->cancelled = false;
    Status fin{.State = std::string(StateRefused), .Code = std::string(CodePullFailed)};
    // The order matters: weigh and a cancel both end the transfer with an error of its own, so
    // they are looked at before err. For a cancel, result stays empty and the status alone tells
    // of it.
    if (weighErr) {
      fin.Code = CodeOf(weighErr);
      if (fin.Code.empty()) fin.Code = CodePullFailed;
      fin.Reason = Explain(weighErr);
      result = weighErr;
    } else if (wasCancelled) {
      fin.Code = CodeModelMissing;
      fin.Reason = base::Format(
          "The download of %s was cancelled. What came down is kept, so downloading it again goes on from there.",
          {base::Arg(model)});
    } else if (exitedSoon) {
      result = base::Errorf("%w during the download of %s", noted->ExitError(), model);
      fin.Reason = Explain(result) + ". What came down is kept, so downloading it again goes on from there.";
    } else if (err && detail::NoSpace(err)) {
      fin.Reason = base::Format(
          "The disk that holds %s is full, so the download of %s stopped. Free some space, then download it again: "
          "what came down is kept.",
          {base::Arg(opts_.modelsDir), base::Arg(model)});
      result = err;
    } else if (err) {
      fin.Reason = base::Format("The download of %s failed: %v. Check the model name at %s and the connection, then "
                                "download it again.",
                                {base::Arg(model), base::Arg(err), base::Arg(ModelLibrary)});
      result = err;
    } else {
      fin = Status{};
    }
    // loaded was cleared above if the process ended, so this holds only for a server that still
    // runs its model.
    if (loadedBefore && sv->loaded) {
      // Still serving its sessions: "ready" stays, with what went wrong beside it.
      Status kept = before;
      if (fin.State == StateRefused) kept.Reason = fin.Reason;
      fin = kept;
      result = err;
    }
    sv->setLocked(fin);
  }
  tcancel();
  {
    base::Lock l(sv->mu);
    sv->pulling = false;
    // The earlier idle timer was cancelled at the beginning, so without sessions a new one is
    // needed or the server would run on.
    if (sv->refs == 0) sv->scheduleIdleLocked();
  }
  if (result) return Fail(result);
  return {};
}

qm::Status Runtime::CancelPull(const std::string& id) {
  auto s = lookup(id);
  if (!s) return Fail(ErrNoDownload());
  base::Lock l(s->mu);
  if (!s->hasStopPull) return Fail(ErrNoDownload());
  // Set before the transfer is cancelled, so that Pull reads the end as the user's wish and not as
  // a failure.
  s->cancelled = true;
  s->stopPull();
  return {};
}

// Can run again from the destructor; the servers then have no process left to stop.
void Runtime::Close() {
  std::vector<ServerPtr> list;
  {
    base::Lock l(mu_);
    // Under the same lock as the copy of the list, so no server can be added that the list misses.
    closed_ = true;
    for (const auto& [id, s] : servers_) list.push_back(s);
  }
  // Before the slots are taken: bring-ups in progress hold them and end early only when their
  // context does.
  end_();
  // Together, so shutdown takes as long as the slowest server, not their sum.
  std::vector<std::thread> stops;
  for (const auto& s : list)
    stops.emplace_back([s] {
      if (!s->prep.Take(Ctx::Background())) return;
      s->cancelIdle();
      s->stop();
      s->prep.Give();
    });
  for (auto& t : stops) t.join();
  // Last, because the tasks that read output and wait for processes finish only once those
  // processes have ended.
  tasks_->Close();
}

}  // namespace qm::ollama
