/*
 * Records the state of a worktree as a commit and lists the paths in which it differs from a merge
 * base. Snapshot finds HEAD and the base, and with work it fills a private index in the store and
 * commits that. Both kinds then meet in changedPaths, whose raw output parseRawDiff turns into
 * lists. Again enters at that last step with the ids from a Kept. A commit made here exists only
 * in the store, so runs that read it need the store's environment.
 */
#include "lib/gitx/snapshot.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "lib/base/gofmt.hpp"
#include "lib/gitx/config.hpp"
#include "lib/gitx/names.hpp"
#include "lib/gitx/privindex.hpp"
#include "lib/gitx/text.hpp"

namespace qm::gitx {

// The friend named in the header, so it must stay outside the unnamed namespace: a type in there
// would be a different one without access.
struct snapAccess {
  static std::string& from(Snap& s) { return s.from_; }
  static Kept make(const Snap& s) {
    Kept k;
    k.commit_ = s.Commit;
    k.tree_ = s.Tree;
    k.head_ = s.Head;
    k.from_ = s.from_;
    k.empty_ = s.Empty;
    k.unrelated_ = s.Unrelated;
    return k;
  }
  // Leaves out the Empty and Unrelated flags, so Again has to deal with empty records before it
  // calls this.
  static Snap fromKept(const Kept& k) {
    Snap s;
    s.Commit = k.commit_;
    s.Tree = k.tree_;
    s.Head = k.head_;
    s.from_ = k.from_;
    return s;
  }
  static bool empty(const Kept& k) { return k.empty_; }
  static bool unrelated(const Kept& k) { return k.unrelated_; }
};

namespace {

Snap emptySnap(bool unrelated = false) {
  Snap s;
  s.Empty = true;
  s.Unrelated = unrelated;
  return s;
}

// A linear search, affordable because parseRawDiff gives up soon after a list passes MostChanged.
void addOnce(std::vector<std::string>& list, std::string_view item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.emplace_back(item);
}

// The slash-separated folder of a path: "." for a name at the top.
std::string_view folderOf(std::string_view p) {
  // "a/b/x" gives "a/b", then "a", then "."; the walk up in parseRawDiff stops at "." or "/",
  // which would otherwise repeat for ever.
  size_t s = p.rfind('/');
  if (s == std::string_view::npos) return ".";
  if (s == 0) return "/";
  return p.substr(0, s);
}

// lstat does not follow links, so a dangling link counts as existing.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

Error unsafeSubmoduleError() {
  auto n = std::make_shared<UnsafeConfigError>();
  n->Key = "a submodule's config";
  return Error(std::move(n));
}

}  // namespace

Kept Snap::Keep() const { return snapAccess::make(*this); }

const Error& ErrMidOperation() {
  static const Error e = base::New("in the middle of an operation");
  return e;
}
const Error& ErrShallowUnrelated() {
  static const Error e = base::New("a shallow clone cannot say whether its history is shared with the base");
  return e;
}
const Error& ErrSparseIndex() {
  static const Error e = base::New("the index of a sparse checkout could not be copied");
  return e;
}
const Error& ErrTooManyChanged() {
  static const Error e = base::New("too many changed files to compare");
  return e;
}

Result<std::string> runEnvOut(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& env,
                              const Args& args) {
  byteBuffer out;
  auto r = runToEnv(ctx, tuning().readTimeout, folder, env, nullptr, out, args);
  if (r.err) return Fail(r.err);
  return std::string(base::TrimSpace(out.buf));
}

// Snapshot relies on this to tell git's answer "no" (status 1) from a run that broke down.
int exitCode(const Error& err) {
  auto* x = base::As<base::ExitError>(err);
  if (!x || x->signal != 0) return -1;
  return x->status;
}

std::string midOperation(const std::string& gitDir) {
  // The order decides when several markers exist: with MERGE_HEAD and BISECT_LOG both there, the
  // answer is "a merge".
  static const std::pair<const char*, const char*> Ops[] = {
      {"MERGE_HEAD", "a merge"},    {"CHERRY_PICK_HEAD", "a cherry-pick"}, {"REVERT_HEAD", "a revert"},
      {"rebase-merge", "a rebase"}, {"rebase-apply", "a rebase or am"},    {"BISECT_LOG", "a bisect"}};
  for (const auto& [entry, what] : Ops)
    if (exists(base::Join({gitDir, entry}))) return what;
  return {};
}

Result<changedLists> parseRawDiff(std::string_view out) {
  changedLists l;
  if (out.ends_with('\0')) out.remove_suffix(1);  // the last path's terminator
  auto pieces = Split(out, '\0');
  size_t i = 0;
  while (i < pieces.size()) {
    std::string_view head = pieces[i++];
    // Skips stray pieces up to the next record. A path that itself begins with a colon is not
    // mistaken for one, because paths are taken together with their record below.
    if (!head.starts_with(':')) continue;
    std::vector<std::string_view> fields;
    size_t p = 0;
    while (p < head.size()) {
      while (p < head.size() && (head[p] == ' ' || head[p] == '\t')) ++p;
      size_t q = p;
      while (q < head.size() && head[q] != ' ' && head[q] != '\t') ++q;
      if (q > p) fields.push_back(head.substr(p, q - p));
      p = q;
    }
    if (fields.size() < 5) continue;
    // Renames and copies carry a score, as in R100 or C075, so only the first letter counts.
    // Fields are never empty, which makes reading it valid.
    const size_t want = (fields[4][0] == 'R' || fields[4][0] == 'C') ? 2 : 1;
    std::vector<std::string_view> recPaths;
    while (recPaths.size() < want && i < pieces.size()) recPaths.push_back(pieces[i++]);
    for (auto rp : recPaths) addOnce(l.paths, rp);
    // Moving a/b/x to c/x adds "a/b" and then "a"; a rename inside one folder adds none.
    if (recPaths.size() == 2 && folderOf(recPaths[0]) != folderOf(recPaths[1])) {
      for (std::string_view d = folderOf(recPaths[0]); d != "." && d != "/"; d = folderOf(d)) addOnce(l.dirs, d);
    }
    // Exactly 1000 entries pass; one more fails the whole call rather than giving a shortened
    // list.
    if (l.paths.size() > MostChanged || l.dirs.size() > MostChanged) return Fail(ErrTooManyChanged());
  }
  return l;
}

Result<changedLists> changedPaths(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& env,
                                  const std::string& from, const std::string& to) {
  byteBuffer out;
  // With -z git does not quote paths. --find-renames overrides the user's diff.renames setting,
  // and the two --no options keep configured diff programs from running.
  auto r = runToEnv(ctx, tuning().readTimeout, folder, env, nullptr, out,
                    {"diff", "--raw", "-z", "--no-abbrev", "--find-renames", "--no-ext-diff", "--no-textconv",
                     EndOfOptions, from, to});
  if (r.err) return Fail(r.err);
  return parseRawDiff(out.buf);
}

Result<Snap> Snapshot(const Ctx& ctx, const std::string& folder, const ScratchRef& store, const std::string& base,
                      bool work) {
  if (!usable(store)) return Fail(ErrNoScratch());
  // Only a snapshot with work adds worktree files, which is when git can run filters named in the
  // config.
  if (work)
    if (auto s = UnsafeReadConfig(ctx, folder); !s) return Fail(s.error());

  auto revs = runEnvOut(ctx, folder, {}, {"rev-parse", "--git-dir", "HEAD"});
  if (!revs) return Fail(revs.error());
  auto lines = Split(*revs, '\n');
  // Also catches a git folder with a line break in its name, which would give more than two lines.
  if (lines.size() != 2) return Fail(base::Errorf("git rev-parse said %q", *revs));
  std::string gitDir(base::TrimSpace(lines[0]));
  // Git may answer with a relative ".git", which is relative to folder and not to this process.
  if (!gitDir.starts_with('/')) gitDir = base::Join({folder, gitDir});
  const std::string head(base::TrimSpace(lines[1]));

  if (std::string op = midOperation(gitDir); !op.empty()) return Fail(base::Errorf("%w: %s", ErrMidOperation(), op));

  std::string from = head;
  if (!base.empty()) {
    auto mb = runCapture(ctx, tuning().readTimeout, folder, {"merge-base", EndOfOptions, head, base});
    if (mb.err) {
      // Status 1 means no common commit; anything else, such as an unknown revision, is a real
      // failure.
      if (exitCode(mb.err) != 1) return Fail(mb.err);
      auto shallow = runEnvOut(ctx, folder, {}, {"rev-parse", "--is-shallow-repository"});
      if (!shallow) return Fail(shallow.error());
      // In a shallow clone the shared commits may simply have been cut off.
      if (*shallow == "true") return Fail(ErrShallowUnrelated());
      return emptySnap(true);
    }
    from = std::string(base::TrimSpace(mb.out));
  }
  if (!work && from == head) return emptySnap();

  std::string commit = head;
  std::vector<std::string> env = store->env();
  if (work) {
    // From here on GIT_INDEX_FILE names the private index, so read-tree, the adding and write-tree
    // leave the user's index alone.
    env = store->envFor(folder);
    const std::string privateIndex = store->index(folder);
    std::optional<gitlinkSet> realLinks;
    auto seed = seedIndex(ctx, folder, env, privateIndex);
    if (seed.seeded && seed.unmerged) return Fail(base::Errorf("%w: unmerged files", ErrMidOperation()));
    if (!seed.seeded) {
      ::unlink(privateIndex.c_str());
      // read-tree would lose the marks for files left out of a sparse checkout, and they would
      // then look deleted.
      auto sparse = runEnvOut(ctx, folder, {}, {"config", "--bool", "--get", "core.sparseCheckout"});
      if (sparse && *sparse == "true") return Fail(ErrSparseIndex());
      if (auto rt = runEnvOut(ctx, folder, env, {"read-tree", "HEAD"}); !rt) return Fail(rt.error());
      realLinks = realGitlinks(ctx, folder, env);
    }
    if (scratchSubmodulesUnsafe(folder, env, realLinks)) return Fail(unsafeSubmoduleError());
    if (auto s = addAll(ctx, folder, env, realLinks); !s) return Fail(s.error());
    auto tree = runEnvOut(ctx, folder, env, {"write-tree"});
    if (!tree) return Fail(tree.error());
    // Parent, message, identity and date are fixed for a given HEAD, so equal work gives an equal
    // commit id.
    auto made = runEnvOut(ctx, folder, env, {"commit-tree", *tree, "-p", head, "-m", "snapshot"});
    if (!made) return Fail(made.error());
    commit = *made;
  }

  auto tree = runEnvOut(ctx, folder, env, {"rev-parse", "--verify", "--quiet", commit + "^{tree}"});
  if (!tree) return Fail(tree.error());
  auto lists = changedPaths(ctx, folder, env, from, commit);
  if (!lists) return Fail(lists.error());
  // A commit already written for unchanged work stays in the store, but its id is not handed out.
  if (lists->paths.empty()) return emptySnap();

  Snap s;
  s.Commit = commit;
  s.Tree = *tree;
  s.Head = head;
  s.Dirs = std::move(lists->dirs);
  s.Paths = std::move(lists->paths);
  snapAccess::from(s) = from;
  return s;
}

againResult Again(const Ctx& ctx, const std::string& folder, const ScratchRef& store, const Kept& kept) {
  if (!usable(store)) return {Snap(), ErrNoScratch()};
  if (snapAccess::empty(kept)) return {emptySnap(snapAccess::unrelated(kept)), Error()};
  Snap s = snapAccess::fromKept(kept);
  // Two commits are compared without an index, so the store's plain environment is enough.
  auto lists = changedPaths(ctx, folder, store->env(), s.from(), s.Commit);
  if (!lists) return {std::move(s), lists.error()};
  s.Dirs = std::move(lists->dirs);
  s.Paths = std::move(lists->paths);
  return {std::move(s), Error()};
}

}  // namespace qm::gitx
