/*
 * Keeps language servers running per slot, and every change of a slot's state goes through mu_.
 * ensure leads through prepare and makeRoom to begin, which starts the process and hands it to
 * tasks that read its output, collect its errors, wait for its end and initialize it. A run ends
 * in one of two ways: exited handles an end nobody asked for and may start again, while giveUp
 * handles a wanted one. Both raise the slot's generation, so whatever a task of the old run still
 * brings is dropped. Where scanMu and mu_ are both needed, scanMu is taken first.
 */
#include "host/lsp/manager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "host/api/pool.hpp"
#include "host/lsp/slot.hpp"
#include "lib/base/fd.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/guard/guard.hpp"
#include "lib/json/lead.hpp"
#include "lib/procstat/procstat.hpp"
#include "lib/sysproc/sysproc.hpp"
#include "lib/tail/tail.hpp"

extern char** environ;

namespace qm::lsp {

namespace {

// Copies the host's environment as it is at this start and adds one entry at the end. The null
// check matters because environ may be null once the environment has been cleared.
std::vector<std::string> serverEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.emplace_back("NoDefaultCurrentDirectoryInExePath=1");
  return env;
}

// Joined with plain spaces and no quoting, so the result is for the error message only; the
// process gets its path and arguments separately.
std::string commandLine(const Program& p) {
  std::string s = p.path;
  for (const auto& a : p.args) s += " " + a;
  return s;
}

}  // namespace

// The later initializers read o_, and pool_ reads ownPool_, so this relies on the members being
// declared in that order.
Manager::Manager(Options o)
    : o_(std::move(o)),
      log_(o_.log ? *o_.log : base::Discard()),
      ownPool_(o_.pool ? nullptr : std::make_unique<api::BlockingPool>()),
      pool_(o_.pool ? o_.pool : ownPool_.get()) {
  // The defaults are filled in before the clock task starts, since a sweep calls o_.memory without
  // testing it.
  if (!o_.memory) o_.memory = [](const std::vector<pid_t>& pids) { return procstat::TreesMemory(pids); };
  if (!o_.program)
    o_.program = [](std::string_view language, const std::string& folder) { return DefaultProgram(language, folder); };
  {
    base::Lock l(hooks_->mu);
    hooks_->m = this;
  }
  tasks_.Go("the language servers' clock", [this] { clock(); });
}

Manager::~Manager() { Close(); }

// The order matters: connection hooks are cut off first, then every slot is given up, which may
// start stopper tasks, and only then are the tasks joined. A second call, such as the destructor's
// after an explicit Close, finds closed_ set and gives nothing up again.
void Manager::Close() {
  {
    // Waits for a connection's end being handled; none is handled after.
    base::Lock l(hooks_->mu);
    hooks_->m = nullptr;
  }
  // Declared outside the block so that the registrations are destroyed after mu_ is released.
  std::map<const void*, base::Registration> hooked;
  {
    base::Lock l(mu_);
    hooked = std::move(conns_);
    conns_.clear();
    if (!closed_) {
      // Set under mu_, so the clock either sees it when it tests its condition or is already
      // waiting when the notification comes.
      closed_ = true;
      for (auto& [k, s] : servers_) giveUp(*s, st::Stopped, "");
    }
  }
  wake_.notify_all();
  // Cancels the context the clock sleeps on and the initialize calls derive from, so joining the
  // tasks does not wait out their full timeouts.
  life_.second();
  tasks_.Close();
}

Result<std::shared_ptr<Manager::Slot>> Manager::Server(const proto::CheckoutParams& at, const Language& l) {
  auto folder = o_.resolve(at);
  if (!folder) return Fail(folder.error());
  base::Lock lk(mu_);
  Key key{at.ProjectID, *folder, l.name};
  // A new key yields a null pointer here, which is filled in before the lock is released. The
  // folder is part of the key but the checkout is not, so params keeps the address that came first
  // and later events carry it.
  auto& s = servers_[key];
  if (!s) {
    s = std::make_shared<Slot>();
    s->key = key;
    s->params = at.Target();
    s->dir = *folder;
    s->lang = &l;
    s->used = SteadyClock::now();
  }
  return s;
}

void Manager::Ensure(const std::shared_ptr<Slot>& s) {
  base::Lock l(mu_);
  ensure(s);
}

