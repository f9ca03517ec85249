// The helper team: the helper sessions that sessions start, within fixed limits
// and (unless the project says otherwise) once the user allows each one. It
// keeps one record per helper: who started it, where it works, what it started
// from, its last known state and, once it stopped, its answer and what it
// changed. Records live in memory and one file each in "results" of the data
// folder (compact JSON, written atomically; a file that cannot be read is
// logged and left), so they outlive a restart. Pending approval requests live
// in memory only.
//
// The session manager and the team call each other: the manager tells the team
// of every change of a session (Event, often with its own lock held) and asks
// it for roles (Role) and hand-overs; the team calls the manager's Sessions
// interface, never while holding its own lock. So the manager's lock always
// comes before the team's.
//
// Threads: one mutex guards the records, the pending requests, the
// reservations and the change signal; it is held while a record is saved and
// while "team.changed" is broadcast. Each stopping helper gets a collection
// task ("storing a helper's answer") whose git reads run outside the lock and
// are never cancelled; Close waits for them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/claude/claude.hpp"
#include "host/files/records.hpp"
#include "host/provider/provider.hpp"
#include "host/team/checkout.hpp"
#include "host/team/roles.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/log.hpp"
#include "lib/base/sync.hpp"
#include "lib/http/message.hpp"
#include "lib/json/record.hpp"
#include "proto/session_records.hpp"
#include "proto/team_records.hpp"

namespace qm::team {

inline constexpr std::string_view ResultsFolder = "results";
inline constexpr int PerSession = 4;   // helpers of one session running at once
inline constexpr int OnComputer = 8;   // helpers running on the machine at once
inline constexpr int MaxNesting = 2;   // a helper of a helper starts none
inline constexpr std::chrono::seconds AskFor{300};
inline constexpr std::chrono::seconds Unheard{600};  // a working helper this quiet shows "unknown"
inline constexpr std::chrono::hours KeepFinished{24 * 7};
inline constexpr size_t MaxTask = 16384;
inline constexpr size_t MaxBranch = 200;
inline constexpr size_t MaxRepoName = 400;
inline constexpr size_t MaxRepos = 8;
inline constexpr size_t MaxFinal = 65536;
inline constexpr std::chrono::seconds MaxWait{540};   // the longest a wait call is held
inline constexpr std::chrono::seconds WaitTick{2};    // catches session changes the team is not told of
inline constexpr size_t MaxHandover = 32768;          // reports handed over with one prompt, past the first

// The session manager as the team calls it.
class Sessions {
 public:
  virtual ~Sessions() = default;
  // Every session it holds, in any state, in its order.
  virtual std::vector<proto::Session> List() const = 0;
  // The session calling from inside itself; "forbidden" "no such session" else.
  virtual Result<proto::Session> Caller(const std::string& id, const std::string& launchId) const = 0;
  // A helper question of the session was opened or closed.
  virtual void Asking(const std::string& id, bool open) = 0;
  virtual Result<proto::Session> StartHelper(const Ctx& ctx, const proto::SessionStartParams& p,
                                             const std::string& parent) = 0;
};

// The host's session manager as Sessions.
class ManagerSessions final : public Sessions {
 public:
  explicit ManagerSessions(claude::Manager& m) : m_(m) {}
  std::vector<proto::Session> List() const override { return m_.List(); }
  Result<proto::Session> Caller(const std::string& id, const std::string& launchId) const override {
    return m_.Caller(id, launchId);
  }
  void Asking(const std::string& id, bool open) override { m_.Asking(id, open); }
  Result<proto::Session> StartHelper(const Ctx& ctx, const proto::SessionStartParams& p,
                                     const std::string& parent) override {
    return m_.StartHelper(ctx, parent, p);
  }

 private:
  claude::Manager& m_;
};

// The spawn tool's arguments.
struct SpawnArgs {
  std::string Task{}, Worktree{};
  std::vector<std::string> Repos{};
  std::string Model{}, Provider{}, Role{};
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("task", &SpawnArgs::Task),         json::Field("worktree", &SpawnArgs::Worktree),
                      json::Field("repos", &SpawnArgs::Repos),       json::Field("model", &SpawnArgs::Model),
                      json::Field("provider", &SpawnArgs::Provider), json::Field("role", &SpawnArgs::Role)};
  }
};

