/*
 * Lists, removes, discards and prunes the worktrees of a repository, and binds these operations to
 * the server's methods. worktreesKeyed builds the records and the reason each worktree is kept.
 * Removing and discarding list again under worktreeLock and decide from that fresh record, not
 * from what the client last saw. A discard first points a ref at the work, then removes by force;
 * PruneDiscarded later deletes such refs by the time written in their names. The handlers add what
 * surrounds an operation: the change notice, the audit entries and the word to the removal
 * listeners.
 */
#include "host/vcs/worktrees.hpp"

#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <optional>
#include <regex>

#include "host/api/errors.hpp"
#include "host/files/checkout.hpp"
#include "host/vcs/common.hpp"
#include "host/vcs/forecast.hpp"
#include "host/vcs/newworktree.hpp"
#include "host/vcs/refs.hpp"
#include "host/vcs/share.hpp"
#include "lib/base/closer.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/expiry/expiry.hpp"
#include "lib/gitx/dirs.hpp"
#include "lib/gitx/keep.hpp"
#include "lib/gitx/text.hpp"
#include "lib/gitx/worktree.hpp"

namespace qm::vcs {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t DiscardedDays = 30;
constexpr int64_t IgnoredOutput = 64 * MiB;
constexpr size_t IgnoredShown = 5;
constexpr std::string_view PruneSeen = "quillmere-prune-seen";

// The first reason that applies wins, and an empty string means the worktree may be removed.
// Dirty, Merged and Path of the record must be filled in before the call. The running test is
// asked only about a clean, merged worktree, so a dirty one with a live session is reported as
// dirty; DiscardWorktree therefore asks the test again.
std::string keptReason(const gitx::Worktree& w, const Worktree& r, const RunningTest& running) {
  if (w.Main) return std::string(KeptMain);
  if (w.Prunable) return std::string(KeptGone);
  if (w.Locked) return std::string(KeptLocked);
  if (w.Status.Unreadable) return std::string(KeptUnreadable);
  if (r.Dirty > 0) return std::string(KeptDirty);
  if (r.Merged) return running && running(r.Path) ? std::string(KeptSession) : std::string();
  return std::string(KeptUnmerged);
}

// The result points into the list and is valid only as long as the list is. Paths in the records
// are already cleaned, so only the argument needs it.
const Worktree* byPath(const std::vector<Worktree>& list, const std::string& path) {
  std::string clean = base::Clean(path);
  for (const auto& w : list)
    if (w.Path == clean) return &w;
  return nullptr;
}

// The record of a worktree about to go, listed afresh.
Result<Worktree> still(const Ctx& ctx, const std::string& folder, const std::string& path, const RunningTest& running) {
  auto list = worktreesKeyed(ctx, folder, running);
  if (!list) return Fail(list.error());
  const Worktree* w = byPath(list->worktrees, path);
  if (!w) return Fail(api::CodedErr(api::CodeNotFound, MsgWorktreeGone));
  return *w;
}

Error keptFor(const std::string& reason) { return api::CodedErr(api::CodeConflict, "this working tree is kept: " + reason); }

// The conflict of a worktree that went while its branch stayed.
Error branchKept(const std::string& branch, const Error& err) {
  const base::CodedError* c = api::AsCoded(err);
  return api::CodedErr(api::CodeConflict,
                       "the working tree was removed, but its branch " + branch + " was kept: " + protoMessage(err),
                       c ? c->detail : "");
}

// The host's one list share.
share<WorktreeList>& lists() {
  static share<WorktreeList> s;
  return s;
}

}  // namespace

// Counts the commits reachable from only one of two heads. For "a...b" git prints two numbers, so
// "3 5" gives onlyA 3 and onlyB 5. Both ids must be plain lowercase hex, which keeps options and
// revision expressions out of the command. A failure of any kind returns a fresh value with known
// false, never a half-filled one.
apartCount apart(const Ctx& ctx, const std::string& folder, const std::string& a, const std::string& b) {
  static const std::regex id("^[0-9a-f]{4,64}$");
  if (!std::regex_match(a, id) || !std::regex_match(b, id)) return {};
  auto out = gitx::ReadOnly(ctx, folder, {"rev-list", "--left-right", "--count", a + "..." + b, "--"});
  if (!out) return {};
  std::vector<std::string> words;
  for (std::string_view w : gitx::Fields(*out)) words.emplace_back(w);
  apartCount c;
  if (words.size() != 2) return {};
  for (int i = 0; i < 2; ++i) {
    const std::string& w = words[size_t(i)];
    int64_t& n = i == 0 ? c.onlyA : c.onlyB;
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), n);
    if (ec != std::errc() || end != w.data() + w.size() || n < 0) return {};
  }
  c.known = true;
  return c;
}