// Goes on only for a stopped or missing slot; a failed one needs Restart. The use time is
// refreshed even when nothing is started, which is what keeps a running server from looking idle.
void Manager::ensure(const std::shared_ptr<Slot>& s) {
  s->used = SteadyClock::now();
  if (closed_ || s->state == st::Starting || s->state == st::Running || s->state == st::Failed) return;
  auto it = servers_.find(s->key);
  // A caller may hold a slot that Sweep has taken out of the table, perhaps with a new one under
  // the same key. A server started on it would be found by neither Sweep nor Close.
  if (it == servers_.end() || it->second != s) return;
  // Prepared before room is made, so that a missing program does not cost another slot its server.
  auto p = prepare(*s);
  if (!p) return;
  makeRoom(s);
  begin(s, std::move(*p));
}

// Waits on a copy of the event without mu_, because the tasks that set it need the lock. True
// means only that the start is over or that there never was one; the server may have failed, so
// the caller has to look at the state.
bool Manager::WaitReady(const Ctx& ctx, const std::shared_ptr<Slot>& s) {
  std::optional<Event> ready;
  {
    base::Lock l(mu_);
    ready = s->ready;
  }
  return !ready || ready->Wait(ctx);
}

proto::LSPServer Manager::StatusOf(const std::shared_ptr<Slot>& s) const {
  base::Lock l(mu_);
  return status(*s);
}

// Resetting the state to stopped is what gets a failed slot past the test in ensure, and resetting
// the count gives it the full number of restarts again.
void Manager::Restart(const std::shared_ptr<Slot>& s) {
  base::Lock l(mu_);
  giveUp(*s, st::Stopped, "");
  s->state = std::string(st::Stopped);  // also when missing: the search runs again, without an event
  s->message.clear();
  s->crashes = 0;
  ensure(s);
}

// Gives nothing while the server is starting, although its run and link already exist. The shared
// pointer keeps the link object alive if the slot loses its run meanwhile.
std::shared_ptr<RPC> Manager::Link(const std::shared_ptr<Slot>& s) const {
  base::Lock l(mu_);
  return s->state == st::Running && s->run ? s->run->rpc : nullptr;
}

// A count above zero holds off only the idle stop in Sweep; makeRoom and the memory limit do not
// look at it.
void Manager::Begin(const std::shared_ptr<Slot>& s) {
  base::Lock l(mu_);
  ++s->busy;
}

void Manager::End(const std::shared_ptr<Slot>& s) {
  base::Lock l(mu_);
  --s->busy;
  s->used = SteadyClock::now();
}

// Includes servers that are still starting, since begin sets the run before initialization.
std::vector<pid_t> Manager::Running() const {
  base::Lock l(mu_);
  std::vector<pid_t> out;
  for (const auto& [k, s] : servers_)
    if (s->run) out.push_back(s->run->tree.Pid());
  return out;
}

// An unchanged state and message send no event. The callback runs with mu_ held, and that lock is
// not recursive, so it must not call back into a method that takes it.
void Manager::set(Slot& s, std::string_view state, std::string message) {
  if (s.state == state && s.message == message) return;
  s.state = std::string(state);
  s.message = std::move(message);
  if (o_.status) o_.status(status(s));
}

// Finds the program and its settings, or marks the slot missing, whether the program is absent or
// its configuration reports a problem.
std::optional<Manager::Prepared> Manager::prepare(Slot& s) {
  auto missing = [&](std::string message) QM_REQUIRES(mu_) {
    // Tested before set changes the state, so repeated tries on a missing slot log the sentence
    // once.
    if (s.state != st::Missing) log_.Printf("lsp: %s", message);
    set(s, st::Missing, std::move(message));
  };
  auto prog = o_.program(s.lang->name, s.dir);
  if (!prog) {
    missing(s.lang->Missing());
    return std::nullopt;
  }
  Prepared p{std::move(*prog), json::Value()};
  if (s.lang->configure) {
    auto c = s.lang->configure(s.dir, Env::Host());
    if (!c.problem.empty()) {
      missing(c.problem);
      return std::nullopt;
    }
    p.settings = std::move(c.settings);
  }
  return p;
}

