// The session manager: every Claude Code session of the host. It keeps the list
// of sessions (their public records and what only the host sees), the file
// "sessions.json" that carries the list across host restarts, and tells clients
// of every visible change ("session.changed") and of every end
// ("session.exited"). It also finds and checks the `claude` program and says
// what Claude Code tells of the account ("claude.status").
//
// "sessions.json" is restored when the manager is made (a damaged file is moved
// aside and the list starts empty; any other read failure is returned and ends
// the host's start-up) and saved at most once every 0.3 s however many changes
// arrive, retried every 5 s after a failure, and not rewritten when its bytes
// are unchanged.
//
// It starts Claude Code for a session (Start, StartHelper, Preview): the
// checked request, the session's own settings file (hooks that post to the
// host, the status line, permissions) and MCP file in the data folder's
// "sessions", the command line and environment, on a terminal of its own. The
// hook events Claude Code posts to "/hook" (Hook) drive each session's state,
// and its status-line reports to "/statusline" (StatusLine) reach the usage
// meter; only events of a session's current launch count.
//
// Collaborators come in as small interfaces at creation; the manager owns none
// of them and each must outlive it.
//
// Threads and locks: `writing` (held for a whole save) is taken before `mu`,
// which guards the list and every session record. The notifiers and the helper
// team's Event are called with `mu` held and must not call back into the
// manager. End closes a terminal and waits for it without `mu`. Each launch has
// a watcher thread of its own; saves run on the manager's timer thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/api/module.hpp"
#include "host/api/server.hpp"
#include "host/api/timers.hpp"
#include "host/attach/attach.hpp"
#include "host/claude/env.hpp"
#include "host/claude/program.hpp"
#include "host/files/records.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/log.hpp"
#include "lib/http/message.hpp"
#include "lib/json/record.hpp"
#include "lib/procstat/procstat.hpp"
#include "proto/session_records.hpp"
#include "lib/base/sync.hpp"

namespace qm::diskroom {
class Watch;
}

namespace qm::term {
class Manager;
struct Spec;
}

namespace qm::claude {

inline constexpr std::string_view FileName = "sessions.json";
inline constexpr std::string_view SessionsFolder = "sessions";  // each session's own files
inline constexpr size_t MaxPrompt = 16384;                         // bytes of a first prompt
inline constexpr size_t MaxTouched = 500;                          // paths a session lists as touched
inline constexpr size_t MaxWrites = 20;                            // writes it lists, newest first
inline constexpr size_t MaxHookBody = size_t(64) << 20;
// A hook body longer than this is read as it comes, one such body at a time,
// keeping only what the events use; a shorter one is read whole.
inline constexpr size_t LargeHookBody = size_t(256) << 10;
// Of a large body's "last_assistant_message", what is kept (more than any
// listener takes of it).
inline constexpr size_t KeptLastMessage = size_t(1) << 20;
inline constexpr size_t MaxStatusBody = size_t(256) << 10;
// What a provider's refusal asks the user to do once it is fixed.
inline constexpr std::string_view StartAgainHint = "start the session again";
inline constexpr std::string_view MoveAgainHint = "move the session again";

// The hook events every session's settings name, and the permission modes.
extern const std::vector<std::string_view> HookEvents;
extern const std::vector<std::string_view> PermissionModes;

// The project list, as the manager asks it.
class Projects {
 public:
  virtual ~Projects() = default;
  // The folder of a working tree of a project.
  virtual Result<std::string> Checkout(const proto::CheckoutParams& where) const = 0;
  // The open project, else its error.
  virtual Result<files::Project> Get(const std::string& id) const = 0;
  // Whether SetModel works here.
  virtual bool SetsModel() const { return false; }
  // Sets the project's default model (empty clears it).
  virtual Result<files::Project> SetModel(const std::string& id, const std::string& model) const;
};

// The reservations a reader of terminal output makes: a release function, or a refusal.
using Budget = std::function<Result<std::function<void()>>(int64_t n)>;

// One reader of a terminal's output.
class OutputReader {
 public:
  virtual ~OutputReader() = default;
  // The next bytes, waiting for them; the ending error once there are none.
  virtual Result<std::string> Next(const Ctx& ctx) = 0;
  virtual void Close() = 0;
};

struct AttachedOutput {
  std::unique_ptr<OutputReader> reader;
  size_t replay = 0;  // bytes at the start that were printed before
};

// One program on a pseudo-terminal, as the session code uses it.
class Terminal {
 public:
  virtual ~Terminal() = default;
  virtual Status Close() = 0;
  // Set once the process has ended.
  virtual Event Done() const = 0;
  // The exit code once ended; -1 while the process runs.
  virtual int ExitCode() const = 0;
  virtual std::string ID() const = 0;
  virtual Status Input(std::string_view bytes) = 0;
  virtual pid_t PID() const = 0;
  // Whether Output can attach readers at all.
  virtual bool HasOutput() const { return false; }
  virtual Result<AttachedOutput> Output(Budget) { return Fail(base::New("claude: this terminal shows no output")); }
};

// The memory all screen readers of a manager may hold together (0: 64 MiB).
class ScreenBudget {
 public:
  explicit ScreenBudget(int64_t max = 0) : max_(max) {}
  Result<std::function<void()>> reserve(int64_t n);
  int64_t held() const;

