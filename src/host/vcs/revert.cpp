/*
 * Throws away changes to chosen paths, putting tracked files back to HEAD and deleting untracked
 * ones. Revert first runs the checks that can refuse, then learns for each tracked path whether
 * HEAD holds it, from the status or through headHolds. That answer sorts the paths into four
 * groups, each becoming one git command with its names on standard input. The commands run in a
 * fixed order, because one group reads index entries that the next removes. Untracked files go
 * last, through removeUntracked, once the git commands have succeeded.
 */
#include "host/vcs/revert.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "host/api/errors.hpp"
#include "host/vcs/commits.hpp"
#include "host/vcs/operation.hpp"
#include "host/vcs/patch.hpp"
#include "host/vcs/stage.hpp"
#include "lib/base/path.hpp"
#include "lib/confine/root.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/text.hpp"
#include "lib/store/store.hpp"

namespace qm::vcs {

namespace {

// Git writes an untracked folder as "dir/"; one closing slash is dropped to get a plain path.
std::string withoutSlash(std::string p) {
  if (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// The list of one git group: ":(literal)" + name + NUL each.
struct group {
  Args args;
  std::string list;
  // The ":(literal)" prefix turns off wildcards, so a file called "a*.txt" stands for itself and
  // not for others. Ending each name in NUL lets it contain a line feed.
  void add(const std::string& name) {
    list += ":(literal)";
    list += name;
    list += '\0';
  }
};

// Whether the entry exists, looked up without following a final link; a
// failure other than not existing counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  // ENOTDIR counts as absent as well: a parent in the path is now a file, so the entry cannot be
  // there.
  return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// The folders git lists as untracked as a whole, each ending in "/".
std::vector<std::string> untrackedFolders(const Ctx& ctx, const std::string& folder) {
  auto out = gitx::ReadOnly(ctx, folder, {"ls-files", "-z", "--others", "--directory", "--exclude-standard"});
  std::vector<std::string> dirs;
  // A failed listing gives no folders, and then removeUntracked deletes the files but leaves their
  // parent folders.
  if (!out) return dirs;
  for (std::string_view e : gitx::Split(*out, '\0'))
    if (e.ends_with('/')) dirs.emplace_back(e);
  return dirs;
}

bool underOneOf(const std::string& dir, const std::vector<std::string>& listed) {
  // The added slash lets a folder match its own entry and keeps similar names apart: "build" is
  // under "build/", while "buildings" is not.
  std::string d = dir + "/";
  for (const auto& l : listed)
    if (d.starts_with(l)) return true;
  return false;
}

qm::Status removeUntracked(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& paths) {
  // Read before anything is deleted, so it shows the untracked folders as the user had them.
  std::vector<std::string> listed = untrackedFolders(ctx, folder);
  auto root = confine::Root::Open(folder);
  if (!root) return Fail(gitFailed(root.error()));
  for (const auto& p : paths) {
    std::string path = withoutSlash(p);
    // The first file that cannot be deleted ends the loop; those before it are already gone.
    if (auto r = store::Retry([&] { return root->Remove(path); }); !r)
      return Fail(api::CodedErr(api::CodeInvalid, "could not delete " + path));
    // Climbs from the file through its parents while they lie in an untracked folder. With "new/"
    // listed, deleting "new/sub/a.txt" tries "new/sub", then "new", and stops at ".". A folder
    // that cannot be removed ends the climb.
    for (std::string dir = base::Dir(path); dir != "." && dir != "/" && underOneOf(dir, listed); dir = base::Dir(dir))
      if (!root->Remove(dir)) break;
  }
  return {};
}

}  // namespace

// Answers in the order of paths. The names go to a single git process, except those with a line
// feed, which cost one process each.
Result<std::vector<bool>> headHolds(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& paths) {
  std::vector<bool> held(paths.size(), false);
  std::string batch;
  std::vector<size_t> inBatch;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].find('\n') != std::string::npos) {
      // A name holding a line feed cannot be one line of the batch.
      held[i] = bool(gitx::ReadOnly(ctx, folder, {"cat-file", "-e", "HEAD:./" + paths[i]}));
      continue;
    }
    batch += "HEAD:./" + paths[i] + "\n";
    // Remembers which path each batch line belongs to, since skipped names make the two counts
    // differ.
    inBatch.push_back(i);
  }
  if (inBatch.empty()) return held;
  // Git repeats the name when an object is missing and prints an id otherwise, so the size is the
  // input plus 80 bytes a path and some slack. For "a.txt" alone that is 13 + 80 + 4096 = 4189.
  auto out = gitx::ReadOnlyInput(ctx, folder, batch, int64_t(batch.size() + inBatch.size() * 80 + 4096),
                                 {"cat-file", "--batch-check=%(objectname)", "--buffer"});
  if (!out) return Fail(gitFailed(out.error()));
  auto lines = gitx::Split(*out, '\n');
  // Answers are matched to names by position, so with too few lines some paths would have no
  // answer.
  if (lines.size() < inBatch.size()) return Fail(gitFailed(base::New("git cat-file answered too few lines")));
  // A found object is answered with its id alone; anything else names the
  // object asked for ("... missing").
  for (size_t k = 0; k < inBatch.size(); ++k) held[inBatch[k]] = fullID(base::TrimSpace(lines[k]));
  return held;
}

