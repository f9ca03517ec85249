// The project methods of the RPC surface, "team.setSpawnAsk" over the same
// store, and the modules of the project list and of the file methods. Each
// project handler decodes its params record, calls one operation of the project
// list and answers its record; the store's coded errors pass unchanged.
//
// Threads: handlers run on the connection's workers, many at once; the store
// serialises itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/api/module.hpp"
#include "host/files/checkouts.hpp"
#include "host/files/history.hpp"
#include "host/files/leftovers.hpp"
#include "host/files/projects.hpp"
#include "host/files/records.hpp"
#include "host/files/search.hpp"
#include "host/files/service.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/error.hpp"
#include "lib/guard/tasks.hpp"

namespace qm::files {

// Called with a project's id once "projects.close" succeeded (the file
// watcher forgets the project's folders).
using ForgetFunc = std::function<void(const std::string& id)>;
// Notes an action of the request's caller in the audit trail: the action and its target.
using AuditFunc = std::function<void(const Ctx& ctx, std::string_view action, std::string_view target)>;

// The handlers, callable without a connection.
Result<ProjectList> listProjects(const Projects& p);
Result<ProjectList> closedProjects(const Projects& p);
Result<Project> openProject(Projects& p, const ProjectOpenParams& params);
Result<Project> renameProject(Projects& p, const std::string& id, const std::string& name);
Result<Project> setPullMode(Projects& p, const PullModeParams& params);
Result<Project> setRerunOnSave(Projects& p, const RerunOnSaveParams& params);
Result<Project> setFormatOnSave(Projects& p, const FormatOnSaveParams& params);
Status closeProject(Projects& p, const std::string& id, const ForgetFunc& forget);
Result<Project> setSpawnAsk(const Ctx& ctx, Projects& p, const SpawnAskParams& params, const AuditFunc& audit);

// Registers "projects.list", "projects.closed" and "projects.open". The store
// must outlive the server's connections.
void RegisterProjectList(api::Server& srv, Projects& projects);
// Registers, in this order: "projects.rename", "projects.setPullMode",
// "projects.setRerunOnSave", "projects.setFormatOnSave", "projects.close". The
// store and forget must outlive the server's connections.
void RegisterProjectChanges(api::Server& srv, Projects& projects, ForgetFunc forget = {});

// Registers "team.setSpawnAsk": on success notes "spawn_ask" (ask) or
// "spawn_unasked" with the project's name; a failure notes nothing.
void RegisterSpawnAsk(api::Server& srv, Projects& projects, AuditFunc audit = {});

// The project list as a module of the host: opening it keeps file operations
// out of the data folder (Protect) and opens the project list; it registers the
// project methods, with the folder chooser ("files.browse") and
// "team.setSpawnAsk" among them.
class Service final : public api::Module {
 public:
  struct Deps {
    std::string dataDir{};
    const base::Clock* clock = nullptr;  // none: the system clock
    ForgetFunc forget{};                 // told of each closed project
    AuditFunc audit{};                   // notes "team.setSpawnAsk"; none: nothing is noted
  };
  static Result<std::unique_ptr<Service>> Open(Deps d);
  void Register(api::Server& srv) override;

  Projects& projects() const { return *projects_; }
  // The project list as every other service reaches a checkout.
  const Checkouts& checkouts() const { return checkouts_; }
  // Adds a function told of each closed project after forget; at start-up
  // only, before serving begins (a service opened later, such as the watcher's).
  void WhenClosed(ForgetFunc f) { closed_.push_back(std::move(f)); }

 private:
  explicit Service(std::unique_ptr<Projects> p) : projects_(std::move(p)), checkouts_(*projects_) {}
  std::unique_ptr<Projects> projects_;
  CheckoutsOf<Projects> checkouts_;
  std::vector<ForgetFunc> closed_;
  AuditFunc audit_;
};

// The file methods of a checkout as a module of the host, over the project list
// and the local history, which are opened before it. It starts the file watcher
// as the guarded task "watching files" and the sweep of save files left behind
// (leftovers.hpp) as "sweeping leftover save files", over the open projects'
// folders at once and each checkout the project list resolves afterwards, and
// registers the file methods and "files.reveal"; closing it stops both tasks
// and the opened-files recorder.
class FileService final : public api::Module {
 public:
  struct Deps {
    Projects* projects = nullptr;
    const Checkouts* checkouts = nullptr;  // the project list's, for "files.todos"
    History* history = nullptr;          // none: nothing is kept
    api::BlockingPool* pool = nullptr;   // the host's, for listings and searches; none: one of the service's own
    Ctx ctx = Ctx::Background();         // the host's: the recorder and the watcher end with it
    const base::Clock* clock = nullptr;  // paces the watcher, dates save files; none: the system clock
    LocalFunc isLocal{};                 // whether a request's caller sits at this machine
    ShowFunc show{};                     // shows a path in the file manager
    WordsFunc todoWords{};               // the TODO search's words; none: no "files.todos"
    // Told each change list after the clients (the language servers).
    std::function<void(const proto::FilesChanged&)> alsoChanged{};
  };
  static std::unique_ptr<FileService> New(Deps d);
  ~FileService() override;
  void Register(api::Server& srv) override;
  void Close() override;

  // The one file watcher: its folders for the change sweep, its listeners.
  Watcher& watcher() const { return files_->watcher; }
  // The sweep of save files left behind.
  Leftovers& leftovers() const { return *leftovers_; }

 private:
  FileService() = default;
  std::unique_ptr<api::BlockingPool> ownPool_;  // when none was given; goes after files_
  std::unique_ptr<Files> files_;
  LocalFunc isLocal_;
  ShowFunc show_;
  const Checkouts* checkouts_ = nullptr;
  WordsFunc todoWords_;
  CancelFunc stop_;
  std::shared_ptr<Leftovers> leftovers_;
  guard::Tasks tasks_;  // the watcher and the sweep
};

}  // namespace qm::files