 private:
  mutable base::Mutex mu_;
  int64_t held_ QM_GUARDED_BY(mu_) = 0;
  const int64_t max_;
};

// The terminals a launch starts Claude Code on.
class Terminals {
 public:
  virtual ~Terminals() = default;
  virtual Result<std::shared_ptr<Terminal>> Start(const term::Spec& spec) = 0;
};

// The host's terminal manager as the session code uses it.
std::unique_ptr<Terminals> TerminalsOf(term::Manager& m);

// A helper role of the team.
struct Role {
  std::string ID, Name, Model, Provider;
  bool MaySpawn = false;  // its sessions may start helpers
  std::string Briefing;   // appended to Claude Code's system prompt
};

// The helper team: told of every change of a session.
class Team {
 public:
  virtual ~Team() = default;
  // Called with the manager's lock held: must not call back into the manager.
  virtual void Event(const proto::Session& session, const std::string& finalMessage) = 0;
  virtual std::optional<claude::Role> Role(const std::string& id) const = 0;
  // The reports of the session's stopped helpers not yet read; "" when none.
  virtual std::string Handover(const std::string& sessionId) = 0;
};

// The usage meter, as the status line reports to it.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual bool Enabled() const = 0;
  // A session's status-line payload; refused when it is not one.
  virtual Status Report(const std::string& sessionId, std::string_view payload) = 0;
};

// The local history, told of a session's edits and shell commands.
class History {
 public:
  virtual ~History() = default;
  virtual void Record(const std::string& folder, const std::string& path, const proto::HistoryAuthor& by) = 0;
  virtual void ShellStarted(const std::string& folder, const std::string& session, const std::string& runId,
                            const proto::HistoryAuthor& by) = 0;
  virtual void ShellEnded(const std::string& folder, const std::string& session, const std::string& runId) = 0;
};

// The memory check before a start.
class Memory {
 public:
  virtual ~Memory() = default;
  virtual Status BeforeStart(const std::vector<pid_t>& running) = 0;
};

// A model provider: the session code reads its id, name, kind and own model.
struct Provider {
  std::string ID, Name, Kind;  // Kind "anthropic" is Anthropic's own service
  std::string Model{};         // the model it runs when none is asked for
  bool operator==(const Provider&) const = default;
};

// A provider made ready for one launch: what Claude Code's environment and the
// "env" of its settings file get (nothing for Anthropic).
struct Readied {
  std::string address;
  std::vector<std::string> env;
  std::map<std::string, std::string> settings;
  bool prepared = false;  // Release gives it back
};

// The model providers.
class Providers {
 public:
  virtual ~Providers() = default;
  virtual Result<Provider> Find(const std::string& id) = 0;
  // Makes the provider ready for a session on the model.
  virtual Result<Readied> Prepare(const Ctx&, const Provider&, const std::string&) { return Readied{}; }
  // One session no longer uses a provider it had prepared.
  virtual void Release(const Provider& p) = 0;
};

