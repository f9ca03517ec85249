/*
 * Connects the project methods to the server and runs the background work on checkouts. Service
 * owns the projects and registers thin handlers that pass a call's parameters on to them.
 * FileService borrows projects from its Deps, builds Files on top and starts two tasks, one
 * watching files and one sweeping leftover save files. Both tasks hold pointers into the service,
 * so Close has to end them before it drops Files.
 */
#include "host/files/rpc.hpp"

#include <unistd.h>

#include "host/api/pool.hpp"
#include "host/api/server.hpp"
#include "host/files/state.hpp"
#include "lib/guard/guard.hpp"
#include "lib/guard/tasks.hpp"
#include "proto/records.hpp"

namespace qm::files {

Result<ProjectList> listProjects(const Projects& p) { return ProjectList{p.List()}; }

Result<ProjectList> closedProjects(const Projects& p) { return ProjectList{p.Closed()}; }

Result<Project> openProject(Projects& p, const ProjectOpenParams& params) { return p.Open(params.Path); }

Result<Project> renameProject(Projects& p, const std::string& id, const std::string& name) {
  return p.Rename(id, name);
}

Result<Project> setPullMode(Projects& p, const PullModeParams& params) {
  return p.SetPullMode(params.ProjectID, params.Mode);
}

Result<Project> setRerunOnSave(Projects& p, const RerunOnSaveParams& params) {
  return p.SetRerunOnSave(params.ProjectID, params.On);
}

Result<Project> setFormatOnSave(Projects& p, const FormatOnSaveParams& params) {
  return p.SetFormatOnSave(params.ProjectID, params.On);
}

// forget runs only once the project has really closed; after a failed close nothing is forgotten.
Status closeProject(Projects& p, const std::string& id, const ForgetFunc& forget) {
  if (auto r = p.Close(id); !r) return r;
  if (forget) forget(id);
  return {};
}

Result<Project> setSpawnAsk(const Ctx& ctx, Projects& p, const SpawnAskParams& params, const AuditFunc& audit) {
  auto r = p.SetSpawnAsk(params.ProjectID, params.Ask);
  // Only a change that succeeded is audited, under the project name taken from the result: Ask
  // true gives "spawn_ask", false "spawn_unasked".
  if (r && audit) audit(ctx, params.Ask ? "spawn_ask" : "spawn_unasked", r->Name);
  return r;
}

void RegisterProjectList(api::Server& srv, Projects& projects) {
  // The handlers copy this pointer, so projects must live as long as they can be called.
  Projects* p = &projects;
  srv.Handle<"projects.list">([p](const Ctx&, api::Conn&, const proto::Empty&) { return listProjects(*p); });
  srv.Handle<"projects.closed">([p](const Ctx&, api::Conn&, const proto::Empty&) { return closedProjects(*p); });
  srv.Handle<"projects.open">(
      [p](const Ctx&, api::Conn&, const ProjectOpenParams& params) { return openProject(*p, params); });
}

void RegisterProjectChanges(api::Server& srv, Projects& projects, ForgetFunc forget) {
  Projects* p = &projects;
  srv.Handle<"projects.rename">([p](const Ctx&, api::Conn&, const proto::RenameParams& params) {
    return renameProject(*p, params.ID, params.Name);
  });
  srv.Handle<"projects.setPullMode">(
      [p](const Ctx&, api::Conn&, const PullModeParams& params) { return setPullMode(*p, params); });
  srv.Handle<"projects.setRerunOnSave">(
      [p](const Ctx&, api::Conn&, const RerunOnSaveParams& params) { return setRerunOnSave(*p, params); });
  srv.Handle<"projects.setFormatOnSave">(
      [p](const Ctx&, api::Conn&, const FormatOnSaveParams& params) { return setFormatOnSave(*p, params); });
  srv.Handle<"projects.close">([p, forget = std::move(forget)](const Ctx&, api::Conn&,
                                                               const proto::IDParams& params) -> Result<proto::Empty> {
    if (auto r = closeProject(*p, params.ID, forget); !r) return Fail(r.error());
    return proto::Empty{};
  });
}

void RegisterSpawnAsk(api::Server& srv, Projects& projects, AuditFunc audit) {
  Projects* p = &projects;
  srv.Handle<"team.setSpawnAsk">([p, audit = std::move(audit)](const Ctx& ctx, api::Conn&, const SpawnAskParams& params) {
    return setSpawnAsk(ctx, *p, params, audit);
  });
}

Result<std::unique_ptr<Service>> Service::Open(Deps d) {
  Protect(d.dataDir);
  auto p = OpenProjects(d.dataDir, d.clock ? *d.clock : base::SystemClock());
  if (!p) return Fail(p.error());
  std::unique_ptr<Service> s(new Service(std::move(*p)));
  if (d.forget) s->closed_.push_back(std::move(d.forget));
  s->audit_ = std::move(d.audit);
  return s;
}

void Service::Register(api::Server& srv) {
  RegisterProjectList(srv, *projects_);
  RegisterBrowse(srv);
  // closed_ is read at each close, not copied here, so a function added after registration is
  // called too. The lambda holds this, so the service must outlive the handler.
  RegisterProjectChanges(srv, *projects_, [this](const std::string& id) {
    for (const auto& f : closed_) f(id);
  });
  RegisterSpawnAsk(srv, *projects_, audit_);
}

std::unique_ptr<FileService> FileService::New(Deps d) {
  std::unique_ptr<FileService> s(new FileService());
  // Files takes the pool by reference, so a pool made here is kept in ownPool_; one passed in must
  // be kept alive by the caller.
  if (!d.pool) {
    s->ownPool_ = std::make_unique<api::BlockingPool>();
    d.pool = s->ownPool_.get();
  }
  s->files_ = std::make_unique<Files>(*d.projects, d.history, *d.pool, d.ctx, Watcher::Options{.clock = d.clock});
  s->files_->also = std::move(d.alsoChanged);  // before the watcher runs
  s->isLocal_ = std::move(d.isLocal);
  s->show_ = std::move(d.show);
  s->checkouts_ = d.checkouts;
  s->todoWords_ = std::move(d.todoWords);
  // A child of the caller's context: the tasks end when either the caller cancels or Close calls
  // stop_.
  auto made = base::WithCancel(d.ctx);
  Ctx ctx = made.first;
  s->stop_ = made.second;
  s->tasks_.Go("watching files", [w = &s->files_->watcher, ctx] {
    guard::Loop(ctx, "watching files", [w](const Ctx& c) { w->Run(c); });
  });
  s->leftovers_ = std::make_shared<Leftovers>(d.clock ? *d.clock : base::SystemClock(), ::geteuid());
  // Shared: a resolution under way on another thread when the service closes
  // may still ask.
  d.projects->WhenResolved([lo = s->leftovers_](const std::string& folder) { lo->Ask(folder); });
  // Folders of projects already known are asked for first; those resolved later arrive through the
  // callback set above.
  s->tasks_.Go("sweeping leftover save files", [lo = s->leftovers_.get(), p = d.projects, ctx] {
    guard::Loop(ctx, "sweeping leftover save files", [lo, p](const Ctx& c) {
      lo->AskKnown(c, *p);
      lo->Run(c);
    });
  });
  return s;
}

FileService::~FileService() { Close(); }

void FileService::Register(api::Server& srv) {
  RegisterFiles(srv, *files_);
  RegisterReveal(srv, files_->projects, isLocal_, show_);
  if (todoWords_ && checkouts_) RegisterTodos(srv, *checkouts_, files_->work(), todoWords_);
}

// The order matters. The callback is removed first, so that new resolutions stop asking for
// sweeps; then the context is cancelled and the tasks are closed. Files goes last, because the
// watching task uses the watcher inside it. The destructor calls this again after an explicit
// Close, when files_ is already null, hence the check.
void FileService::Close() {
  if (files_) files_->projects.WhenResolved(nullptr);
  stop_();
  tasks_.Close();
  files_.reset();
}

}  // namespace qm::files
