// The private index of a snapshot: the work not yet committed in a worktree,
// staged into an index file inside a scratch store instead of the worktree's
// real index. It starts from an exact copy of the real index (so staged
// changes stay staged) or, failing that, from HEAD's tree; every change and
// untracked file is then added within size caps, and nested repositories
// (which git would record as submodules) are kept out.
//
// `env` below is the store's environment for the worktree folder
// (Scratch::envFor): git reads and writes only the private index and writes
// objects only into the store. The real index is only read.
//
// Every git run goes through the runner with the caller's context and the 20 s
// read time-out, one after another on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"

namespace qm::gitx {

// "the changed files are too large to compare" (wrapped with the detail).
const Error& ErrTooLarge();

inline constexpr int64_t OneFileCap = 25 << 20;    // 26214400 bytes
inline constexpr int64_t AllFilesCap = 100 << 20;  // 104857600 bytes

// Paths of the real index recorded as submodules (mode 160000).
using gitlinkSet = std::set<std::string>;

// The real index file of the worktree ("rev-parse --git-path index", made
// absolute against the folder).
Result<std::string> realIndexPath(const Ctx& ctx, const std::string& folder);

struct seeded {
  bool seeded = false;    // the private index is a whole copy of the real one
  bool unmerged = false;  // and it holds unmerged entries
};
// Copies the real index to the private index and asks whether it holds
// unmerged entries; seeded is false when any step fails.
seeded seedIndex(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& env,
                 const std::string& privateIndex);

// The real gitlinks; none when the real index cannot be found or listed.
std::optional<gitlinkSet> realGitlinks(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& env);

// Whether a checked-out submodule among the private index's gitlinks, or among
// the real gitlinks, has a config that would run programs.
bool scratchSubmodulesUnsafe(const std::string& folder, const std::vector<std::string>& env,
                             const std::optional<gitlinkSet>& realLinks);

// Adds all work of the worktree into the private index within the caps,
// leaving nested repositories out; one more attempt when a nested repository
// turned up between the listing and the add.
Status addAll(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& env,
              const std::optional<gitlinkSet>& realLinks);

// The paths of the work: untracked files, changed entries with a worktree
// change, unmerged entries. A nested repository ends in "/".
Result<std::vector<std::string>> listWork(const Ctx& ctx, const std::string& folder,
                                          const std::vector<std::string>& env);
// The same paths from "status --porcelain=v2 -z" output.
std::vector<std::string> workPaths(std::string_view output);

// Refuses work with one regular file over `one` bytes or more than `all` bytes
// in all (links are not followed; folders and missing files do not count).
Status checkSize(const std::string& folder, const std::vector<std::string>& paths, int64_t one, int64_t all);

// Nested repositories among the paths (ending in "/", not a real gitlink),
// without their slash.
std::vector<std::string> reposIn(const std::vector<std::string>& paths, const std::optional<gitlinkSet>& realLinks);

// Removes from the private index the gitlinks that the add recorded for
// nested repositories that turned up late (not in HEAD, not real gitlinks).
Status dropLateRepos(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& env,
                     const std::optional<gitlinkSet>& realLinks);

// A failed add worded without git's warning lines.
Error withoutWarnings(const Error& err);

}  // namespace qm::gitx
