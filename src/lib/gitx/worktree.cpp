/*
 * Lists, creates and removes git worktrees by running git and reading its output. parseWorktrees
 * turns git's listing into records the other operations search, and paths are compared through
 * foldPath because one folder can be spelled in several ways. Adding makes the branch first and
 * the worktree second, and undoNewBranch takes back what a failed attempt left. Removing asks git
 * first and deletes the folder directly only when git no longer lists it but it is still on disk.
 * No listing is kept between calls.
 */
#include "lib/gitx/worktree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>

#include "lib/base/gofmt.hpp"
#include "lib/gitx/dirs.hpp"
#include "lib/gitx/errors.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/temp.hpp"
#include "lib/gitx/text.hpp"
#include "lib/guard/guard.hpp"
#include "lib/store/store.hpp"

namespace qm::gitx {

namespace {

// The most threads ListDetailed reads with, the calling thread included.
constexpr int Readers = 8;
// The most times a git command is run when a concurrent worktree change makes it fail.
constexpr int Attempts = 5;

std::string lastElement(const std::string& p) {
  std::string c = base::Clean(p);
  size_t s = c.rfind('/');
  return s == std::string::npos ? c : c.substr(s + 1);
}

// lstat does not follow a link, so a dangling link still counts as existing and its name as
// occupied. An error of another kind also reads as not existing.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Runs under the background context, so only the timeout ends it early. slow differs just in using
// the longer timeout, for commands that write or delete a whole working tree.
captured quick(const std::string& dir, const Args& args) {
  return runCapture(Ctx::Background(), tuning().readTimeout, dir, args);
}

captured slow(const std::string& dir, const Args& args) {
  return runCapture(Ctx::Background(), tuning().longTimeout, dir, args);
}

// The wait grows with the attempt: the third waits three times the configured step.
void pause(int attempt) { std::this_thread::sleep_for(waits().worktreeStep * attempt); }

// Deletes a folder with everything in it without following links.
Status deleteTree(const std::string& folder) {
  // Cleaned first so that the parent and the last element come from the same spelling;
  // removeBeneath needs them apart, as an open folder and a name inside it.
  std::string clean = base::Clean(folder);
  std::string parent = base::Dir(clean);
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(base::PathErr("open", parent, errno));
  Status s = removeBeneath(fd, lastElement(clean), clean);
  ::close(fd);
  return s;
}

}  // namespace

// ---- listing ----

std::string Worktree::Label() const {
  if (!Branch.empty()) return Branch;
  // Reached when git's listing names no branch. The status may still know one, for example during
  // an operation, which is then added in brackets.
  if (!Status.Branch.empty()) {
    if (!Status.Operation.empty()) return Status.Branch + " (" + Status.Operation + ")";
    return Status.Branch;
  }
  // The size check keeps a shorter or empty commit id from being shown as if it were an
  // abbreviated one.
  if (Detached && Head.size() > 6) return "detached@" + Head.substr(0, 7);
  return lastElement(Path);
}

// Reads blocks of lines, each opened by a "worktree" line and closed by a blank line, the next
// "worktree" line or the end of the text. Lines outside a block are skipped.
std::vector<Worktree> parseWorktrees(std::string_view porcelain, const std::string& dir) {
  auto spell = respeller(dir);
  std::vector<Worktree> out;
  Worktree cur;
  bool open = false;
  auto finish = [&] {
    if (open && !cur.Path.empty()) out.push_back(std::move(cur));
    // A moved-from record has unspecified contents, so it is replaced by a fresh one before the
    // next block fills it.
    cur = Worktree();
    open = false;
  };
  for (std::string_view line : Split(porcelain, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      finish();
      continue;
    }
    size_t sp = line.find(' ');
    // Without a space sp is npos and the word is the whole line. For "locked some reason" the word
    // is "locked" and the reason is dropped.
    std::string_view word = line.substr(0, sp);
    std::string_view value = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    if (word == "worktree") {
      finish();
      open = true;
      cur.Path = spell(base::Clean(value));
      continue;
    }
    if (!open) continue;
    if (word == "HEAD") cur.Head = std::string(value);
    else if (word == "branch") cur.Branch = std::string(value.starts_with("refs/heads/") ? value.substr(11) : value);
    else if (word == "bare") cur.Bare = true;
    else if (word == "detached") cur.Detached = true;
    else if (word == "locked") cur.Locked = true;
    else if (word == "prunable") cur.Prunable = true;
  }
  // Stores the last block when the text does not end in a blank line.
  finish();
  // Git lists the main worktree first.
  if (!out.empty()) out[0].Main = true;
  return out;
}

Result<std::vector<Worktree>> listCtx(const Ctx& ctx, const std::string& dir) {
  auto c = runCapture(ctx, tuning().readTimeout, dir, {"worktree", "list", "--porcelain"});
  if (c.err) return Fail(c.err);
  return parseWorktrees(c.out, dir);
}

Result<std::vector<Worktree>> List(const std::string& dir) { return listCtx(Ctx::Background(), dir); }

// Fills in the status of the listed worktrees in parallel. Bare and prunable entries are left out
// and keep their default status; one that cannot be read gets the unreadable status without
// failing the list.
Result<std::vector<Worktree>> ListDetailed(const std::string& dir) {
  auto list = List(dir);
  if (!list) return list;
  std::vector<size_t> todo;
  for (size_t i = 0; i < list->size(); ++i)
    if (!(*list)[i].Bare && !(*list)[i].Prunable) todo.push_back(i);
  std::atomic<size_t> next{0};
  auto reader = [&] {
    // fetch_add hands each index to a single thread, so no two threads write the same record. The
    // vector is not resized while they run, which keeps the references valid.
    for (size_t k; (k = next.fetch_add(1)) < todo.size();) {
      Worktree& w = (*list)[todo[k]];
      Error panicked = guard::Do("reading a worktree's status", [&] {
        auto s = StatusKeyed(w.Path);
        w.Status = s ? std::move(*s) : unreadableStatus();
      });
      if (panicked) w.Status = unreadableStatus();
    }
  };
  size_t n = std::min<size_t>(Readers, todo.size());
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread is a reader too: three worktrees need two extra
  // threads.
  for (size_t i = 1; i < n; ++i) {
    try {
      threads.emplace_back(reader);
    } catch (const std::system_error&) {
      break;  // the readers already running take the rest
    }
  }
  if (n > 0) reader();
  // The threads write into list through references, so they must be finished before it is
  // returned.
  for (auto& t : threads) t.join();
  return list;
}

// ---- folders for new worktrees ----

std::string worktreeSegment(std::string_view name) {
  std::string out;
  bool inRun = false;
  size_t i = 0;
  while (i < name.size()) {
    utf8proc_int32_t r;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(name.data() + i),
                              utf8proc_ssize_t(name.size() - i), &r);
    // A byte that is not valid UTF-8 is skipped alone and treated as a character to replace, so
    // the loop moves on and can pick up at the next valid one.
    size_t len = n > 0 ? size_t(n) : 1;
    bool keep = false;
    if (n > 0) {
      if (r == '-' || r == '.' || r == '_') {
        keep = true;
      } else {
        auto cat = utf8proc_category(r);
        keep = cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
               cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO || cat == UTF8PROC_CATEGORY_ND;
      }
    }
    if (keep) {
      out.append(name.substr(i, len));
      inRun = false;
    } else if (!inRun) {
      out += '-';
      inRun = true;
    }
    i += len;
  }
  // Trimming dots and dashes at both ends leaves nothing of "..", which then falls back to
  // "worktree".
  auto trimmed = [](char c) { return c == '-' || c == '.' || c == ' '; };
  size_t b = 0, e = out.size();
  while (b < e && trimmed(out[b])) ++b;
  while (e > b && trimmed(out[e - 1])) --e;
  out = out.substr(b, e - b);
  return out.empty() ? "worktree" : out;
}

