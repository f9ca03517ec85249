/*
 * Commits ticked changes, or amends the last commit, by running git commit while the guard from
 * writing() is held. CommitStaged and Amend both lead to commit(), which checks the repository's
 * state, puts the message in a temporary file and takes one of two routes. commitOfIndex commits
 * the staged content of the ticked files from a copy of the index; otherwise commitArgs shapes a
 * run on the repository's own index. After an amend, amendedExpected checks which commit was
 * replaced, because the branch can move between the first check and git's run.
 */
#include "host/vcs/commit.hpp"

#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "host/api/errors.hpp"
#include "host/vcs/commits.hpp"
#include "host/vcs/operation.hpp"
#include "host/vcs/stage.hpp"
#include "host/vcs/status.hpp"
#include "lib/base/text.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/names.hpp"
#include "lib/gitx/text.hpp"
#include "lib/store/store.hpp"

namespace qm::vcs {

namespace {

constexpr std::string_view AmendedOther = "the branch had a new commit when the amend ran, so it amended that one instead";

Error amendNeedsHead() { return api::CodedErr(api::CodeInvalid, "an amend names the commit it replaces"); }

// Removes the file when the call ends.
struct removeAtEnd {
  std::string path;
  ~removeAtEnd() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// The first ticked change that renames a file in the case of its letters only.
bool caseOnlyRename(const std::vector<Change>& ticked) {
  // From "readme.md" to "README.md" counts: the names differ, yet are equal once case is folded.
  for (const auto& c : ticked)
    if (!c.From.empty() && c.From != c.Path && base::EqualFold(c.From, c.Path)) return true;
  return false;
}

// The parents of the commit as git lists them, or a text that matches nothing.
std::string parentsOf(const Ctx& ctx, const std::string& folder, const std::string& commit) {
  // "^@" means all parents, so a merge gives several lines and a root commit gives none. Two root
  // commits therefore compare as equal.
  auto out = gitx::ReadOnly(ctx, folder, {"rev-parse", gitx::EndOfOptions, commit + "^@"});
  if (!out) return "?" + commit;
  // git 2.39 echoes the "--end-of-options" it was given as a line of its own.
  std::string kept;
  for (std::string_view l : gitx::Split(base::TrimSpace(*out), '\n')) {
    if (base::TrimSpace(l) == gitx::EndOfOptions) continue;
    kept += base::TrimSpace(l);
    kept += '\n';
  }
  return kept;
}

// Index entries of the listed names set back to the head's.
Args restoreStaged() {
  Args a{"restore", "--source=HEAD", "--staged"};
  a.insert(a.end(), pathspecsFromInput().begin(), pathspecsFromInput().end());
  return a;
}

}  // namespace

// The returned file is closed and belongs to the caller, who has to remove it. On failure it is
// removed here.
Result<std::string> messageFile(const std::string& message) {
  auto f = store::CreateTemp(gitx::tempDir() + "/", "quillmere-commit-");
  if (!f) return Fail(f.error());
  Error werr;
  // A write may take only part of the text, so the loop goes on from what was accepted and retries
  // when a signal interrupts it.
  for (size_t at = 0; at < message.size();) {
    ssize_t n = ::write(f->fd, message.data() + at, message.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      werr = base::PathErr("write", f->path, errno);
      break;
    }
    at += size_t(n);
  }
  Error cerr;
  // Closed even after a failed write, so the descriptor is not leaked, and checked because a write
  // error can first show up here.
  if (::close(f->fd) != 0) cerr = base::PathErr("close", f->path, errno);
  if (werr || cerr) {
    ::unlink(f->path.c_str());
    return Fail(base::Join({werr, cerr}));
  }
  return f->path;
}

// For commits that take the whole index: a staged change that was not ticked would slip in, so the
// first one found is refused by name.
qm::Status stagedLeftOut(const std::vector<Change>& changes, const std::vector<std::string>& paths,
                         const std::string& reason) {
  std::unordered_set<std::string_view> ticked(paths.begin(), paths.end());
  for (const auto& c : changes)
    if (staged(c) && !ticked.contains(c.Path))
      return Fail(api::CodedErr(api::CodeConflict, reason + ": select " + c.Path + " too, or unstage it"));
  return {};
}

// Explains a commit that has already failed: true when no ticked name differs between the index
// and HEAD. With renames off, both names of a rename are listed, hence the test of From. If the
// diff itself fails the answer is false, so the caller reports git's own error.
bool nothingStaged(const Ctx& ctx, const std::string& folder, const std::vector<Change>& ticked) {
  auto out = gitx::ReadOnly(ctx, folder, {"diff", "--cached", "--name-only", "--no-renames", "--relative", "-z", "HEAD"});
  if (!out) return false;
  std::unordered_set<std::string_view> names;
  for (std::string_view n : gitx::Split(*out, '\0'))
    if (!n.empty()) names.insert(n);
  for (const auto& c : ticked)
    if (names.contains(c.Path) || (!c.From.empty() && names.contains(c.From))) return false;
  return true;
}

// A whole or case-rename commit takes the index as it stands, so it passes no names. The rest use
// --only, which commits the named files and leaves other staged work out.
commitCommand commitArgs(const std::string& messageFile, const std::vector<Change>& ticked, bool amend, bool whole,
                         bool caseRename) {
  commitCommand c;
  c.args = {"commit", "-F", messageFile};
  if (whole) return c;
  if (caseRename) {
    if (amend) c.args.push_back("--amend");
    return c;
  }
  c.args.push_back("--only");
  // With --only and --amend git accepts an empty list of names, and then rewrites just the message
  // without taking in what is staged.
  if (amend || ticked.empty()) c.args.push_back("--amend");
  if (ticked.empty()) return c;
  c.args.insert(c.args.end(), pathspecsFromInput().begin(), pathspecsFromInput().end());
  c.input = specs(ticked, everyName);
  return c;
}

// Say A and B are staged, C is not, and A and C are ticked. C is staged, the index is copied, B is
// set back to HEAD in the copy, and the commit made from the copy holds A and C. B stays staged in
// the repository's own index.
qm::Status commitOfIndex(const Ctx& ctx, const std::string& folder, const std::vector<Change>& ticked,
                         const std::string& messageFile, const StatusResult& status, bool amend) {
  std::vector<Change> fresh;
  // Changes already staged are not staged again, so later edits to such a file stay out of the
  // commit.
  for (const auto& c : ticked)
    if (!staged(c)) fresh.push_back(c);
  if (auto r = stage(folder, fresh); !r) return r;
  // Whatever fails from here leaves the repository's index as it was.
  auto undo = [&](Error e) -> qm::Status {
    if (!fresh.empty()) (void)unstage(ctx, folder, status.Head, specs(fresh, everyName));
    return Fail(std::move(e));
  };
  // Copied only after staging, so that the copy has the fresh entries too.
  auto idx = gitx::CopiedIndex(ctx, folder);
  if (!idx) return undo(gitFailed(idx.error()));
  std::unordered_set<std::string_view> names;
  for (const auto& c : ticked) {
    names.insert(c.Path);
    if (!c.From.empty()) names.insert(c.From);
  }
  std::vector<Change> others;
  for (const auto& c : status.Changes)
    if (staged(c) && !names.contains(c.Path)) others.push_back(c);
  // A name shared with a ticked change is kept out of the reset. If a rename from old to new is
  // not ticked but a change to old is, only new is set back.
  std::string list = specs(others, [&](const Change&, const std::string& n) { return !names.contains(n); });
  Error failed;
  if (!list.empty()) {
    // Before the first commit there is no HEAD to restore from, so the entries are removed from
    // the copy instead.
    qm::Status r = status.Head.empty() ? removeFromIndex(ctx, folder, list, idx->Path())
                                       : gitx::WriteIndexIn(folder, idx->Path(), list, restoreStaged());
    if (!r) failed = gitFailed(r.error());
  }
  if (!failed) {
    Args a{"commit", "-F", messageFile};
    if (amend) a.push_back("--amend");
    if (auto r = gitx::WriteIndexIn(folder, idx->Path(), "", a); !r) failed = gitFailed(r.error());
  }
  (void)idx->Cleanup();
  // Failures are collected up to here so that the copy is cleaned up on either outcome.
  if (failed) return undo(std::move(failed));
  return {};
}

// An amend keeps the parents of the commit it replaces. If B on parent A was expected, the result
// must also have parent A. Had C landed on B first, the result would have parent B, and the
// mismatch shows that C was amended instead.
qm::Status amendedExpected(const Ctx& ctx, const std::string& folder, const std::string& newHead,
                           const std::string& expected) {
  std::string parents = parentsOf(ctx, folder, newHead);
  if (parents == parentsOf(ctx, folder, expected)) return {};
  auto before = gitx::ReadOnly(ctx, folder, {"rev-parse", "--verify", "--quiet", "HEAD@{1}"});
  std::string prev = before ? std::string(base::TrimSpace(*before)) : std::string();
  // The previous head is put back only if it has the new commit's parents, as the replaced commit
  // must. Otherwise HEAD@{1} may be something else, and nothing is moved.
  if (before && commitID(prev) && parentsOf(ctx, folder, prev) == parents) {
    // Naming newHead as the old value makes git refuse the move if HEAD has changed again. Only
    // the ref moves; the index and the files stay.
    if (gitx::WriteIndex(folder, "", {"update-ref", "-m", std::string(UndoAmendReflog), "HEAD", prev, newHead}))
      return Fail(api::CodedErr(api::CodeConflict, std::string(AmendedOther)));
    return Fail(api::CodedErr(api::CodeConflict,
                              std::string(AmendedOther) + ", and moved again: git reflog has the commit it replaced"));
  }
  return Fail(api::CodedErr(api::CodeConflict, std::string(AmendedOther) + ": git reflog has the commit it replaced"));
}

// Returns the new head's id. The checks on message, operation, head and conflicts come before
// anything is staged, so a refusal there changes nothing. In this body staged is the parameter and
// hides the function of that name.
Result<std::string> commit(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& paths,
                           const std::string& message, const std::string& expectedHead, bool amend, bool staged) {
  if (base::TrimSpace(message).empty()) return Fail(api::CodedErr(api::CodeInvalid, "the commit message is empty"));
  auto guard = writing(ctx, folder);
  if (!guard) return Fail(guard.error());
  const std::string& op = guard->operation;
  if (amend && !op.empty())
    return Fail(api::CodedErr(api::CodeConflict, "a " + op + " is in progress: finish or abort it before amending"));
  if (op == "rebase") return Fail(api::CodedErr(api::CodeConflict, "a rebase is under way: continue it, and it commits"));
  // Git refuses a commit of selected files during a merge, so these operations are concluded with
  // the whole index.
  const bool whole = op == "merge" || op == "cherry-pick" || op == "revert";

  std::vector<Change> ticked;
  StatusResult status;
  // An amend or a whole commit may come without paths, to change only the message or to conclude
  // the operation. It then needs just the status.
  if (!paths.empty() || (!amend && !whole)) {
    auto c = selected(ctx, folder, paths);
    if (!c) return Fail(c.error());
    ticked = std::move(c->changes);
    status = std::move(c->status);
  } else {
    auto s = Status(ctx, "", folder);
    if (!s) return Fail(s.error());
    status = std::move(*s);
  }
  if (!expectedHead.empty() && expectedHead != status.Head)
    return Fail(api::CodedErr(api::CodeConflict, "the branch has a new commit since the changes were listed"));
  // With nothing ticked, each listed change is checked for a conflict, not only the chosen ones.
  for (const auto& c : ticked.empty() ? status.Changes : ticked)
    if (c.Conflict) return Fail(api::CodedErr(api::CodeGit, c.Path + " has an unresolved merge conflict"));
  const bool caseRename = caseOnlyRename(ticked);
  // In this mode commitOfIndex does its own staging, so the block below must not stage the ticked
  // files: that would pull in their unstaged edits.
  const bool indexMode = staged && !whole && !ticked.empty();
  if (!indexMode) {
    if (whole || caseRename) {
      std::string reason = whole ? "a " + op + " is committed whole"
                                 : std::string("a rename of only the case of a name is committed with everything staged");
      if (auto r = stagedLeftOut(status.Changes, paths, reason); !r) return Fail(r.error());
    }
    if (auto r = stage(folder, ticked); !r) return Fail(r.error());
  }
  auto file = messageFile(message);
  if (!file) return Fail(file.error());
  // Has to live until git has read the message, and removes the file on each return from here on.
  removeAtEnd removing{*file};
  qm::Status ran;
  if (indexMode) {
    ran = commitOfIndex(ctx, folder, ticked, *file, status, amend);
  } else {
    commitCommand cmd = commitArgs(*file, ticked, amend, whole, caseRename);
    ran = gitx::WriteIndex(folder, cmd.input, cmd.args);
  }
  if (!ran) {
    if (!ticked.empty() && nothingStaged(ctx, folder, ticked))
      return Fail(api::CodedErr(api::CodeGit, "Git found nothing to commit in the files you ticked."));
    return Fail(gitFailed(ran.error()));
  }
  auto head = line(ctx, folder, {"rev-parse", "HEAD"});
  if (!head) return Fail(head.error());
  // The earlier head check ran before git did, so another process could have committed in between.
  if (amend)
    if (auto r = amendedExpected(ctx, folder, *head, expectedHead); !r) return Fail(r.error());
  return std::move(*head);
}

Result<std::string> CommitStaged(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& paths,
                                 const std::string& message, const std::string& expectedHead, bool amend) {
  // An empty head would skip the early check and leave amendedExpected nothing to compare with.
  if (amend && expectedHead.empty()) return Fail(amendNeedsHead());
  return commit(ctx, folder, paths, message, expectedHead, amend, true);
}

Result<std::string> Amend(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& paths,
                          const std::string& message, const std::string& expectedHead) {
  if (expectedHead.empty()) return Fail(amendNeedsHead());
  // The final false selects the route that takes the ticked files as they are on disk, where
  // CommitStaged prefers their staged content.
  return commit(ctx, folder, paths, message, expectedHead, true, false);
}

}  // namespace qm::vcs