Result<keyedWorktrees> worktreesKeyed(const Ctx& ctx, const std::string& folder, const RunningTest& running) {
  std::optional<Result<std::vector<gitx::Worktree>>> listed;
  // The listing runs beside the repository questions to save time. It writes into the local
  // variable, so the wait has to come before the first return and before the result is read.
  Meanwhile listing = meanwhile(ctx, [&listed, folder] { listed = gitx::ListDetailed(folder); });
  auto where = repoAsking(ctx, folder, {});
  listing.Wait();
  if (!where) return Fail(where.error());
  if (!*listed) return Fail(gitFailed(listed->error()));

  // The main HEAD is sought in a pass of its own, so the comparisons below do not depend on the
  // order of the list.
  std::string mainHead;
  for (const auto& w : **listed)
    if (w.Main) mainHead = w.Head;
  keyedWorktrees out;
  for (const auto& w : **listed) {
    if (w.Bare) continue;
    Worktree r;
    r.Path = base::Clean(w.Path);
    r.Branch = w.Label();
    r.Main = w.Main;
    r.Dirty = w.Status.Dirty + w.Status.Untracked;
    r.Prunable = w.Prunable;
    if (!w.Main && !w.Prunable) {
      r.Made = madeByQuillmere(r.Path);
      if (!mainHead.empty() && !w.Head.empty()) {
        // Counts of 2 and 0 mean two commits behind, none ahead, and merged. When the count is
        // unknown both numbers stay 0 but Merged stays false, so the worktree is kept as unmerged
        // instead of looking removable.
        apartCount c = apart(ctx, folder, mainHead, w.Head);
        r.Behind = c.onlyA;
        r.Ahead = c.onlyB;
        r.Merged = c.known && c.onlyB == 0;
      }
    }
    out.keys[r.Path] = w.Status.Key;
    // Decided last, since it reads the path, the dirty count and the merged flag set above.
    r.Kept = keptReason(w, r, running);
    out.worktrees.push_back(std::move(r));
  }
  return out;
}

removal RemoveWorktree(const Ctx& ctx, const std::string& folder, const std::string& path, const RunningTest& running,
                       bool deleteBranch) {
  removal r;
  // Held from the fresh listing to the end of the removal, so that no other holder of this lock
  // can change the worktree between the check and the act.
  base::Lock held(worktreeLock());
  auto w = still(ctx, folder, path, running);
  if (!w) {
    r.err = w.error();
    return r;
  }
  if (!w->Kept.empty()) {
    r.err = keptFor(w->Kept);
    return r;
  }
  std::string branch;
  if (deleteBranch) {
    // Read while the folder still exists, because its HEAD goes with it. A detached HEAD is
    // refused here, before anything is removed.
    branch = gitx::CurrentBranch(w->Path);
    if (branch.empty() || !localBranch(ctx, folder, branch)) {
      r.err = api::CodedErr(api::CodeInvalid, "this working tree is not on a branch, so there is none to delete");
      return r;
    }
  }
  // Not forced, unlike the removal in DiscardWorktree, so git can still refuse a worktree that
  // became dirty after the listing.
  if (auto gone = gitx::Remove(folder, w->Path, false); !gone) {
    r.err = gitFailed(gone.error());
    return r;
  }
  if (!deleteBranch) return r;
  branchDeletion d = DeleteBranch(ctx, folder, branch, false);
  // Set even when the deletion failed. An error together with a branch name tells the remove
  // handler that the folder itself is gone.
  r.branch = branch;
  r.commit = d.deleted.Commit;
  r.shortCommit = d.deleted.Short;
  if (d.err) r.err = branchKept(branch, d.err);
  return r;
}

