// Shelving and unshelving. Shelving writes chosen whole files (tracked changes
// against HEAD, new untracked files) and single hunks of files' unstaged diffs
// into one patch, stores it as a shelf, and only then takes those changes out
// of the checkout: whole files from the index and the working tree, hunks from
// the working tree only. A file that changed between the first and second
// look is left in place and named in left. Unshelving applies a stored patch
// to the working tree, plainly or with git's three-way fallback, and drops the
// shelf only when git reported no failure.
//
// A shelf records where in its repository the shelving checkout lay, and is
// applied only in a checkout at that place (a shelf without that record
// applies anywhere, as before).
//
// No state; blocking; any thread. Concurrent writes meet in git's index lock.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/vcs/common.hpp"
#include "host/vcs/diff_records.hpp"
#include "host/vcs/records.hpp"
#include "host/vcs/shelf_records.hpp"
#include "host/vcs/shelfstore.hpp"

namespace qm::vcs {

inline constexpr size_t MaxShelfName = 200;
inline constexpr size_t MaxShelfItems = 1000;
inline constexpr int64_t MaxShelfPatch = 16777216;
inline constexpr int64_t ShelfNumstatCap = 8388608;

Result<Shelf> Shelve(const Ctx& ctx, const std::string& dir, ShelfStore& store, const std::string& projectId,
                     const std::string& repo, const ShelveParams& p);
Result<UnshelveResult> Unshelve(const Ctx& ctx, const std::string& dir, ShelfStore& store,
                                const std::string& projectId, const std::string& repo, const std::string& id);
Result<std::vector<Shelf>> Shelves(ShelfStore& store, const std::string& projectId, const std::string& repo);
Result<DiffResult> ShelfDiff(ShelfStore& store, const std::string& projectId, const std::string& repo,
                             const std::string& id);

// The root commits reachable from HEAD, sorted; none (and no error) when git
// answered with a refusal, such as a repository without commits.
Result<std::vector<std::string>> rootCommits(const Ctx& ctx, const std::string& dir);

// Each path's content hash ("" for a missing file); a path that could not be
// read is left out, so it never equals any hash.
std::map<std::string, std::string> fileHashes(const std::string& dir, const std::vector<std::string>& paths);

struct patchPart {
  std::string patch;
  std::vector<std::string> files;
};
// The whole-file patch of the paths: git's diff against HEAD (the empty tree
// before the first commit) with new files written by newFilePatch after it.
Result<patchPart> wholeFiles(const Ctx& ctx, const std::string& dir, const std::vector<std::string>& paths,
                             const StatusResult& status);
// A new text file as a git patch (mode 100644).
Result<std::string> newFilePatch(const std::string& dir, const std::string& path);
// The path with its prefix as a patch header writes it, quoted the way git quotes.
std::string patchPath(std::string_view prefix, std::string_view path);
// The chosen hunks (those of files chosen whole are dropped), each file's
// header once, the hunks in order of their number.
Result<patchPart> shelfHunks(const Ctx& ctx, const std::string& dir, const std::vector<std::string>& wholePaths,
                             const StatusResult& status, const std::vector<ShelfHunk>& hunks);
// "apply", "--whitespace=nowarn", extra, and "--directory=" the checkout's
// place in its working tree when it is below the top.
Result<Args> applyArgs(const Ctx& ctx, const std::string& dir, const Args& extra);
// Every path the patch names must be a plain target of the checkout.
qm::Status shelfTargets(const Ctx& ctx, const std::string& dir, const std::string& patch);
// The paths with unmerged index entries.
Result<std::set<std::string>> unmerged(const Ctx& ctx, const std::string& dir);
// The files named anywhere in git's words; all of them when none is.
std::vector<std::string> failedIn(std::string_view output, const std::vector<std::string>& files);

}  // namespace qm::vcs
