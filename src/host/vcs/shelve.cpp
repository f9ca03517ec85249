/*
 * Moves chosen changes of a checkout into a stored git patch and later applies them again. Shelve
 * reads the status once, builds one patch from whole files and single hunks, stores it, and only
 * then takes the changes out, so a failure on the way never leaves them in neither place. Unshelve
 * checks where the patch may write, tries a plain apply, then a three-way one, and drops the shelf
 * once the patch has gone in. The patch names paths relative to the checkout's folder, so both
 * directions get their git arguments from applyArgs.
 */
#include "host/vcs/shelve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "host/api/errors.hpp"
#include "host/vcs/diff.hpp"
#include "host/vcs/hunk.hpp"
#include "host/vcs/operation.hpp"
#include "host/vcs/patch.hpp"
#include "host/vcs/revert.hpp"
#include "host/vcs/stage.hpp"
#include "host/vcs/status.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/confine/root.hpp"
#include "lib/gitx/apply3.hpp"
#include "lib/gitx/errors.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/text.hpp"
#include "lib/id/id.hpp"

namespace qm::vcs {

namespace {

Error tooLargeToShelve() { return api::CodedErr(api::CodeTooLarge, "the changes are too large to shelve"); }
Error noChangesAnyMore(const std::string& p) { return api::CodedErr(api::CodeConflict, p + " has no changes any more"); }
Error inConflict(const std::string& p) {
  return api::CodedErr(api::CodeConflict, p + " has an unresolved merge conflict; resolve it first");
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Where a checkout lies in its repository, in words.
std::string place(const std::string& prefix) {
  if (prefix.empty()) return "the top folder of the repository";
  // Drops the prefix's closing slash: "web/" reads as "the folder web of the repository".
  return "the folder " + prefix.substr(0, prefix.size() - 1) + " of the repository";
}

// Takes the list by value, so the caller's arguments stay as they were and serve both the --check
// run and the real one.
Args with(Args a, std::initializer_list<std::string> more) {
  a.insert(a.end(), more);
  return a;
}

}  // namespace

// Writes a path as git does in patch headers. Printable ASCII without quotes or backslashes stays
// bare; otherwise the whole name, prefix included, is quoted, and the bytes outside that range
// become octal. "b/" and "ü" give "b/\303\274" within double quotes.
std::string patchPath(std::string_view prefix, std::string_view path) {
  std::string whole = std::string(prefix) + std::string(path);
  bool plain = std::all_of(whole.begin(), whole.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u <= 0x7e && c != '"' && c != '\\';
  });
  if (plain) return whole;
  std::string out = "\"";
  for (char c : whole) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u > 0x7e) {
      char oct[5];
      // Goes through the unsigned value, since a negative char would print as a much longer
      // number. Three digits at all times keep a digit that follows in the name from being read as
      // part of the escape.
      std::snprintf(oct, sizeof oct, "\\%03o", unsigned(u));
      out += oct;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Writes by hand the patch of a file git does not track yet, as one hunk that adds all its lines.
// The text "a\nb" has one newline and an unfinished last line, so it counts two lines, gets "@@
// -0,0 +1,2 @@" and ends with the no-newline marker.
Result<std::string> newFilePatch(const std::string& dir, const std::string& path) {
  auto root = confine::Root::Open(dir);
  if (!root) return Fail(gitFailed(root.error()));
  auto notPlain = [&] { return Fail(api::CodedErr(api::CodeInvalid, path + " is not a plain file, so it is not shelved")); };
  // Lstat looks at a symbolic link itself, so a link is refused rather than followed; O_NOFOLLOW
  // below covers a link put there after this check.
  auto st = root->Lstat(path);
  if (!st || !S_ISREG(st->st_mode)) return notPlain();
  if (st->st_size > MaxShelfPatch) return Fail(api::CodedErr(api::CodeTooLarge, path + " is too large to shelve"));
  auto fd = root->OpenFile(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) return Fail(gitFailed(fd.error()));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(gitFailed(base::PathErr("read", path, errno)));
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
    // The size is checked again while reading, because the file can grow after Lstat.
    if (int64_t(text.size()) > MaxShelfPatch)
      return Fail(api::CodedErr(api::CodeTooLarge, path + " is too large to shelve"));
  }
  // A NUL byte marks the content as binary, which a hand-written text hunk cannot carry.
  if (text.find('\0') != std::string::npos)
    return Fail(api::CodedErr(api::CodeInvalid,
                              path + " is new and not text: add it to git first, or shelve the other files"));
  std::string out = "diff --git " + patchPath("a/", path) + " " + patchPath("b/", path) + "\nnew file mode 100644\n";
  // An empty file has no lines to add: the header with its mode line is the whole patch, and a
  // hunk of zero lines must not follow.
  if (text.empty()) return out;
  size_t lines = size_t(std::count(text.begin(), text.end(), '\n')) + (text.back() == '\n' ? 0 : 1);
  out += "--- /dev/null\n+++ " + patchPath("b/", path) + "\n@@ -0,0 +1," + std::to_string(lines) + " @@\n";
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // The piece includes its newline, so only a last line without one needs the ending added after
    // the loop.
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    out += '+';
    out.append(text, at, end - at);
    at = end;
  }
  if (text.back() != '\n') out += "\n\\ No newline at end of file\n";
  return out;
}

