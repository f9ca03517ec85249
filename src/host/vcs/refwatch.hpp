// The ref watcher: for every project a client has looked at, the list of its
// repositories with each one's branch (the answer of "vcs.repos"), and the
// changes to git's refs made outside the host (a commit or checkout in a
// terminal, a session working in a worktree), found by polling the ref files of
// each repository's common git folder every 2 s while a client is connected.
//
// A pass stats files only: HEAD, packed-refs, the loose branches (at most 2000
// entries a repository), the reftable list and each worktree's HEAD. Git runs
// only to find a linked worktree's common folder, the repositories again (at
// most every 15 s, backing off to 240 s for a folder without any, never for a
// project that is itself one repository) and a changed HEAD's branch. Within a
// pass every "vcs.repos" goes out before every "vcs.changed".
//
// Threads: Track and Forget from any request worker; Poll and Run on the one
// watcher task. The lock is held only around map and field accesses, never
// while git, the disk or a listener runs. At most 64 projects are tracked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/files/records.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/sync.hpp"
#include "proto/records.hpp"

namespace qm::vcs {

inline constexpr size_t WatchedProjects = 64;
inline constexpr size_t RefEntries = 2000;

struct refStamp {
  int64_t size = 0;
  int64_t mod = 0;  // nanoseconds since the epoch
  bool operator==(const refStamp&) const = default;
};
using refMap = std::map<std::string, refStamp>;

// The ref files of a common git folder that are regular files.
refMap refFiles(const std::string& common);
bool sameRefs(const refMap& a, const refMap& b);
// The common git folder of a repository folder, links resolved.
Result<std::string> commonDir(const std::string& folder);
// The payload of "vcs.changed" for a repository of a project.
proto::CheckoutParams changedRepo(const std::string& projectId, const std::string& root, const std::string& path);

class RefWatcher {
 public:
  struct Deps {
    std::function<void(const proto::CheckoutParams&)> notify;     // "vcs.changed"
    std::function<void(const std::string& projectId)> notifyRepos;  // "vcs.repos"
    std::function<bool(const std::string& projectId)> live;       // may be empty
    std::function<base::Event()> connected;                       // set while a client is connected; may be empty
    const base::Clock* clock = nullptr;                           // null: the system clock
    std::function<std::vector<files::Repo>(const std::string& root)> find;
  };
  explicit RefWatcher(Deps d);

  // The project's repositories, tracking it from now on (while fewer than 64 are).
  std::vector<files::Repo> Track(const std::string& projectId, const std::string& root);
  void Forget(const std::string& projectId);
  // One polling pass.
  void Poll();
  // Polls every 2 s while a client is connected, until ctx ends.
  void Run(const Ctx& ctx);

  // Tracked project ids (for tests).
  std::vector<std::string> Tracked() const;

 private:
  struct refTree {
    std::string common;
    refMap files;  // guarded by the watcher's mu_ (the analysis cannot follow into shared records)
  };
  struct refProject {
    std::string root;
    std::vector<files::Repo> repos;  // guarded by mu_; swapped whole, never edited in place
    base::SysTime found;
    std::chrono::seconds wait{0};
    std::map<std::string, std::shared_ptr<refTree>> trees;
  };
  using projectPtr = std::shared_ptr<refProject>;

  bool stillOneRepo(const refProject& p) const;
  bool due(const refProject& p, base::SysTime now) const;
  bool pollDue(const refProject& p, base::SysTime now) const;
  struct updated {
    projectPtr project;
    bool changed = false;
  };
  updated update(const std::string& id, const std::string& root, std::vector<files::Repo> repos, projectPtr old);
  bool rebranch(refProject& p, const std::string& path);
  base::SysTime now() const { return clock_->Now(); }

  Deps d_;
  const base::Clock* clock_;
  mutable base::Mutex mu_;
  std::map<std::string, projectPtr> projects_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::vcs
