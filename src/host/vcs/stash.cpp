/*
 * Runs git's stash commands for one checkout. A request names a stash by commit id; where git
 * needs a position, stashRef looks it up in the list that Stashes reads, and drop and branch do so
 * with the repository's lock held until git is done. Checks that need no lock come first. Unstash
 * applies by id without the lock, then leaves the removal to DropStash, which takes the lock
 * itself.
 */
#include "host/vcs/stash.hpp"

#include <algorithm>

#include "host/api/errors.hpp"
#include "host/vcs/commits.hpp"
#include "host/vcs/conflicts.hpp"
#include "host/vcs/log.hpp"
#include "host/vcs/operation.hpp"
#include "host/vcs/refname.hpp"
#include "host/vcs/status.hpp"
#include "lib/base/keyed.hpp"
#include "lib/gitx/dirs.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {

namespace {

// One set of locks for the whole process, built on first use.
base::KeyedMutex& stashLocks() {
  static base::KeyedMutex m;
  return m;
}

// The lock of the repository's stash list: its common git folder (read from
// disk at the top of a worktree, else asked of git), links resolved, or the
// folder itself when neither answers.
std::unique_ptr<base::KeyedMutex::Held> holdStashes(const std::string& dir) {
  // Worktrees of one repository share one stash list, so a lock per checkout folder would let them
  // shift each other's positions.
  auto common = gitx::CommonDirAt(dir);
  if (!common)
    if (auto asked = gitx::CommonDir(dir)) common = *asked;
  std::string key = common ? *common : base::Clean(dir);
  // Two paths that reach the same folder through links must give one key, or each would get a lock
  // of its own.
  if (auto real = gitx::EvalSymlinks(key)) key = *real;
  return stashLocks().Hold(key);
}

// Refuses every byte below 0x20, tabs included; an empty text passes. The cast matters where char
// is signed: 0xC3, the first byte of "é" in UTF-8, would be -61 there and count as a control
// character.
bool oneLine(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

Error notOneLine() { return api::CodedErr(api::CodeInvalid, "a stash message is one line"); }

// DropStash with the list's lock held.
Result<StashDropped> dropHeld(const Ctx& ctx, const std::string& dir, const std::string& id) {
  auto at = stashRef(ctx, dir, id);
  if (!at) return Fail(at.error());
  if (auto r = gitx::WriteIndex(dir, "", {"stash", "drop", at->ref}); !r) return Fail(gitFailed(r.error()));
  // The id and message are what RestoreStash asks for, so this answer is enough to undo the drop.
  return StashDropped{at->stash.ID, at->stash.Message};
}

}  // namespace

Result<std::vector<Stash>> Stashes(const Ctx& ctx, const std::string& dir) {
  if (auto s = repoAsking(ctx, dir, {}); !s) return Fail(s.error());
  // Each record is the commit id, the reflog subject (the stash's message) and the author date,
  // split by 0x1f and ended by NUL. "--no-show-signature" keeps a user's log settings from mixing
  // signature text into the records.
  auto out = gitx::ReadOnly(ctx, dir,
                            {"stash", "list", "--no-show-signature", "-z", "-n", std::to_string(MaxStashes),
                             "--format=%H%x1f%gs%x1f%aI"});
  if (!out) return Fail(gitFailed(out.error()));
  std::vector<Stash> list;
  for (std::string_view piece : gitx::Split(*out, '\0')) {
    while (!piece.empty() && (piece.front() == '\n' || piece.front() == '\r')) piece.remove_prefix(1);
    auto f = gitx::Split(piece, '\x1f');
    if (f.size() != 3) continue;
    list.push_back({std::string(f[0]), std::string(f[1]), std::string(f[2])});
  }
  return list;
}

Result<stashAt> stashRef(const Ctx& ctx, const std::string& dir, const std::string& id) {
  auto list = Stashes(ctx, dir);
  if (!list) return Fail(list.error());
  // An id found at index 2 gives "stash@{2}". An empty id matches nothing, and a stash beyond the
  // first MaxStashes is not found either.
  for (size_t i = 0; i < list->size() && !id.empty(); ++i)
    if ((*list)[i].ID == id) return stashAt{"stash@{" + std::to_string(i) + "}", (*list)[i]};
  return Fail(api::CodedErr(api::CodeNotFound, "that stash is not there any more"));
}

qm::Status StashChanges(const Ctx& ctx, const std::string& dir, const std::string& message, bool untracked,
                        const std::vector<std::string>& paths) {
  if (auto s = startsOperation(ctx, dir); !s) return Fail(s.error());
  if (!oneLine(message)) return Fail(notOneLine());
  if (paths.size() > MaxStashPaths)
    return Fail(api::Errorf(api::CodeTooLarge, "a stash names at most %d files", int(MaxStashPaths)));
  for (const auto& p : paths)
    if (auto v = visible(dir, p); !v) return Fail(v.error());
  // "git stash push" reports success even when there is nothing to save, so the status is read to
  // tell the caller.
  auto st = Status(ctx, "", dir);
  if (!st) return Fail(st.error());
  bool any = false;
  for (const auto& c : st->Changes) {
    // Only a change's current name is compared; the old name of a rename plays no part.
    if (!paths.empty() && std::find(paths.begin(), paths.end(), c.Path) == paths.end()) continue;
    // Index "?" marks an untracked file, which counts only when untracked files were asked for.
    if (untracked || c.Index != "?") {
      any = true;
      break;
    }
  }
  if (!any) return Fail(api::CodedErr(api::CodeConflict, "there are no changes to stash"));
  Args args{"stash", "push"};
  if (untracked) args.push_back("--include-untracked");
  if (!message.empty()) args.insert(args.end(), {"--message", message});
  args.push_back("--");
  // Without a pathspec git would stash the whole working tree; "." keeps it to dir.
  if (paths.empty()) args.push_back(".");
  for (const auto& p : paths) args.push_back(":(literal)" + p);
  // A push moves every older stash down by one, "stash@{0}" to "stash@{1}", so it must not fall
  // between another request's lookup and its command.
  auto held = holdStashes(dir);
  if (auto r = gitx::WriteIndex(dir, "", args); !r) return Fail(gitFailed(r.error()));
  return {};
}

Result<std::vector<ConflictFile>> Unstash(const Ctx& ctx, const std::string& dir, const std::string& id, bool keep) {
  if (auto s = startsOperation(ctx, dir); !s) return Fail(s.error());
  // The position is thrown away: this only makes sure that the id is a listed stash and not some
  // other commit.
  if (auto at = stashRef(ctx, dir, id); !at) return Fail(at.error());
  // By the commit id itself: no position can shift under it.
  auto conflicts = mayConflict(ctx, dir, {"stash", "apply", id});
  // After a conflict the stash stays on the list, whatever keep says.
  if (!conflicts || keep || !conflicts->empty()) return conflicts;
  // The changes are in the checkout by now, so an error from here concerns only the list.
  if (auto d = DropStash(ctx, dir, id); !d) return Fail(d.error());
  return std::vector<ConflictFile>{};
}

Result<std::vector<ConflictFile>> StashBranch(const Ctx& ctx, const std::string& dir, const std::string& id,
                                              const std::string& name) {
  if (auto s = startsOperation(ctx, dir); !s) return Fail(s.error());
  if (auto r = checkRefName(ctx, dir, "refs/heads/", name, "that is not a branch name"); !r) return Fail(r.error());
  auto held = holdStashes(dir);
  auto at = stashRef(ctx, dir, id);
  if (!at) return Fail(at.error());
  // git drops the stash after a branch only when it is given as "stash@{n}", so the position is
  // used here and not the id. The lock is held from the lookup to the end of the command.
  return mayConflict(ctx, dir, {"stash", "branch", name, at->ref});
}

Result<StashDropped> DropStash(const Ctx& ctx, const std::string& dir, const std::string& id) {
  auto held = holdStashes(dir);
  return dropHeld(ctx, dir, id);
}

qm::Status RestoreStash(const Ctx& ctx, const std::string& dir, const std::string& commit, const std::string& message) {
  if (auto s = repoAsking(ctx, dir, {}); !s) return Fail(s.error());
  if (!fullID(commit)) return Fail(api::CodedErr(api::CodeInvalid, "a stash is named by its full commit id"));
  if (!oneLine(message)) return Fail(notOneLine());
  if (!resolveCommit(ctx, dir, commit))
    return Fail(api::CodedErr(api::CodeNotFound, "git no longer has that stash"));
  // Prints the commit followed by its parents. A stash has its base and its index as parents, and
  // a third for untracked files, so it gives three or four words; an ordinary commit gives two and
  // a root commit one.
  auto parents = gitx::ReadOnly(ctx, dir, {"rev-list", "--parents", "-n", "1", "--end-of-options", commit});
  if (!parents) return Fail(gitFailed(parents.error()));
  size_t words = 0;
  for (std::string_view w : gitx::Split(base::TrimSpace(*parents), ' '))
    for (std::string_view x : gitx::Split(w, '\n'))
      if (!base::TrimSpace(x).empty()) ++words;
  if (words <= 2) return Fail(api::CodedErr(api::CodeInvalid, "that commit is not a stash"));
  // Covers both the search and the store; otherwise two requests could each find the stash missing
  // and put it back twice.
  auto held = holdStashes(dir);
  auto list = Stashes(ctx, dir);
  if (!list) return Fail(list.error());
  if (std::any_of(list->begin(), list->end(), [&](const Stash& s) { return s.ID == commit; }))
    return Fail(api::CodedErr(api::CodeConflict, "that stash is on the list already"));
  // The message becomes the reflog subject, which is where Stashes reads it from.
  if (auto r = gitx::WriteIndex(dir, "", {"stash", "store", "-m", message, commit}); !r)
    return Fail(gitFailed(r.error()));
  return {};
}

}  // namespace qm::vcs