// The account's usage-limit state.
class Limits {
 public:
  virtual ~Limits() = default;
  virtual void Clear() = 0;
  virtual void Hit(std::string reason) = 0;
  virtual void Restore(std::string reason, int64_t resetsAt) = 0;
  virtual proto::Limits State() const = 0;
};

struct Options {
  std::string stateDir{};              // the data folder
  const claude::Projects* projects = nullptr;
  api::Notifier<"session.changed"> changed{};  // none: events go nowhere
  api::Notifier<"session.exited"> exited{};
  api::Notifier<"request.opened"> requestOpened{};
  api::Notifier<"request.changed"> requestChanged{};
  Logger* log = nullptr;               // none: lines are dropped
  std::string program{};               // the Claude Code program; empty: "claude"
  // The environment entries of the API keys saved for a project.
  std::function<Env(const std::string& projectId)> keys{};
  claude::Team* team = nullptr;
  claude::Memory* memory = nullptr;
  claude::Providers* providers = nullptr;  // none: a host without model providers
  claude::Limits* limits = nullptr;
  diskroom::Watch* disk = nullptr;
  claude::Terminals* terminals = nullptr;  // none: no session starts
  claude::StatusSink* status = nullptr;
  claude::History* history = nullptr;
  // The worktree makers of a start on a new branch (none: no new branches): a
  // worktree of the repository folder, or a set of the project's repositories.
  std::function<Result<std::string>(const Ctx&, const std::string& folder, const std::string& branch)> newWorktree{};
  std::function<Result<std::string>(const Ctx&, const std::string& project, const std::vector<std::string>& repos,
                                    const std::string& branch)>
      newWorktreeSet{};
  attach::TrackedFunc tracked{};  // the git-tracked files the upload sweep keeps
  std::string endpoint{};  // the hook endpoint: "http://127.0.0.1:<port>/hook"
  std::string self{};      // the host program's own path

  // For tests; the defaults are the real ones.
  std::string platform = "linux";      // request cards are offered on "windows" only
  int64_t screenMemory = 0;            // what screen readers may hold; 0: 64 MiB
  const base::Clock* clock = nullptr;  // the system clock
  std::optional<Env> hostEnv{};        // the process's environment
  Finder::NpmPrefix npmPrefix{};       // `npm prefix -g` from PATH
  VersionReader readVersion{};         // "--version" run
  // Timers for saves (none: the manager's own on clock); they must not fire
  // once the manager is gone.
  api::AfterFunc afterFunc{};
  // The process trees of "sessions.stats" (none: procstat::Trees).
  std::function<std::map<pid_t, std::map<pid_t, procstat::Metric>>(const std::vector<pid_t>&)> trees{};
};

// One hook event as Claude Code posts it; every other key is ignored.
struct HookEvent {
  struct Task {
    std::string ID, Status;
    static constexpr auto JsonFields() {
      return std::tuple{json::Field("id", &Task::ID), json::Field("status", &Task::Status)};
    }
  };
  struct Input {
    std::string FilePath, NotebookPath;
    static constexpr auto JsonFields() {
      return std::tuple{json::Field("file_path", &Input::FilePath), json::Field("notebook_path", &Input::NotebookPath)};
    }
  };
  std::string Name, SessionID, Source, Trigger, Prompt, ToolName, ToolUseID, PermissionMode;
  Input ToolInput;
  std::string Notification;
  bool Interrupted = false;
  std::string AgentID, LastMessage, Error;
  std::vector<Task> BackgroundTasks;
  std::string RawInput;  // "tool_input" as it was sent, for request cards
  // A large body's "tool_input" too large to keep: its digest, which tells tool
  // calls apart as requestKey does, and what a card shows of it.
  std::string InputDigest, InputDigestAsked;  // the second without "answers" and "annotations"
  json::RawJSON InputShown;
  // The background tasks still running, when counted as the body was read.
  std::optional<int64_t> Running;
  static constexpr auto JsonFields() {
    using E = HookEvent;
    return std::tuple{json::Field("hook_event_name", &E::Name),    json::Field("session_id", &E::SessionID),
                      json::Field("source", &E::Source),           json::Field("trigger", &E::Trigger),
                      json::Field("prompt", &E::Prompt),           json::Field("tool_name", &E::ToolName),
                      json::Field("tool_use_id", &E::ToolUseID),   json::Field("permission_mode", &E::PermissionMode),
                      json::Field("tool_input", &E::ToolInput),    json::Field("notification_type", &E::Notification),
                      json::Field("is_interrupt", &E::Interrupted), json::Field("agent_id", &E::AgentID),
                      json::Field("last_assistant_message", &E::LastMessage), json::Field("error", &E::Error),
                      json::Field("background_tasks", &E::BackgroundTasks)};
  }
};

