// The host's services, created in their fixed order and closed in reverse.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/api/server.hpp"
#include "host/httpd/server.hpp"
#include "host/files/projects.hpp"
#include "host/settings/settings.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/log.hpp"
#include "lib/diskroom/diskroom.hpp"
#include "lib/hostlog/hostlog.hpp"

namespace qm::quillmere {

class Services {
 public:
  // Given by serve before Open.
  std::string dataDir;
  Ctx hostCtx = Ctx::Background();
  Logger* log = nullptr;
  std::shared_ptr<hostlog::Log> logFile;
  std::string version, machine;
  std::function<void()> quit;     // the quit request: marker, then the host ends
  std::function<void()> restart;  // the restart request: flag, then the host ends

  ~Services();
  // Creates the services and registers their methods; a failure ends the start-up.
  Status Open(const std::string& handedToken);
  // Mounts the HTTP routes.
  void Mount(httpd::Mux& mux);
  // The delayed work and the background loops.
  void StartBackground();
  // Closes what Open made, in reverse; step names the component being closed.
  void Close(const std::function<void(std::string)>& step);
  std::string token() const { return rpc ? rpc->Token() : std::string(); }

  std::unique_ptr<diskroom::Watch> watch;
  std::unique_ptr<api::Server> rpc;
  std::unique_ptr<files::Projects> projects;
  std::unique_ptr<settings::Config> settingsConfig;
  std::shared_ptr<settings::Store> settingsStore;

 private:
  Ctx delayedCtx_ = Ctx::Background();
  CancelFunc delayedCancel_;
  std::thread delayed_;
};

// The quit marker and the running program's path.
void MarkQuit(const std::string& dataDir);
void ClearQuit(const std::string& dataDir);
Result<std::string> HostProgram();

}  // namespace qm::quillmere