// The persisted part of one helper: its results file.
struct record : proto::HelperResult {
  std::string ParentID, Name, Checkout, Base;
  std::map<std::string, std::string> Bases;  // a worktree set: repository path -> commit
  bool Own = false;                          // works in a worktree made for it
  std::map<std::string, std::string> Dirty;  // path -> content hash, changed before it started
  bool Stopping = false;                     // stopped; its changes are being read
  std::string Unread;                        // why its changes could not all be read
  static constexpr auto JsonFields() {
    using R = record;
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{json::Embed<proto::HelperResult>(), json::Field("parentId", &R::ParentID),
                      json::Field("name", &R::Name),      json::Field("checkout", &R::Checkout),
                      json::Field("base", &R::Base),      json::Field("bases", &R::Bases, O),
                      json::Field("own", &R::Own, O),     json::Field("dirty", &R::Dirty, O),
                      json::Field("stopping", &R::Stopping, O), json::Field("unread", &R::Unread, O)};
  }
};

// One helper in memory.
struct child {
  record rec;
  std::optional<base::SysTime> lastEvent;  // unset for a restored helper until its first event
  std::string state;                       // the session's state, or "unknown"
  std::string waiting;
  std::optional<proto::SessionLimit> limit;
  int finish = 0;      // finish transitions so far; a collection stores only if unchanged
  bool begun = false;  // seen working since started or restored
  uint64_t seq = 0;    // when this host run made it (0: restored)
};

// The sentence for a limited helper.
std::string limitText(const std::optional<proto::SessionLimit>& limit);
// The final message as stored: past 64 KiB, its first 65536 bytes less broken
// UTF-8, then "\n[cut]".
std::string cutFinal(std::string message);
// Whether the text holds an invisible character (tab, line feed and carriage
// return allowed when lines is true).
bool invisibleIn(std::string_view text, bool lines);

class Team final : public claude::Team {
 public:
  struct Deps {
    std::string dataDir{};
    Roles* roles = nullptr;
    std::function<Result<files::Project>(const std::string&)> project{};
    std::function<void(const proto::TeamState&)> broadcast{};  // "team.changed"; none: nothing
    Logger* log = nullptr;                                     // none: lines are dropped
    std::shared_ptr<Checkout> checkout{};                      // none: Git
    std::function<void(const std::vector<std::string>&, const std::string&)> made{};  // commits, session name
    std::function<Result<provider::Provider>(const std::string&)> providers{};      // by id, else name
    const base::Clock* clock = nullptr;                                            // none: the system clock
    std::chrono::nanoseconds askFor = AskFor;
  };
  // Makes "results" (0700) and restores every record in it.
  static Result<std::unique_ptr<Team>> Open(Deps d);
  ~Team() override;
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  // Hands over the session manager, prunes old records and collects again those
  // cut off by a restart. Once, after the manager exists.
  void Bind(Sessions* sessions);
  // Waits for the collection tasks.
  void Close();

  // The session manager's calls.
  void Event(const proto::Session& session, const std::string& finalMessage) override;
  std::optional<claude::Role> Role(const std::string& id) const override;
  std::string Handover(const std::string& sessionId) override;

  // Whether the role exists and may start helpers.
  bool MaySpawn(const std::string& roleId) const;
  proto::TeamState Tree() const;

  // Starts a helper for the caller; its session id. ctx ends when the tool
  // call is given up.
  Result<std::string> Spawn(const Ctx& ctx, const proto::Session& caller, SpawnArgs args);
  // The user's answer to a pending request.
  Status Approve(const std::string& id, bool allow);

  // The wait tool: until one of the helpers (every helper of the caller when
  // none are named) stops, the limit passes (none or past 540 s: 540 s) or ctx
  // ends.
  qm::Result<std::string> Wait(const Ctx& ctx, const std::string& caller, const std::vector<std::string>& ids,
                               std::chrono::nanoseconds limit);
  // The result tool: one helper's report; its answer counts as read.
  qm::Result<std::string> ResultOf(const std::string& caller, const std::string& helper);
  // The stopped helpers of a parent with their answers, oldest first.
  std::vector<proto::HelperResult> Results(const std::string& parent) const;

