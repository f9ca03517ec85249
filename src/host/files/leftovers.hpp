// Save files left behind: a write's temporary file (access.hpp) stays in the
// checkout when the host is killed between making it and renaming it over the
// file, and then shows in git's status and the file tree. The sweep removes
// them: entries named exactly SavePrefix and 12 lowercase hex digits, regular
// files (never a link or a folder of that name), owned by the host's user and
// untouched for ten minutes (a write under way in another host of the same
// folder is younger).
//
// Each checkout is swept once a run of the host: the first time its folder is
// resolved, and at start-up for the open projects' folders. The sweeps run on
// one task of the file service, never on a request's thread.
//
// Threads: Ask from any thread; Run on the one task; Pending from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <set>
#include <string>
#include <string_view>

#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/sync.hpp"

namespace qm::files {

class Projects;

// How long a save file stays before it counts as left behind.
inline constexpr auto LeftoverAge = std::chrono::minutes(10);
// The most entries one sweep looks at; a larger checkout is swept that far.
inline constexpr size_t MaxSweptEntries = 200000;

// Whether the name is exactly a save file's: SavePrefix and 12 lowercase hex digits.
bool saveFileName(std::string_view name);

// Removes the save files left behind at any depth of the folder (git's folders
// and the host's data folder left out), looked at and removed through a
// confined root on it; the number removed. Entries modified after
// now - LeftoverAge, or not owned by owner, are left.
size_t sweepLeftovers(const Ctx& ctx, const std::string& folder, base::SysTime now, uid_t owner);

// The sweeps of one run of the host.
class Leftovers {
 public:
  explicit Leftovers(const base::Clock& clock, uid_t owner);
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;

  // Asks for the folder's sweep unless it, or a folder holding it, was asked
  // for before.
  void Ask(const std::string& folder);
  // Asks for the open projects' folders: each root, the linked worktrees of
  // its repositories that lie outside it, and its scratch folder when made.
  void AskKnown(const Ctx& ctx, const Projects& projects);
  // Sweeps the folders asked for, in order, until ctx ends.
  void Run(const Ctx& ctx);
  // Sweeps asked for and not yet finished.
  size_t Pending() const;

 private:
  const base::Clock& clock_;
  const uid_t owner_;
  mutable base::Mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> asked_ QM_GUARDED_BY(mu_);
  std::deque<std::string> queue_ QM_GUARDED_BY(mu_);
  size_t pending_ QM_GUARDED_BY(mu_) = 0;
};

}  // namespace qm::files