// Gives paths one spelling for comparison. A folder that does not exist yet, or no longer does,
// cannot be resolved itself, so its parent is resolved and the last element added; if that fails
// too, the cleaned path has to do.
std::string foldPath(const std::string& path) {
  std::string clean = base::Clean(path);
  if (auto r = EvalSymlinks(clean)) return *r;
  if (auto p = EvalSymlinks(base::Dir(clean))) return base::Join({*p, lastElement(clean)});
  return clean;
}

bool samePath(const std::string& a, const std::string& b) { return foldPath(a) == foldPath(b); }

// Proposes one sibling folder of the repository's root per segment, in the same order. Nothing is
// created, so a proposal can be taken by someone else before it is used.
std::vector<std::string> WorktreePaths(const std::string& dir, const std::vector<std::string>& segments) {
  std::string clean = base::Clean(dir);
  auto root = Root(clean);
  std::string top = root ? *root : clean;
  std::string parent = base::Dir(top);
  std::string base = lastElement(top);

  // Registered paths are included because a worktree whose folder is missing still occupies its
  // path in git. If the listing fails, only the check on disk remains.
  std::set<std::string> taken;
  if (auto list = List(top))
    for (const auto& w : *list) taken.insert(foldPath(w.Path));

  std::vector<std::string> out;
  for (const auto& seg : segments) {
    std::string name = base + "-" + worktreeSegment(seg);
    auto isTaken = [&](const std::string& c) { return taken.count(foldPath(c)) > 0 || exists(c); };
    std::string candidate = base::Join({parent, name});
    // Tries name, name-2 and so on up to name-99; when that is taken as well, the current time in
    // nanoseconds becomes the suffix.
    for (int n = 2; isTaken(candidate); ++n) {
      if (n > 99) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        candidate = base::Join({parent, name + "-" + std::to_string(ns)});
        break;
      }
      candidate = base::Join({parent, name + "-" + std::to_string(n)});
    }
    // Recorded so that equal segments in one call get different folders: two of "x" in "app" give
    // "app-x" and "app-x-2".
    taken.insert(foldPath(candidate));
    out.push_back(candidate);
  }
  return out;
}

