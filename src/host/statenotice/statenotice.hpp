// State notices: a sentence for each state file of the data folder that could not
// be read and was set aside (its name, ".damaged-" and a time), until the user
// dismisses it. The set-aside files are looked for on disk at every call, so a
// file set aside by either program at any time is seen; only the dismissed ones
// are kept, in "damaged-seen.json". A set-aside file can be shown in the file
// manager, from the machine itself only.
//
// Threads: one mutex serialises List, Dismiss and the look-up of Reveal, so two
// dismissals never overwrite each other's list. The stores that set files aside
// do so without it; what they set aside during a call is seen by the next.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/api/module.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "proto/settings_records.hpp"
#include "lib/base/sync.hpp"

namespace qm::statenotice {

inline constexpr std::string_view SeenFile = "damaged-seen.json";

// The sentence for a set-aside file, from its path relative to the data folder.
std::string Message(std::string_view relPath);

class Notices {
 public:
  explicit Notices(std::string dataDir);

  // One notice per set-aside file not dismissed, in the order they are found.
  Result<std::vector<proto::StateNotice>> List();
  // Dismisses the notice of a set-aside file (the path exactly as a notice gave
  // it); entries of files since removed drop out of the dismissed list.
  Status Dismiss(const std::string& path);
  // Whether the path is exactly one of the set-aside files, dismissed or not:
  // none, "not_found", or the failure to read the state.
  Status Present(const std::string& path);

 private:
  struct State {
    std::vector<std::string> found;  // absolute paths
    std::vector<std::string> seen;   // relative paths, last dismissed first
  };
  // The lock serialises reading and rewriting the dismissed list.
  Result<State> read() QM_REQUIRES(mu_);
  std::string relative(const std::string& path) const;

  const std::string dir_;
  base::Mutex mu_;
};

// Whether the request's caller is at the machine itself.
using LocalTest = std::function<bool(const Ctx& ctx)>;
// Shows a path in the system's file manager.
using Opener = std::function<Status(const std::string& path)>;

// Registers "state.notices", "state.dismiss" and "state.reveal".
void Register(api::Server& srv, std::shared_ptr<Notices> notices, LocalTest isLocal, Opener open);

// The state notices as a module of the host.
class Service final : public api::Module {
 public:
  struct Deps {
    std::string dataDir{};
    LocalTest isLocal{};  // whether a request's caller sits at this machine
    Opener open{};        // shows a path in the file manager
  };
  static std::unique_ptr<Service> New(Deps d);
  void Register(api::Server& srv) override;

 private:
  explicit Service(Deps d);
  std::shared_ptr<Notices> notices_;
  LocalTest isLocal_;
  Opener open_;
};

// The Linux way of showing a file in the file manager: the desktop's file
// manager service over D-Bus (gdbus, time-limited, a process group of its own)
// with the file selected, else xdg-open on its folder, which is not waited for
// (a background thread reaps it). Fails only when neither could be started.
struct ShowOptions {
  std::string gdbus = "gdbus";        // a path, or a name looked up on PATH
  std::string xdgOpen = "xdg-open";
  std::chrono::nanoseconds limit = std::chrono::seconds(5);  // for gdbus
};
Status ShowInFolder(const std::string& path, const ShowOptions& o = {});

}  // namespace qm::statenotice