// Tracked files go through a single diff against HEAD, while untracked ones, which that diff does
// not show, are written by newFilePatch and added after it. One file in conflict or one that
// cannot be shelved fails the whole call, and nothing has been changed by then.
Result<patchPart> wholeFiles(const Ctx& ctx, const std::string& dir, const std::vector<std::string>& paths,
                             const StatusResult& status) {
  patchPart out;
  if (paths.empty()) return out;
  if (auto r = plainTargets(dir, paths); !r) return Fail(r.error());
  auto changes = pick(status.Changes, paths);
  if (!changes) return Fail(changes.error());
  std::string newFiles;
  Args specs;
  for (const auto& c : *changes) {
    if (c.Conflict) return Fail(inConflict(c.Path));
    out.files.push_back(c.Path);
    if (c.Index == "?") {
      auto text = newFilePatch(dir, c.Path);
      if (!text) return Fail(text.error());
      newFiles += *text;
      continue;
    }
    // The literal marker keeps git from reading the name as a pattern; otherwise "a[1].txt" would
    // select "a1.txt".
    specs.push_back(":(literal)" + c.Path);
    // A rename needs its old name as well, or the removal of the old file would be missing from
    // the patch.
    if (!c.From.empty()) specs.push_back(":(literal)" + c.From);
  }
  if (!specs.empty()) {
    // A repository without a commit has no HEAD to compare with, so the empty tree takes its
    // place. --binary puts binary content into the patch, and --full-index writes whole blob ids,
    // by which a three-way apply can find the old content.
    Args extra{status.Head.empty() ? emptyTree(ctx, dir) : std::string("HEAD"), "--binary", "--full-index", "--"};
    extra.insert(extra.end(), specs.begin(), specs.end());
    auto diff = gitx::ReadOnlyInput(ctx, dir, "", MaxShelfPatch, patchArgs("diff-index", extra));
    if (!diff) {
      if (diff.error() == gitx::errOverLimit()) return Fail(tooLargeToShelve());
      return Fail(gitFailed(diff.error()));
    }
    out.patch = std::move(*diff);
  }
  out.patch += newFiles;
  return out;
}

// Cuts the chosen hunks out of each file's present unstaged diff. Hunks are grouped by path, and
// order keeps the sequence in which the paths first came, which the map alone would lose.
Result<patchPart> shelfHunks(const Ctx& ctx, const std::string& dir, const std::vector<std::string>& wholePaths,
                             const StatusResult& status, const std::vector<ShelfHunk>& hunks) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<const ShelfHunk*>> byPath;
  for (const auto& h : hunks) {
    // The file is already shelved whole; taking its hunk too would put the same change into the
    // patch twice.
    if (std::find(wholePaths.begin(), wholePaths.end(), h.Path) != wholePaths.end()) continue;
    auto& list = byPath[h.Path];
    if (list.empty()) order.push_back(h.Path);
    list.push_back(&h);
  }
  patchPart out;
  for (const auto& path : order) {
    if (auto r = plainTarget(dir, path); !r) return Fail(r.error());
    auto change = std::find_if(status.Changes.begin(), status.Changes.end(),
                               [&](const Change& c) { return c.Path == path; });
    if (change == status.Changes.end()) return Fail(noChangesAnyMore(path));
    if (change->Conflict) return Fail(inConflict(path));
    if (change->Index == "?")
      return Fail(api::CodedErr(api::CodeInvalid, path + " is not in git yet: shelve the whole file"));
    auto text = diffText(ctx, dir, path, diffKind::unstaged);
    if (!text) {
      if (text.error() == gitx::errOverLimit())
        return Fail(api::CodedErr(api::CodeTooLarge, "the diff of " + path + " is too large to take apart"));
      return Fail(text.error());
    }
    std::string version = diffVersion(*text);
    auto& list = byPath[path];
    // Hunks of one file must stand in the patch in the order of their lines, whatever order they
    // were chosen in. Sorting also brings repeated choices together, so comparing with the
    // previous hunk is enough to skip them.
    std::stable_sort(list.begin(), list.end(), [](const ShelfHunk* a, const ShelfHunk* b) { return a->Hunk < b->Hunk; });
    const ShelfHunk* last = nullptr;
    for (const ShelfHunk* h : list) {
      // A hunk number has a meaning only within the diff it was counted in, so a diff with another
      // version fails here instead of yielding a different hunk.
      if (h->Version != version)
        return Fail(api::CodedErr(api::CodeConflict, path + " changed since its diff was shown. Look at the diff again."));
      if (last && last->Hunk == h->Hunk) continue;
      auto one = hunkPatch(*text, h->Hunk);
      if (!one) return Fail(api::CodedErr(api::CodeInvalid, "the diff of " + path + " has no such hunk"));
      if (!last) {
        out.patch += *one;
      } else {
        // Only the first hunk of a file keeps the file header; later ones are appended from their
        // "@@" line on. The search finds the newline before that line, so the position moves one
        // further: in "h\n@@ x" it goes from 1 to 2.
        size_t at = one->starts_with("@@") ? 0 : one->find("\n@@");
        if (at != 0 && at != std::string::npos) ++at;
        if (at != std::string::npos) out.patch.append(*one, at);
      }
      last = h;
    }
    out.files.push_back(path);
  }
  return out;
}