// The event of a body: a JSON object, its texts cut to 4096 bytes on a
// character boundary; a field of another type is left empty.
Result<HookEvent> parseHook(std::string_view body);
// A hook request's body read and decoded (parseHook's event; a large body's is
// read as it comes, with only what the events use), or the status refusing it:
// 413 when it is too large or cannot be read, 400 when it is not a hook payload,
// 503 when the request ended while waiting for its turn.
struct HookBody {
  HookEvent event;
  int refused = 0;
};
HookBody readHookBody(const http::Request& req);
// The most large bodies read at once since the last call.
int LargeHookReadsAtOnceForTest();
// A model name: empty, or up to 100 bytes of letters, digits and "-._:/[]@",
// not beginning with "-".
bool validModel(std::string_view model);
// An argument as a preview shows it: as it is when plain, else quoted.
std::string showArg(std::string_view arg);

class Stored;
class Transcripts;
class Requests;
class Hooks;
class Launcher;
class Relauncher;

namespace detail {
struct Session;
struct Launch;
struct Held;
struct Request;

// What the manager's pieces share: the session list and the request cards
// under one lock, the telling of a session's changes, and the saving of the
// list to "sessions.json".
class Core {
 public:
  // o is the manager's, read when used: its AfterFunc is set after.
  Core(const Options& o, Logger& log, const base::Clock& clock) : o_(o), log_(log), clock_(clock) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  base::Mutex writing;  // held for a whole save; before mu
  mutable base::Mutex mu;
  std::vector<std::shared_ptr<Session>> sessions QM_GUARDED_BY(mu);
  std::vector<std::shared_ptr<Request>> requests QM_GUARDED_BY(mu);
  bool stopping QM_GUARDED_BY(mu) = false;  // ends of processes no longer end sessions
  // Called by changed, with mu held: a queued prompt's turn may have come.
  std::function<void(Session&)> afterChange;

  Result<std::shared_ptr<Session>> find(const std::string& id) const QM_REQUIRES(mu);
  // Marks the session busy; refused when it already is.
  Result<std::shared_ptr<Session>> claim(const std::string& id) QM_REQUIRES(mu);
  proto::Session publicCopy(const Session& s) const QM_REQUIRES(mu);
  std::vector<proto::Session> list() const QM_EXCLUDES(mu);
  // Tells the clients ("session.changed"), and keeps the copy shown in sync.
  void changed(Session& s) QM_REQUIRES(mu);
  // The public copies as last told, in list order: taken without mu, which is
  // held across disk and process work, so that an event loop may ask.
  std::vector<proto::Session> shown() const QM_EXCLUDES(shownMu_);
  // Sessions were added or removed, or changed without telling: every copy
  // shown is made again.
  void relist() QM_REQUIRES(mu);
  // Tells the helper team.
  void tell(Session& s) QM_REQUIRES(mu);
  void setState(Session& s, std::string_view state) QM_REQUIRES(mu);
  // A sign of life of the session's launch: its stuck mark and CPU watch go.
  void alive(Session& s) QM_REQUIRES(mu);
  // Gives back the provider the session's launch held.
  void releaseProvider(Session& s) QM_REQUIRES(mu);
  // Removes the session's own settings and MCP files.
  void removeFiles(const std::string& id) const;
  // Clears the session's stuck mark.
  static void unmark(Session& s);

