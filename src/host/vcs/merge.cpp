/*
 * Previews and performs the merge of a worktree's branch into the main checkout by running git and
 * reading its output. The three public previews share one routine, which resolves both heads,
 * counts commits and lines, finds the first obstacle and forecasts conflicts, while up to two
 * threads compute the review diffs beside it. The merge entry takes such a state, compares it with
 * the commits the caller names and with the present HEAD, and only then runs git merge by commit
 * id. If the merge stops on conflicts, the commit id in the conflict markers is replaced by the
 * branch name, each file being swapped through a temporary one.
 */
#include "host/vcs/merge.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <thread>

#include "host/api/errors.hpp"
#include "host/vcs/args.hpp"
#include "host/vcs/conflicts.hpp"
#include "host/vcs/fileat.hpp"
#include "host/vcs/reviewdiff.hpp"
#include "host/vcs/shelfstore.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/gitx/config.hpp"
#include "lib/gitx/scratch.hpp"
#include "lib/gitx/text.hpp"
#include "lib/id/id.hpp"
#include "lib/radar/radar.hpp"

namespace qm::vcs {

namespace {

Error refuse(std::string message) { return api::CodedErr(api::CodeConflict, message); }

Args withSpace(Args a, bool ignoreSpace) {
  if (ignoreSpace) a.push_back("--ignore-all-space");
  return a;
}

// Whether a is an ancestor of b in folder; error only when git gave no answer.
Result<bool> ancestor(const Ctx& ctx, const std::string& folder, const std::string& a, const std::string& b) {
  auto r = gitx::ReadOnly(ctx, folder, {"merge-base", "--is-ancestor", "--end-of-options", a, b});
  if (r) return true;
  if (Error e = unanswered(r.error())) return Fail(e);
  return false;
}

// With none, no review thread starts, so the diff fields of the state keep their defaults.
enum class diffs { none, full, ignoringSpace };

// The two review diffs: the branch's since the merge base, and the work not
// committed yet (unless the worktree's config would run programs to read it).
struct reviews {
  // Each task writes its own members, branch in one and work or hidden in the other, so no lock is
  // needed. They may be read only after both threads are joined. An empty optional means that diff
  // was not taken.
  std::optional<Result<review>> branch, work;
  std::string hidden;
};

// Starts one thread per diff. ctx, worktree and r are captured by reference and must outlive the
// threads; prefix, range and commit are copied.
void reviewsOf(const Ctx& ctx, const std::string& worktree, const std::string& prefix, const std::string& range,
               const std::string& commit, bool ignoreSpace, reviews& r, std::vector<std::jthread>& tasks) {
  tasks.emplace_back([&ctx, &worktree, &r, prefix, range, ignoreSpace] {
    r.branch = reviewDiff(ctx, worktree, prefix, withSpace(wholeDiffArgs(), ignoreSpace), range);
  });
  tasks.emplace_back([&ctx, &worktree, &r, prefix, commit, ignoreSpace] {
    if (auto c = gitx::UnsafeReadConfig(ctx, worktree); !c) {
      r.hidden = "Work not committed yet is not shown: " + c.error().Text() + ".";
      return;
    }
    r.work = reviewDiff(ctx, worktree, prefix, withSpace(wholeDiffIndexArgs(), ignoreSpace), commit);
  });
}

// Must run after the tasks are joined, since it moves the results out of r. A diff that was never
// started is skipped, while one that ran and failed fails the whole preview.
Status fillDiffs(reviews& r, MergeState& s) {
  if (r.branch) {
    if (!*r.branch) return Fail(r.branch->error());
    s.Diff = std::move((*r.branch)->diff), s.DiffFiles = std::move((*r.branch)->files), s.DiffCut = (*r.branch)->cut;
  }
  s.UncommittedHidden = std::move(r.hidden);
  if (r.work) {
    if (!*r.work) return Fail(r.work->error());
    s.Uncommitted = std::move((*r.work)->diff), s.UncommittedFiles = std::move((*r.work)->files);
    s.UncommittedCut = (*r.work)->cut;
  }
  return {};
}

// What stands in the main checkout's way, then the forecast and whether the
// merge could fast-forward.
Status inTheWay(const Ctx& ctx, const std::string& main, const position& m, const std::string& range, MergeState& s) {
  // The run succeeds only when MERGE_HEAD resolves, which git keeps while a merge is unfinished.
  if (s.Blocked.empty() && gitx::ReadOnly(ctx, main, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}))
    s.Blocked = "A merge is already under way in " + s.Into + "; commit it or abort it first.";
  if (s.Blocked.empty()) {
    auto dirty = line(ctx, main, {"status", "--porcelain", "--untracked-files=no"});
    if (!dirty) return Fail(dirty.error());
    if (!dirty->empty()) s.Blocked = s.Into + " has uncommitted changes.";
  }
  if (s.Blocked.empty() && s.Commits > 0) {
    auto in = replacesUntracked(ctx, main, m.prefix, range);
    if (!in) return Fail(in.error());
    if (!in->empty())
      s.Blocked = s.Into + " has " + *in + ", which git does not track there, and the merge would replace it. " +
                  "Move it aside first.";
  }
  if (s.Commits > 0) {
    auto f = predicted(ctx, main, m.common, s.IntoCommit, s.Commit);
    if (!f) return Fail(f.error());
    s.Conflicts = std::move(f->paths), s.Regions = std::move(f->regions);
    // A fast-forward is possible exactly when the main checkout's commit is an ancestor of the
    // branch's.
    auto ff = ancestor(ctx, main, s.IntoCommit, s.Commit);
    if (!ff) return Fail(ff.error());
    s.FastForward = *ff;
  }
  return {};
}

Result<MergeState> preview(const Ctx& ctx, const std::string& worktree, const std::string& main, diffs d) {
  auto w = at(ctx, worktree);
  if (!w) return Fail(w.error());
  auto m = at(ctx, main);
  if (!m) return Fail(m.error());
  MergeState s;
  s.Branch = w->branch, s.Commit = w->head, s.Into = m->branch, s.IntoCommit = m->head;
  // A refusal here fails the whole preview, whereas the worktree's config check in reviewsOf only
  // hides the uncommitted work.
  if (auto c = gitx::UnsafeWriteConfig(ctx, main); !c) return Fail(gitFailed(c.error()));
  // Two dots count the commits reachable from the branch but not from the main checkout; 0 means
  // there is nothing to merge.
  auto count = line(ctx, worktree, {"rev-list", "--count", s.IntoCommit + ".." + s.Commit, "--"});
  if (!count) return Fail(count.error());
  s.Commits = gitx::Decimal(*count);
  if (s.Branch.empty() || s.Into.empty())
    s.Blocked = MsgDetached;
  else if (s.Branch == s.Into)
    s.Blocked = MsgOwnCheckout;
  else if (s.Commits == 0)
    s.Blocked = MsgNothing;
  auto subject = line(ctx, worktree, {"log", "-1", "--no-show-signature", "--format=%s", s.Commit, "--"});
  if (!subject) return Fail(subject.error());
  s.Subject = *subject;

  // Three dots make git diff start at the merge base, so changes made only on the main checkout's
  // side stay out of the review.
  const std::string range = s.IntoCommit + "..." + s.Commit;
  // The review diffs are the heaviest reads: they run beside the rest of the
  // preview, and their outcome is taken in its place in the order.
  reviews diffed;
  std::vector<std::jthread> tasks;  // after diffed: joined before it goes
  if (d != diffs::none) reviewsOf(ctx, worktree, w->prefix, range, s.Commit, d == diffs::ignoringSpace, diffed, tasks);
  auto stat = line(ctx, worktree, statArgs(wholeDiffArgs(), range, {}));
  if (!stat) return Fail(stat.error());
  for (const auto& l : outputLines(*stat)) {
    // A line such as "12 3 src/a.cpp" counts one file, 12 added and 3 removed; lines with fewer
    // than three fields are skipped.
    std::vector<std::string_view> fields = gitx::Fields(l);
    if (fields.size() <= 2) continue;
    ++s.Files;
    s.Added += gitx::Decimal(fields[0]), s.Removed += gitx::Decimal(fields[1]);
  }
  // The status is held back rather than returned at once, so that a failed review diff is reported
  // ahead of a failure found here.
  Status later = inTheWay(ctx, main, *m, range, s);
  // Destroying the jthreads joins them; fillDiffs may read diffed only after this.
  tasks.clear();
  if (Status st = fillDiffs(diffed, s); !st) return Fail(st.error());
  if (!later) return Fail(later.error());
  return s;
}

}  // namespace