// git apply resolves names from the top of the repository when --directory is given. For a
// checkout opened at "web/", --directory=web turns the patch's "a.txt" into "web/a.txt".
Result<Args> applyArgs(const Ctx& ctx, const std::string& dir, const Args& extra) {
  auto where = repoAsking(ctx, dir, {});
  if (!where) return Fail(where.error());
  Args a{"apply", "--whitespace=nowarn"};
  a.insert(a.end(), extra.begin(), extra.end());
  if (!where->prefix.empty()) a.push_back("--directory=" + where->prefix.substr(0, where->prefix.size() - 1));
  return a;
}

// Lets git itself name the paths the patch touches: --numstat reads the patch without applying it,
// and -z leaves names unquoted. Must run before the first apply, since the patch comes from a
// stored file.
qm::Status shelfTargets(const Ctx& ctx, const std::string& dir, const std::string& patch) {
  auto out = gitx::ReadOnlyInput(ctx, dir, patch, ShelfNumstatCap, {"apply", "--numstat", "-z"});
  if (!out)
    return Fail(api::CodedErr(api::CodeInvalid,
                              "the shelf is not a patch git can read: " + gitx::ErrorOutput(out.error())));
  return plainTargets(dir, numstatPaths(*out));
}

// git prints a record for each stage of a conflicted file, so one path can come up to three times;
// the set makes it one. The name starts after the first tab, and later tabs belong to it.
Result<std::set<std::string>> unmerged(const Ctx& ctx, const std::string& dir) {
  auto out = gitx::ReadOnly(ctx, dir, {"ls-files", "--unmerged", "-z"});
  if (!out) return Fail(gitFailed(out.error()));
  std::set<std::string> paths;
  for (std::string_view rec : gitx::Split(*out, '\0')) {
    size_t tab = rec.find('\t');
    if (tab != std::string_view::npos) paths.emplace(rec.substr(tab + 1));
  }
  return paths;
}

// Picks the shelf's files that git's message mentions. When it mentions none, all of them are
// returned, so a failed apply is not answered with an empty list that would look like success.
std::vector<std::string> failedIn(std::string_view output, const std::vector<std::string>& files) {
  std::vector<std::string> named;
  for (const auto& f : files)
    if (output.find(f) != std::string_view::npos) named.push_back(f);
  return named.empty() ? files : named;
}

// The commits without parents that HEAD reaches; merged unrelated histories have several. They are
// sorted so the same set always gives the same list. When git answers with a failure, as it does
// before the first commit, the list is empty, while an unanswered call is an error.
Result<std::vector<std::string>> rootCommits(const Ctx& ctx, const std::string& dir) {
  auto out = gitx::ReadOnly(ctx, dir, {"rev-list", "--max-parents=0", "HEAD", "--"});
  if (!out) {
    if (gitx::Unanswered(out.error())) return Fail(gitFailed(out.error()));
    return std::vector<std::string>{};
  }
  auto roots = outputLines(*out);
  std::sort(roots.begin(), roots.end());
  return roots;
}