std::string DefaultWorktreePath(const std::string& dir, const std::string& branch) {
  // The result has one path per segment, so the first element exists.
  return WorktreePaths(dir, {branch})[0];
}

// ---- adding ----

bool concurrentWorktreeChange(const Error& err) {
  // Recognises git failing to read another worktree's administrative files, as happens while that
  // one is being added or removed. Both fragments must appear, in the error text or in git's
  // output.
  if (!err) return false;
  std::string t = err.Text() + "\n" + ErrorOutput(err);
  return Contains(t, "failed to read") && Contains(t, "/worktrees/");
}

Status AddNewBranchFrom(const std::string& dir, const std::string& folder, const std::string& branch,
                        const std::string& start) {
  if (branch.empty()) return Fail(newGitError("a new worktree needs a branch name"));
  std::string taken =
      base::Sprintf("a branch called %s already exists, so it was not taken for a new worktree", branch);
  if (branchExists(dir, branch)) return Fail(newGitError(taken));
  if (quick(dir, {"check-ref-format", "--branch", branch}).err)
    return Fail(newGitError(base::Sprintf("%q cannot be a branch name", branch)));
  std::string from = start.empty() ? "HEAD" : start;
  // "^{commit}" makes git follow a tag to its commit and refuse other objects; "--end-of-options"
  // keeps a start that begins with a dash from being read as an option.
  auto commit = quick(dir, {"rev-parse", "--verify", "-q", "--end-of-options", from + "^{commit}"});
  if (commit.err && start.empty())
    return Fail(newGitError(
        "nothing is committed yet, so a new worktree would have none of the files; commit them first"));
  if (commit.err) return Fail(newGitError(base::Sprintf("%q is not a commit a new worktree can start from", start)));
  std::string oid(base::TrimSpace(commit.out));

  // The branch is made first, refused by git if it exists by now, so a failed
  // add only ever takes back a branch it made itself, never a concurrent winner's.
  auto made = quick(dir, {"update-ref", "-m", "branch: Created from " + from, "refs/heads/" + branch, oid, ""});
  if (made.err) {
    // Somebody may have made the branch since the check above, so it is looked up again to give
    // the clearer message.
    if (branchExists(dir, branch)) return Fail(newGitError(taken));
    return Fail(made.err);
  }
  Args args = {"worktree", "add", "--", folder, branch};
  Error err;
  for (int attempt = 1;; ++attempt) {
    err = slow(dir, args).err;
    if (!err) return {};
    if (!concurrentWorktreeChange(err) || attempt >= Attempts) break;
    // Between attempts only the unfinished worktree is taken back; the branch stays because the
    // next add checks it out. With five attempts the pauses are 1, 2, 3 and 4 steps long.
    if (!undoNewBranch(dir, folder, branch, "")) return Fail(err);
    pause(attempt);
  }
  auto undone = undoNewBranch(dir, folder, branch, oid);
  if (undone) return Fail(err);
  // Reports both failures, as the caller now has something left over to clear up, and keeps git's
  // error as the wrapped cause.
  return Fail(base::Wrap(err.Text() + " (" + undone.error().Text() + ")", {err}));
}

Status AddNewBranch(const std::string& dir, const std::string& folder, const std::string& branch) {
  return AddNewBranchFrom(dir, folder, branch, "");
}

