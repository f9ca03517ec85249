#include "cmd/quillmere/services.hpp"

#include <thread>

#include "host/api/module.hpp"
#include "host/api/pool.hpp"
#include "host/autostart/autostart.hpp"
#include "host/claude/claude.hpp"
#include "host/files/checkout.hpp"
#include "host/files/projects.hpp"
#include "host/files/rpc.hpp"
#include "host/history/service.hpp"
#include "host/hostctl/hostctl.hpp"
#include "host/httpd/proof.hpp"
#include "host/httpd/ws.hpp"
#include "host/keys/keys.hpp"
#include "host/limit/limit.hpp"
#include "host/memguard/memguard.hpp"
#include "host/ollama/ollama.hpp"
#include "host/provider/rpc.hpp"
#include "host/settings/settings.hpp"
#include "host/checks/rpc.hpp"
#include "host/review/drafts.hpp"
#include "host/statenotice/statenotice.hpp"
#include "host/team/roles.hpp"
#include "host/team/rpc.hpp"
#include "host/team/team.hpp"
#include "host/templates/templates.hpp"
#include "host/term/service.hpp"
#include "host/usage/usage.hpp"
#include "host/vcs/newworktree.hpp"
#include "host/vcs/refresh.hpp"
#include "host/vcs/service.hpp"
#include "host/vcs/shelf_service.hpp"
#include "host/vcs/status.hpp"
#include "host/vcs/worktree_service.hpp"
#include "lib/base/path.hpp"
#include "host/webui/rpc/register.hpp"
#include "lib/desk/desk.hpp"
#include "lib/diskroom/diskroom.hpp"
#include "lib/gitx/run.hpp"
#include "lib/guard/guard.hpp"

namespace qm::quillmere {

using namespace std::chrono_literals;

namespace {

// The audit trail is not part of this build: actions are not recorded.
void noRecord(const Ctx&, std::string_view, std::string_view) {}

// The session manager's views of the services made before it.
class SessionProjects : public claude::Projects {
 public:
  explicit SessionProjects(files::Projects& p) : p_(p) {}
  Result<std::string> Checkout(const proto::CheckoutParams& w) const override {
    return p_.Checkout(w.ProjectID, w.Repo, w.Checkout);
  }
  Result<files::Project> Get(const std::string& id) const override { return p_.Get(id); }
  bool SetsModel() const override { return true; }
  Result<files::Project> SetModel(const std::string& id, const std::string& model) const override {
    return p_.SetModel(id, model);
  }

 private:
  files::Projects& p_;
};

class SessionStatus : public claude::StatusSink {
 public:
  explicit SessionStatus(usage::Book& b) : b_(b) {}
  bool Enabled() const override { return b_.Enabled(); }
  Status Report(const std::string& id, std::string_view payload) override { return b_.Report(id, payload); }

 private:
  usage::Book& b_;
};

class SessionHistory : public claude::History {
 public:
  explicit SessionHistory(history::Book& b) : b_(b) {}
  void Record(const std::string& folder, const std::string& path, const proto::HistoryAuthor& by) override {
    b_.Record(folder, path, by);
  }
  void ShellStarted(const std::string& folder, const std::string& session, const std::string& runId,
                    const proto::HistoryAuthor& by) override {
    b_.ShellStarted(folder, session, runId, by);
  }
  void ShellEnded(const std::string& folder, const std::string& session, const std::string& runId) override {
    b_.ShellEnded(folder, session, runId);
  }

 private:
  history::Book& b_;
};

class SessionLimits : public claude::Limits {
 public:
  explicit SessionLimits(limit::Tracker& t) : t_(t) {}
  void Clear() override { t_.Clear(); }
  void Hit(std::string reason) override { t_.Hit(std::move(reason)); }
  void Restore(std::string reason, int64_t resetsAt) override { t_.Restore(std::move(reason), resetsAt); }
  proto::Limits State() const override { return t_.State(); }

 private:
  limit::Tracker& t_;
};

class SessionMemory : public claude::Memory {
 public:
  explicit SessionMemory(const memguard::Guard& g) : g_(g) {}
  Status BeforeStart(const std::vector<pid_t>& running) override { return g_.BeforeStart(running); }

