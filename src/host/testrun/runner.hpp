// The test runner: runs a project's tests as a child process and turns its
// machine-readable output into a live result tree, one run a project at a time.
// A run starts from a stored run configuration (possibly narrowed to picked
// tests, possibly measuring coverage) or for one Go test; its summary goes out
// as "tests.changed" when it starts, at most every 250 ms while output flows,
// and when it ends. The latest run of each project stays, finished or not,
// until the next start of that project replaces it; the last 20 finished runs
// are kept as the project's history. Nothing is written to disk.
//
// Nothing runs that the user has not seen: a start carries the command the
// client showed and is refused when the stored one differs by a byte. A run has
// no time limit of the host's.
//
// Lock order: starting_ before mu_ or a run's lock; mu_ and a run's lock are
// never held together, and neither is held while a process is waited for, a
// coverage report is read or an event is sent.
//
// Threads: any. Starts, Forget and Close run one at a time; each run has one
// follower task, owned by the runner and joined by Close.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/testrun/coverage.hpp"
#include "host/testrun/goargs.hpp"
#include "host/testrun/launch.hpp"
#include "host/testrun/proc.hpp"
#include "host/testrun/records.hpp"
#include "host/runs/source.hpp"
#include "host/testrun/tree.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/log.hpp"
#include "lib/base/sync.hpp"
#include "lib/guard/tasks.hpp"
#include "proto/records.hpp"
#include "proto/run_records.hpp"

namespace qm::testrun {

using RunConfig = proto::RunConfig;

// The run configurations.
using Runs = runs::Source;
template <class B>
using RunsOf = runs::SourceOf<B>;

inline constexpr size_t MaxLine = 1 << 20;
inline constexpr std::string_view LongLineNote = "[quillmere: a line longer than 1 MiB was left out]";
inline constexpr auto Every = std::chrono::milliseconds(250);
inline constexpr size_t MaxNameParts = 20;
inline constexpr size_t MaxNamePart = 1000;
inline constexpr size_t MaxHistory = 20;
inline constexpr size_t MaxFailedListed = 100;
inline constexpr size_t MaxSlowest = 5;

// One test run.
struct Run {
  std::string dir;     // the checkout, absolute
  std::string config;  // empty for a one-test run
  std::string oneDir;  // a one-test run's folder as given
  std::string folder;  // where the tests run, relative to the checkout
  std::unique_ptr<Proc> proc;
  base::SysTime started;
  std::unique_ptr<Reader> reader;
  std::optional<CoveragePlan> cover;
  Modules modules;
  base::Event done;  // set when the follower has finished

  base::Mutex mu;  // also held for every call of the reader
  TestSummary summary QM_GUARDED_BY(mu);
  Tree tree QM_GUARDED_BY(mu);
  bool stopped QM_GUARDED_BY(mu) = false;
  std::optional<Coverage> coverage QM_GUARDED_BY(mu);
  std::optional<base::SteadyTime> lastSent QM_GUARDED_BY(mu);

  explicit Run(std::string sep) : tree(std::move(sep)) {}
};

// The history entry of a finished run, from its final tree.
TestHistoryEntry entryOf(const TestSummary& summary, const std::string& config, base::SysTime started,
                         const Tree& tree, base::SysTime end);

class Runner {
 public:
  struct Deps {
    std::shared_ptr<Runs> runs;
    std::function<Result<std::string>(const proto::CheckoutParams&)> resolve;
    // The absolute folder a command runs in: a relative folder inside the checkout.
    std::function<Result<std::string>(const std::string& checkout, const std::string& folder)> folder;
    std::shared_ptr<Programs> programs;
    std::function<void(const Ctx&, std::string_view action, std::string_view target)> record;
    std::function<void(const TestSummary&)> changed;  // "tests.changed"
    Logger* log = nullptr;
    // Start times and the pacing of events; absent: the system clock.
    const base::Clock* clock = nullptr;
  };
  static std::unique_ptr<Runner> New(Deps d);
  explicit Runner(Deps d);
  ~Runner();

  Result<std::string> Start(const Ctx& ctx, const TestStartParams& p);
  Result<std::string> StartOne(const Ctx& ctx, const TestStartOneParams& p);
  base::Status Stop(const std::string& project, const std::string& run);
  TestTree Status(const std::string& project);
  Result<TestOutput> Output(const std::string& project, const std::string& run, int64_t node);
  Result<testrun::Coverage> Coverage(const std::string& project, const std::string& run);
  std::vector<TestHistoryEntry> History(const std::string& project) const;
  // The project is open (its own folder resolves).
  base::Status CheckProject(const std::string& project) const;
  // Ends and drops the runs and history of projects keep says no to.
  void Forget(const std::function<bool(const std::string&)>& keep);
  // Ends every run; the runs stay.
  void Close();

 private:
  struct Started {
    std::string project, checkout, title, config, oneDir, folder, dir, runDir;
  };
  Result<std::string> start(const Started& s, Launch l);
  void follow(const std::shared_ptr<Run>& r);
  void readLines(Run& r);
  void feed(Run& r, std::string_view line);
  void settle(Run& r, int code, std::optional<testrun::Coverage> cov);
  void settleAfterFault(Run& r);
  void tell(Run& r, bool forced);
  void end(Run& r);
  void stopProject(const std::string& project);
  void remember(const std::string& project, TestHistoryEntry e);
  Result<std::shared_ptr<Run>> run(const std::string& project, const std::string& id) const;
  std::shared_ptr<Run> current(const std::string& project) const;
  Result<std::vector<std::vector<std::string>>> picksOfLatest(const std::string& project,
                                                              const std::vector<TestPick>& picks);
  base::SysTime now() const { return clock_->Now(); }

  Deps d_;
  const base::Clock* clock_;
  std::chrono::milliseconds every_ = Every;
  base::Mutex starting_;
  mutable base::Mutex mu_ QM_ACQUIRED_AFTER(starting_);
  std::map<std::string, std::shared_ptr<Run>> runs_ QM_GUARDED_BY(mu_);
  std::map<std::string, std::vector<TestHistoryEntry>> history_ QM_GUARDED_BY(mu_);
  // Last: followers are joined before anything else goes.
  guard::Tasks tasks_;
};

// A test's name parts as a pick gives them: 1 to 20, none empty or over 1000 bytes.
bool nameOK(const std::vector<std::string>& parts);
// Removes a coverage plan's folder with everything in it, ignoring errors.
void removeCoverDir(const std::optional<CoveragePlan>& c);

}  // namespace qm::testrun
