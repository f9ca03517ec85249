// The host's debugging service: starts a debug session from a run
// configuration or for one test, choosing dlv or js-debug by the command,
// types the adapter's command line into a new terminal of the project so the
// user sees the program's own output, keeps at most one session a project,
// remembers each project's last state for "debug.status", and announces every
// change as "debug.state".
//
// Nothing runs that the user has not seen: a start carries the command the
// client showed and is refused when the stored one differs by a byte.
//
// Lock order: launching_ before mu_. mu_ is never held while a session is
// stopped, a terminal is started or an event is sent.
//
// Threads: any; launches (and Close) run one at a time.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/debug/adapter.hpp"
#include "host/debug/breakpoints.hpp"
#include "host/debug/client.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/log.hpp"
#include "lib/base/sync.hpp"
#include "lib/guard/tasks.hpp"
#include "host/runs/source.hpp"
#include "proto/debug_records.hpp"
#include "proto/run_records.hpp"

namespace qm::debug {

inline constexpr size_t MaxTestNameParts = 20;
inline constexpr size_t MaxTestNameBytes = 2000;

// What the debugger needs of a run configuration.
using RunConfig = proto::RunConfig;

// The run configurations.
using Runs = runs::Source;

// Node.js test commands: whether a command is a node --test or vitest run, and
// the program's arguments that run one test of one file under it.
class NodeTests {
 public:
  virtual ~NodeTests() = default;
  virtual Status Parse(std::string_view command) = 0;
  // file: relative to the run folder; name: the test's name parts.
  virtual Result<std::vector<std::string>> Args(std::string_view command, const std::string& checkout,
                                                const std::string& runFolder, const std::string& file,
                                                const std::vector<std::string>& name) = 0;
};

// The terminals of the dock.
class Terminals {
 public:
  struct Launched {
    proto::Terminal terminal;
    pid_t pid = -1;  // the shell's
  };
  virtual ~Terminals() = default;
  virtual Result<Launched> Launch(const std::string& project, const std::string& folder, const std::string& title,
                                  const std::string& line, const std::vector<std::string>& env, int cols,
                                  int rows) = 0;
  virtual void Close(const std::string& project, const std::string& terminal) = 0;
  virtual void EndCommand(const std::string& project, const std::string& terminal) = 0;
  virtual void Print(const std::string& project, const std::string& terminal, std::string_view text) = 0;
};

// The terminal runner seen as Terminals (term::Runner, whose header this
// package does not need).
template <class R>
class TerminalsOf : public Terminals {
 public:
  explicit TerminalsOf(R r) : r_(std::move(r)) {}
  Result<Launched> Launch(const std::string& project, const std::string& folder, const std::string& title,
                          const std::string& line, const std::vector<std::string>& env, int cols, int rows) override {
    auto l = r_.Launch(project, folder, title, line, env, cols, rows);
    if (!l) return Fail(l.error());
    return Launched{l->Terminal, l->PID};
  }
  void Close(const std::string& project, const std::string& terminal) override { r_.Close(project, terminal); }
  void EndCommand(const std::string& project, const std::string& terminal) override {
    r_.EndCommand(project, terminal);
  }
  void Print(const std::string& project, const std::string& terminal, std::string_view text) override {
    r_.Print(project, terminal, text);
  }