// Builds the ref name from the time in seconds and the folder's last path element, reduced to
// letters, digits, "-" and "_". At 1700000000, a folder "My tree_é" becomes "My-tree_-", is
// trimmed to "My-tree_", and gives "1700000000-My-tree_" after the prefix. PruneDiscarded reads
// the digits before the first "-", so the time must stay in front.
std::string discardedRef(const std::string& path, base::SysTime at) {
  std::string name;
  std::string clean = base::Clean(path);
  for (char ch : std::string(base::Base(clean))) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80 && (std::isalnum(c) || c == '-' || c == '_'))
      name += ch;
    else if (c < 0x80 || c >= 0xC0)
      name += '-';  // one for each character: continuation bytes add none
  }
  size_t from = name.find_first_not_of('-');
  name = from == std::string::npos ? std::string() : name.substr(from, name.find_last_not_of('-') - from + 1);
  // A name made up only of replaced characters, such as one wholly in Chinese, is empty after
  // trimming.
  if (name.empty()) name = "tree";
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  return std::string(DiscardedRefs) + std::to_string(secs) + "-" + name;
}

discard DiscardWorktree(const Ctx& ctx, const std::string& folder, const std::string& path,
                        const RunningTest& running, const base::Clock& clock) {
  discard d;
  base::Lock held(worktreeLock());
  auto w = still(ctx, folder, path, running);
  if (!w) {
    d.err = w.error();
    return d;
  }
  if (!w->Made) {
    d.err = api::CodedErr(api::CodeConflict,
                          "this working tree was not made by Quillmere, so its work is not discarded; remove it with git");
    return d;
  }
  // A discard overrides just two reasons, uncommitted changes and unmerged commits. The main
  // checkout, a locked, missing or unreadable worktree and one with a session are still refused.
  if (!w->Kept.empty() && w->Kept != KeptDirty && w->Kept != KeptUnmerged) {
    d.err = keptFor(w->Kept);
    return d;
  }
  if (running && running(w->Path)) {
    d.err = keptFor(std::string(KeptSession));
    return d;
  }
  auto work = gitx::KeepWork(ctx, w->Path, "Work not committed in " + w->Path + ", kept when it was discarded");
  if (!work) {
    d.err = api::CodedErr(api::CodeConflict, "nothing was discarded: its uncommitted work could not be kept first: " +
                                                 protoMessage(gitFailed(work.error())));
    return d;
  }
  std::string branch = gitx::CurrentBranch(w->Path);
  // A name that is not a local branch is treated like a detached HEAD: there will be no branch to
  // delete.
  if (!branch.empty() && !localBranch(ctx, folder, branch)) branch.clear();
  std::string head;
  std::string noHead = "its HEAD names no commit";
  // With -q, rev-parse fails without a message when HEAD names no commit. The text is replaced
  // only when git gave no answer at all, so that the refusal below tells the two cases apart.
  if (auto h = gitx::ReadOnly(ctx, w->Path, {"rev-parse", "--verify", "-q", "HEAD"}))
    head = std::string(base::TrimSpace(*h));
  else if (gitx::Unanswered(h.error()))
    noHead = protoMessage(gitFailed(h.error()));
  // An empty result from KeepWork means there was no uncommitted work to store, and then HEAD is
  // the commit to hold on to.
  std::string keep = work->empty() ? head : *work;
  // With nothing kept, the forced removal and deletion below would lose the work.
  if (keep.empty()) {
    d.err = api::CodedErr(api::CodeConflict, "nothing was discarded: what it holds could not be kept first: " + noHead);
    return d;
  }
  std::string ref = discardedRef(w->Path, clock.Now());
  // The ref has to exist before the forced removal. If it cannot be written, the method returns
  // with the worktree and its branch untouched.
  if (auto made = gitx::runIndex(ctx, folder, {"update-ref", "--no-deref", ref, keep}); !made) {
    d.err = api::CodedErr(api::CodeConflict, "nothing was discarded: what it holds could not be kept first: " +
                                                 protoMessage(gitFailed(made.error())));
    return d;
  }
  // Filled in only now that the ref exists, and before the removal, so the caller learns where the
  // work is even if a later step fails.
  d.kept = *work;
  d.ref = ref;
  if (auto gone = gitx::Remove(folder, w->Path, true); !gone) {
    d.err = gitFailed(gone.error());
    return d;
  }
  // With no branch to delete, HEAD's commit is returned without a branch name, which the remove
  // handler records as a detached tree.
  if (branch.empty()) {
    d.commit = head;
    return d;
  }
  branchDeletion del = DeleteBranch(ctx, folder, branch, true);
  d.branch = branch;
  d.commit = del.deleted.Commit;
  if (del.err) d.err = branchKept(branch, del.err);
  return d;
}

