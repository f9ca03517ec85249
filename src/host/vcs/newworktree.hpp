// New linked worktrees on new branches: one beside its repository, or a worktree
// set (one member in each of 2 to 8 repositories of a project, gathered in one
// folder beside the project folder).
//
// The host marks what it made so that it can later tell its worktrees from the
// user's: a pending record "<common git folder>/quillmere-pending/<16 hex>"
// (holding the worktree's cleaned path) is written before git adds the worktree
// and removed after; the made-marker "quillmere-made" is written in the new
// worktree's own git folder. A host stopped in between leaves the record, which
// madeByQuillmere and SettlePending turn into a marker later.
//
// Threads: one worktree lock for the whole host; creation here and removal and
// discard (worktrees.hpp) hold it for their whole run, git included. The other
// functions take no lock. Blocking.
#pragma once

#include <string>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/sync.hpp"

namespace qm::vcs {

inline constexpr int SetMost = 8;

// The host-wide worktree lock.
base::Mutex& worktreeLock();

// A new worktree of the repository at folder on the new branch; its path.
Result<std::string> NewWorktree(const Ctx& ctx, const std::string& folder, const std::string& branch);
// A worktree set of the named repositories (slash paths relative to the
// project folder, in the caller's order) on the new branch; the set folder.
Result<std::string> NewWorktreeSet(const Ctx& ctx, const std::string& project, const std::vector<std::string>& names,
                                   const std::string& branch);
// Marks what git lists of the repository's pending records and removes every
// record; the failures to remove one, joined.
qm::Status SettlePending(const std::string& folder);
// Whether the host made the worktree at path (settling its pending record).
bool madeByQuillmere(const std::string& path);
// The worktree set folder of the project that holds path, or empty.
std::string SetHolding(const std::string& project, const std::string& path);
// Removes path and then its parents while they are empty folders, up to and
// including the set folder. Links are never followed.
void removeEmpty(const std::string& set, const std::string& path);
// Whether path lies strictly inside folder, lexically.
bool holds(const std::string& folder, const std::string& path);
// A coded error with the repository's name before its message; others unchanged.
Error inRepo(const std::string& name, const Error& err);

// ---- the steps, for tests ----

struct pending {
  std::string record;  // the record file
  std::string path;    // the worktree path it names
};
std::string pendingRecord(const std::string& common, const std::string& path);
qm::Status markPending(const std::string& folder, const std::string& path);
void dropPending(const std::string& folder, const std::string& path);
std::vector<pending> pendingPaths(const std::string& common);
void markMade(const std::string& path);
// Removes a member made before a later one failed, with its branch; whether
// its folder is still there.
bool undoMember(const Ctx& ctx, const std::string& folder, const std::string& member, const std::string& branch);
// Removes git's record of a worktree whose folder could not be removed.
void forgetWorktree(const std::string& folder, const std::string& path);

}  // namespace qm::vcs