Result<MergeState> MergePreview(const Ctx& ctx, const std::string& worktree, const std::string& main) {
  return preview(ctx, worktree, main, diffs::full);
}
Result<MergeState> MergePreviewIgnoringSpace(const Ctx& ctx, const std::string& worktree, const std::string& main) {
  return preview(ctx, worktree, main, diffs::ignoringSpace);
}
Result<MergeState> MergeSummary(const Ctx& ctx, const std::string& worktree, const std::string& main) {
  return preview(ctx, worktree, main, diffs::none);
}

Result<std::string> replacesUntracked(const Ctx& ctx, const std::string& main, const std::string& prefix,
                                      const std::string& range) {
  // Both git runs work from the repository's top, so the names they print can be compared with
  // each other and joined to top.
  std::string top = topOf(base::Clean(main), prefix);
  // Without rename detection a renamed file's new path counts as added, so it is checked too. The
  // -z output keeps unusual names unquoted.
  auto added = gitx::ReadOnly(ctx, top,
                              {"-c", "diff.relative=false", "diff", "--name-only", "-z", "--no-renames", "--no-ext-diff",
                               "--no-textconv", "--diff-filter=A", range, "--"});
  if (!added) return Fail(gitFailed(added.error()));
  std::vector<std::string> present;
  for (std::string_view name : gitx::Split(*added, '\0')) {
    if (name.empty()) continue;
    struct stat st;
    // lstat does not follow links, so even a dangling symlink counts as present.
    if (::lstat(base::Join({top, std::string(name)}).c_str(), &st) == 0) present.emplace_back(name);
  }
  if (present.empty()) return std::string();
  Args ls{"ls-files", "-z", "--"};
  // The literal prefix stops git from treating characters such as * or [ in a file name as a
  // pattern.
  for (const auto& n : present) ls.push_back(":(literal)" + n);
  auto tracked = gitx::ReadOnly(ctx, top, ls);
  if (!tracked) return Fail(gitFailed(tracked.error()));
  std::vector<std::string_view> known = gitx::Split(*tracked, '\0');
  // If a.txt and b.txt are both present and git lists only a.txt, the answer is b.txt. An empty
  // string means nothing is in the way.
  for (const auto& n : present)
    if (std::find(known.begin(), known.end(), n) == known.end()) return n;
  return std::string();
}