qm::Status Revert(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& paths,
                  std::vector<std::string>* left, const StatusResult* known) {
  if (auto r = writesFiles(ctx, folder); !r) return r;
  Result<chosen> c = known ? pickFrom(*known, paths) : selected(ctx, folder, paths);
  if (!c) return Fail(c.error());
  {
    std::vector<std::string> names;
    // A renamed entry touches two places, so its old name is checked along with the new one.
    for (const auto& ch : c->changes)
      for (const std::string* name : {&ch.Path, &ch.From})
        if (!name->empty()) names.push_back(withoutSlash(*name));
    if (auto r = plainTargets(folder, names); !r) return r;
  }

  // Without a first commit there is no HEAD to restore from, so each tracked path counts as not
  // held and goes to the index removal.
  const bool born = !c->status.Head.empty();
  // What HEAD holds, as the status read told it; git is asked only of the
  // rest (renames and conflicts).
  std::vector<bool> held;
  std::vector<std::string> unknown;
  std::vector<size_t> unknownAt;
  for (const auto& ch : c->changes) {
    // Untracked entries get no slot in held. The sorting loop below skips them the same way before
    // it advances k, which keeps the two in step.
    if (ch.Index == "?") continue;
    held.push_back(born && ch.InHead.value_or(false));
    if (born && !ch.InHead) {
      unknown.push_back(ch.Path);
      unknownAt.push_back(held.size() - 1);
    }
  }
  if (!unknown.empty()) {
    auto h = headHolds(ctx, folder, unknown);
    if (!h) return Fail(h.error());
    for (size_t i = 0; i < unknown.size(); ++i) held[unknownAt[i]] = (*h)[i];
  }

  group headRestore{{"restore", "--source=HEAD", "--staged", "--worktree"}, {}};
  group indexRemoval{{}, {}};  // removeFromIndex
  group worktreeRestore{{"restore", "--worktree"}, {}};
  group indexRestore{{"restore", "--source=HEAD", "--staged"}, {}};
  std::vector<std::string> untracked;
  size_t k = 0;
  for (const auto& ch : c->changes) {
    if (ch.Index == "?") {
      untracked.push_back(ch.Path);
      continue;
    }
    if (held[k++]) {
      headRestore.add(ch.Path);
    } else {
      indexRemoval.add(ch.Path);
      // Tells the caller which paths were taken out of the index instead of being restored from
      // HEAD.
      if (left) left->push_back(ch.Path);
      // The file was added and then deleted on disk, so its content is left in the index alone. It
      // is written back from there before the entry goes.
      if (ch.Worktree == "D") worktreeRestore.add(ch.Path);
    }
    if ((ch.Index == "R" || ch.Worktree == "R") && !ch.From.empty()) {
      // Something now stands at the old name of the rename, so only the index entry is put back
      // and that file is not overwritten. If the name is free, the file is restored as well.
      if (exists(base::Join({folder, ch.From})))
        indexRestore.add(ch.From);
      else
        headRestore.add(ch.From);
    }
  }
  BeforeChanging(ctx);
  // worktreeRestore must come before indexRemoval, or the index would no longer hold the content
  // it writes out. A failure returns at once, with the earlier groups already applied.
  for (group* g : {&worktreeRestore, &indexRemoval, &indexRestore, &headRestore}) {
    if (g->list.empty()) continue;
    qm::Status r;
    if (g == &indexRemoval) {
      r = removeFromIndex(ctx, folder, g->list);
    } else {
      Args a = g->args;
      a.insert(a.end(), pathspecsFromInput().begin(), pathspecsFromInput().end());
      r = gitx::WriteIndex(folder, g->list, a);
    }
    if (!r) return Fail(gitFailed(r.error()));
  }
  if (!untracked.empty()) return removeUntracked(ctx, folder, untracked);
  return {};
}

}  // namespace qm::vcs