  // Saves the list once the wait is over (SaveEvery when not given),
  // gathering the changes meanwhile.
  void scheduleSave() QM_REQUIRES(mu);
  void scheduleSave(std::chrono::nanoseconds after) QM_REQUIRES(mu);
  // Saves now when anything changed.
  void flush() QM_EXCLUDES(mu, writing);
  // Drops the pending save.
  void stopSaves() QM_EXCLUDES(mu);

 private:
  const Options& o_;
  Logger& log_;
  const base::Clock& clock_;
  bool dirty_ QM_GUARDED_BY(mu) = false;
  std::function<void()> stopSave_ QM_GUARDED_BY(mu);  // the pending save timer
  bool saveFailed_ QM_GUARDED_BY(writing) = false;

  using Shown = std::vector<std::shared_ptr<const proto::Session>>;
  void publish() QM_REQUIRES(mu);
  mutable base::Mutex shownMu_;  // a leaf, taken with mu held or alone
  std::shared_ptr<const Shown> shown_ QM_GUARDED_BY(shownMu_) = std::make_shared<const Shown>();
};
}  // namespace detail

class Manager {
 public:
  // How long saves wait to gather changes, and after a failure.
  static constexpr std::chrono::milliseconds SaveEvery{300};
  static constexpr std::chrono::seconds RetryEvery{5};
  // How long End waits for a closed terminal's process.
  static constexpr std::chrono::seconds EndWait{2};
  // A queued prompt is typed this long after the session came to rest.
  static constexpr std::chrono::milliseconds TypeAfter{500};

  // Makes the hook token and restores "sessions.json".
  static Result<std::unique_ptr<Manager>> New(Options o);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The 64 lowercase hex digits every session's calls to the host carry.
  const std::string& HookToken() const { return hookToken_; }

  // Public copies of every session, in list order.
  std::vector<proto::Session> List() const;
  // The same as last told to clients, without waiting for the list's lock
  // ("sessions.list").
  std::vector<proto::Session> Shown() const { return core_.shown(); }
  // The session making a call from inside itself: refused with "forbidden" "no
  // such session" unless its current launch carries launchId and it runs.
  Result<proto::Session> Caller(const std::string& id, const std::string& launchId) const;
  // Some session with a running process works in the folder.
  bool RunningIn(const std::string& folder) const;
  // No session that works in the folder is busy (only "idle", "finished",
  // "limited" and "exited" are quiet).
  bool QuietIn(const std::string& folder) const;
  Result<proto::Session> Rename(const std::string& id, const std::string& name);
  Result<proto::Session> Pin(const std::string& id, bool pinned);
  // Ends a session at the user's request and removes it from the list.
  Status End(const std::string& id);
  // The project was forgotten: its sessions are not started again, and those
  // not running leave the list.
  void ForgetProject(const std::string& projectId);
  // The host is stopping: ends of Claude Code processes are no longer taken as
  // ends of sessions, and the list is saved now. Safe to call again.
  void Stop();