Status undoNewBranch(const std::string& dir, const std::string& folder, const std::string& branch,
                     const std::string& madeAt) {
  // The change that broke the add can break the listing as well, so it is retried under the same
  // rule and limit.
  Result<std::vector<Worktree>> list = List(dir);
  for (int call = 1; !list && concurrentWorktreeChange(list.error()) && call < Attempts; ++call) {
    pause(call);
    list = List(dir);
  }
  if (!list) return Fail(list.error());
  bool usedElsewhere = false;
  for (const auto& w : *list) {
    if (w.Branch != branch) continue;
    if (!samePath(w.Path, folder)) {
      usedElsewhere = true;
      continue;
    }
    // Git wants force given twice to remove a worktree that is locked, which one still being set
    // up can be.
    auto c = slow(dir, {"worktree", "remove", "-f", "-f", "--", w.Path});
    if (c.err) return Fail(base::Errorf("its unfinished worktree at %s could not be removed: %w", folder, c.err));
  }
  // Only while it still points where it was made: a commit on it since is someone's work.
  if (madeAt.empty() || usedElsewhere) return {};
  // Passing the old commit lets git compare and delete in one step. The result is not looked at,
  // so a branch that has moved on is kept and the undo still succeeds.
  quick(dir, {"update-ref", "-d", "refs/heads/" + branch, madeAt});
  return {};
}

// ---- removing ----

Status Remove(const std::string& dir, const std::string& folder, bool force) {
  if (base::TrimSpace(folder).empty()) return Fail(newGitError("which worktree? no path was given"));
  auto list = List(dir);
  if (!list) return Fail(list.error());
  // Points into list, which must stay alive and unchanged while entry is used.
  const Worktree* entry = nullptr;
  for (const auto& w : *list)
    if (samePath(w.Path, folder)) {
      entry = &w;
      break;
    }
  if (!entry) return Fail(newGitError(folder + " is not a worktree of this repository"));
  if (entry->Locked && !entry->Prunable)
    return Fail(newGitError(base::Sprintf("%s is locked, so it is kept; unlock it first with: git worktree unlock %q",
                                          entry->Label(), entry->Path)));
  // With the folder gone there is nothing to delete, only git's record, and pruning clears that
  // along with other stale records.
  if (!exists(folder)) {
    auto p = Prune(dir);
    if (!p) return Fail(p.error());
    return {};
  }

  Args args = {"worktree", "remove"};
  if (force) args.push_back("--force");
  args.push_back("--");
  args.push_back(folder);
  Error err = quick(dir, args).err;
  if (!err) return {};

  // Git's refusal may come from uncommitted work, so the status is read to say how much there is.
  // With force the caller has already accepted losing it.
  if (!force) {
    WorktreeStatus s = StatusOf(folder);
    if (s.HasChanges())
      return Fail(newGitError(base::Sprintf(
          "%s has uncommitted work now (%d changed, %d new); refresh the list and remove it again to discard it, "
          "or commit it first",
          lastElement(folder), s.Dirty, s.Untracked)));
  }
  // Git can drop its record and then fail to delete the folder. Only if a new listing succeeds
  // without this path and the folder still exists is it deleted here; otherwise git's own error is
  // returned.
  auto again = List(dir);
  if (!again || !exists(folder)) return Fail(err);
  for (const auto& w : *again)
    if (samePath(w.Path, folder)) return Fail(err);
  auto deleted = store::Retry([&] { return deleteTree(folder); });
  if (!deleted)
    return Fail(newGitError(base::Sprintf(
        "%s is no longer a worktree, but its folder could not be deleted: %s. Close whatever is using %s, then "
        "delete the folder.",
        lastElement(folder),
        "another program may have it open, such as a virus scanner, the search indexer, an editor or a build",
        folder)));
  return {};
}

Status DeleteBranch(const std::string& dir, const std::string& name) {
  // A leading dash would be read as an option. The blank check comes first, so name[0] is read
  // only from a name with some content.
  if (base::TrimSpace(name).empty() || name[0] == '-')
    return Fail(newGitError(base::Sprintf("%q is not a branch that can be deleted", name)));
  // -D deletes the branch even if its commits are not merged anywhere, so asking the user is up to
  // the caller.
  auto c = quick(dir, {"branch", "-D", name});
  if (c.err) return Fail(c.err);
  return {};
}

// The count is the number of non-blank lines git writes to its error stream, where the verbose
// prune reports what it removes.
Result<int> Prune(const std::string& dir) {
  auto c = quick(dir, {"worktree", "prune", "--verbose"});
  if (c.err) return Fail(c.err);
  int n = 0;
  for (std::string_view line : Split(c.stderrText, '\n'))
    if (!base::TrimSpace(line).empty()) ++n;
  return n;
}

}  // namespace qm::gitx
