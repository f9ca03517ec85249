// A repository's worktrees as the client sees them (state, distance from the
// main checkout, why each would be kept, whether the host made it), and their
// end: removal of a merged, clean one; discard of one the host made, after its
// uncommitted work and commits were kept on "refs/quillmere/discarded/<secs>-<name>";
// the pruning of those refs 30 days (and 12 h more) later; the ignored files a
// removal would delete. RegisterWorktrees puts the worktree methods and
// "vcs.repos" on the server and builds the ref watcher.
//
// Threads: removal and discard hold the host's worktree lock (newworktree.hpp)
// for their whole run; the rest takes no lock of its own but Removals'. Blocking.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/api/server.hpp"
#include "host/vcs/adapter.hpp"
#include "host/vcs/refwatch.hpp"
#include "host/vcs/worktree_records.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/sync.hpp"

namespace qm::vcs {

// Whether a Claude Code session runs in a folder; may be empty.
using RunningTest = std::function<bool(const std::string& folder)>;

inline constexpr std::string_view MsgWorktreeGone =
    "that working tree is not there any more: it was removed or discarded already";
inline constexpr std::string_view KeptMain = "the project folder";
inline constexpr std::string_view KeptGone = "the folder is gone; prune it";
inline constexpr std::string_view KeptLocked = "locked";
inline constexpr std::string_view KeptUnreadable = "its state cannot be read";
inline constexpr std::string_view KeptDirty = "uncommitted work";
inline constexpr std::string_view KeptSession = "a session is running in it";
inline constexpr std::string_view KeptUnmerged = "not merged";
inline constexpr int64_t IgnoredCount = 20000;
inline constexpr std::string_view DiscardedRefs = "refs/quillmere/discarded/";

// The worktrees of the repository at folder in git's order, and the status key
// of each by cleaned path.
struct keyedWorktrees {
  std::vector<Worktree> worktrees;
  std::map<std::string, std::string> keys;
};
Result<keyedWorktrees> worktreesKeyed(const Ctx& ctx, const std::string& folder, const RunningTest& running);

// Commits only in a and only in b; known is false when git could not count.
struct apartCount {
  int64_t onlyA = 0, onlyB = 0;
  bool known = false;
};
apartCount apart(const Ctx& ctx, const std::string& folder, const std::string& a, const std::string& b);

// A removal's outcome: the branch deleted with it (and its commit), also when
// the worktree went but the branch was kept (err then says so).
struct removal {
  std::string branch, commit, shortCommit;
  Error err;
};
removal RemoveWorktree(const Ctx& ctx, const std::string& folder, const std::string& path, const RunningTest& running,
                       bool deleteBranch);

// A discard's outcome: the branch, the commit answered, the commit holding the
// uncommitted work (empty when there was none) and the ref keeping it.
struct discard {
  std::string branch, commit, kept, ref;
  Error err;
};
discard DiscardWorktree(const Ctx& ctx, const std::string& folder, const std::string& path,
                        const RunningTest& running, const base::Clock& clock = base::SystemClock());
std::string discardedRef(const std::string& path, base::SysTime at);

// Deletes the discarded refs that a call at least 12 h earlier already found
// older than 30 days.
qm::Status PruneDiscarded(const Ctx& ctx, const std::string& folder, base::SysTime now);

Result<IgnoredFiles> IgnoredIn(const Ctx& ctx, const std::string& folder, const std::string& path);

// The message of a coded error, else its text.
std::string protoMessage(const Error& err);

// Who hears of a removed worktree folder.
class Removals {
 public:
  void OnRemoved(std::function<void(const std::string& path)> listener);
  void removed(const std::string& path) const;

 private:
  mutable base::Mutex mu_;
  std::vector<std::function<void(const std::string&)>> listeners_ QM_GUARDED_BY(mu_);
};

// Registers "vcs.repos" and the worktree methods; the ref watcher, for the
// host to run. removals may be null; an empty audit records nothing.
std::unique_ptr<RefWatcher> RegisterWorktrees(api::Server& srv, const Checkouts& checkouts, RunningTest running,
                                              Removals* removals, Audit audit,
                                              const base::Clock& clock = base::SystemClock());

}  // namespace qm::vcs
