// Snapshots of a worktree: the state of one worktree as a commit inside a
// scratch object store (scratch.hpp), with the paths that state changed
// against a base and the folders that files were moved out of. A snapshot
// stands for the committed state (the worktree's HEAD) or also holds the work
// not yet committed (staged, unstaged, untracked), built in a private index in
// the store (privindex.hpp): the worktree, its real index and its repository
// are never written.
//
// Every git run here goes through the runner with the caller's context and the
// 20 s read time-out. Runs happen one after another on the caller's thread.
// Two snapshots of the same worktree folder in one store share its private
// index file: callers hold the store's lock while they snapshot.
#pragma once

#include <string>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/gitx/run.hpp"
#include "lib/gitx/scratch.hpp"

namespace qm::gitx {

class Kept;

// One snapshot of one worktree against a base.
struct Snap {
  std::string Commit;              // the snapshot commit, or HEAD when work was not included
  std::string Tree;                // Commit's tree
  std::string Head;                // the worktree's HEAD commit
  std::vector<std::string> Dirs;   // folders files were renamed or copied out of, with their parents
  std::vector<std::string> Paths;  // every changed path (both sides of a rename), in git's order
  bool Empty = false;              // nothing to compare; every other field but Unrelated is empty
  bool Unrelated = false;          // HEAD and the base share no history (only with Empty)

  // The compact form kept between calls.
  Kept Keep() const;
  // The merge base the lists were computed against.
  const std::string& from() const { return from_; }

 private:
  std::string from_;
  friend struct snapAccess;
};

// A snapshot without its lists; Again rebuilds them while the objects it
// names are in the store.
class Kept {
 public:
  Kept() = default;

 private:
  std::string commit_, tree_, head_, from_;
  bool empty_ = false, unrelated_ = false;
  friend struct snapAccess;
};

// The fixed errors of snapshots (wrapped with detail; test with base::Is).
const Error& ErrMidOperation();      // "in the middle of an operation"
const Error& ErrShallowUnrelated();  // "a shallow clone cannot say whether its history is shared with the base"
const Error& ErrSparseIndex();       // "the index of a sparse checkout could not be copied"
const Error& ErrTooManyChanged();    // "too many changed files to compare"

// At most this many paths, and this many folders, in a snapshot's lists.
inline constexpr size_t MostChanged = 1000;

// Snapshot of the worktree at folder against base (any revision; empty: its
// own HEAD). With work, everything not committed is included. On failure no
// Snap comes back.
Result<Snap> Snapshot(const Ctx& ctx, const std::string& folder, const ScratchRef& store, const std::string& base,
                      bool work);

// The snapshot a Kept came from, lists recomputed, the worktree not looked at.
// On failure the record comes back without lists, beside the error.
struct againResult {
  Snap snap;
  Error err;
};
againResult Again(const Ctx& ctx, const std::string& folder, const ScratchRef& store, const Kept& kept);

// The changed paths and the moved-out-of folders between two commits.
struct changedLists {
  std::vector<std::string> paths;
  std::vector<std::string> dirs;
};
Result<changedLists> changedPaths(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& env,
                                  const std::string& from, const std::string& to);
// The same lists from the output of "diff --raw -z".
Result<changedLists> parseRawDiff(std::string_view out);

// "a merge", "a cherry-pick", ... for an operation under way in a git folder;
// empty when none.
std::string midOperation(const std::string& gitDir);

// git in folder with extra environment entries, no input and the read
// time-out; its output with surrounding white space removed.
Result<std::string> runEnvOut(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& env,
                              const Args& args);

// The exit status of a failed git run; -1 when there is none or git ended by a
// signal.
int exitCode(const Error& err);

}  // namespace qm::gitx