// Three outcomes are kept apart: a hash for a file that was read, "" for one that does not exist,
// and no entry when it could not be read. A deleted file thus compares equal to itself, while an
// unreadable one never counts as unchanged.
std::map<std::string, std::string> fileHashes(const std::string& dir, const std::vector<std::string>& paths) {
  std::map<std::string, std::string> out;
  auto root = confine::Root::Open(dir);
  if (!root) return out;
  for (const auto& p : paths) {
    auto h = fileHash(*root, p);
    if (h) out[p] = std::move(*h);
    else if (base::HasErrno(h.error(), ENOENT)) out[p] = "";
  }
  return out;
}

Result<Shelf> Shelve(const Ctx& ctx, const std::string& dir, ShelfStore& store, const std::string& projectId,
                     const std::string& repo, const ShelveParams& p) {
  std::string name(base::TrimSpace(p.Name));
  // The cast matters: as signed chars, the bytes of a non-ASCII name would be negative and pass
  // for control characters.
  if (name.empty() || name.size() > MaxShelfName ||
      std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    return Fail(api::Errorf(api::CodeInvalid, "a shelf's name is 1 to %d characters on one line", int(MaxShelfName)));
  size_t count = p.Paths.size() + p.Hunks.size();
  if (count == 0) return Fail(api::CodedErr(api::CodeInvalid, "no changes were chosen"));
  if (count > MaxShelfItems)
    return Fail(api::Errorf(api::CodeTooLarge, "a shelf holds at most %d files and hunks", int(MaxShelfItems)));
  auto prefix = startsOperation(ctx, dir);
  if (!prefix) return Fail(prefix.error());
  auto status = Status(ctx, "", dir);
  if (!status) return Fail(status.error());
  // Must come before the diffs are made. An edit that lands while the patch is being built then
  // shows as a difference in the second reading, and the file is left in place.
  auto first = fileHashes(dir, p.Paths);
  auto whole = wholeFiles(ctx, dir, p.Paths, *status);
  if (!whole) return Fail(whole.error());
  auto hunks = shelfHunks(ctx, dir, p.Paths, *status, p.Hunks);
  if (!hunks) return Fail(hunks.error());
  std::string patch = whole->patch + hunks->patch;
  if (blank(patch)) return Fail(api::CodedErr(api::CodeConflict, "there are no changes to shelve"));
  if (int64_t(patch.size()) > MaxShelfPatch) return Fail(tooLargeToShelve());
  auto reverse = applyArgs(ctx, dir, {"--reverse"});
  if (!reverse) return Fail(reverse.error());
  // A trial run of taking the hunks out, made before anything is stored, so hunks that no longer
  // fit fail without leaving a shelf behind. The whole files need no trial, as Revert takes those
  // out.
  if (!hunks->patch.empty())
    if (auto r = gitx::WriteIndex(dir, hunks->patch, with(*reverse, {"--check", "-"})); !r)
      return Fail(api::CodedErr(api::CodeConflict, "the hunks changed since they were shown. Look at the diff again."));
  std::vector<std::string> files = whole->files;
  files.insert(files.end(), hunks->files.begin(), hunks->files.end());
  std::sort(files.begin(), files.end());
  auto roots = rootCommits(ctx, dir);
  if (!roots) return Fail(roots.error());

  Shelved s;
  s.ID = id::New(8);
  s.Name = name;
  s.Date = base::FormatRFC3339UTC(base::SystemClock().Now());
  s.Files = files;
  s.Patch = std::move(patch);
  s.Roots = std::move(*roots);
  s.Prefix = *prefix;
  // From here on the changes are on disk in the store. Touching the checkout before this succeeded
  // could lose them when the write fails.
  if (auto r = store.Put(projectId, repo, s); !r) return Fail(r.error());

  // Only what still is as it was when it was read goes; the rest stays put.
  auto second = fileHashes(dir, whole->files);
  std::vector<std::string> out, left;
  for (const auto& path : whole->files) {
    auto a = first.find(path), b = second.find(path);
    // A path without an entry in either reading goes to left as well: without two equal hashes
    // nothing shows that the shelf holds its present content.
    if (a != first.end() && b != second.end() && a->second == b->second) out.push_back(path);
    else left.push_back(path);
  }
  if (!out.empty()) {
    std::vector<std::string> unheld;
    // The files go as the status read above shows them: their contents are
    // as they were then.
    if (auto r = Revert(ctx, dir, out, &unheld, &*status); !r) return Fail(r.error());
    // A file HEAD does not hold (added or renamed in the index) leaves the
    // index but stays on disk; the shelf holds it, so it goes too. Only then
    // is the status read again.
    if (!unheld.empty()) {
      auto after = Status(ctx, "", dir);
      if (!after) return Fail(after.error());
      std::vector<std::string> stay;
      for (const auto& c : after->Changes)
        if (c.Index == "?" && std::find(unheld.begin(), unheld.end(), c.Path) != unheld.end()) stay.push_back(c.Path);
      if (!stay.empty())
        if (auto r = Revert(ctx, dir, stay); !r) return Fail(r.error());
    }
  }
  // Uses the hunks' own patch, not the stored one, because the whole files have already been taken
  // out or deliberately left. git apply is all or nothing, so on failure the hunks are still in
  // the files as well as in the shelf.
  if (!hunks->patch.empty())
    if (auto r = gitx::WriteIndex(dir, hunks->patch, with(*reverse, {"-"})); !r)
      return Fail(api::CodedErr(api::CodeConflict,
                                "the shelf is saved, but its hunks could not be taken out: " + gitx::ErrorOutput(r.error())));
  // Copies only the header part of the record, so the patch is not sent back. Left is filled in
  // after Put and so is known to this answer alone.
  Shelf answer = s;
  answer.Left = std::move(left);
  return answer;
}

// The shelf is dropped only after its patch has gone in; the returns before that keep it, so the
// call can be repeated. Failed names the files that need attention, and stays empty after a plain
// apply.
Result<UnshelveResult> Unshelve(const Ctx& ctx, const std::string& dir, ShelfStore& store,
                                const std::string& projectId, const std::string& repo, const std::string& id) {
  auto prefix = startsOperation(ctx, dir);
  if (!prefix) return Fail(prefix.error());
  auto s = store.Get(projectId, repo, id);
  if (!s) return Fail(s.error());
  // The patch's paths count from the folder it was made in: "a.txt" shelved in "web/" would land
  // at the top when applied from the root. A record without a prefix is not held to this.
  if (s->Prefix && *s->Prefix != *prefix)
    return Fail(api::CodedErr(api::CodeConflict, "the shelf was made in " + place(*s->Prefix) +
                                                     "; unshelve it from a checkout opened there"));
  if (auto r = shelfTargets(ctx, dir, s->Patch); !r) return Fail(r.error());
  auto args = applyArgs(ctx, dir, {});
  if (!args) return Fail(args.error());
  UnshelveResult answer{s->Files, {}};
  // A failed --check has changed nothing, so the three-way attempt below starts from the same
  // files. Once the check has passed, a failing apply is an error and does not fall through.
  if (gitx::WriteIndex(dir, s->Patch, with(*args, {"--check", "-"}))) {
    if (auto r = gitx::WriteIndex(dir, s->Patch, with(*args, {"-"})); !r)
      return Fail(api::CodedErr(api::CodeConflict, "the shelf does not apply: " + gitx::ErrorOutput(r.error())));
    if (auto d = store.Drop(projectId, repo, id); !d) return Fail(d.error());
    return answer;
  }
  auto held = unmerged(ctx, dir);
  if (!held) return Fail(held.error());
  // Stops before the three-way apply could mix its result into a conflict still open in one of the
  // shelf's files. Conflicts in other files do not matter.
  for (const auto& f : s->Files)
    if (held->contains(f)) return Fail(inConflict(f));
  gitx::applied three = gitx::ApplyThreeWay(dir, s->Patch, s->Files, *args);
  if (three.err) return Fail(gitFailed(three.err));
  // The patch did not go in, which is a normal answer and not an error: the files at fault are
  // listed and the shelf stays in the store.
  if (three.applyErr) {
    answer.Failed =
        !three.conflicted.empty() ? three.conflicted : failedIn(gitx::ErrorOutput(three.applyErr), s->Files);
    return answer;
  }
  // The patch went in, perhaps with conflicts to resolve in the files listed, so the shelf is
  // dropped even when this list is not empty.
  answer.Failed = three.conflicted;
  if (auto d = store.Drop(projectId, repo, id); !d) return Fail(d.error());
  return answer;
}

Result<std::vector<Shelf>> Shelves(ShelfStore& store, const std::string& projectId, const std::string& repo) {
  auto list = store.List(projectId, repo);
  if (!list) return Fail(list.error());
  return std::move(*list);
}

// Works from the stored patch alone and takes no checkout, so the answer does not depend on what
// the files look like now.
Result<DiffResult> ShelfDiff(ShelfStore& store, const std::string& projectId, const std::string& repo,
                             const std::string& id) {
  auto s = store.Get(projectId, repo, id);
  if (!s) return Fail(s.error());
  return diffResult(s->Patch);
}

}  // namespace qm::vcs
