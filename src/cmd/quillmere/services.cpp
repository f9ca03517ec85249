#include "cmd/quillmere/remoteaccess.hpp"
#include "cmd/quillmere/services.hpp"

#include <thread>

#include "host/api/module.hpp"
#include "host/api/pool.hpp"
#include "host/autostart/autostart.hpp"
#include "host/claude/claude.hpp"
#include "host/claude/views.hpp"
#include "host/files/checkout.hpp"
#include "host/files/projects.hpp"
#include "host/files/rpc.hpp"
#include "host/history/service.hpp"
#include "host/hostctl/hostctl.hpp"
#include "host/update/update.hpp"
#include "host/doctor/doctor.hpp"
#include "cmd/quillmere/doctor.hpp"
#include "lib/http/addr.hpp"
#include "host/httpd/proof.hpp"
#include "host/httpd/ws.hpp"
#include "host/debug/commands.hpp"
#include "host/debug/service.hpp"
#include "host/files/access.hpp"
#include "host/keys/keys.hpp"
#include "host/limit/limit.hpp"
#include "host/lsp/service.hpp"
#include "host/memguard/memguard.hpp"
#include "host/ollama/ollama.hpp"
#include "host/provider/rpc.hpp"
#include "host/settings/settings.hpp"
#include "host/checks/rpc.hpp"
#include "host/push/push.hpp"
#include "host/review/drafts.hpp"
#include "host/runs/rpc.hpp"
#include "host/statenotice/statenotice.hpp"
#include "host/team/roles.hpp"
#include "host/team/rpc.hpp"
#include "host/team/team.hpp"
#include "host/testrun/service.hpp"
#include "host/templates/templates.hpp"
#include "host/secure/identity.hpp"
#include "host/trust/control.hpp"
#include "lib/proctree/proctree.hpp"
#include "host/trust/rpc.hpp"
#include "host/trust/trust.hpp"
#include "host/term/service.hpp"
#include "host/usage/usage.hpp"
#include "host/vcs/newworktree.hpp"
#include "host/vcs/refresh.hpp"
#include "host/vcs/service.hpp"
#include "host/vcs/shelf_service.hpp"
#include "host/vcs/status.hpp"
#include "host/vcs/worktree_service.hpp"
#include "lib/base/path.hpp"
#include "lib/base/sync.hpp"
#include "host/webui/rpc/register.hpp"
#include "lib/desk/desk.hpp"
#include "lib/diskroom/diskroom.hpp"
#include "lib/gitx/run.hpp"
#include "lib/guard/guard.hpp"

namespace qm::quillmere {

using namespace std::chrono_literals;

namespace {

// The session manager's views of the services opened before it.
struct SessionViews {
  claude::ProjectsOf<files::Projects> projects;
  claude::LimitsOf<limit::Tracker> limits;
  claude::MemoryOf<memguard::Guard> memory;
  claude::ProvidersOf<provider::Service> providers;
  std::unique_ptr<claude::Terminals> terminals;
  claude::StatusOf<usage::Book> status;
  claude::HistoryOf<history::Book> history;
};

// Who uses a provider: the open projects and the agent roles that choose it.
provider::NamedBy usersOf(const files::Projects& projects, const team::Roles& roles) {
  return [&projects, &roles](const std::string& id) {
    std::vector<std::string> users;
    for (const auto& p : projects.List())
      if (p.Provider == id) users.push_back("the project " + p.Name);
    for (const auto& r : roles.List())
      if (r.Provider == id) users.push_back("the role " + r.Name);
    return users;
  };
}

// The folder of every repository of the open projects.
std::function<std::vector<std::string>()> repositoriesOf(const files::Projects& projects) {
  return [&projects] {
    std::vector<std::string> folders;
    for (const auto& p : projects.List())
      for (const auto& r : files::Repos(p.Root)) folders.push_back(r.Path.empty() ? p.Root : base::Join({p.Root, r.Path}));
    return folders;
  };
}

// Adds opened modules to the host: registers their methods, mounts their routes
// and pushes their close.
class Host {
 public:
  Host(base::Closer& closer, httpd::Mux& mux, api::Server& rpc) : closer_(closer), mux_(mux), rpc_(rpc) {}

