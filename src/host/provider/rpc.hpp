// The provider service as a module of the host: "providers.json" opened, the
// service made over it, the probe and the local runtime, and the provider
// methods registered. "providers.changed" carries the whole list after every
// change; it and "provider.status" reach owner connections only.
//
// Threads: each request runs on a worker of the RPC server; the service's lock
// orders concurrent edits, and the list pushed is read after the request's own
// change.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/api/module.hpp"
#include "host/files/records.hpp"
#include "host/provider/service.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/log.hpp"

namespace qm::api {
class Server;
}

namespace qm::provider {

// The one operation the methods need of the project list.
class Projects {
 public:
  virtual ~Projects() = default;
  virtual Result<files::Project> SetProvider(const std::string& projectId, const std::string& providerId) = 0;
};

template <class P>
class ProjectsOf final : public Projects {
 public:
  explicit ProjectsOf(P& p) : p_(p) {}
  Result<files::Project> SetProvider(const std::string& projectId, const std::string& providerId) override {
    return p_.SetProvider(projectId, providerId);
  }

 private:
  P& p_;
};

// Notes an action and its target in the audit trail, the caller taken from the
// request's context. Only successful changes are noted.
using Recorder = std::function<void(const Ctx& ctx, std::string_view action, std::string_view target)>;

// Registers the eight "providers." methods and "settings.setProvider".
void Register(api::Server& srv, std::shared_ptr<Service> svc, std::shared_ptr<Projects> projects, Recorder record);

// A runtime of kind "ollama" without local servers: it refuses every preparation
// and download as "unavailable" (the methods' tests use it).
std::shared_ptr<Server> NoLocalModels();

class Module final : public api::Module {
 public:
  struct Deps {
    std::string dataDir{};
    Logger* log = nullptr;
    std::string caFile{};                // the probe's authorities; empty: the system's
    std::shared_ptr<Runtime> local{};    // the runtime of kind "ollama"
    NamedBy namedBy{};
    std::shared_ptr<Projects> projects{};
    Recorder record{};
  };
  // Opens "providers.json" and makes the service; fails when the file cannot be
  // read or set aside.
  static Result<std::unique_ptr<Module>> Open(Deps d);
  void Register(api::Server& srv) override;

  const std::shared_ptr<Service>& service() const { return svc_; }

 private:
  Module(std::shared_ptr<Service> s, Deps d) : svc_(std::move(s)), d_(std::move(d)) {}
  std::shared_ptr<Service> svc_;
  Deps d_;
};

}  // namespace qm::provider