Result<forecastConflicts> predicted(const Ctx& ctx, const std::string& main, const std::string& common,
                                    const std::string& into, const std::string& commit) {
  forecastConflicts out;
  if (common.empty()) return out;
  auto store = gitx::NewScratch(common);
  if (!store) return out;
  // Closes the scratch store on every return path below.
  struct closing {
    gitx::ScratchRef s;
    ~closing() { (void)s->Close(); }
  } closer{*store};
  auto e = radar::Explain(ctx, main, *store, into, commit);
  if (!e) {
    if (Error u = unanswered(e.error())) return Fail(u);
    return out;
  }
  if (e->clean) return out;
  out.paths = std::move(e->paths);
  for (auto& r : e->regions) {
    // Only the regions are capped, at 50; paths still names every conflicted file reported.
    if (out.regions.size() == MostRegions) break;
    out.regions.push_back({std::move(r.Path), r.Line, std::move(r.Ours), std::move(r.Theirs)});
  }
  return out;
}

Result<MergeResult> MergeSummarised(const Ctx& ctx, const std::string& main, const std::string& commit,
                                    const std::string& into, bool fastForward, const MergeState& state) {
  auto merged = [&] {
    return refuse("the branch is already merged into " + state.Into + ", so nothing was merged again");
  };
  // The main checkout may have moved because this very merge was already done. If it went from A
  // to a merge containing commit, a repeated request is told so instead of being asked to review
  // again.
  if (into != state.IntoCommit) {
    auto a = ancestor(ctx, main, commit, state.IntoCommit);
    if (!a) return Fail(a.error());
    if (*a) return Fail(merged());
  }
  if (commit != state.Commit) return Fail(refuse(std::string(MsgReviewAgain)));
  if (into != state.IntoCommit) return Fail(refuse(state.Into + " has new commits since the review; review it again"));
  if (!state.Blocked.empty()) return Fail(refuse(state.Blocked));
  if (fastForward && !state.FastForward)
    return Fail(refuse(state.Into +
                       " has moved on since the branch started, so it cannot be fast-forwarded; merge it with a "
                       "merge commit"));
  // HEAD is read again just before merging, because it may have moved since state was taken; the
  // same distinction is made as above.
  auto head = line(ctx, main, {"rev-parse", "--verify", "HEAD"});
  if (!head) return Fail(head.error());
  if (*head != state.IntoCommit) {
    auto a = ancestor(ctx, main, commit, *head);
    if (!a) return Fail(a.error());
    if (*a) return Fail(merged());
    return Fail(refuse(state.Into + " has new commits since the review; review it again"));
  }
  Args args{"merge"};
  if (fastForward)
    args.push_back("--ff-only");
  else
    args.insert(args.end(), {"--no-ff", "--no-edit", "-m", "Merge branch '" + state.Branch + "' into " + state.Into});
  // Passing the commit id rather than the branch name merges exactly what was reviewed, even if
  // the branch moves meanwhile. It is also why git's marker carries the id that nameTheirs looks
  // for.
  args.push_back(commit);
  auto stop = mayConflict(ctx, main, args);
  if (!stop) return Fail(stop.error());
  MergeResult r;
  if (!stop->empty()) {
    nameTheirs(main, *stop, commit, state.Branch);
    r.Conflicts = std::move(*stop);
    return r;
  }
  auto now = line(ctx, main, {"rev-parse", "HEAD"});
  if (!now) return Fail(now.error());
  r.Commit = *now;
  return r;
}