 private:
  R r_;
};

class Debugger;

inline constexpr Duration AskWithin = std::chrono::seconds(30);
inline constexpr Duration DisconnectWithin = std::chrono::seconds(5);
inline constexpr Duration ChildrenEndWithin = std::chrono::seconds(2);
inline constexpr size_t MaxOutputBytes = 4096;
inline constexpr size_t MaxMessageBytes = 512;
inline constexpr int MaxChildren = 32;
inline constexpr size_t MaxFrames = 200;
inline constexpr size_t MaxScopes = 16;
inline constexpr size_t MaxVariables = 100;
inline constexpr size_t MaxThreads = 1000;
inline constexpr size_t MaxNameBytes = 512;
inline constexpr size_t MaxVariableName = 1000;

// One connection to the adapter, that is one debugged program.
struct Program {
  int n = 0;  // 0: the parent
  std::shared_ptr<Client> c;
  Event initialized;  // set on "initialized", or when the session ends
  Event followed;     // set when its follower has finished
};

// The adapter's answer for one breakpoint sent.
struct Placed {
  int64_t id = 0;
  bool verified = false;
  int line = 0;
  std::string message;
};

// One debug session: one program run under an adapter, in one terminal. Its
// run task connects, performs the start-up handshake, places the stored
// breakpoints and follows the adapter's events until the session ends.
//
// Threads: any. mu_ is never held while a request goes to the adapter, while
// publishing or while calling the terminals or the breakpoint store. Its tasks
// run on the debugger's task group.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Debugger* d, std::unique_ptr<Adapter> adapter, std::shared_ptr<Link> link, pid_t shell, std::string dir,
          std::string at, std::string terminal, proto::DebugState state);
  ~Session();
  const std::string& ID() const { return id_; }
  const std::string& Project() const { return project_; }
  const std::string& Run() const { return run_; }
  const std::string& Terminal() const { return terminal_; }
  const Adapter& Adapt() const { return *adapter_; }
  proto::DebugState State() const;
  // Connects, launches and follows; every outcome ends in a published state.
  void run();
  // Asks the adapter to end the program (5 s), then ends the session: gives up
  // its link, stops the command in its terminal, publishes "ended" and leaves
  // the debugger's maps. Later calls do nothing.
  void Stop();
  // Lines the running adapter could not place, by path.
  Unplaced UnplacedLines() const;
  // Places a file's kept breakpoints on every program; nothing while starting.
  Status Place(const std::string& path, const std::vector<proto::DebugBreakpoint>& list);

  // The programs inspection reaches.
  Result<std::vector<std::shared_ptr<Program>>> programs() const;
  Result<std::vector<Placed>> place(const Ctx& ctx, Client& c, const std::string& path,
                                    const std::vector<proto::DebugBreakpoint>& list);
  // Places a file's list and keeps what the adapter made of it; true when
  // clients see a change.
  Result<bool> sendBreakpoints(const Ctx& ctx, Client& c, const std::string& path,
                               std::vector<proto::DebugBreakpoint> list);
  void resumed();
  void end(Error err = {});

  // Inspection and stepping. Ids are qualified; every request to the adapter
  // waits at most 30 s and no longer than ctx.
  Result<std::vector<proto::DebugThread>> Threads(const Ctx& ctx);
  Result<std::vector<proto::DebugFrame>> Stack(const Ctx& ctx, int64_t thread);
  Result<std::vector<proto::DebugScope>> Scopes(const Ctx& ctx, int64_t frame);
  // count above 0: a page of indexed children from start, at most 100.
  Result<std::vector<proto::DebugVariable>> Variables(const Ctx& ctx, int64_t ref, int start, int count);
  // frame 0: in the program that stopped last, without a frame.
  Result<proto::DebugVariable> Evaluate(const Ctx& ctx, int64_t frame, std::string_view expression);
  Result<proto::DebugVariable> SetVariable(const Ctx& ctx, int64_t ref, const std::string& name,
                                           std::string_view value);
  // thread 0: the first thread.
  Status Pause(const Ctx& ctx, int64_t thread);
  // "continue", "next", "stepIn" or "stepOut"; a refused one puts the stop back.
  Status Step(const Ctx& ctx, const std::string& command, int64_t thread);
  // Continues until the line is reached, through a breakpoint of its own that
  // the next stop takes away again.
  Status RunTo(const Ctx& ctx, int64_t thread, const std::string& path, int line);

 private:
  struct PlacedLine {
    std::string path;
    int line = 0;
  };
  Result<base::Fd> connect();
  Status start(const std::shared_ptr<Program>& p, const std::string& request, const json::RawJSON& args, bool place);
  void follow(const std::shared_ptr<Program>& p);
  void stopped(const std::shared_ptr<Program>& p, int64_t stops, std::string reason, int64_t thread);
  void breakpointChanged(Client* c, const std::string& body);
  void printLog(std::string_view text);
  void childrenFollowed();
  bool spawn(std::string phrase, std::function<void()> fn);
  Client::Children childHook();
  bool child(const json::RawJSON& args);
  void startChild(int n, std::string request, json::RawJSON configuration);
  void drop(const std::shared_ptr<Program>& p);

  Status ask(const Ctx& ctx, Program& p, const std::string& command, const json::Value& args, json::Value* answer);
  Result<std::pair<std::shared_ptr<Program>, int64_t>> of(int64_t id) const;
  Result<std::shared_ptr<Program>> stoppedIn() const;
  void restore(const proto::DebugState& saved);
  void putBack(const std::shared_ptr<Program>& p, const std::string& path);

  Debugger* d_;
  const std::string id_, project_, run_;
  std::unique_ptr<Adapter> adapter_;
  std::shared_ptr<Link> link_;
  const pid_t shell_;
  const std::string dir_, at_, terminal_;
  mutable base::Mutex mu_;
  std::shared_ptr<Program> parent_ QM_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Program>> procs_ QM_GUARDED_BY(mu_);
  std::shared_ptr<Program> active_ QM_GUARDED_BY(mu_);
  proto::DebugState state_ QM_GUARDED_BY(mu_);
  int64_t stops_ QM_GUARDED_BY(mu_) = 0;
  bool ended_ QM_GUARDED_BY(mu_) = false;
  std::optional<int> exit_ QM_GUARDED_BY(mu_);
  bool terminated_ QM_GUARDED_BY(mu_) = false;
  bool stopping_ QM_GUARDED_BY(mu_) = false;
  Unplaced unplaced_ QM_GUARDED_BY(mu_);
  std::map<const Client*, std::map<int64_t, PlacedLine>> placedAs_ QM_GUARDED_BY(mu_);
  int children_ QM_GUARDED_BY(mu_) = 0;  // accepted over the session's life
  std::string runningTo_ QM_GUARDED_BY(mu_);  // the file holding a run-to breakpoint
  std::shared_ptr<Program> runningOn_ QM_GUARDED_BY(mu_);
};