  // One helper tool call of the caller; start spawns a helper for it.
  using StartFunc = std::function<qm::Result<std::string>(const SpawnArgs&)>;
  qm::Result<std::string> tool(const Ctx& ctx, const std::string& caller, const StartFunc& start,
                               const std::string& name, std::string_view arguments);
  // The endpoint "/spawn" for the sessions of this host run, which carry hookToken.
  http::Handler Handler(std::string hookToken);

  // A provider by id or name: empty or "anthropic" is Anthropic's own.
  Result<provider::Provider> provider(const std::string& idOrName) const;
  // The ids of running sessions (listed, not exited, with a process). Never
  // with the lock held.
  std::vector<std::string> running() const QM_EXCLUDES(mu_);
  // The paths already changed in a shared folder, with their hashes.
  std::map<std::string, std::string> dirtyAt(const Ctx& ctx, const std::string& folder, const std::string& base);

  Roles& roles() const { return *d_.roles; }

 private:
  explicit Team(Deps d);
  // A pending approval request; its fields are guarded by mu_.
  struct ask {
    proto::SpawnRequest req;
    std::optional<bool> answer;  // holds at most one answer
    bool closed = false;         // the spawn stopped listening
    CancelFunc wake;             // ends the spawn's wait
  };

  // With the lock held.
  void save(const record& r) QM_REQUIRES(mu_);
  void changed() QM_REQUIRES(mu_);
  proto::TeamState state() const QM_REQUIRES(mu_);
  std::string stateOf(const child& c) const QM_REQUIRES(mu_);
  std::string status(const child& c) const QM_REQUIRES(mu_);
  Result<child*> mine(const std::string& parent, const std::string& helper) QM_REQUIRES(mu_);
  // A helper's report under a state text, and the state text of a stopped one.
  std::string report(const child& c, const std::string& state) const;
  std::string ended(const child& c) const QM_REQUIRES(mu_);
  // The parent's helpers with an unread answer, oldest finish first.
  std::vector<child*> unread(const std::string& parent) QM_REQUIRES(mu_);

  std::string fileOf(const std::string& sessionId) const;
  void prune() QM_EXCLUDES(mu_);
  void collect(const std::string& id, int finish, std::string finalMessage, std::string folder, std::string base,
               std::map<std::string, std::string> bases, std::map<std::string, std::string> dirty, bool own)
      QM_REQUIRES(mu_);
  void finished(const std::string& id, int finish, const std::string& finalMessage, const std::string& folder,
                const std::string& base, const std::map<std::string, std::string>& bases,
                const std::map<std::string, std::string>& dirty, bool own) QM_EXCLUDES(mu_);

  // Spawning.
  Status reserve(const std::string& parent) QM_EXCLUDES(mu_);
  void unreserve(const std::string& parent) QM_EXCLUDES(mu_);
  void unreserveLocked(const std::string& parent) QM_REQUIRES(mu_);
  Status approve(const Ctx& ctx, const proto::Session& caller, const SpawnArgs& args, const std::string& role,
                 const provider::Provider& p) QM_EXCLUDES(mu_);
  std::optional<bool> close(ask& a) QM_EXCLUDES(mu_);
  Result<std::vector<std::string>> helperRepos(const Ctx& ctx, const std::vector<std::string>& repos,
                                               const files::Project& project, const proto::Session& caller) const;
  Result<std::vector<std::string>> touchedRepo(const Ctx& ctx, const files::Project& project,
                                               const proto::Session& caller) const;

  Deps d_;
  Logger& log_;
  const base::Clock& clock_;
  std::string dir_;
  std::atomic<Sessions*> sessions_{nullptr};

  mutable base::Mutex mu_;
  std::map<std::string, child> children_ QM_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<ask>> asks_ QM_GUARDED_BY(mu_);
  std::map<std::string, int> starting_ QM_GUARDED_BY(mu_);
  uint64_t made_ QM_GUARDED_BY(mu_) = 0;  // helpers made by this host run
  base::Event moved_ QM_GUARDED_BY(mu_);  // set and replaced at every change

  base::Mutex tasksMu_;  // after mu_ when both are held
  std::vector<std::thread> tasks_ QM_GUARDED_BY(tasksMu_);
  bool closed_ QM_GUARDED_BY(tasksMu_) = false;
};

}  // namespace qm::team
