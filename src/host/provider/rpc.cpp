/*
 * Binds nine RPC methods to the provider service and builds the module that owns that service. The
 * handlers share ownership of the service, so it lives as long as they do. A request that edits
 * the list goes to the service first, is then noted under the caller's context, and last sends the
 * fresh list both as a notification and as the answer; a failure returns before the note. Open
 * builds from the file store upwards, and the service it makes is what the module later registers.
 */
#include "host/provider/rpc.hpp"

#include "host/api/errors.hpp"
#include "host/api/server.hpp"
#include "host/provider/filestore/filestore.hpp"
#include "host/provider/httpprobe/httpprobe.hpp"

namespace qm::provider {

namespace {

Error noLocal() { return api::Errorf(api::CodeUnavailable, "local models are not in this version"); }

// A Server rather than a plain Runtime, so the service's cast to Server succeeds: a pull fails
// here as "unavailable" and not in the service as "invalid".
class Unbuilt final : public Server {
 public:
  Result<std::string> Prepare(const Ctx&, const Provider&, const std::string&) override { return Fail(noLocal()); }
  // Prepare never succeeds here, so there is nothing to give back.
  void Release(const Provider&) override {}
  qm::Status CancelDownload(const Provider&) override { return Fail(noLocal()); }
  qm::Status Download(const Provider&) override { return Fail(noLocal()); }
  proto::ProviderStatus Status(const Provider&) override { return {}; }
};

}  // namespace

std::shared_ptr<Server> NoLocalModels() { return std::make_shared<Unbuilt>(); }

void Register(api::Server& srv, std::shared_ptr<Service> svc, std::shared_ptr<Projects> projects, Recorder record) {
  // Calling an empty std::function throws, so a missing recorder is replaced and the handlers can
  // call it unchecked.
  if (!record) record = [](const Ctx&, std::string_view, std::string_view) {};
  auto changed = srv.Notify<"providers.changed">();

  srv.Handle<"providers.list">([svc](const Ctx&, api::Conn&, const proto::Empty&) -> Result<proto::ProviderList> {
    return svc->List();
  });
  srv.Handle<"providers.set">([svc, record, changed](const Ctx& ctx, api::Conn&,
                                                     const proto::ProviderSetParams& p) -> Result<proto::ProviderList> {
    auto saved = svc->Set(p);
    if (!saved) return Fail(saved.error());
    // Noted only after the save, with the name as the service stored it, not as the client sent
    // it.
    record(ctx, "provider_set", saved->Name);
    // Read after Set has let go of its lock, so another request's edit may already show in it.
    auto list = svc->List();
    changed(list);
    return list;
  });
  srv.Handle<"providers.remove">([svc, record, changed](const Ctx& ctx, api::Conn&,
                                                        const proto::IDParams& p) -> Result<proto::ProviderList> {
    auto removed = svc->Remove(p.ID);
    if (!removed) return Fail(removed.error());
    record(ctx, "provider_remove", removed->Name);
    auto list = svc->List();
    changed(list);
    return list;
  });
  srv.Handle<"providers.test">([svc](const Ctx& ctx, api::Conn&, const proto::IDParams& p) -> Result<proto::Empty> {
    if (auto st = svc->Test(ctx, p.ID); !st) return Fail(st.error());
    return proto::Empty{};
  });
  srv.Handle<"providers.models">([svc](const Ctx& ctx, api::Conn&,
                                       const proto::IDParams& p) -> Result<proto::ProviderModels> {
    auto got = svc->Models(ctx, p.ID);
    if (!got) return Fail(got.error());
    return proto::ProviderModels{std::move(*got)};
  });
  srv.Handle<"providers.status">([svc](const Ctx&, api::Conn&, const proto::IDParams& p) -> Result<proto::ProviderStatus> {
    return svc->Status(p.ID);
  });
  srv.Handle<"providers.pull">([svc, record](const Ctx& ctx, api::Conn&, const proto::IDParams& p) -> Result<proto::Empty> {
    if (auto st = svc->Download(p.ID); !st) return Fail(st.error());
    // Looked up again just for the name. If the provider was removed in the meantime, the pull is
    // noted with an empty target and still succeeds.
    auto found = svc->Find(p.ID);
    record(ctx, "provider_pull", found ? found->Name : std::string());
    return proto::Empty{};
  });
  srv.Handle<"providers.cancelPull">([svc](const Ctx&, api::Conn&, const proto::IDParams& p) -> Result<proto::Empty> {
    if (auto st = svc->CancelDownload(p.ID); !st) return Fail(st.error());
    return proto::Empty{};
  });
  srv.Handle<"settings.setProvider">([svc, projects](const Ctx&, api::Conn&,
                                                     const proto::ProviderParams& p) -> Result<files::Project> {
    if (auto found = svc->Find(p.Provider); !found) return Fail(found.error());
    // The built-in provider is saved as an empty id, so "anthropic" and "" end up the same in a
    // project.
    return projects->SetProvider(p.ProjectID, IsDefaultID(p.Provider) ? std::string() : p.Provider);
  });
}

Result<std::unique_ptr<Module>> Module::Open(Deps d) {
  auto file = filestore::File::Open(d.dataDir, d.log);
  if (!file) return Fail(file.error());
  auto probe = std::make_shared<httpprobe::Probe>(httpprobe::Probe::Options{.caFile = d.caFile});
  auto svc = Service::New(std::move(*file), std::move(probe), d.local, d.namedBy);
  if (!svc) return Fail(svc.error());
  // The constructor is private, which rules out make_unique. Open copies what it needs out of d
  // before this point, because d is moved whole into the module.
  return std::unique_ptr<Module>(new Module(std::shared_ptr<Service>(std::move(*svc)), std::move(d)));
}

// The qualified name is needed: a bare Register would find this member instead of the free
// function.
void Module::Register(api::Server& srv) { provider::Register(srv, svc_, d_.projects, d_.record); }

}  // namespace qm::provider