  template <class M>
  M& Add(std::string what, std::unique_ptr<M> m) {
    m->Register(rpc_);
    m->Mount(mux_);
    M& ref = *m;
    std::shared_ptr<M> held(std::move(m));
    closer_.Push(std::move(what), [held]() mutable {
      held->Close();
      held.reset();
    });
    return ref;
  }
  // A module whose opening can fail: added when it opened.
  template <class M>
  Result<M*> Add(std::string what, Result<std::unique_ptr<M>> m) {
    if (!m) return Fail(m.error());
    return &Add(std::move(what), std::move(*m));
  }

 private:
  base::Closer& closer_;
  httpd::Mux& mux_;
  api::Server& rpc_;
};

}  // namespace

Result<api::Server*> OpenServices(const Basics& b, base::Closer& closer, httpd::Mux& mux) {
  auto& disk = closer.Own("the disk-full watch", std::make_unique<diskroom::Watch>(b.dataDir, *b.log));
  // The device trust store and its audit log, which every service records its
  // actions in; it closes after all of them.
  auto& devices = closer.Own("the device trust store",
                             trust::Store::Open({.dir = b.dataDir, .machine = b.machine, .log = b.log, .disk = &disk}));
  auto record = [&devices](const Ctx& ctx, std::string_view action, std::string_view target) {
    devices.Record(ctx, action, target);
  };
  // One blocking pool for both planes: RPC handlers, streams, the HTTP
  // server's handlers and the work the services spread all run on it. It is
  // closed after every service.
  auto& pool = closer.Own("the blocking pool", std::make_unique<api::BlockingPool>());
  api::Options o;
  o.pool = &pool;
  o.version = b.version;
  o.machine = b.machine;
  o.log = b.log;
  o.token = b.token;
  // A method refused for the connection's role is audited.
  o.onForbidden = [&devices](std::string_view role, std::string_view method) { devices.Forbidden(role, method); };
  auto& rpc = closer.Own("the RPC server", api::Server::New(std::move(o)));
  disk.Tell([srv = &rpc](const diskroom::Notice& n) { srv->Broadcast<"host.notice">(n); });
  closer.Push("the disk-full notices", [&disk] { disk.Tell(nullptr); });
  Host host(closer, mux, rpc);

  // Every connection of this server comes over the loopback endpoint unless its
  // transport says it is relayed.
  auto local = [](const Ctx& ctx, api::Conn& c) { return !c.Remote() && trust::IsLocal(ctx); };
  // The file manager, for a project's files and for set-aside state files.
  auto show = [](const std::string& p) { return statenotice::ShowInFolder(p); };

  auto list = host.Add("the project list", files::Service::Open({.dataDir = b.dataDir, .audit = record}));
  if (!list) return Fail(list.error());
  auto& projects = (*list)->projects();
  const auto& checkouts = (*list)->checkouts();
  auto settings = host.Add("the settings",
                           settings::Service::New({.config = std::make_unique<settings::ConfigOf<files::Projects>>(projects)}))
                      .store();
  // The history's limits are read at every prune, the TODO words at every search.
  auto history = host.Add("the local history", history::Service::Open({
      .dataDir = b.dataDir, .log = b.log, .disk = &disk,
      .limits = [settings] { return history::LimitsOf(settings->Current().History); },
      .checkouts = &checkouts, .ctx = b.hostCtx}));
  if (!history) return Fail(history.error());
  auto& book = (*history)->book();
  // The language servers hear of their files changed on disk from the file watcher.
  auto& servers = host.Add("the language servers", lsp::Service::New({
      .checkouts = &checkouts, .pool = &pool, .log = b.log, .status = rpc.Notify<"lsp.status">(),
      .diagnostics = rpc.Notify<"lsp.diagnostics">()}));
  auto& fileService = host.Add("the file service", files::FileService::New({
      .projects = &projects, .checkouts = &checkouts, .history = &book, .pool = &pool, .ctx = b.hostCtx,
      .isLocal = local, .show = show, .todoWords = [settings] { return settings->Current().Todo; },
      .alsoChanged = [&servers](const proto::FilesChanged& c) { servers.FilesChanged(c); }}));
  // A closed project's folders are no longer watched; the change sweep goes
  // through the folders clients watch, and lets go of them before the file
  // service closes.
  (*list)->WhenClosed([&fileService](const std::string& id) { fileService.watcher().Forget(id); });
  (*history)->Sweep([&watcher = fileService.watcher()] { return watcher.Dirs(); });
  closer.Push("the change sweep's folders", [h = *history] { h->Sweep(nullptr); });
  host.Add("the state notices",
           statenotice::Service::New({.dataDir = b.dataDir, .isLocal = trust::IsLocal, .open = show}));
  std::optional<hostctl::Updates> updates;
  if (b.updater)
    updates = hostctl::Updates{
        .Updater = std::make_shared<hostctl::UpdaterOf<update::Updater>>(*b.updater, update::ErrBusy()),
        .Sessions = [links = b.updateLinks]() -> hostctl::SessionCount {
          if (!links) return {};
          base::Lock l(links->mu);
          if (!links->sessions) return {};
          auto n = links->sessions();
          return {n.open, n.working};
        },
        .Local = local, .Record = record, .Quit = b.quit};
  host.Add("host control", hostctl::Service::New({
      .version = b.version, .log = b.logFile, .local = local, .record = record, .quit = b.quit, .updates = updates,
      .allowed = [settings] { return settings->Current().UpdateCheck; },
      .notify = [srv = &rpc](const std::string& v) {
        srv->Broadcast<"host.notice">(diskroom::Notice{"updateReady", "Quillmere " + v + " is ready to install"});
      },
      .daily = {.released = update::version(b.version).release, .off = update::Off()}, .ctx = b.hostCtx}));
  // Every change of the update state goes to the owners; cleared before host
  // control closes, so no broadcast is under way after it.
  if (updates && b.updateLinks) {
    {
      base::Lock l(b.updateLinks->changedMu);
      b.updateLinks->changed = [srv = &rpc, version = b.version, u = *updates] { hostctl::Notify(*srv, version, u); };
    }
    closer.Push("the update notices", [links = b.updateLinks] {
      base::Lock l(links->changedMu);
      links->changed = nullptr;
    });
  }
  auto& terminals = host.Add("the terminals", term::Service::New({.checkouts = &checkouts, .options = {.Pool = &pool}}));

  host.Add("version control", vcs::Service::New({
      .checkouts = &checkouts, .history = std::make_unique<vcs::HistoryOf<history::Book>>(book),
      .pullModes = std::make_unique<vcs::PullModesOf<files::Projects>>(projects), .audit = record}));
  // The shelves, kept under "shelf" in the data folder; a forgotten project's go with it.
  host.Add("the shelves", vcs::ShelfService::New({
      .checkouts = &checkouts, .runs = std::make_unique<vcs::HistoryOf<history::Book>>(book),
      .dir = b.dataDir + "/shelf"}));
  projects.WhenForgotten([store = vcs::ShelfFiles(b.dataDir + "/shelf")](const std::string& id) mutable {
    store.Forget(id);
  });
  auto checks = host.Add("the project checks", checks::Module::Open({
      .dataDir = b.dataDir, .log = b.log, .changed = rpc.Notify<"check.changed">(), .projects = &projects,
      .checkouts = &checkouts, .runs = std::make_shared<vcs::HistoryOf<history::Book>>(book), .audit = record}));
  if (!checks) return Fail(checks.error());
  auto review = host.Add("the review drafts", review::Module::Open({
      .dataDir = b.dataDir, .checkouts = &checkouts, .changed = rpc.Notify<"review.changed">()}));
  if (!review) return Fail(review.error());
  // Push follows the session events and sends through the relay link, which
  // remote access gives it once wired.
  auto& pushDevices = closer.Own("push's view of the devices", std::make_unique<push::DevicesOf<trust::Store>>(devices));
  auto& pushService = closer.Own("push", push::Service::New(pushDevices, b.log));
  push::Register(rpc, pushService);
  push::Service* pushes = &pushService;

  // Every "usage.changed" also hands its windows to the usage-limit tracker.
  auto& limits = host.Add("the usage-limit tracker", limit::Service::New({.changed = rpc.Notify<"limits.changed">()}))
                     .tracker();
  auto usage = host.Add("the usage book", usage::Service::Open({
      .dataDir = b.dataDir,
      .changed = [n = rpc.Notify<"usage.changed">(), &limits](const proto::Usage& u) {
        n(u);
        limits.Windows(u.Windows);
      },
      .options = {.log = b.log}}));
  if (!usage) return Fail(usage.error());
  auto& usageBook = (*usage)->book();

  auto& localModels = host.Add("the local model runtime", ollama::Module::New({
      .dataDir = b.dataDir, .log = b.log, .status = rpc.Notify<"provider.status">(),
      .options = {.loadTimeout = std::chrono::seconds(600)}}));
  auto team = host.Add("the helper team", team::Module::Open({
      .dataDir = b.dataDir, .log = b.log, .project = [&projects](const std::string& id) { return projects.Get(id); },
      .changed = rpc.Notify<"team.changed">(),
      .made = [&book](const std::vector<std::string>& commits, const std::string& name) { book.MadeBy(commits, name); },
      .record = record}));
  if (!team) return Fail(team.error());
  auto providers = host.Add("the model providers", provider::Module::Open({
      .dataDir = b.dataDir, .log = b.log, .local = localModels.local(), .namedBy = usersOf(projects, (*team)->roles()),
      .projects = std::make_shared<provider::ProjectsOf<files::Projects>>(projects), .record = record}));
  if (!providers) return Fail(providers.error());
  auto& providerService = *(*providers)->service();
  // Downloads the last run was stopped in go on.
  localModels.local()->Resume([&providerService](const std::string& id) { return providerService.Find(id); });
  auto keys = host.Add("the API keys", keys::Service::Open({
      .dataDir = b.dataDir, .log = b.log,
      .projectTest = [&projects](const std::string& id) -> Status {
        if (auto got = projects.Get(id); !got) return Fail(got.error());
        return {};
      },
      .record = record}));
  if (!keys) return Fail(keys.error());
  auto& keyStore = *(*keys)->store();

  // The memory guard asks unless the user switched it off.
  auto& memory = closer.Own("the memory guard", std::make_unique<memguard::Guard>(
      std::make_shared<memguard::System>(), [settings] { return settings->Current().MemoryAsk; }));
  auto& views = closer.Own("the session manager's views", std::make_unique<SessionViews>(SessionViews{
      .projects = claude::ProjectsOf<files::Projects>(projects),
      .limits = claude::LimitsOf<limit::Tracker>(limits),
      .memory = claude::MemoryOf<memguard::Guard>(memory),
      .providers = claude::ProvidersOf<provider::Service>(providerService),
      .terminals = claude::TerminalsOf(terminals.terms()),
      .status = claude::StatusOf<usage::Book>(usageBook),
      .history = claude::HistoryOf<history::Book>(book)}));
  auto self = desk::Executable();
  if (!self) return Fail(base::New("cannot find executable path"));
  auto sessions = host.Add("the session manager", claude::Service::Open({
      .stateDir = b.dataDir, .projects = &views.projects,
      // Session events go to the clients first, then to push.
      .changed = [n = rpc.Notify<"session.changed">(), pushes](const proto::Session& s) {
        n(s);
        if (pushes) pushes->Observe("session.changed", s);
      },
      // Ended sessions leave the usage view.
      .exited = [n = rpc.Notify<"session.exited">(), &usageBook, pushes](const proto::SessionExited& x) {
        n(x);
        if (pushes) pushes->Observe("session.exited", x);
        if (x.Ended) usageBook.Forget(x.ID);
      },
      .requestOpened = rpc.Notify<"request.opened">(), .requestChanged = rpc.Notify<"request.changed">(),
      .log = b.log, .keys = [&keyStore](const std::string& id) { return keyStore.Env(id); },
      .team = &(*team)->team(), .memory = &views.memory, .providers = &views.providers, .limits = &views.limits,
      .disk = &disk, .terminals = views.terminals.get(), .status = &views.status, .history = &views.history,
      .newWorktree = vcs::NewWorktree, .newWorktreeSet = vcs::NewWorktreeSet, .tracked = vcs::TrackedUnder,
      .endpoint = "http://" + b.addr + "/hook", .self = *self}));
  if (!sessions) return Fail(sessions.error());
  auto& manager = **sessions;
  (*team)->Bind(manager.manager(), providerService, mux);
  manager.Start();
  // A session waiting for the user's answer counts as busy: restarting would
  // lose the question.
  if (b.updateLinks) {
    base::Lock l(b.updateLinks->mu);
    b.updateLinks->sessions = [w = manager.weak()] {
      update::SessionCount n;
      auto m = w.lock();
      if (!m) return n;
      for (const auto& s : m->List()) {
        if (s.State != proto::state::Exited) ++n.open;
        if (s.State == proto::state::Starting || s.State == proto::state::Working || s.State == proto::state::Waiting)
          ++n.working;
      }
      return n;
    };
  }
  projects.WhenForgotten([w = manager.weak()](const std::string& id) {
    if (auto m = w.lock()) m->ForgetProject(id);
  });
  // The worktree methods keep a worktree a session runs in; a removed
  // worktree's review drafts go with it.
  auto& worktrees = host.Add("the worktrees", vcs::WorktreeService::New({
      .checkouts = &checkouts,
      .running = [w = manager.weak()](const std::string& folder) {
        auto m = w.lock();
        return m && m->RunningIn(folder);
      },
      .repositories = repositoriesOf(projects), .audit = record, .log = b.log, .ctx = b.hostCtx}));
  worktrees.removals().OnRemoved((*review)->drafts().Follow(b.log));
  // A folder's index may be refreshed in the background while the local
  // history runs no git there and no session there is busy.
  vcs::RefreshIndexWhen([&book, w = manager.weak()](const std::string& folder) {
    if (book.GitBusy(folder)) return false;
    auto m = w.lock();
    return !m || m->QuietIn(folder);
  });

  auto templates = host.Add("the live templates", templates::Service::Open({.path = b.dataDir + "/templates.json"}));
  if (!templates) return Fail(templates.error());
  // Run configurations start in terminals of the project; a forgotten
  // project's go with it.
  auto runs = host.Add("the run configurations", runs::Module::Open({
      .dataDir = b.dataDir, .checkouts = &checkouts,
      .terminals = std::make_shared<runs::TerminalsOf<term::Runner>>(terminals.runner()), .record = record}));
  if (!runs) return Fail(runs.error());
  auto runBook = (*runs)->book();
  if (auto st = runBook->Forget([&projects](const std::string& id) { return projects.Known(id); }); !st)
    b.log->Printf("runs: forgetting removed projects: %v", st.error());
  projects.WhenForgotten([runBook, &projects, log = b.log](const std::string&) {
    if (auto st = runBook->Forget([&projects](const std::string& id) { return projects.Known(id); }); !st)
      log->Printf("runs: forgetting a removed project: %v", st.error());
  });
  // The debugger starts run configurations and tests with dlv or js-debug
  // typed into a terminal; breakpoints are kept whatever runs.
  debug::Debugger::Deps dd;
  dd.runs = std::make_shared<debug::RunsOf<runs::Book>>(runBook);
  dd.goParse = debug::ReadGo;
  dd.nodeTests = std::make_shared<debug::JSTests>();
  dd.resolve = [&projects](const proto::CheckoutParams& p) { return projects.Checkout(p.ProjectID, p.Repo, p.Checkout); };
  dd.folder = [](const std::string& co, const std::string& f) { return files::Folder(co, f); };
  dd.terminals = std::make_shared<debug::TerminalsOf<term::Runner>>(terminals.runner());
  dd.record = record;
  dd.jsDebug = [settings]() -> Result<std::vector<std::string>> {
    return debug::FindJSDebug(settings->Current().Debug.JSDebug,
                              [](const std::string& p) { return bool(proctree::LookPath(p)); });
  };
  dd.stateChanged = rpc.Notify<"debug.state">();
  dd.breakpointsChanged = rpc.Notify<"debug.breakpointsChanged">();
  dd.log = b.log;
  auto debugging = host.Add("the debugger", debug::Service::Open({.dataDir = b.dataDir, .debugger = std::move(dd)}));
  if (!debugging) return Fail(debugging.error());
  (*debugging)->Forget([&projects](const std::string& id) { return projects.Known(id); });
  projects.WhenForgotten((*debugging)->ForgetHook());
  // Test runs are child processes of the host, followed into result trees.
  auto& testing = host.Add("the test runner", testrun::Service::New({
      .runs = std::make_shared<testrun::RunsOf<runs::Book>>(runBook),
      .resolve = [&projects](const proto::CheckoutParams& p) { return projects.Checkout(p.ProjectID, p.Repo, p.Checkout); },
      .folder = [](const std::string& co, const std::string& f) { return files::Folder(co, f); },
      .programs = std::make_shared<testrun::Exec>(), .record = record, .changed = rpc.Notify<"tests.changed">(),
      .log = b.log}));
  projects.WhenForgotten(testing.ForgetHook([&projects](const std::string& id) { return projects.Known(id); }));
  host.Add("start at sign-in", autostart::Service::New({
      .dataDir = b.dataDir, .self = *self, .version = b.version, .isLocal = trust::IsLocal, .record = record,
      .log = b.log}));
  // The doctor answers from the host's live state where it has one.
  auto sources = sharedSources(b.dataDir, *self);
  sources.Claude = std::make_shared<claudeOnPath>([w = manager.weak()](const Ctx& ctx) {
    auto m = w.lock();
    return m ? m->Account(ctx, "") : proto::ClaudeStatus{};
  });
  int port = 0;
  if (auto hp = http::SplitHostPort(b.addr)) port = std::atoi(std::string(hp->port).c_str());
  sources.Host = std::make_shared<runningHost>(port);
  if (b.updater)
    sources.Updater = std::make_shared<hostUpdates>(
        *b.updater, [settings]() -> std::pair<proto::Settings, Error> { return {settings->Current(), {}}; }, b.version);
  else
    sources.Updater = std::make_shared<savedUpdates>(b.dataDir, b.version);
  sources.Workspace = std::make_shared<workspace>(
      [&projects]() -> Result<std::vector<files::Project>> { return projects.List(); },
      [&keyStore](const std::string& id) -> std::optional<std::vector<std::string>> { return keyStore.Env(id); });
  sources.Background = std::make_shared<backgroundWork>();
  host.Add("the doctor", doctor::Service::New({.version = b.version, .sources = std::move(sources)}));
  host.Add("the web client", webui::Service::New({.version = b.version}));

  mux.Handle("/ws", httpd::ServeHTTP(rpc));
  mux.Handle("/quillmere/host-proof", httpd::HostProof(rpc.Token()));

  // Remote access comes last, once every other route is there.
  closer.Push("remote access", ServeRemote({.hostCtx = b.hostCtx, .dataDir = b.dataDir, .machine = b.machine, .addr = b.addr,
                                            .store = &devices, .rpc = &rpc, .mux = &mux,
                                            .terminals = &terminals.terms(), .pushes = pushes, .log = b.log}));
  return &rpc;
}

void StartBackground(const Basics& b, base::Closer& closer) {
  auto made = base::WithCancel(b.hostCtx);
  Ctx ctx = made.first;
  CancelFunc cancel = made.second;
  Ctx delayed = gitx::Background(ctx);
  auto work = std::make_shared<std::thread>([delayed] {
    guard::Do("sweeping old uploads", [&delayed] {
      if (!delayed.Sleep(30s)) return;
      // Sessions and version control are not part of this build: nothing to sweep.
    });
  });
  closer.Push("the delayed work", [work, cancel] {
    cancel();
    work->join();
  });
}

void MarkQuit(const std::string& dataDir) { (void)desk::MarkQuit(dataDir); }
void ClearQuit(const std::string& dataDir) { (void)desk::ClearQuit(dataDir); }
Result<std::string> HostProgram() { return desk::Executable(); }

}  // namespace qm::quillmere
