/*
 * Puts the role list and the team behind named API methods and builds both as one module. Opening
 * loads the roles first and then the team over them; binding later adds the providers, the session
 * manager and the spawn endpoint. A changing call reaches the recorder only after it succeeded.
 */
#include "host/team/rpc.hpp"

#include "host/api/errors.hpp"
#include "host/api/server.hpp"
#include "host/httpd/server.hpp"
#include "host/provider/service.hpp"
#include "host/team/roles.hpp"
#include "host/team/team.hpp"

namespace qm::team {

void Register(api::Server& srv, Team& team, Recorder record) {
  // Calling an empty std::function throws, so a missing recorder becomes one that does nothing.
  if (!record) record = [](const Ctx&, std::string_view, std::string_view) {};
  // The handlers keep this plain pointer, so the team must outlive their use.
  Team* t = &team;

  srv.Handle<"team.roles.list">([t](const Ctx&, api::Conn&, const proto::Empty&) -> Result<proto::RoleList> {
    return proto::RoleList{t->roles().List()};
  });
  srv.Handle<"team.roles.save">([t, record](const Ctx& ctx, api::Conn&,
                                            const proto::AgentRole& r) -> Result<proto::RoleList> {
    // Stays empty when no provider is named or the built-in one is meant; any other name is stored
    // as the id it resolves to.
    std::string providerId;
    if (!r.Provider.empty()) {
      auto p = t->provider(r.Provider);
      if (!p)
        return Fail(
            api::Errorf(api::CodeInvalid, "there is no provider %q; choose one in Settings > Providers", r.Provider));
      // A role names a provider only when it is not Anthropic's own.
      if (p->ID != provider::BuiltinID) providerId = p->ID;
    }
    if (auto saved = t->roles().Save(r.ID, r.Name, r.Model, providerId, r.MaySpawn, r.Briefing); !saved)
      return Fail(saved.error());
    record(ctx, "role_save", r.Name);
    return proto::RoleList{t->roles().List()};
  });
  srv.Handle<"team.roles.delete">([t, record](const Ctx& ctx, api::Conn&,
                                              const proto::IDParams& p) -> Result<proto::RoleList> {
    // The name is read before the delete, because afterwards the id finds nothing.
    auto was = t->roles().Get(p.ID);
    if (auto gone = t->roles().Delete(p.ID); !gone) return Fail(gone.error());
    record(ctx, "role_delete", was ? was->Name : std::string());
    return proto::RoleList{t->roles().List()};
  });
  srv.Handle<"team.tree">([t](const Ctx&, api::Conn&, const proto::Empty&) -> Result<proto::TeamState> {
    return t->Tree();
  });
  srv.Handle<"team.results">([t](const Ctx&, api::Conn&, const proto::IDParams& p) -> Result<proto::ResultList> {
    return proto::ResultList{t->Results(p.ID)};
  });
  srv.Handle<"team.approveSpawn">([t, record](const Ctx& ctx, api::Conn&,
                                              const proto::ApproveSpawnParams& p) -> Result<proto::Empty> {
    if (auto done = t->Approve(p.ID, p.Allow); !done) return Fail(done.error());
    record(ctx, p.Allow ? "spawn_allow" : "spawn_refuse", p.ID);
    return proto::Empty{};
  });
}

Module::Module(Deps d) : d_(std::move(d)) {}

Module::~Module() = default;

Result<std::unique_ptr<Module>> Module::Open(Deps d) {
  auto roles = OpenRoles(d.dataDir);
  if (!roles) return Fail(roles.error());
  std::unique_ptr<Module> m(new Module(std::move(d)));
  m->roles_ = std::move(*roles);
  // The lookup keeps the module and not its providers_, which is still null here and is set in
  // Bind. Returning the unique_ptr moves the pointer, not the module, so self stays valid.
  const Module* self = m.get();
  auto team = Team::Open({
      .dataDir = m->d_.dataDir,
      .roles = m->roles_.get(),
      .project = m->d_.project,
      .broadcast = m->d_.changed,
      .log = m->d_.log,
      .made = m->d_.made,
      .providers = [self](const std::string& id) -> Result<provider::Provider> {
        if (!self->providers_) return Fail(base::Errorf("there is no provider %q", id));
        return self->providers_->Lookup(id);
      },
  });
  if (!team) return Fail(team.error());
  m->team_ = std::move(*team);
  return m;
}

void Module::Register(api::Server& srv) { team::Register(srv, *team_, d_.record); }

void Module::Bind(claude::Manager& manager, const provider::Service& providers, httpd::Mux& mux) {
  providers_ = &providers;
  // The team gets a plain pointer to this object. Members are destroyed in reverse order of
  // declaration, so the team goes before the sessions and roles it points to.
  sessions_ = std::make_unique<ManagerSessions>(manager);
  team_->Bind(sessions_.get());
  mux.Handle("/spawn", team_->Handler(manager.HookToken()));
}

void Module::Close() { team_->Close(); }

}  // namespace qm::team