// Stops the least recently used other servers until one more fits. With four others running, the
// first pass counts 4 and gives one up, which empties its run at once; the second counts 3 and
// returns. The old process may still be ending while the new one starts.
void Manager::makeRoom(const std::shared_ptr<Slot>& s) {
  for (;;) {
    Slot* pick = nullptr;
    size_t running = 0;
    for (auto& [k, o] : servers_) {
      if (o == s || !o->run) continue;
      ++running;
      if (!pick || o->used < pick->used) pick = o.get();
    }
    if (running < MaxRunning) return;
    giveUp(*pick, st::Stopped, "");
  }
}

// Starts the process and its tasks without waiting for the server. An error before the process
// runs leaves the slot failed at once, without counting as a crash.
void Manager::begin(const std::shared_ptr<Slot>& s, Prepared p) {
  // The tasks of this start carry the number and compare it under mu_ to learn whether the slot
  // has moved on.
  uint64_t gen = ++s->gen;
  s->ready.emplace();
  set(*s, st::Starting, "");
  auto fail = [&](const Error& e) QM_REQUIRES(mu_) {
    set(*s, st::Failed, "could not start " + commandLine(p.program) + ": " + e.Text());
    s->ready->Set();
  };
  // Standard input a socket, so that closing the link can shut it down under a
  // writer that is blocked on a server that stopped reading.
  int in[2], out[2], err[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return fail(base::Errno(errno));
  // Each pair is wrapped at once, so an early return closes what was opened so far.
  base::Fd inHost(in[0]), inChild(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(base::Errno(errno));
  base::Fd outHost(out[0]), outChild(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return fail(base::Errno(errno));
  base::Fd errHost(err[0]), errChild(err[1]);

  proctree::Command c = proctree::Cmd(p.program.path, p.program.args);
  c.dir = s->dir;
  c.env = serverEnv();
  c.stdinFd = inChild.get();
  c.stdoutFd = outChild.get();
  c.stderrFd = errChild.get();
  auto tree = proctree::Start(c);
  // The host has to drop its copies of the child's ends, or its reads of standard output and error
  // would never reach end of file.
  inChild.Close();
  outChild.Close();
  errChild.Close();
  if (!tree) return fail(sysproc::StartError(sysproc::ThisSystem(), s->dir, tree.error()));

  auto proc = std::make_shared<Proc>();
  proc->tree = std::move(*tree);
  proc->started = SteadyClock::now();
  std::string dir = s->dir;
  json::Value settings = std::move(p.settings);
  // The link belongs to the process record and that to the slot, so a strong pointer in the
  // callback would close a cycle and keep all three alive.
  std::weak_ptr<Slot> weak = s;
  proc->rpc = std::make_shared<RPC>(
      std::move(inHost),
      [settings, dir](const std::string& method, const json::RawJSON& params) {
        return ServeCall(settings, [dir] { return WorkspaceFolders(dir); }, method, params);
      },
      [this, weak, gen](const std::string& method, const json::RawJSON& params) { onNotify(weak, gen, method, params); });
  // Set while the state is still starting, so the server counts for makeRoom and wakes the clock
  // from now on.
  s->run = proc;
  wake_.notify_all();

  auto tail = std::make_shared<tail::Writer>();
  tail->Size = StderrTail;
  Event copied;
  tasks_.Go("copying a language server's errors", [fd = std::make_shared<base::Fd>(std::move(errHost)), tail, copied]() mutable {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd->get(), buf, sizeof buf);
      if (n > 0) {
        (void)tail->Write(std::string_view(buf, size_t(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    copied.Set();
  });
  tasks_.Go("reading a language server", [proc, fd = std::make_shared<base::Fd>(std::move(outHost))] {
    // Run returning means nothing more will be read from this server, so it is killed, and the
    // waiter then reports its end.
    proc->rpc->Run(fd->get());
    proc->kill();
  });
  tasks_.Go("waiting for a language server", [this, s, gen, proc, tail, copied] {
    Status waited = proc->tree.Wait();
    // Set right after the wait, since the stopper in giveUp and both calls of End look at this
    // event to learn that the process is gone.
    proc->reaped.Set();
    proc->tree.End(&proc->reaped, std::chrono::seconds(3));
    proc->rpc->Close();
    // A descendant that keeps standard error open does not hold up the end.
    copied.WaitFor(std::chrono::seconds(2));
    exited(s, gen, std::move(waited), tail->String());
  });
  // A task of its own, because the call blocks and begin runs with mu_ held.
  tasks_.Go("starting a language server",
            [this, s, gen, proc, program = p.program.path] { initialize(s, gen, proc, program); });
}

// Success makes the slot running; a failure only kills the process. The waiter then reaches
// exited, which counts a crash and wakes those waiting, so a server that never answers is tried
// three times and then left failed.
void Manager::initialize(const std::shared_ptr<Slot>& s, uint64_t gen, std::shared_ptr<Proc> p, std::string program) {
  auto [ctx, cancel] = base::WithTimeout(life_.first, o_.initializeWithin);
  auto folders = WorkspaceFolders(s->dir);
  std::string raw;
  Result<Capabilities> caps = Fail(base::New("no answer"));
  if (auto r = p->rpc->Call(ctx, "initialize", InitParams(s->dir, *s->lang, program, folders).dump(), &raw); !r) {
    caps = Fail(r.error());
  } else if (auto members = json::Members(raw); !members) {
    caps = Fail(members.error());
  } else {
    // An answer without capabilities is read as null.
    std::string_view c = "null";
    for (const auto& m : *members)
      if (m.key == "capabilities") c = m.raw;
    caps = ReadCapabilities(c);
  }
  cancel();
  base::Lock l(mu_);
  // The slot was given up or restarted meanwhile; whoever did that has woken the waiters, and this
  // answer belongs to nobody.
  if (s->gen != gen) return;
  if (!caps) {
    log_.Printf("lsp: %s did not initialize: %v", s->lang->command, caps.error());
    p->kill();
    return;
  }
  s->offers = *caps;
  s->folders = std::move(folders);
  // The protocol wants this before any other notification. Documents stored during the start are
  // opened next, all under mu_, so that the slot is not seen as running before its server knows
  // them.
  p->rpc->Notify("initialized", "{}");
  for (const auto& [path, d] : s->docs)
    p->rpc->Notify("textDocument/didOpen",
                   DidOpenParams(ToURI(s->dir + "/" + path), s->lang->ID(path), d.version, d.text).dump());
  set(*s, st::Running, "");
  s->ready->Set();
}

// Handles an end nobody asked for. After giveUp the generation differs, and the call does nothing.
void Manager::exited(const std::shared_ptr<Slot>& s, uint64_t gen, Status waited, std::string tail) {
  base::Lock l(mu_);
  if (closed_ || s->gen != gen || !s->run) return;
  std::string why = waited ? std::string("exit status 0") : waited.error().Text();
  log_.Printf("lsp: %s stopped unexpectedly: %s %s", s->lang->command, why, tail);
  // A long run wipes out earlier crashes but not this one: with two counted, a crash after 12
  // minutes leaves the count at 1, while one after 5 minutes makes it 3, which is over MaxCrashes.
  if (SteadyClock::now() - s->run->started > CrashesForgetAfter) s->crashes = 0;
  ++s->crashes;
  ++s->gen;
  // Kept because begin replaces the slot's event. Those waiting on the old start are woken at the
  // end, when the new state is in place.
  std::optional<Event> ready = s->ready;
  s->run.reset();
  clear(*s);
  if (s->crashes > MaxCrashes) {
    set(*s, st::Failed, base::Sprintf("%s crashed %d times and was not started again", s->lang->command, s->crashes));
  } else {
    s->state = std::string(st::Stopped);  // silently: the start below says "starting"
    s->message.clear();
    // No makeRoom is needed: the crashed run held a place, and mu_ has not been released since.
    if (auto p = prepare(*s)) begin(s, std::move(*p));
  }
  if (ready) ready->Set();
}

// Takes the run away from the slot at once and leaves ending the process to a task, so no caller
// waits for it under mu_. The process is told to exit and has 500 ms before its tree is ended.
void Manager::giveUp(Slot& s, std::string_view state, std::string message) {
  ++s.gen;
  if (auto p = std::exchange(s.run, nullptr)) {
    p->rpc->Notify("exit", "");
    tasks_.Go("stopping a language server", [p] {
      if (p->reaped.WaitFor(std::chrono::milliseconds(500))) return;
      p->tree.End(&p->reaped, std::chrono::seconds(3));
      p->kill();
    });
  }
  clear(s);
  // A missing slot stays missing when it is merely stopped, so Close does not hide that the
  // program was not found.
  if (!(s.state == st::Missing && state != st::Failed)) set(s, state, std::move(message));
  if (s.ready) s.ready->Set();
}

// An empty list per file tells the client to drop what it shows, so it has to be sent before the
// paths are forgotten.
void Manager::clear(Slot& s) {
  if (o_.diagnostics)
    for (const auto& [path, list] : s.diags) o_.diagnostics(FileDiagnostics(s.params, s.lang->name, path, {}));
  s.diags.clear();
}

// Takes published diagnostics from the current run only. Parsing and path checks come before the
// lock; the generation is compared under it.
void Manager::onNotify(const std::weak_ptr<Slot>& weak, uint64_t gen, const std::string& method,
                       const json::RawJSON& params) {
  if (method != "textDocument/publishDiagnostics") return;
  auto s = weak.lock();
  if (!s || s->lang->formatOnly) return;
  auto pub = ReadPublished(params);
  if (!pub) return;
  auto [path, inside] = Relative(s->dir, pub->URI);
  if (!inside) return;
  base::Lock l(mu_);
  if (s->gen != gen) return;
  // Diagnostics for text that has since changed are dropped: with the document at version 5, a
  // list for version 4 is ignored, while one without a version is taken.
  if (auto d = s->docs.find(path); d != s->docs.end() && pub->Version && *pub->Version < d->second.version) return;
  if (pub->Diagnostics.size() > MaxDiagnosticsPerFile) pub->Diagnostics.resize(MaxDiagnosticsPerFile);
  auto had = s->diags.find(path);
  if (pub->Diagnostics.empty()) {
    if (had == s->diags.end()) return;
    s->diags.erase(had);
  } else {
    // The limit applies to new files only; files already held go on being updated.
    if (had == s->diags.end() && s->diags.size() >= MaxFilesWithDiagnostics) return;
    s->diags[path] = pub->Diagnostics;
  }
  if (o_.diagnostics) o_.diagnostics(FileDiagnostics(s->params, s->lang->name, path, pub->Diagnostics));
}

bool Manager::anyRunning() const {
  base::Lock l(mu_);
  for (const auto& [k, s] : servers_)
    if (s->run) return true;
  return false;
}

void Manager::clock() {
  guard::Loop(life_.first, "the language servers' clock", [this](const Ctx& ctx) {
    while (!ctx.Done()) {
      {
        // Asleep while no server runs; the next start wakes it.
        base::UniqueLock l(mu_);
        wake_.wait(l.native(), [&]() QM_REQUIRES(mu_) {
          if (closed_) return true;
          for (const auto& [k, s] : servers_)
            if (s->run) return true;
          return false;
        });
        if (closed_) return;
      }
      // The sleep holds no lock and ends early when Close cancels the context.
      if (!ctx.Sleep(o_.tick)) return;
      Sweep();
    }
  });
}

// Works on a copy of the table, because resolving folders and reading memory happen without mu_.
// Each slot is therefore checked again once the lock is back.
void Manager::Sweep() {
  std::vector<std::shared_ptr<Slot>> slots;
  {
    base::Lock l(mu_);
    for (const auto& [k, s] : servers_) slots.push_back(s);
  }
  std::vector<std::pair<std::shared_ptr<Slot>, std::shared_ptr<Proc>>> measured;
  for (const auto& s : slots) {
    auto folder = o_.resolve(s->params);
    base::Lock l(mu_);
    if (!folder) {
      // One failed lookup is forgiven: the count goes to 1 and the slot stays; a second in a row
      // makes it 2 and removes the slot. A success in between starts again from 0.
      ++s->lost;
      auto it = servers_.find(s->key);
      if (s->lost > 1 && it != servers_.end() && it->second == s) {
        giveUp(*s, st::Stopped, "");
        servers_.erase(it);
      }
      continue;
    }
    s->lost = 0;
    if (closed_ || !s->run) continue;
    if (s->busy == 0 && SteadyClock::now() - s->used >= o_.idleAfter) {
      log_.Printf("lsp: stopping %s, idle", s->lang->command);
      giveUp(*s, st::Stopped, "");
      continue;
    }
    measured.emplace_back(s, s->run);
  }
  if (measured.empty()) return;
  std::vector<pid_t> pids;
  for (const auto& [s, p] : measured) pids.push_back(p->tree.Pid());
  auto bytes = o_.memory(pids);
  std::vector<std::shared_ptr<Slot>> scan;
  {
    base::Lock l(mu_);
    for (size_t i = 0; i < measured.size(); ++i) {
      auto& [s, p] = measured[i];
      // The reading belongs to p, so a run that replaced it meanwhile is not judged by it. An
      // answer shorter than the list leaves the rest alone.
      if (i < bytes.size() && bytes[i] > o_.maxMemory && s->run == p) {
        std::string message = s->lang->command + " used too much memory and was stopped";
        log_.Printf("lsp: %s: %d MB", message, int64_t(bytes[i] / 1048576));
        // Failed rather than stopped, so that the next use does not start it straight away; it
        // takes a Restart.
        giveUp(*s, st::Failed, message);
        continue;
      }
      if (s->state == st::Running && !s->docs.empty()) scan.push_back(s);
    }
  }
  // Folders no request looked at lately are rescanned, less often while nothing changes.
  for (const auto& s : scan) {
    std::chrono::nanoseconds every;
    {
      base::Lock l(s->scanMu);
      every = std::max(s->quiet, o_.scanEvery);
    }
    auto [scanned, changed] = Scan(Ctx::Background(), s, every);
    if (scanned && !changed) {
      base::Lock l(s->scanMu);
      // With scanEvery at 30 s and quiet at zero, unchanged scans push the wait to 60, 120, 240
      // and then 300 s, the ceiling. A change found by Scan or FilesChanged sets it back to zero.
      s->quiet = std::min(2 * every, 10 * o_.scanEvery);
    }
  }
}

// Holds scanMu throughout, so scans of one slot do not overlap, and takes mu_ only at the end to
// store and tell. The first pair member is false when the last scan is young enough or the folder
// could not be read.
std::pair<bool, bool> Manager::Scan(const Ctx& ctx, const std::shared_ptr<Slot>& s, std::chrono::nanoseconds minAge) {
  base::Lock sl(s->scanMu);
  if (s->scanned && SteadyClock::now() - *s->scanned < minAge) return {false, false};
  std::optional<Seen> now;
  // The earlier listing is tried first; the folder is listed again only when there is none or it
  // no longer holds.
  if (s->listed) now = Look(*s->listed, s->dir, pool_);
  if (!now) {
    auto listing = List(ctx, *pool_, s->dir, *s->lang);
    if (!listing) return {false, false};
    s->listed = std::move(*listing);
    now = Look(*s->listed, s->dir, pool_);
    if (!now) return {false, false};  // changed under the listing: the next scan lists again
  }
  std::vector<FileChange> changes;
  // The first scan has nothing to compare with, so it reports no change and only sets the base for
  // the next.
  if (s->seen) changes = Compare(*s->seen, *now);
  if (!changes.empty()) s->quiet = std::chrono::nanoseconds(0);
  auto folders = WorkspaceFolders(s->dir);
  base::Lock l(mu_);
  // Stored whether or not a server is there to be told.
  s->seen = std::move(*now);
  s->scanned = SteadyClock::now();
  if (s->state == st::Running && s->run) {
    if (folders != s->folders && s->offers.folderChanges) {
      if (auto p = FoldersChange(s->folders, folders)) s->run->rpc->Notify("workspace/didChangeWorkspaceFolders", p->dump());
      s->folders = std::move(folders);
    }
    if (!changes.empty()) s->run->rpc->Notify("workspace/didChangeWatchedFiles", ChangesParams(s->dir, changes));
  }
  return {true, !changes.empty()};
}

void Manager::FilesChanged(const proto::FilesChanged& c) {
  std::vector<std::shared_ptr<Slot>> running;
  {
    base::Lock l(mu_);
    for (const auto& [k, s] : servers_)
      if (s->params == c.Target() && s->state == st::Running) running.push_back(s);
  }
  // mu_ is free here because scanMu comes first and may be held by a long scan; the state is
  // therefore tested again before telling the server.
  for (const auto& s : running) {
    base::Lock sl(s->scanMu);
    if (!s->seen) continue;  // the first scan tells everything
    auto changes = Told(*s->seen, s->dir, *s->lang, c.Paths);
    if (changes.empty()) continue;
    s->quiet = std::chrono::nanoseconds(0);
    base::Lock l(mu_);
    if (s->state == st::Running && s->run) s->run->rpc->Notify("workspace/didChangeWatchedFiles", ChangesParams(s->dir, changes));
  }
}

}  // namespace qm::lsp
