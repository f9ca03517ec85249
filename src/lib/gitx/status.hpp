// The state of one worktree (where HEAD is, what it tracks and how far apart,
// how many entries changed, a rebase or bisect under way) with a fingerprint
// that tells cheaply whether anything changed since an earlier reading; the
// local branches newest first with the worktree holding each; branches mapped
// to their upstreams; and two questions about submodules (which hold work of
// their own, whether any checked-out one has a config that runs programs).
//
// A status reading runs on its own context of 20 s that the caller cannot
// cancel: one config check, one "git status" (retried on a half-written
// index), and for at most 1000 counted entries a look at the files it names.
//
// No state; any number of readings may run at once from any threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/gitx/run.hpp"

namespace qm::gitx {

// Sets up OpenSSL's digests, which readings use, once: on a thread of its own
// that hands back its OpenSSL state when it ends, since set up on a
// short-lived reading thread OpenSSL keeps that thread's error state past its
// end (reported as a leak). The first reading does it, and the host while it
// starts; not every program as it starts, because loading OpenSSL's
// configuration was most of the start of the commands Claude Code runs on
// every event.
void PrepareDigests();

// The state of one worktree. (Named so that it does not hide qm::Status.)
struct WorktreeStatus {
  std::string Branch;     // without "refs/heads/"; during a rebase or bisect the branch it started on
  std::string Head;       // the first 7 characters of Commit
  std::string Commit;     // the full HEAD id; empty before the first commit
  bool Detached = false;
  std::string Upstream;   // "origin/main"; empty when none or gone
  int64_t Ahead = 0;
  int64_t Behind = 0;
  bool Unborn = false;
  std::string Operation;  // "rebasing", "bisecting" or empty
  int64_t Dirty = 0;      // changed tracked entries
  int64_t Untracked = 0;
  bool Unreadable = false;
  std::string Key;        // 64 hex digits, or empty (never "unchanged")

  bool HasChanges() const { return Dirty > 0 || Untracked > 0; }
  friend bool operator==(const WorktreeStatus&, const WorktreeStatus&) = default;
};

// More counted entries than this leave the key empty.
inline constexpr int64_t KeyedEntries = 1000;

// The status with its key. On failure the error; callers that list worktrees
// record unreadableStatus() for it.
Result<WorktreeStatus> StatusKeyed(const std::string& dir);
// The empty record of a status that could not be read.
WorktreeStatus unreadableStatus();
// The status without a key; Unreadable set when it could not be read.
WorktreeStatus StatusOf(const std::string& dir);

// The reading itself, on a context of its own with the time-out.
Result<WorktreeStatus> readStatus(const std::string& dir, Duration timeout, bool keyWanted);
// The record that the output of "git status --porcelain=v2 --branch" gives
// (without the operation and the key).
WorktreeStatus parseStatus(std::string_view output);

// The branch and operation of a rebase or bisect that holds HEAD detached.
struct operationAnswer {
  std::string branch;
  std::string operation;
};
operationAnswer operationBranch(const Ctx& ctx, const std::string& dir);

// The fingerprint of a status output and the files it names; empty when a line
// cannot be read.
std::string statusKey(const std::string& dir, std::string_view output);
// The paths an entry line names (two for a rename or copy, unquoted); none
// when the line cannot be read.
std::optional<std::vector<std::string>> statusNames(std::string_view line);
// A C-style quoted text ("a\tb", "\303\251") without its quotes and escapes.
std::optional<std::string> unquoteC(std::string_view quoted);

// ---- branches ----

struct Branch {
  std::string Name;       // without "refs/heads/"
  bool Current = false;   // HEAD of the folder asked
  std::string CheckedIn;  // the worktree that has it checked out, or empty
  friend bool operator==(const Branch&, const Branch&) = default;
};

// Local branches, the newest commit first.
Result<std::vector<Branch>> Branches(const std::string& dir);
// Local branch name to the short name of its upstream.
Result<std::map<std::string, std::string>> Upstreams(const std::string& dir);

// ---- submodules ----

// Paths of the checked-out submodules (among paths, when given) that hold
// uncommitted work of their own while their commit is unchanged. Never fails:
// nothing when git fails or a submodule is unsafe.
std::vector<std::string> submoduleWork(const std::string& dir, const std::vector<std::string>& paths);
// Whether a checked-out submodule (among paths, when given) has a config that
// would run programs, at most four levels down; true when git fails.
bool submodulesUnsafe(const std::string& dir, const std::vector<std::string>& env,
                      const std::vector<std::string>& paths, int depth);
bool submoduleUnsafe(const std::string& dir, const std::string& sub, int depth);
// The submodule entries of "git ls-files --stage -z".
std::vector<std::string> gitlinks(std::string_view output);

}  // namespace qm::gitx