// Deletes a discarded ref only when two tests agree: the time in its name is more than
// DiscardedDays ago, and the expiry check built from the saved record says so too. A ref stamped
// 1700000000 passes the first test only after 1702592000, which is 2592000 seconds later. One
// failed deletion does not stop the others; the errors are joined at the end.
qm::Status PruneDiscarded(const Ctx& ctx, const std::string& folder, base::SysTime now) {
  auto out = gitx::ReadOnly(ctx, folder, {"for-each-ref", "--format=%(refname)", std::string(DiscardedRefs)});
  if (!out) return Fail(gitFailed(out.error()));
  auto common = gitx::CommonDir(folder);
  if (!common) return Fail(gitFailed(common.error()));
  std::string seenFile = base::Join({*common, PruneSeen});
  expiry::Check check(now, expiry::Load(seenFile));
  int64_t nowSecs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::vector<Error> errs;
  std::vector<std::string> removed;
  for (const std::string& ref : outputLines(*out)) {
    if (!ref.starts_with(DiscardedRefs)) continue;
    std::string_view rest = std::string_view(ref).substr(DiscardedRefs.size());
    // From "1700000000-tree" this leaves "1700000000". A ref whose first part is not wholly a
    // number was not named by discardedRef, so it is passed over and stays.
    rest = rest.substr(0, rest.find('-'));
    int64_t secs = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), secs);
    if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) continue;
    // Compared in wide numbers: a made-up time must not overflow.
    if (__int128(nowSecs) <= __int128(secs) + __int128(DiscardedDays) * 86400) continue;
    if (!check.Expired(ref)) continue;
    if (auto gone = gitx::runIndex(ctx, folder, {"update-ref", "-d", ref}); !gone)
      errs.push_back(gitFailed(gone.error()));
    else
      removed.push_back(ref);
  }
  // Saved even after failed deletions. Only refs that really went are handed over as removed.
  if (auto saved = expiry::Save(seenFile, check.Found(removed)); !saved) errs.push_back(saved.error());
  if (errs.empty()) return {};
  return Fail(base::Join(errs));
}

