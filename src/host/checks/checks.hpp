// Project checks: the shell commands a project lists in ".quillmere/checks.json",
// run per commit in a clean checkout once the user has allowed that exact file,
// with each run's exit status and output kept in the data folder's "checks".
//
// Threads: every operation of Runner may be called from any thread. "check.changed"
// is pushed with the runner's lock held, so the broadcast must not call back into
// the runner. Each Run starts one task of its own; Close waits for them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/log.hpp"
#include "lib/base/sync.hpp"
#include "lib/guard/tasks.hpp"
#include "host/vcs/merge_records.hpp"
#include "proto/checks_records.hpp"

namespace qm::api {
class Server;
}

namespace qm::checks {

using Duration = std::chrono::nanoseconds;

// The checks file, relative to a checkout folder.
inline constexpr std::string_view FileName = ".quillmere/checks.json";
inline constexpr size_t MaxFileBytes = 65536;
inline constexpr size_t MaxChecks = 20;
inline constexpr size_t MaxNameBytes = 80;
inline constexpr size_t MaxCommandBytes = 2000;
inline constexpr size_t MaxRunsKept = 20;      // a project, running ones aside
inline constexpr int64_t LogCap = 4 << 20;     // bytes of output a log keeps
inline constexpr int64_t OutputTail = 256 << 10;

// A checkout's HEAD and whether its working tree has changes.
struct HeadState {
  std::string commit;
  bool dirty = false;
};

class Checkout {
 public:
  virtual ~Checkout() = default;
  virtual Result<HeadState> Head(const Ctx& ctx, const std::string& folder) = 0;
};

// Through git's read-only runs.
class Git final : public Checkout {
 public:
  Result<HeadState> Head(const Ctx& ctx, const std::string& folder) override;
};

// The checks a folder's file lists, in file order, and the SHA-256 of its bytes
// (empty when there is no file).
struct Listing {
  std::vector<proto::CheckDef> checks;
  std::string hash;
};
Result<Listing> list(const std::string& folder);

// A visible line: not blank, at most limit bytes, no character that does not show.
bool shown(std::string_view text, size_t limit);

// One run as the state file keeps it: the public record and the checks file's
// hash it was made from.
struct run : proto::CheckRun {
  std::string File;
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckRun>(), json::Field("file", &run::File)};
  }
};

struct saved {
  std::map<std::string, std::string> Allowed;  // project id to its allowed hash
  std::vector<run> Runs;                        // oldest first
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("allowed", &saved::Allowed), json::Field("runs", &saved::Runs)};
  }
};

// What stands between a branch and its merge: a sentence (empty when nothing
// does) and how many of its checks passed on its commit.
struct Verdict {
  std::string blocked;
  int64_t passed = 0;
};

inline constexpr std::string_view MsgBranchMoved = "The branch has new commits; review it again.";
inline constexpr std::string_view MsgDirty = "There are uncommitted changes.";
inline constexpr std::string_view MsgNotAllowed = "The checks have not been allowed to run.";
inline constexpr std::string_view MsgRemovesChecks = "This branch removes the project's checks.";

// A merge preview of (worktree folder, main folder).
using PreviewFn = std::function<Result<vcs::MergeState>(const Ctx&, const std::string&, const std::string&)>;

// Pushes "check.changed".
using Broadcast = std::function<void(const proto::CheckRun&)>;
// Whether a project id is still known.
using Keep = std::function<bool(const std::string& projectId)>;

class Runner {
 public:
  struct Options {
    std::shared_ptr<Checkout> checkout;          // none: Git
    const base::Clock* clock = nullptr;          // none: the system clock
    Duration limit = std::chrono::minutes(30);   // the longest a check may run
    // Tests only: the state file's save, to fail it on purpose.
    std::function<Status(const std::string& path, const saved&)> save;
  };

  static Result<std::unique_ptr<Runner>> Open(const std::string& dataDir, Broadcast broadcast,
                                              std::shared_ptr<base::Logger> log, Options o);
  static Result<std::unique_ptr<Runner>> Open(const std::string& dataDir, Broadcast broadcast = {},
                                              std::shared_ptr<base::Logger> log = {}) {
    return Open(dataDir, std::move(broadcast), std::move(log), Options{});
  }
  ~Runner();

  // Stops every check and waits for the run tasks.
  void Close();
  Result<proto::ChecksState> Get(const Ctx& ctx, const std::string& projectId, const std::string& folder);
  Status Allow(const std::string& projectId, const std::string& folder, const std::string& hash);
  // Returns once the runs are recorded and announced; the checks go on in a task.
  Status Run(const Ctx& ctx, const std::string& projectId, const std::string& folder);
  Result<proto::CheckOutput> Output(const std::string& projectId, const std::string& logFile);
  // Drops the allowances and finished runs of the projects keep refuses.
  Status Forget(const Keep& keep);

  // The gate: the branch folder's checks on the commit, its working tree, and
  // whether it drops the main checkout's checks.
  Result<Verdict> Gate(const Ctx& ctx, const std::string& projectId, const std::string& branch,
                       const std::string& main, const std::string& commit);
  // The merge of the branch folder into the main folder behind the gate.
  Result<vcs::MergeResult> Merge(const Ctx& ctx, const std::string& projectId, const std::string& branch,
                                 const std::string& main, const std::string& commit, const std::string& intoCommit,
                                 bool fastForward);
  // The preview with the gate's verdict in it.
  Result<vcs::MergeState> preview(const Ctx& ctx, const std::string& projectId, const std::string& branch,
                                  const std::string& main, const PreviewFn& fn);

  const std::string& Dir() const { return dir_; }

 private:
  Runner() = default;
  struct Planned {
    std::string id, command;
  };
  Status save(const saved& s) QM_REQUIRES(mu_);
  const run* latest(const std::string& projectId, const std::string& commit, const std::string& file,
                    const proto::CheckDef& c) const QM_REQUIRES(mu_);
  void tell(const std::vector<std::string>& ids) QM_REQUIRES(mu_);
  // Drops the project's oldest finished runs past the limit; gives their logs.
  static std::vector<std::string> prune(saved& s, const std::string& projectId);
  void task(std::string folder, std::string commit, std::vector<Planned> checks);
  void one(const std::string& folder, const std::string& commit, const std::string& id, const std::string& command);
  void finish(const std::string& folder, const std::string& commit, const std::string& id, int64_t exit);
  void note(const std::string& id, std::string_view text);
  std::string logPath(std::string_view id) const;

  std::string dir_;
  Broadcast broadcast_;
  std::shared_ptr<base::Logger> log_;
  Options o_;
  Ctx ctx_ = Ctx::Background();
  base::CancelFunc stop_;
  guard::Tasks tasks_;  // the runs under way, one task per checkout
  base::Mutex mu_;
  saved state_ QM_GUARDED_BY(mu_);
  std::map<std::string, bool> busy_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::checks
