// Remote access in the host: the wiring that joins the device trust store, the
// relay link, push and the relay account, the relay watcher, and the terminal
// test of the remote command's endpoint.
//
// Threads: ServeRemote runs once at start-up, before serving. The relay watcher
// is one task of its own; the close function ServeRemote returns stops it and
// then the relay link, and waits for both.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/api/server.hpp"
#include "host/httpd/server.hpp"
#include "host/push/push.hpp"
#include "host/term/term.hpp"
#include "host/trust/control.hpp"
#include "host/trust/trust.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/log.hpp"
#include "lib/diskroom/diskroom.hpp"

namespace qm::quillmere {

// Whether pid is one of roots or descends from one: at most 64 steps up the
// parent links (pid -> parent) while the id is above 1; an id missing from the
// links ends the walk.
bool Descends(pid_t pid, const std::map<pid_t, pid_t>& parents, const std::vector<pid_t>& roots);

inline constexpr std::chrono::seconds RelayWatchPeriod{5};

// Tells the clients while remote access is on and the relay cannot be
// reached: "host.notice" {"offline", "refused" or "unreachable"} on every tick
// while a client is connected, and one with an empty message once the relay
// is back. Returns when ctx ends.
void WatchRelay(const Ctx& ctx, const std::function<trust::RemoteStatus()>& status,
                const std::function<void(const diskroom::Notice&)>& broadcast,
                const std::function<base::Event()>& connected, std::chrono::nanoseconds period,
                const base::Clock& clock = base::SystemClock());

// What remote access is wired with.
struct RemoteWiring {
  Ctx hostCtx = Ctx::Background();
  std::string dataDir;
  std::string machine;  // the machine's name, as the relay shows it
  std::string addr;     // where the host listens: "127.0.0.1:<port>"
  trust::Store* store = nullptr;
  api::Server* rpc = nullptr;
  httpd::Mux* mux = nullptr;
  term::Manager* terminals = nullptr;
  push::Service* pushes = nullptr;
  Logger* log = nullptr;
};

// Wires remote access once at start-up: device change events, push's e-mail
// pairing news, the device, grant and relay-account methods, the relay link,
// the relay watcher and "/api/remote/"; logs the unseen device notices. Returns
// the close of the watcher and the relay link.
std::function<void()> ServeRemote(const RemoteWiring& w);

}  // namespace qm::quillmere
