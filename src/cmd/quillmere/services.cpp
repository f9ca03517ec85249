#include "cmd/quillmere/services.hpp"

#include "host/autostart/autostart.hpp"
#include "host/files/projects.hpp"
#include "host/files/rpc.hpp"
#include "host/files/state.hpp"
#include "host/hostctl/hostctl.hpp"
#include "host/keys/keys.hpp"
#include "host/settings/settings.hpp"
#include "host/statenotice/statenotice.hpp"
#include "host/templates/templates.hpp"
#include "host/webui/folder.hpp"
#include "host/webui/handler.hpp"
#include "host/webui/rpc/register.hpp"
#include "host/httpd/proof.hpp"
#include "host/httpd/ws.hpp"
#include "lib/desk/desk.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/gitx/run.hpp"
#include "lib/guard/guard.hpp"
#include "lib/state/state.hpp"

namespace qm::quillmere {

using namespace std::chrono_literals;
using base::Sprintf;

Services::~Services() {
  if (delayed_.joinable()) {
    delayedCancel_();
    delayed_.join();
  }
}

Status Services::Open(const std::string& handedToken) {
  // 1. the disk-full watch.
  watch = std::make_unique<diskroom::Watch>(dataDir, *log);
  // 3. the RPC server.
  api::Options o;
  o.Version = version;
  o.Machine = machine;
  o.Log = log;
  o.Token = handedToken;
  rpc = api::Server::New(std::move(o));
  // 4. disk-full notices go to clients as "host.notice".
  watch->Tell([srv = rpc.get()](const diskroom::Notice& n) { srv->Broadcast("host.notice", api::EventData(n)); });

  // 5–6. the file service's protected folder, then the projects store.
  files::Protect(dataDir);
  auto projects = files::OpenProjects(dataDir, base::SystemClock());
  if (!projects) return Fail(projects.error());
  this->projects = std::move(*projects);

  // 7. settings, kept under "settings" in the projects store's file.
  settingsConfig = std::make_unique<settings::ConfigOf<files::Projects>>(*this->projects);
  settingsStore = settings::Register(*rpc, *settingsConfig);

  // 12. state notices.
  statenotice::Register(*rpc, std::make_shared<statenotice::Notices>(dataDir), hostctl::IsLocal,
                        [](const std::string& p) { return statenotice::ShowInFolder(p); });

  // 14. host control. Every connection of this server comes over the loopback
  // endpoint unless its transport says it is relayed.
  hostctl::RegisterQuit(*rpc, [](const Ctx& ctx, api::Conn& c) { return !c.Remote() && hostctl::IsLocal(ctx); }, quit);

  // 25. API keys; the audit trail is not part of this build.
  auto k = keys::Store::Open(dataDir, log);
  if (!k) return Fail(k.error());
  std::shared_ptr<keys::Store> keyStore = std::move(*k);
  keys::Register(
      *rpc, keyStore,
      [p = this->projects.get()](const std::string& id) -> Status {
        auto got = p->Get(id);
        if (!got) return Fail(got.error());
        return {};
      },
      [](const Ctx&, std::string_view, std::string_view) {});

  // 33. live templates.
  auto b = templates::Book::Open(std::make_unique<templates::File>(dataDir + "/templates.json"));
  if (!b) return Fail(b.error());
  templates::Register(*rpc, std::shared_ptr<templates::Book>(std::move(*b)), rpc->BroadcastFunc());
  // 21. the running program's path.
  auto self = desk::Executable();
  if (!self) return Fail(base::New("cannot find executable path"));

  // 44. start at sign-in.
  autostart::StartUp(*rpc, dataDir, *self, version, hostctl::IsLocal,
                     [](const Ctx&, std::string_view, std::string_view) {}, *log);

  // 46. release notes, from the notes built into the program.
  static const webui::Files notes(webui::NotesFolder());
  webui::Register(*rpc, version, notes);

  // 39. "team.setSpawnAsk" (the audit trail is not part of this build).
  files::RegisterProjects(*rpc, *this->projects);
  files::RegisterSpawnAsk(*rpc, *this->projects);
  return {};
}

void Services::Mount(httpd::Mux& mux) {
  mux.Handle("/ws", httpd::ServeHTTP(*rpc));
  mux.Handle("/quillmere/host-proof", httpd::HostProof(rpc->Token()));
  mux.Handle("/", webui::Handler());
}

void Services::StartBackground() {
  // The delayed work: 30 s after start, unless the host ends first.
  auto [ctx, cancel] = base::WithCancel(hostCtx);
  delayedCtx_ = gitx::Background(ctx);
  delayedCancel_ = cancel;
  delayed_ = std::thread([this] {
    guard::Do("sweeping old uploads", [this] {
      if (!delayedCtx_.Sleep(30s)) return;
      // Sessions and version control are not part of this build: nothing to sweep.
    });
  });
}

void Services::Close(const std::function<void(std::string)>& step) {
  step("the delayed work");
  if (delayed_.joinable()) {
    delayedCancel_();
    delayed_.join();
  }
}

}  // namespace qm::quillmere

namespace qm::quillmere {
void MarkQuit(const std::string& dataDir) { (void)desk::MarkQuit(dataDir); }
void ClearQuit(const std::string& dataDir) { (void)desk::ClearQuit(dataDir); }
Result<std::string> HostProgram() { return desk::Executable(); }
}  // namespace qm::quillmere