 private:
  const memguard::Guard& g_;
};

// The provider service as the session manager sees a provider: id, name, kind.
class SessionProviders : public claude::Providers {
 public:
  explicit SessionProviders(provider::Service& s) : s_(s) {}
  Result<claude::Provider> Find(const std::string& id) override {
    auto p = s_.Find(id);
    if (!p) return Fail(p.error());
    return claude::Provider{p->ID, p->Name, p->Kind, p->Model};
  }
  // Anthropic needs nothing; another provider is readied and points Claude Code
  // at itself, in the environment and in the settings file.
  Result<claude::Readied> Prepare(const Ctx& ctx, const claude::Provider& held, const std::string& model) override {
    auto p = s_.Find(held.ID);
    if (!p) return Fail(p.error());
    if (p->IsDefault()) return claude::Readied{};
    auto addr = s_.Prepare(ctx, *p, model);
    if (!addr) return Fail(addr.error());
    return claude::Readied{*addr, provider::ClaudeEnv(*addr, model, *p),
                           provider::SettingsEnv(*addr, model, *p).value_or(std::map<std::string, std::string>{}), true};
  }
  // The stored record when it is still there, so its runtime gets all of it.
  void Release(const claude::Provider& held) override {
    auto p = s_.Find(held.ID);
    s_.Release(p ? *p : provider::Provider{.ID = held.ID, .Name = held.Name, .Kind = held.Kind});
  }

 private:
  provider::Service& s_;
};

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

 private:
  base::Closer& closer_;
  httpd::Mux& mux_;
  api::Server& rpc_;
};

}  // namespace