Result<IgnoredFiles> IgnoredIn(const Ctx& ctx, const std::string& folder, const std::string& path) {
  // No running test is needed, because only the path and the main flag of the record are used
  // here.
  auto list = worktreesKeyed(ctx, folder, {});
  if (!list) return Fail(list.error());
  const Worktree* w = byPath(list->worktrees, path);
  if (!w) return Fail(api::CodedErr(api::CodeNotFound, files::MsgNotTree));
  if (w->Main) return Fail(api::CodedErr(api::CodeInvalid, "the project folder is not removed"));
  // With --directory, git names a wholly ignored folder as one entry, such as "build/", instead of
  // listing its files. That keeps the output small but means the folders must be walked below to
  // count what they hold.
  auto out = gitx::ReadOnlyCapped(ctx, w->Path, IgnoredOutput,
                                  {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory"});
  if (!out) return Fail(gitFailed(out.error()));
  IgnoredFiles r;
  // Counts one item that is not a folder; false once the count is full.
  auto count = [&r](const fs::file_status& st, const fs::path& p) {
    // More is set only when an item turns up beyond the limit, so exactly IgnoredCount items leave
    // it false.
    if (r.Count >= IgnoredCount) {
      r.More = true;
      return false;
    }
    ++r.Count;
    // A symbolic link counts as an item but adds no bytes, since asking its size would measure the
    // target.
    if (fs::is_regular_file(st)) {
      std::error_code ec;
      auto n = fs::file_size(p, ec);
      if (!ec) r.Bytes += int64_t(n);
    }
    return true;
  };
  for (std::string_view entry : gitx::Split(*out, '\0')) {
    if (entry.empty()) continue;
    // Noted before the checks below, so an entry can be shown here and still add nothing to the
    // count.
    if (r.Paths.size() < IgnoredShown) r.Paths.emplace_back(entry);
    std::string rel = base::Clean(entry);
    // Skips an entry that would lead out of the worktree once joined to its path.
    if (!base::IsLocal(rel)) continue;
    fs::path top = base::Join({w->Path, rel});
    std::error_code ec;
    auto st = fs::symlink_status(top, ec);
    if (ec) continue;
    if (!fs::is_directory(st)) {
      if (!count(st, top)) break;
      continue;
    }
    bool full = false;
    // The walk does not enter folders reached through symbolic links; such a link is counted as
    // one item. Folders themselves are not counted, so an empty one adds nothing.
    for (fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      auto est = it->symlink_status(sec);
      if (sec || fs::is_directory(est)) continue;
      if (!count(est, it->path())) {
        // The inner break leaves only this walk. The flag ends the loop over git's entries as
        // well.
        full = true;
        break;
      }
    }
    if (full) break;
  }
  return r;
}

// Takes the bare message of a coded error, without its code or detail, so it can be set inside
// another message. Any other error gives its full text, and no error gives an empty string.
std::string protoMessage(const Error& err) {
  if (const base::CodedError* c = api::AsCoded(err)) return c->message;
  return err ? err.Text() : std::string();
}

void Removals::OnRemoved(std::function<void(const std::string&)> listener) {
  base::Lock l(mu_);
  listeners_.push_back(std::move(listener));
}

void Removals::removed(const std::string& path) const {
  // The listeners are copied under the mutex and called outside it, so one of them may call
  // OnRemoved without a deadlock. They run on the caller's thread, in the order they were added.
  std::vector<std::function<void(const std::string&)>> all;
  {
    base::Lock l(mu_);
    all = listeners_;
  }
  for (const auto& f : all) f(path);
}

std::unique_ptr<RefWatcher> RegisterWorktrees(api::Server& srv, const Checkouts& checkouts, RunningTest running,
                                              Removals* removals, Audit audit, const base::Clock& clock) {
  // An empty function stands in for a missing audit, so the handlers can call it without a test.
  if (!audit) audit = [](const Ctx&, std::string_view, std::string_view) {};
  auto changed = srv.Notify<"vcs.changed">();
  auto repos = srv.Notify<"vcs.repos">();
  auto watcher = std::make_unique<RefWatcher>(RefWatcher::Deps{
      .notify = changed,
      .notifyRepos = [repos](const std::string& id) { repos(proto::ProjectParams{id}); },
      .live = [&checkouts](const std::string& id) { return bool(checkouts.Folder({id, "", ""})); },
      .connected = [&srv] { return srv.Connected(); },
      .clock = &clock,
      .find = [](const std::string& root) { return files::Repos(root); },
  });
  // The handlers keep this bare pointer while the caller owns the watcher, so the watcher must
  // outlive the last request. The server, the checkouts and the clock are likewise held by
  // reference.
  RefWatcher* w = watcher.get();
  // The address "vcs.changed" names for a request's repository.
  auto address = [&checkouts](const std::string& projectId, const std::string& repo) {
    proto::CheckoutParams c = canonical(checkouts, {projectId, repo, ""});
    c.Checkout.clear();
    return c;
  };

  srv.Handle<"vcs.repos">([&checkouts, w](const Ctx&, api::Conn&, const proto::ProjectParams& p) -> Result<RepoList> {
    auto root = checkouts.Folder({p.ProjectID, "", ""});
    if (!root) return Fail(root.error());
    return RepoList{w->Track(p.ProjectID, *root)};
  });

  srv.Handle<"vcs.worktrees.list">([&checkouts, running, w](const Ctx& ctx, api::Conn&,
                                                         const proto::RepoParams& p) -> Result<WorktreeList> {
    auto folder = checkouts.Folder(p.Checkout());
    if (!folder) return Fail(folder.error());
    if (auto root = checkouts.Folder({p.ProjectID, "", ""})) (void)w->Track(p.ProjectID, *root);
    std::string repo = canonical(checkouts, p.Checkout()).Repo;
    std::string dir = base::Clean(*folder);
    // The NUL between folder and repository cannot occur in a path, so two different pairs never
    // form the same key. The repository is part of the key because each record in the shared
    // answer carries it.
    auto a = lists().get(ctx, dir + '\0' + repo, [dir, repo, running](const Ctx& c) -> Answer<WorktreeList> {
      auto listed = worktreesKeyed(c, dir, running);
      if (!listed) return {WorktreeList{}, listed.error()};
      WorktreeList out;
      out.Worktrees = std::move(listed->worktrees);
      for (auto& wt : out.Worktrees) wt.Repo = repo;
      auto f = keptCache().forecast(c, dir, out.Worktrees, listed->keys);
      if (!f) return {WorktreeList{}, f.error()};
      out.Overlaps = std::move(f->overlaps);
      out.Order = std::move(f->order);
      return {std::move(out), {}};
    });
    if (a.err) return Fail(a.err);
    return a.res;
  });

  srv.Handle<"vcs.worktrees.create">([&checkouts, changed, address](const Ctx& ctx, api::Conn&,
                                                                 const WorktreeCreateParams& p) -> Result<Worktree> {
    auto folder = checkouts.Folder({p.ProjectID, p.Repo, ""});
    if (!folder) return Fail(folder.error());
    // Detached from the request's cancellation, so that a client that leaves does not stop git
    // halfway through making the worktree.
    auto path = NewWorktree(base::WithoutCancel(ctx), *folder, p.Branch);
    if (!path) return Fail(path.error());
    proto::CheckoutParams at = address(p.ProjectID, p.Repo);
    // Announced before the check below, because the worktree has been made even if that check
    // fails. The lstat only confirms that the folder is there; nothing else is read from it.
    changed(at);
    struct stat st;
    if (::lstat(path->c_str(), &st) != 0) return Fail(gitFailed(base::PathErr("lstat", *path, errno)));
    Worktree made;
    made.Path = base::Clean(*path);
    made.Branch = p.Branch;
    made.Repo = at.Repo;
    return made;
  });

  srv.Handle<"vcs.worktrees.remove">([&checkouts, running, removals, audit, changed, address, &clock](
                                         const Ctx& ctx, api::Conn&,
                                         const WorktreeRemoveParams& p) -> Result<proto::Empty> {
    auto folder = checkouts.Folder({p.ProjectID, p.Repo, ""});
    if (!folder) return Fail(folder.error());
    // Runs on every way out from here, also after an error, since a failed call may already have
    // removed the folder or written a ref.
    base::Defer announce([&] { changed(address(p.ProjectID, p.Repo)); });
    std::string set;
    if (auto root = checkouts.Folder({p.ProjectID, "", ""})) set = SetHolding(*root, p.Path);
    Ctx free = base::WithoutCancel(ctx);
    std::string clean = base::Clean(p.Path);
    std::string branch, commit, keptWork, ref;
    Error err;
    if (p.Discard) {
      discard d = DiscardWorktree(free, *folder, p.Path, running, clock);
      branch = d.branch, commit = d.commit, keptWork = d.kept, ref = d.ref, err = d.err;
    } else {
      removal r = RemoveWorktree(free, *folder, p.Path, running, p.DeleteBranch);
      branch = r.branch, commit = r.commit, err = r.err;
    }
    // An error with a branch name means the folder went and only the branch stayed; an error
    // without one means the folder was not removed. The first case still tidies the empty set
    // folder and tells the listeners, although the client gets the error.
    bool gone = !err || !branch.empty();
    if (!set.empty() && gone) removeEmpty(set, clean);
    std::string suffix = ref.empty() ? std::string() : ", kept as " + ref;
    // Recorded whatever the error, because the commit holding the work exists even if the removal
    // then failed. Clearing the suffix keeps the ref from being named again in the entry for the
    // branch or the detached tree.
    if (!keptWork.empty()) {
      audit(ctx, "discard uncommitted work", clean + " at " + keptWork + " in " + *folder + suffix);
      suffix.clear();
    }
    // After an error the branch was not deleted, so there is no deletion to record.
    if (!err) {
      if (!branch.empty() && p.Discard)
        audit(ctx, "discard branch", branch + " at " + commit + " in " + *folder + suffix);
      else if (!branch.empty())
        audit(ctx, "delete branch", branch + " at " + commit + " in " + *folder);
      else if (p.Discard && !commit.empty())
        audit(ctx, "discard detached tree", clean + " at " + commit + " in " + *folder + suffix);
    }
    if (gone && removals) removals->removed(clean);
    if (err) return Fail(err);
    return proto::Empty{};
  });

  srv.Handle<"vcs.worktrees.ignored">([&checkouts](const Ctx& ctx, api::Conn&,
                                                const WorktreeRemoveParams& p) -> Result<IgnoredFiles> {
    auto folder = checkouts.Folder({p.ProjectID, p.Repo, ""});
    if (!folder) return Fail(folder.error());
    return IgnoredIn(ctx, *folder, p.Path);
  });

  srv.Handle<"vcs.worktrees.prune">([&checkouts, changed, address](const Ctx&, api::Conn&,
                                                                const proto::RepoParams& p) -> Result<PruneResult> {
    auto folder = checkouts.Folder(p.Checkout());
    if (!folder) return Fail(folder.error());
    auto n = gitx::Prune(*folder);
    if (!n) return Fail(gitFailed(n.error()));
    changed(address(p.ProjectID, p.Repo));
    return PruneResult{*n};
  });

  return watcher;
}

}  // namespace qm::vcs