  // Starts Claude Code for a new session of the user ("sessions.start").
  Result<proto::Session> Start(const Ctx& ctx, const proto::SessionStartParams& p);
  // Starts a session's Claude Code again in its folder, on its conversation
  // when that is still stored ("sessions.restart").
  Result<proto::Session> Restart(const Ctx& ctx, const std::string& id);
  // Starts a session again on another model provider ("sessions.moveTo").
  Result<proto::Session> MoveTo(const Ctx& ctx, const std::string& id, const std::string& provider, bool startAnyway);
  // Resumes a stored conversation in the session that holds it or a new one,
  // or forks it into a new session ("sessions.resume").
  Result<proto::Session> Resume(const Ctx& ctx, const proto::SessionResumeParams& p);
  // Starts the sessions that ran when the host last stopped, one at a time,
  // each given up to Again to begin. Once, at host start, in a task of its own.
  void StartAgain(const Ctx& ctx);
  static constexpr std::chrono::seconds Again{30};
  // How long after an unexpected end a session is started again.
  static constexpr std::chrono::seconds ReviveAfter{2};
  // Starts a helper session of a parent: no memory check.
  Result<proto::Session> StartHelper(const Ctx& ctx, const std::string& parent, const proto::SessionStartParams& p);
  // The command line a start would run, with why it would fail when it would.
  Result<proto::SessionPreview> Preview(const Ctx& ctx, const proto::SessionStartParams& p);
  // The process figures of every running session ("sessions.stats").
  proto::SessionStatsList Stats();
  // Queues a prompt for a session ("sessions.queue"); with was, only when the
  // queued prompt is still that one.
  Result<proto::Session> Queue(const std::string& id, const std::string& text, const std::optional<std::string>& was);
  // A helper question of the session was opened or closed.
  void Asking(const std::string& id, bool open);
  // Every request card, open and settled, in opening order.
  std::vector<proto::PendingRequest> Requests() const;
  Result<proto::PendingRequest> Answer(const proto::RequestAnswerParams& a);
  // Looks for stuck sessions every 30 s until ctx ends; CheckStuck is one look.
  void WatchStuck(const Ctx& ctx);
  void CheckStuck();
  // The project's stored conversations that no running session holds, newest
  // first, at most 100 ("sessions.listEarlier").
  Result<proto::EarlierList> Earlier(const std::string& projectId);
  // The project's conversations that hold the text ("sessions.search").
  Result<proto::SessionSearchResult> Search(const Ctx& ctx, const std::string& projectId, const std::string& query);
  // A page of a conversation's messages from a byte offset ("sessions.turns").
  Result<proto::TurnsPage> Turns(const std::string& projectId, const std::string& conversationId, int64_t after);
  // A conversation as Markdown, and the file name to save it under.
  struct Export {
    std::string name, markdown;
  };
  Result<Export> Transcript(const std::string& projectId, const std::string& conversationId);
  // Where an uploaded image goes: the working folder and the image's path
  // ("sessions.attachImage"); that folder's old uploads are swept first.
  struct Upload {
    std::string root, path;
  };
  Result<Upload> AttachImage(const proto::AttachImageParams& p);
  // Removes old uploads of the data folder and of every session's folder.
  void SweepUploads(const Ctx& ctx);
  // How long after the start the sweep runs.
  static constexpr std::chrono::seconds SweepAfter{30};
  // Sets a project's default model after checking the name.
  Result<files::Project> SetModel(const std::string& projectId, const std::string& model);
  bool SetsModel() const { return o_.projects && o_.projects->SetsModel(); }

  // POST "/hook" and POST "/statusline".
  http::Response Hook(http::Request& req);
  http::Response StatusLine(http::Request& req);

  // What Claude Code tells of itself and the account; with a project, its saved
  // keys count and its provider is named when it is not Anthropic. Never fails.
  proto::ClaudeStatus Account(const Ctx& ctx, const std::string& projectId) const;
  // The checked program for a launch.
  Result<std::string> Program(const Ctx& ctx);
  const VersionCache& Version() const { return version_; }
  const Finder& Programs() const { return finder_; }

  // Gives a session a terminal, its process and a launch id, keeping its state,
  // and watches the terminal as a launch does. For tests.
  Status AttachForTest(const std::string& id, std::shared_ptr<Terminal> term, const std::string& launchId,
                       bool cards = false);
  // Adds a session record as a launch would. For tests.
  void AddForTest(const proto::Session& s, bool keyed = false);

 private:
  explicit Manager(Options o);
  Status restore();
  void restoreLimit() QM_REQUIRES(core_.mu);

  void watch(std::shared_ptr<detail::Session> s, std::shared_ptr<Terminal> term);
  bool in(const std::string& folder, const proto::Session& s) const;
  Result<Provider> findProvider(const std::string& id) const;

  // The record of first sightings of a swept folder's old uploads.
  std::string seenFile(const std::string& folder) const;