Result<api::Server*> OpenServices(const Basics& b, base::Closer& closer, httpd::Mux& mux) {
  auto& disk = closer.Own("the disk-full watch", std::make_unique<diskroom::Watch>(b.dataDir, *b.log));

  // One blocking pool for both planes: RPC handlers, streams, the HTTP
  // server's handlers and the work the services spread all run on it. It is
  // closed after every service.
  auto& pool = closer.Own("the blocking pool", std::make_unique<api::BlockingPool>());
  api::Options o;
  o.Pool = &pool;
  o.Version = b.version;
  o.Machine = b.machine;
  o.Log = b.log;
  o.Token = b.token;
  auto& rpc = closer.Own("the RPC server", api::Server::New(std::move(o)));
  disk.Tell([srv = &rpc](const diskroom::Notice& n) { srv->Broadcast<"host.notice">(n); });
  closer.Push("the disk-full notices", [&disk] { disk.Tell(nullptr); });
  Host host(closer, mux, rpc);

  // Every connection of this server comes over the loopback endpoint unless its
  // transport says it is relayed.
  auto local = [](const Ctx& ctx, api::Conn& c) { return !c.Remote() && hostctl::IsLocal(ctx); };
  // The file manager, for a project's files and for set-aside state files.
  auto show = [](const std::string& p) { return statenotice::ShowInFolder(p); };

  auto files = files::Service::Open({.dataDir = b.dataDir});
  if (!files) return Fail(files.error());
  auto& projectList = host.Add("the project list", std::move(*files));
  auto& projects = projectList.projects();

  auto& settingsService = host.Add(
      "the settings", settings::Service::New({.config = std::make_unique<settings::ConfigOf<files::Projects>>(projects)}));

  // The limits are read from the settings at every prune; settings that cannot
  // be read give the defaults.
  auto history = history::Service::Open({
      .dataDir = b.dataDir,
      .log = b.log,
      .disk = &disk,
      .limits = [store = settingsService.store()] {
        auto got = store->Get();
        return history::LimitsOf(got ? got->History : settings::Defaults().History);
      },
      .resolve = [&projects](const std::string& project, const std::string& repo, const std::string& checkout) {
        return projects.Checkout(project, repo, checkout);
      },
      .ctx = b.hostCtx,
  });
  if (!history) return Fail(history.error());
  auto& historyService = host.Add("the local history", std::move(*history));
  auto& book = historyService.book();

  auto& fileService = host.Add("the file service", files::FileService::New({
                                                       .projects = &projects,
                                                       .history = &book,
                                                       .pool = &pool,
                                                       .ctx = b.hostCtx,
                                                       .isLocal = local,
                                                       .show = show,
                                                       // Fetched afresh for every TODO search.
                                                       .todoWords =
                                                           [store = settingsService.store()] {
                                                             auto got = store->Get();
                                                             return got ? got->Todo : settings::Defaults().Todo;
                                                           },
                                                   }));
  // A closed project's folders are no longer watched.
  projectList.WhenClosed([&fileService](const std::string& id) { fileService.watcher().Forget(id); });
  // The change sweep goes through the folders clients watch; it lets go of the
  // watcher before the file service closes.
  historyService.Sweep([&watcher = fileService.watcher()] { return watcher.Dirs(); });
  closer.Push("the change sweep's folders", [&historyService] { historyService.Sweep(nullptr); });

  host.Add("the state notices", statenotice::Service::New({
                                    .dataDir = b.dataDir,
                                    .isLocal = hostctl::IsLocal,
                                    .open = show,
                                }));

  host.Add("host control", hostctl::Service::New({
                               .local = local,
                               .quit = b.quit,
                           }));

  auto& terminals = host.Add("the terminals", term::Service::New({
                                .checkout = [&projects](const proto::CheckoutParams& c) {
                                  return projects.Checkout(c.ProjectID, c.Repo, c.Checkout);
                                },
                                .options = {.Pool = &pool},
                            }));

  host.Add("version control", vcs::Service::New({
                                  .resolve = [&projects](const proto::CheckoutParams& c) {
                                    return projects.Checkout(c.ProjectID, c.Repo, c.Checkout);
                                  },
                                  .history = std::make_unique<vcs::HistoryOf<history::Book>>(book),
                                  .pullModes = std::make_unique<vcs::PullModesOf<files::Projects>>(projects),
                                  .audit = noRecord,
                              }));

  // The shelves, kept under "shelf" in the data folder; a forgotten project's go with it.
  host.Add("the shelves", vcs::ShelfService::New({
                              .resolve = [&projects](const proto::CheckoutParams& c) {
                                return projects.Checkout(c.ProjectID, c.Repo, c.Checkout);
                              },
                              .runs = std::make_unique<vcs::HistoryOf<history::Book>>(book),
                              .dir = b.dataDir + "/shelf",
                          }));
  projects.WhenForgotten([store = vcs::ShelfFiles(b.dataDir + "/shelf")](const std::string& id) mutable {
    store.Forget(id);
  });
  // The project checks: one runner for the host; a forgotten project's
  // allowance and runs go with it.
  auto checkRunner = checks::Runner::Open(b.dataDir, rpc.Notify<"check.changed">(),
                                          std::shared_ptr<base::Logger>(std::shared_ptr<void>(), b.log));
  if (!checkRunner) return Fail(checkRunner.error());
  std::shared_ptr<checks::Runner> runner = std::move(*checkRunner);
  closer.Push("the project checks", [runner] { runner->Close(); });
  auto forgetChecks = [runner, &projects, log = b.log] {
    Status st = runner->Forget([&projects](const std::string& id) { return projects.Known(id); });
    if (!st && log) log->Printf("checks: forgetting removed projects: %v", st.error());
  };
  forgetChecks();
  projects.WhenForgotten([forgetChecks](const std::string&) { forgetChecks(); });
  checks::Register(
      rpc, runner,
      [&projects](const proto::CheckoutParams& c) { return projects.Checkout(c.ProjectID, c.Repo, c.Checkout); },
      noRecord);
  checks::RegisterMerge(
      rpc, runner,
      [&projects](const proto::CheckoutParams& c) { return projects.Checkout(c.ProjectID, c.Repo, c.Checkout); },
      noRecord, std::make_shared<vcs::HistoryOf<history::Book>>(book));

  // The review comment drafts, kept per checkout folder; a removed
  // worktree's go with it (handed to the worktrees below).
  auto reviewDrafts = review::Drafts::Open(b.dataDir);
  if (!reviewDrafts) return Fail(reviewDrafts.error());
  std::shared_ptr<review::Drafts> drafts(std::move(*reviewDrafts));
  review::Register(
      rpc, drafts,
      [&projects](const proto::CheckoutParams& c) { return projects.Checkout(c.ProjectID, c.Repo, c.Checkout); },
      rpc.Notify<"review.changed">());

  // The usage-limit tracker, then the usage book, whose every "usage.changed"
  // also hands its windows to the tracker.
  auto& limits = host.Add("the usage-limit tracker", limit::Service::New({.Changed = rpc.Notify<"limits.changed">()}))
                     .tracker();
  auto meter = usage::Service::Open({
      .dataDir = b.dataDir,
      .changed = [n = rpc.Notify<"usage.changed">(), &limits](const proto::Usage& u) {
        n(u);
        limits.Windows(u.Windows);
      },
      .options = {.Log = b.log},
  });
  if (!meter) return Fail(meter.error());
  auto& usageBook = host.Add("the usage book", std::move(*meter)).book();

  // The agent roles.
  auto openedRoles = team::OpenRoles(b.dataDir);
  if (!openedRoles) return Fail(openedRoles.error());
  auto& roles = closer.Own("the agent roles", std::move(*openedRoles));

  // The local model runtime: one Ollama server per provider of kind "ollama",
  // each status pushed to owners. Closed after everything that uses it.
  auto localModels = ollama::ForProviders(
      b.dataDir + "/downloads", [n = rpc.Notify<"provider.status">()](const proto::ProviderStatus& s) { n(s); },
      b.log, ollama::Options{.LoadTimeout = std::chrono::seconds(600)});
  closer.Push("the local model runtime", [localModels] { localModels->Close(); });

  // The model providers. A provider is used by the open projects and the
  // agent roles that choose it.
  auto providers = provider::Module::Open({
      .dataDir = b.dataDir,
      .log = b.log,
      .local = localModels,
      .namedBy =
          [&projects, &roles](const std::string& id) {
            std::vector<std::string> users;
            for (const auto& p : projects.List())
              if (p.Provider == id) users.push_back("the project " + p.Name);
            for (const auto& r : roles.List())
              if (r.Provider == id) users.push_back("the role " + r.Name);
            return users;
          },
      .projects = std::make_shared<provider::ProjectsOf<files::Projects>>(projects),
      .record = noRecord,
  });
  if (!providers) return Fail(providers.error());
  auto& providerService = *host.Add("the model providers", std::move(*providers)).service();
  // Downloads the last run was stopped in go on.
  localModels->Resume([&providerService](const std::string& id) { return providerService.Find(id); });

  // The helper team; it gets the session manager once that exists.
  auto openedTeam = team::Team::Open({
      .dataDir = b.dataDir,
      .roles = &roles,
      .project = [&projects](const std::string& id) { return projects.Get(id); },
      .broadcast = [n = rpc.Notify<"team.changed">()](const proto::TeamState& s) { n(s); },
      .log = b.log,
      .made = [&book](const std::vector<std::string>& commits, const std::string& name) { book.MadeBy(commits, name); },
      .providers = [&providerService](const std::string& id) { return providerService.Lookup(id); },
  });
  if (!openedTeam) return Fail(openedTeam.error());
  auto& helpers = closer.Own("the helper team", std::move(*openedTeam));

  auto keys = keys::Service::Open({
      .dataDir = b.dataDir,
      .log = b.log,
      .projectTest = [&projects](const std::string& id) -> Status {
        if (auto got = projects.Get(id); !got) return Fail(got.error());
        return {};
      },
      .record = noRecord,
  });
  if (!keys) return Fail(keys.error());
  auto& keyStore = *host.Add("the API keys", std::move(*keys)).store();

  // The memory guard asks unless the user switched it off, and whenever the
  // settings cannot be read.
  auto& memory = closer.Own("the memory guard", std::make_unique<memguard::Guard>(
                                                    std::make_shared<memguard::System>(), [&settingsService] {
                                                      auto s = settingsService.store()->Get();
                                                      return !s || s->MemoryAsk;
                                                    }));
  auto& sessionProjects = closer.Own("the session manager's projects", std::make_unique<SessionProjects>(projects));
  auto& sessionLimits = closer.Own("the session manager's limits", std::make_unique<SessionLimits>(limits));
  auto& sessionMemory = closer.Own("the session manager's memory check", std::make_unique<SessionMemory>(memory));
  auto& sessionProviders =
      closer.Own("the session manager's providers", std::make_unique<SessionProviders>(providerService));
  auto& sessionTerms = closer.Own("the session manager's terminals", claude::TerminalsOf(terminals.terms()));
  auto& sessionStatus = closer.Own("the session manager's usage meter", std::make_unique<SessionStatus>(usageBook));
  auto& sessionHistory = closer.Own("the session manager's history", std::make_unique<SessionHistory>(book));
  auto self = desk::Executable();
  if (!self) return Fail(base::New("cannot find executable path"));
  auto sessions = claude::Service::Open({
      .StateDir = b.dataDir,
      .Projects = &sessionProjects,
      // Ended sessions leave the usage view.
      .Changed = rpc.Notify<"session.changed">(),
      .Exited = [n = rpc.Notify<"session.exited">(), &usageBook](const proto::SessionExited& x) {
        n(x);
        if (x.Ended) usageBook.Forget(x.ID);
      },
      .RequestOpened = rpc.Notify<"request.opened">(),
      .RequestChanged = rpc.Notify<"request.changed">(),
      .Log = b.log,
      .Keys = [&keyStore](const std::string& id) { return keyStore.Env(id); },
      .Team = &helpers,
      .Memory = &sessionMemory,
      .Providers = &sessionProviders,
      .Limits = &sessionLimits,
      .Disk = &disk,
      .Terminals = &sessionTerms,
      .Status = &sessionStatus,
      .History = &sessionHistory,
      .NewWorktree = vcs::NewWorktree,
      .NewWorktreeSet = vcs::NewWorktreeSet,
      .Tracked = vcs::TrackedUnder,
      .Endpoint = "http://" + b.addr + "/hook",
      .Self = *self,
  });
  if (!sessions) return Fail(sessions.error());
  auto& manager = host.Add("the session manager", std::move(*sessions));
  auto& teamSessions =
      closer.Own("the helper team's sessions", std::make_unique<team::ManagerSessions>(manager.manager()));
  helpers.Bind(&teamSessions);
  team::Register(rpc, helpers, noRecord);
  // The helper tools of the sessions this host run starts, which carry its hook token.
  mux.Handle("/spawn", helpers.Handler(manager.manager().HookToken()));
  manager.Start();
  projects.WhenForgotten([w = manager.weak()](const std::string& id) {
    if (auto m = w.lock()) m->ForgetProject(id);
  });
  // The worktree methods keep a worktree a session runs in.
  auto& worktrees = host.Add("the worktrees", vcs::WorktreeService::New({
                                .resolve = [&projects](const proto::CheckoutParams& c) {
                                  return projects.Checkout(c.ProjectID, c.Repo, c.Checkout);
                                },
                                .running = [w = manager.weak()](const std::string& folder) {
                                  auto m = w.lock();
                                  return m && m->RunningIn(folder);
                                },
                                .repositories = [&projects] {
                                  std::vector<std::string> folders;
                                  for (const auto& p : projects.List())
                                    for (const auto& r : files::Repos(p.Root))
                                      folders.push_back(r.Path.empty() ? p.Root : base::Join({p.Root, r.Path}));
                                  return folders;
                                },
                                .audit = noRecord,
                                .log = b.log,
                                .ctx = b.hostCtx,
                            }));
  worktrees.removals().OnRemoved(drafts->Follow(b.log));
  // A folder's index may be refreshed in the background while the local
  // history runs no git there and no session there is busy.
  vcs::RefreshIndexWhen([&book, w = manager.weak()](const std::string& folder) {
    if (book.GitBusy(folder)) return false;
    auto m = w.lock();
    return !m || m->QuietIn(folder);
  });

  auto templates = templates::Service::Open({.path = b.dataDir + "/templates.json"});
  if (!templates) return Fail(templates.error());
  host.Add("the live templates", std::move(*templates));

  host.Add("start at sign-in", autostart::Service::New({
                                   .dataDir = b.dataDir,
                                   .self = *self,
                                   .version = b.version,
                                   .isLocal = hostctl::IsLocal,
                                   .record = noRecord,
                                   .log = b.log,
                               }));

  host.Add("the web client", webui::Service::New({.version = b.version}));

  files::RegisterSpawnAsk(rpc, projects);

  mux.Handle("/ws", httpd::ServeHTTP(rpc));
  mux.Handle("/quillmere/host-proof", httpd::HostProof(rpc.Token()));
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