// How long a limit reads to a user: "a minute", "10 minutes", else as 1m30s.
std::string PlainDuration(Duration d);
// Qualified ids: the program number above, the adapter's id below.
inline int64_t Qualified(int n, int64_t id) { return (int64_t(n) << 32) | int64_t(uint32_t(id)); }

class Debugger {
 public:
  struct Deps {
    // Absent: starts from a run configuration are refused.
    std::shared_ptr<Runs> runs;
    Breakpoints* breakpoints = nullptr;
    std::function<Result<std::string>(const proto::CheckoutParams&)> resolve;
    std::function<Result<std::string>(const std::string& checkout, const std::string& folder)> folder;
    std::shared_ptr<Terminals> terminals;
    std::function<void(const Ctx&, std::string_view action, std::string_view target)> record;
    // The js-debug command words; absent: this host does not debug Node.js.
    std::function<Result<std::vector<std::string>>()> jsDebug;
    std::function<void(const proto::DebugState&)> stateChanged;
    std::function<void(const proto::ProjectParams&)> breakpointsChanged;
    Logger* log = nullptr;
    // Reads a go command line.
    GoParser goParse;
    // Node.js test commands; absent: tests of a configuration are not debugged.
    std::shared_ptr<NodeTests> nodeTests;
    // Whether the installed dlv takes a "unix:" address; asked once, at the
    // first Go launch. Absent: dlv version is asked.
    std::function<bool()> delveUnix;
  };
  static std::unique_ptr<Debugger> New(Deps d);
  explicit Debugger(Deps d);
  ~Debugger();

