#include "cmd/quillmere/services.hpp"

#include <thread>

#include "host/api/module.hpp"
#include "host/api/pool.hpp"
#include "host/autostart/autostart.hpp"
#include "host/files/projects.hpp"
#include "host/files/rpc.hpp"
#include "host/history/service.hpp"
#include "host/hostctl/hostctl.hpp"
#include "host/httpd/proof.hpp"
#include "host/httpd/ws.hpp"
#include "host/keys/keys.hpp"
#include "host/settings/settings.hpp"
#include "host/statenotice/statenotice.hpp"
#include "host/templates/templates.hpp"
#include "host/term/service.hpp"
#include "host/vcs/refresh.hpp"
#include "host/vcs/service.hpp"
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

  // One blocking pool for both planes: RPC handlers, streams and the HTTP
  // server's handlers all run on it. It is closed after every service.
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
  auto& book = host.Add("the local history", std::move(*history)).book();

  auto& fileService = host.Add("the file service", files::FileService::New({
                                                       .projects = &projects,
                                                       .history = &book,
                                                       .ctx = b.hostCtx,
                                                       .isLocal = local,
                                                       .show = show,
                                                   }));
  // A closed project's folders are no longer watched.
  projectList.WhenClosed([&fileService](const std::string& id) { fileService.watcher().Forget(id); });

  host.Add("the state notices", statenotice::Service::New({
                                    .dataDir = b.dataDir,
                                    .isLocal = hostctl::IsLocal,
                                    .open = show,
                                }));

  host.Add("host control", hostctl::Service::New({
                               .local = local,
                               .quit = b.quit,
                           }));

  host.Add("the terminals", term::Service::New({
                                .checkout = [&projects](const proto::CheckoutParams& c) {
                                  return projects.Checkout(c.ProjectID, c.Repo, c.Checkout);
                                },
                            }));

  host.Add("version control", vcs::Service::New({
                                  .resolve = [&projects](const proto::CheckoutParams& c) {
                                    return projects.Checkout(c.ProjectID, c.Repo, c.Checkout);
                                  },
                                  .history = std::make_unique<vcs::HistoryOf<history::Book>>(book),
                                  .pullModes = std::make_unique<vcs::PullModesOf<files::Projects>>(projects),
                                  .audit = noRecord,
                              }));
  // A folder's index may be refreshed in the background while the local
  // history runs no git there (sessions are not part of this build).
  vcs::RefreshIndexWhen([&book](const std::string& folder) { return !book.GitBusy(folder); });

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
  host.Add("the API keys", std::move(*keys));

  auto templates = templates::Service::Open({.path = b.dataDir + "/templates.json"});
  if (!templates) return Fail(templates.error());
  host.Add("the live templates", std::move(*templates));

  auto self = desk::Executable();
  if (!self) return Fail(base::New("cannot find executable path"));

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
  auto [ctx, cancel] = base::WithCancel(b.hostCtx);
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
