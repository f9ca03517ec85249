// The host's services: one flat list of modules in the start-up order, each
// opened with the collaborators it needs (all made before it), then asked to
// register its RPC methods and mount its HTTP routes. Each module's close is
// pushed on the start-up's closer as soon as it is open, so the way out closes
// them in reverse, on failure and on shutdown alike.
//
// This is the only file that knows every service. To add one, write its module
// (host/api/module.hpp) in its package and add it to OpenServices at its place
// in the order.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/api/server.hpp"
#include "host/httpd/server.hpp"
#include "host/update/updater.hpp"
#include "lib/base/closer.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/log.hpp"
#include "lib/hostlog/hostlog.hpp"

namespace qm::quillmere {

// What the updater, made before the services, asks of those opened after it.
// The hooks run under their mutex, so a service that clears its hook while
// closing knows no call of it is still under way. Two mutexes, since the change
// notice counts the sessions.
struct UpdateLinks {
  base::Mutex mu;
  std::function<update::SessionCount()> sessions QM_GUARDED_BY(mu);
  base::Mutex changedMu;
  std::function<void()> changed QM_GUARDED_BY(changedMu);
};

// What the services are opened with: the values of the start-up steps before them.
struct Basics {
  std::string dataDir;
  std::string addr;  // where the host listens: "127.0.0.1:<port>"
  Ctx hostCtx = Ctx::Background();
  Logger* log = nullptr;
  std::shared_ptr<hostlog::Log> logFile;  // none when it could not be opened
  std::string version, machine;
  std::string token;              // handed over from the previous run; empty: a new one
  std::function<void()> quit;     // the quit request: marker, then the host ends
  std::function<void()> restart;  // the restart request: flag, then the host ends
  update::Updater* updater = nullptr;
  std::shared_ptr<UpdateLinks> updateLinks;
};

// Opens every service in order and returns the RPC server (owned by the closer,
// like every module). A failure ends the start-up; what opened before it is
// already on the closer.
Result<api::Server*> OpenServices(const Basics& b, base::Closer& closer, httpd::Mux& mux);

// Starts the background work: the delayed work, 30 s after start unless the host
// ends first. Its close (cancel, then wait) goes on the closer.
void StartBackground(const Basics& b, base::Closer& closer);

// The quit marker and the running program's path.
void MarkQuit(const std::string& dataDir);
void ClearQuit(const std::string& dataDir);
Result<std::string> HostProgram();

}  // namespace qm::quillmere