// Best effort: a file that cannot be opened, read or replaced keeps git's marker, and the caller
// is not told. A branch name with a line break is refused because it would split the marker line.
void nameTheirs(const std::string& main, const std::vector<ConflictFile>& conflicts, const std::string& commit,
                const std::string& branch) {
  if (branch.empty() || branch.find_first_of("\r\n") != std::string::npos) return;
  auto root = confine::Root::Open(main);
  if (!root) return;
  const std::string marker = ">>>>>>> " + commit;
  for (const auto& c : conflicts) {
    if (!c.Ours || !c.Theirs) continue;
    auto st = root->Lstat(c.Path);
    // Only regular files of at most 8 MiB (8 << 20 bytes) are rewritten.
    if (!st || !S_ISREG(st->st_mode) || st->st_size > NamedTheirsCap) continue;
    auto fd = root->OpenFile(c.Path, O_RDONLY | O_NOFOLLOW);
    if (!fd) continue;
    std::string text;
    char buf[65536];
    bool ok = true;
    while (true) {
      ssize_t n = ::read(fd->get(), buf, sizeof buf);
      if (n < 0) ok = false;
      if (n <= 0) break;
      text.append(buf, size_t(n));
      // The size is checked again while reading, since the file may have grown after Lstat.
      if (int64_t(text.size()) > NamedTheirsCap) ok = false;
      if (!ok) break;
    }
    if (!ok) continue;
    std::string out;
    out.reserve(text.size());
    bool changed = false;
    for (size_t start = 0; start < text.size();) {
      size_t nl = text.find('\n', start);
      size_t end = nl == std::string::npos ? text.size() : nl + 1;
      std::string_view l(text.data() + start, end - start);
      // The line ending is set aside for the comparison and put back after it: ">>>>>>>
      // <commit>\r\n" becomes ">>>>>>> <branch>\r\n". The rest of the line must equal the marker
      // exactly, so longer lines stay as they are.
      size_t body = l.find_last_not_of("\r\n");
      std::string_view bare = body == std::string_view::npos ? std::string_view() : l.substr(0, body + 1);
      if (bare == marker) {
        out += ">>>>>>> " + branch;
        out += l.substr(bare.size());
        changed = true;
      } else {
        out += l;
      }
      start = end;
    }
    if (changed) (void)replaceFile(*root, c.Path, out, st->st_mode & 0777);
  }
}

qm::Status replaceFile(const confine::Root& root, const std::string& path, std::string_view bytes, mode_t perm) {
  std::string name = base32(id::New(8));
  for (char& ch : name) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  const std::string tmp = path + ".tmp-" + name;
  // The temporary file lies beside its target, so the rename stays within one directory. O_EXCL
  // refuses an existing name, and mode 0600 keeps the content private until fchmod sets perm.
  auto fd = root.OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return Fail(fd.error());
  std::vector<Error> errs;
  for (std::string_view rest = bytes; !rest.empty();) {
    ssize_t n = ::write(fd->get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      errs.push_back(base::PathErr("write", tmp, errno));
      break;
    }
    // write may take fewer bytes than asked, so the loop goes on with what is left.
    rest.remove_prefix(size_t(n));
  }
  if (::fchmod(fd->get(), perm) != 0) errs.push_back(base::PathErr("chmod", tmp, errno));
  // The data is synced before the rename, so that path does not come to name a file whose content
  // has not reached the disk. Errors are gathered rather than returned at once, so the descriptor
  // is closed in every case.
  if (::fsync(fd->get()) != 0) errs.push_back(base::PathErr("sync", tmp, errno));
  if (::close(fd->Release()) != 0) errs.push_back(base::PathErr("close", tmp, errno));
  if (!errs.empty()) {
    (void)root.Remove(tmp);
    return Fail(base::Join(errs));
  }
  // After a successful rename the temporary name is gone and the removal finds nothing; after a
  // failed one it cleans up. Either way the rename's status is returned.
  qm::Status moved = root.Rename(tmp, path);
  (void)root.Remove(tmp);
  return moved;
}

}  // namespace qm::vcs