  // Screen reading; each change only for the launch given.
  void watchScreen(std::shared_ptr<detail::Session> s, std::string launchId, std::shared_ptr<Terminal> term)
      QM_EXCLUDES(core_.mu);
  std::pair<std::string, std::string> sawOutput(detail::Session& s, const std::string& launchId) QM_EXCLUDES(core_.mu);
  void interrupted(detail::Session& s, const std::string& launchId) QM_EXCLUDES(core_.mu);
  void approvedAtDesk(detail::Session& s, const std::string& launchId) QM_EXCLUDES(core_.mu);
  void heldAtStartup(detail::Session& s, const std::string& launchId) QM_EXCLUDES(core_.mu);
  void lostScreen(detail::Session& s, const std::string& launchId) QM_EXCLUDES(core_.mu);

  // The prompt queue.
  void typeQueued(const std::shared_ptr<detail::Session>& s) QM_REQUIRES(core_.mu);
  void typeNow(const std::weak_ptr<detail::Session>& s, const std::string& launchId, const std::string& text)
      QM_EXCLUDES(core_.mu);

  // Stuck detection.
  void skipSleep(base::SysTime now) QM_REQUIRES(core_.mu);
  bool quietWorking(const detail::Session& s, base::SysTime now) const QM_REQUIRES(core_.mu);
  bool sample(detail::Session& s, const std::map<pid_t, procstat::Metric>& tree, base::SysTime now) QM_REQUIRES(core_.mu);


  Options o_;
  Logger& log_;
  const base::Clock& clock_;
  const Env env_;
  std::string hookToken_;
  std::unique_ptr<Stored> stored_;  // Claude Code's conversations
  std::unique_ptr<Transcripts> transcripts_;
  Finder finder_;
  VersionCache version_;

  detail::Core core_;
  std::unique_ptr<claude::Requests> requests_;
  std::unique_ptr<Hooks> hooks_;
  std::unique_ptr<Launcher> launcher_;
  std::unique_ptr<Relauncher> relauncher_;
  base::SysTime stuckChecked_ QM_GUARDED_BY(core_.mu){};
  ScreenBudget screens_;
  // The screen reader's timings: the quiet time after "Interrupted", how long
  // "esc to interrupt" must keep showing.
  const std::chrono::milliseconds quiet_{2000}, going_{1500};

  // The watchers of launches; they end with the manager.
  std::pair<Ctx, CancelFunc> life_ = base::WithCancel(Ctx::Background());
  base::Mutex watchMu_;
  std::vector<std::thread> watchers_ QM_GUARDED_BY(watchMu_);

  // The last process snapshot of Stats.
  struct Sampler {
    base::Mutex mu;
    base::SysTime at QM_GUARDED_BY(mu){};
    std::map<pid_t, procstat::Metric> cpu QM_GUARDED_BY(mu);
    std::optional<proto::SessionStatsList> last QM_GUARDED_BY(mu);
  } sampler_;

  std::unique_ptr<api::Timers> timers_;  // last: stopped first, while the rest still stands
};

// Registers the request methods, the session methods, "claude.status" and,
// when the project list can set a model, "settings.setModel".
void Register(api::Server& srv, Manager& m);

// The manager as a module of the host. Closing stops it (the list is saved)
// and ends its watchers.
class Service final : public api::Module {
 public:
  // Makes the manager (Manager::New).
  static Result<std::unique_ptr<Service>> Open(Options o);
  ~Service() override;
  void Register(api::Server& srv) override { claude::Register(srv, *m_); }
  // Starts the watch for stuck sessions and the start again of the sessions
  // that ran when the host last stopped; Close ends both.
  void Start();
  // "/hook" and "/statusline".
  void Mount(httpd::Mux& mux) override;
  void Close() override;
  Manager& manager() const { return *m_; }
  // Outlives the module for listeners that may come late (the project list's).
  std::weak_ptr<Manager> weak() const { return m_; }

 private:
  explicit Service(std::shared_ptr<Manager> m) : m_(std::move(m)) {}
  std::shared_ptr<Manager> m_;
  std::pair<Ctx, CancelFunc> watch_ = base::WithCancel(Ctx::Background());
  std::thread stuck_, again_, sweep_;
};

}  // namespace qm::claude