  Result<proto::DebugStarted> Start(const Ctx& ctx, const proto::DebugStartParams& p);
  Result<proto::DebugStarted> StartTest(const Ctx& ctx, const proto::DebugStartTestParams& p);
  proto::DebugAdapters Adapters() const;
  proto::DebugState Status(const std::string& project) const;
  Result<std::shared_ptr<Session>> session(const std::string& id) const;
  // Stops a live session after noting it; an unknown or ended one is no error.
  void Stop(const Ctx& ctx, const std::string& id);
  Result<proto::DebugBreakpoints> SetBreakpoints(const Ctx& ctx, const std::string& project, const std::string& path,
                                                 std::vector<proto::DebugBreakpoint> list);
  proto::DebugBreakpoints BreakpointsOf(const std::string& project) const;
  // The project is open (its own folder resolves).
  base::Status CheckProject(const std::string& project) const;
  // A line of the audit trail.
  void Record(const Ctx& ctx, std::string_view action, std::string_view target) const;
  // Drops the remembered states of projects keep says no to and that have no session.
  void Forget(const std::function<bool(const std::string&)>& keep);
  // Stops every session.
  void Close();

  // Called by sessions.
  void publish(const proto::DebugState& s);
  void forget(const Session* s);
  Terminals& terminals() { return *d_.terminals; }
  Logger& log() { return *d_.log; }
  const std::function<base::Status(int, pid_t)>& peerCheck() const { return checkPeer_; }
  Breakpoints& breakpoints() { return *d_.breakpoints; }
  void breakpointsChanged(const std::string& project) {
    if (d_.breakpointsChanged) d_.breakpointsChanged(proto::ProjectParams{project});
  }
  // Starts a session's task; false once the debugger is closing.
  bool spawn(std::string phrase, std::function<void()> fn) { return tasks_.Go(std::move(phrase), std::move(fn)); }

 public:
  using Maker = std::function<Result<std::unique_ptr<Adapter>>(const std::string& checkout, const std::string& run)>;
  struct Launch {
    proto::CheckoutParams where;
    std::string folder, title, run;
    Maker make;
    int cols = 0, rows = 0;
    std::string replace;
    const RunConfig* config = nullptr;
  };

 private:
  Result<proto::DebugStarted> launch(const Launch& l);
  Result<RunConfig> runOf(const std::string& project, const std::string& id) const;
  Result<std::unique_ptr<Adapter>> adapterFor(std::string_view command);
  Result<std::unique_ptr<Adapter>> jsAdapter(NodeLaunch l);
  std::unique_ptr<Adapter> delve(GoLaunch l);
  Result<proto::DebugStarted> startJSTest(const Ctx& ctx, const proto::DebugStartTestParams& p);
  void stopProject(const std::string& project);
  std::shared_ptr<Session> current(const std::string& project) const;

  Deps d_;
  base::Mutex launching_;
  std::function<base::Status(int, pid_t)> checkPeer_;
  std::once_flag delveOnce_;
  bool delveTakesUnix_ = false;  // written once, under delveOnce_
  mutable base::Mutex mu_ QM_ACQUIRED_AFTER(launching_);
  std::map<std::string, std::shared_ptr<Session>> sessions_ QM_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Session>> byProject_ QM_GUARDED_BY(mu_);
  std::map<std::string, proto::DebugState> status_ QM_GUARDED_BY(mu_);
  // Last: the sessions' tasks are joined before anything else goes.
  guard::Tasks tasks_;
};

// The test's name checked: at least one part, none empty or holding a control
// character, at most 20 parts and 2000 bytes in all.
Status CheckTestName(const std::vector<std::string>& name);
// path relative to base when it lies inside it, else empty.
std::string Relative(const std::string& base, const std::string& path);

}  // namespace qm::debug
