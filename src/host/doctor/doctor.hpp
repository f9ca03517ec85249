// The doctor: every check of what the system depends on, line by line, each
// problem with one sentence on what to do. The same code serves `quillmere
// doctor` (which may run while no host runs) and "host.doctor"; each supplies
// its own sources.
//
// Threads: all checks run at once, one task each, under one deadline; their
// answers come back through one-place slots, so a check that answers late never
// blocks the report. Sources must therefore be safe to call from several tasks
// at once, and they are held shared so that a late check may still use them.
#pragma once

#include <chrono>
#include "host/api/module.hpp"
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host/api/server.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/guard/tasks.hpp"
#include "proto/host_records.hpp"
#include "proto/session_records.hpp"

namespace qm::doctor {

// The report's system; see the host's "host.status".
inline constexpr std::string_view OS = "linux", Arch = "amd64";
inline constexpr auto Deadline = std::chrono::seconds(20);

class ClaudeCode {
 public:
  virtual ~ClaudeCode() = default;
  virtual proto::ClaudeStatus Claude(const Ctx& ctx) = 0;
};

class GitProgram {
 public:
  virtual ~GitProgram() = default;
  virtual Result<std::string> GitVersion(const Ctx& ctx) = 0;
};

struct HostState {
  bool Running = false;
  bool Other = false;  // another program answers at the host's address
  int Port = 0;
};
class HostFinder {
 public:
  virtual ~HostFinder() = default;
  virtual HostState Host(const Ctx& ctx) = 0;
};

class Folder {
 public:
  virtual ~Folder() = default;
  virtual std::string Path() = 0;
  virtual Status Writable() = 0;
  virtual Result<bool> Private() = 0;
  virtual Result<uint64_t> Free() = 0;
  virtual Result<std::vector<std::string>> SetAside() = 0;
};

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual Result<bool> On() = 0;
};

struct RemoteSettings {
  bool Enabled = false;
  std::string Relay;  // the relay's address
};
struct Ping {
  std::chrono::nanoseconds Took{};
  std::chrono::nanoseconds Skew{};  // the relay's clock minus this machine's
};
class RelayLink {
 public:
  virtual ~RelayLink() = default;
  virtual Result<RemoteSettings> Remote() = 0;
  virtual Result<doctor::Ping> Ping(const Ctx& ctx, const std::string& relay) = 0;
};

struct UpdateState {
  std::string Version;
  bool Released = false;
  bool Daily = false;
  std::string Staged;
  std::string Latest;  // a newer release known, else empty
};
class Updater {
 public:
  virtual ~Updater() = default;
  virtual UpdateState Updates() = 0;
};

struct Project {
  std::string ID, Name, Root;
};
struct ProjectFolder {
  bool Exists = false;
  bool NotDir = false;
  std::vector<std::string> Repos;  // relative; "" is the folder itself
};
struct LanguageServer {
  std::string Language, Program;
  std::string Missing;  // what to install when it cannot start
};
class SavedKeys {
 public:
  virtual ~SavedKeys() = default;
  virtual Result<std::vector<Project>> Projects() = 0;
  virtual bool KeySaved(const std::string& projectId) = 0;
};
class Workspace : public SavedKeys {
 public:
  virtual ProjectFolder Folder(const Ctx& ctx, const std::string& root) = 0;
  virtual std::vector<LanguageServer> Servers(const std::string& root, const std::vector<std::string>& repos) = 0;
};

class BackgroundWork {
 public:
  virtual ~BackgroundWork() = default;
  virtual std::vector<std::string> Stopped() = 0;
};

// What the checks read; a source left empty gives what its check says of that.
struct Sources {
  std::shared_ptr<doctor::ClaudeCode> Claude{};
  std::shared_ptr<doctor::GitProgram> Git{};
  std::shared_ptr<doctor::HostFinder> Host{};
  std::shared_ptr<doctor::Folder> Folder{};
  std::shared_ptr<doctor::LoginItem> LoginItem{};
  std::shared_ptr<doctor::RelayLink> Relay{};
  std::shared_ptr<doctor::Updater> Updater{};
  std::shared_ptr<doctor::Workspace> Workspace{};
  std::shared_ptr<doctor::BackgroundWork> Background{};
  std::string Home{};  // the user's home folder, or empty
};

// One check: one or more lines, whose names may differ from Name.
class Check {
 public:
  virtual ~Check() = default;
  virtual std::string Name() const = 0;
  virtual std::vector<proto::DoctorCheck> Run(const Ctx& ctx) = 0;
  // How it runs. Each check has a thread of its own, and those that start
  // programs start first, so the programs run while the rest is read; checks
  // that only read this machine's files share one thread, which costs more to
  // start than they take.
  enum class Runs { Alone, Programs, Files };
  virtual Runs Kind() const { return Runs::Alone; }
};

// The ten checks in report order (without "Background work" when that source is absent).
std::vector<std::shared_ptr<Check>> Checks(const Sources& s);

// Runs every check at once under the deadline (see Kind); a check still out
// then is one warn line "did not answer in time".
// The checks' threads go on tasks, which the caller closes once the checks'
// context has ended.
std::vector<proto::DoctorCheck> run(const Ctx& ctx, const std::vector<std::shared_ptr<Check>>& checks,
                                    guard::Tasks& tasks, std::chrono::nanoseconds deadline = Deadline);

// Runs the checks and cleans every detail and fix of secrets and of the home folder.
proto::DoctorReport Examine(const Ctx& ctx, std::string_view version, const Sources& s, guard::Tasks& tasks);

// "%-4s  %s: %s", and the fix below it indented by six spaces.
void Print(std::ostream& out, const std::vector<proto::DoctorCheck>& lines);

// Registers "host.doctor"; the checks' threads go on tasks.
void Register(api::Server& srv, std::string version, Sources s, guard::Tasks& tasks);

// The doctor as a module of the host: "host.doctor" over the host's sources;
// Close joins checks that answered after their report went out.
class Service final : public api::Module {
 public:
  struct Deps {
    std::string version;
    Sources sources;
  };
  static std::unique_ptr<Service> New(Deps d) { return std::unique_ptr<Service>(new Service(std::move(d))); }
  void Register(api::Server& srv) override { doctor::Register(srv, d_.version, d_.sources, tasks_); }
  void Close() override { tasks_.Close(); }

 private:
  explicit Service(Deps d) : d_(std::move(d)) {}
  Deps d_;
  guard::Tasks tasks_;
};

// Pieces that the tests reach.
std::string reason(const Error& err);
std::string andList(const std::vector<std::string>& names);
// The pattern that replaces the home folder by "~"; empty when home is.
std::string homePattern(std::string_view home);
std::string dropHome(const std::string& text, std::string_view home);
proto::DoctorCheck clock(std::chrono::nanoseconds skew);
proto::DoctorCheck folderLine(const Project& p, const ProjectFolder& f);
std::vector<proto::DoctorCheck> serverLines(const Project& p, const std::vector<LanguageServer>& servers);

}  // namespace qm::doctor
