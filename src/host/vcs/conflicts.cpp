/*
 * Lists the unmerged entries of a checkout's index, settles them one path at a time, and runs
 * commands whose stop on conflicts counts as a result. The listing and the settling both start
 * from the same map of stages per path, read afresh from git on each call, so a path settled
 * meanwhile is refused before anything is written. Taking a side of a plain file, or keeping the
 * file as edited, ends in one shared git add; deletions and submodules make their own index write
 * and return earlier.
 */
#include "host/vcs/conflicts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/api/errors.hpp"
#include "host/files/state.hpp"
#include "host/vcs/commits.hpp"
#include "host/vcs/operation.hpp"
#include "host/vcs/patch.hpp"
#include "lib/confine/root.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {

// git writes one record per stage, "mode id stage", a tab, then the path, ended by a NUL. A file
// changed on both sides gives "1", "2" and "3" (base, ours, theirs); a submodule record of stage 2
// for "sub" gives "160000:2" under "sub".
Result<std::map<std::string, std::vector<std::string>>> stages(const Ctx& ctx, const std::string& folder,
                                                               const Args& pathspecs) {
  // Only the refusal matters here: a folder in no repository gets its own error instead of the
  // failure of ls-files.
  if (auto s = repoAsking(ctx, folder, {}); !s) return Fail(s.error());
  Args args{"ls-files", "-u", "-z", "--"};
  args.insert(args.end(), pathspecs.begin(), pathspecs.end());
  auto out = gitx::ReadOnly(ctx, folder, args);
  if (!out) return Fail(gitFailed(out.error()));
  std::map<std::string, std::vector<std::string>> by;
  for (std::string_view rec : gitx::Split(*out, '\0')) {
    size_t tab = rec.find('\t');
    // Skips pieces that are no record, such as an empty one after the last NUL.
    if (tab == std::string_view::npos) continue;
    std::vector<std::string_view> f;
    for (std::string_view w : gitx::Split(rec.substr(0, tab), ' '))
      if (!w.empty()) f.push_back(w);
    if (f.size() != 3) continue;
    std::string stage(f[2]);
    by[std::string(rec.substr(tab + 1))].push_back(f[0] == "160000" ? "160000:" + stage : stage);
  }
  return by;
}

Result<std::vector<ConflictFile>> Conflicts(const Ctx& ctx, const std::string& folder) {
  auto by = stages(ctx, folder, {});
  if (!by) return Fail(by.error());
  auto hidden = files::Shielded(folder);
  std::vector<ConflictFile> out;
  for (const auto& entry : *by) {
    const std::string& path = entry.first;
    const std::vector<std::string>& list = entry.second;
    if (hidden(path)) continue;
    auto has = [&list](std::string_view s) { return std::find(list.begin(), list.end(), s) != list.end(); };
    // A missing stage means that side deleted the file: the list "1", "3" gives ours false and
    // theirs true.
    ConflictFile f{path, has("2") || has("160000:2"), has("3") || has("160000:3"), false};
    f.Submodule = std::any_of(list.begin(), list.end(), [](const std::string& s) { return s.starts_with("160000:"); });
    out.push_back(std::move(f));
  }
  // std::map orders by bytes already.
  return out;
}

namespace {

// Without this prefix git reads a name as a pattern, and settling "a*b" would also touch "ab".
std::string literal(const std::string& path) { return ":(literal)" + path; }

Error noConflict(const std::string& path) {
  return api::CodedErr(api::CodeConflict, path + " has no merge conflict any more");
}

// The first seven bytes of a line make a marker when a blank, a line end or
// the end of the file follows them.
bool markerLine(std::string_view start, bool atEnd) {
  if (start.size() < 7) return false;
  char c = start[0];
  // A row of "=" is not counted, so a text with a heading underlined that way can still be
  // settled.
  if (c != '<' && c != '|' && c != '>') return false;
  if (start.substr(0, 7) != std::string(7, c)) return false;
  // Nothing follows the seven bytes, which makes a marker only at the end of the file.
  if (start.size() == 7) return atEnd;
  char next = start[7];
  return next == ' ' || next == '\t' || next == '\r' || next == '\n';
}

}  // namespace

Result<bool> marked(const std::string& folder, const std::string& path) {
  auto root = confine::Root::Open(folder);
  if (!root) return Fail(root.error());
  auto st = root->Lstat(path);
  if (!st) {
    if (base::HasErrno(st.error(), ENOENT) || base::HasErrno(st.error(), ENOTDIR))
      return Fail(api::CodedErr(api::CodeConflict, path + " no longer exists; choose Delete"));
    return Fail(st.error());
  }
  if (!S_ISREG(st->st_mode)) return false;
  // The Lstat above has ruled out a link; O_NOFOLLOW keeps one put there since then from being
  // followed.
  auto fd = root->OpenFile(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return Fail(fd.error());
  // Only the first eight bytes of each line are looked at, so memory stays
  // at one buffer whatever the file's lines are.
  char buf[4096];
  // Kept across reads, so a marker split between two buffers is still found.
  std::string start;  // the current line's first bytes, at most 8
  bool atLineStart = true, collecting = true;
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::PathErr("read", folder + "/" + path, errno));
    }
    // A last line without a line break is judged here if it is shorter than eight bytes, as in a
    // file ending in ">>>>>>>".
    if (n == 0) return collecting && !atLineStart && markerLine(start, true);
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (collecting) {
        start.push_back(c);
        atLineStart = false;
        // Each line is judged once, at its eighth byte or its line break, and the rest of it is
        // skipped.
        if (start.size() == 8 || c == '\n') {
          if (markerLine(start, false)) return true;
          collecting = false;
        }
      }
      if (c == '\n') {
        start.clear();
        collecting = atLineStart = true;
      }
    }
  }
}

// Reads the index again because the stages map holds no commit ids. The update-index replaces the
// unmerged entries with one settled entry and leaves the submodule's own checkout as it is.
qm::Status takeSubmodule(const Ctx& ctx, const std::string& folder, const std::string& path, std::string_view stage) {
  auto out = gitx::ReadOnly(ctx, folder, {"ls-files", "-u", "-z", "--", literal(path)});
  if (!out) return Fail(gitFailed(out.error()));
  for (std::string_view rec : gitx::Split(*out, '\0')) {
    size_t tab = rec.find('\t');
    // The pathspec also matches entries below a folder of that name, so the path must be equal.
    if (tab == std::string_view::npos || rec.substr(tab + 1) != path) continue;
    std::vector<std::string_view> f;
    for (std::string_view w : gitx::Split(rec.substr(0, tab), ' '))
      if (!w.empty()) f.push_back(w);
    if (f.size() != 3 || f[0] != "160000" || f[2] != stage || !fullID(f[1])) continue;
    qm::Status r = gitx::WriteIndex(folder, "", {"update-index", "--cacheinfo", "160000," + std::string(f[1]) + "," + path});
    if (!r) return Fail(gitFailed(r.error()));
    return {};
  }
  return Fail(noConflict(path));
}

qm::Status Resolve(const Ctx& ctx, const std::string& folder, const std::string& path, const std::string& take) {
  if (auto r = checkPath(path); !r) return r;
  if (files::Shielded(folder)(path)) return Fail(api::CodedErr(api::CodeForbidden, files::MsgStateFolder));
  auto by = stages(ctx, folder, {literal(path)});
  if (!by) return Fail(by.error());
  // An exact match: a path with a trailing "/" passes checkPath but equals no index entry, so it
  // ends as no conflict.
  auto it = by->find(path);
  if (it == by->end()) return Fail(noConflict(path));
  const std::vector<std::string>& list = it->second;
  auto has = [&list](const std::string& s) { return std::find(list.begin(), list.end(), s) != list.end(); };

  if (take == "ours" || take == "theirs") {
    std::string stage = take == "ours" ? "2" : "3";
    // Asked before git runs, so a side without the file gives a clear refusal; "delete" is the way
    // to settle on it.
    if (!has(stage) && !has("160000:" + stage))
      return Fail(api::CodedErr(api::CodeConflict, "that side deleted " + path));
    if (has("160000:" + stage)) return takeSubmodule(ctx, folder, path, stage);
    if (auto r = writesFiles(ctx, folder); !r) return r;
    if (auto r = plainTarget(folder, path); !r) return r;
    // Writes that side's version to disk only; the path stays unmerged until the git add at the
    // end.
    qm::Status r = gitx::WriteIndex(folder, "", {"checkout", "--" + take, "--", literal(path)});
    if (!r) return Fail(gitFailed(r.error()));
  } else if (take == "delete") {
    // Removes the file and all its stages together, so the git add below, which would find no such
    // path, must not run.
    qm::Status r = gitx::WriteIndex(folder, "", {"rm", "--force", "--quiet", "--", literal(path)});
    if (!r) return Fail(gitFailed(r.error()));
    return {};
  } else if (take.empty()) {
    // git add runs the checkout's clean filters.
    if (auto r = writesFiles(ctx, folder); !r) return r;
    auto m = marked(folder, path);
    if (!m) return Fail(m.error());
    if (*m) return Fail(api::CodedErr(api::CodeConflict, path + " still has conflict markers"));
  } else {
    return Fail(api::CodedErr(api::CodeInvalid, "unknown conflict resolution"));
  }
  qm::Status r = gitx::WriteIndex(folder, "", {"add", "--", literal(path)});
  if (!r) return Fail(gitFailed(r.error()));
  return {};
}

Result<std::vector<ConflictFile>> stopped(const Ctx& ctx, const std::string& folder, const Error& err) {
  if (!err) return std::vector<ConflictFile>{};
  // The index decides, not the exit status. If the listing itself fails, the command's own error
  // is the one reported.
  if (auto c = Conflicts(ctx, folder); c && !c->empty()) return std::move(*c);
  return Fail(gitFailed(err));
}

Result<std::vector<ConflictFile>> mayConflict(const Ctx& ctx, const std::string& folder, const Args& args) {
  // The -c option must stand before the subcommand. The diff3 style adds the base version under
  // "|||||||", a marker that markerLine knows.
  Args full{"-c", "merge.conflictStyle=diff3"};
  full.insert(full.end(), args.begin(), args.end());
  qm::Status r = gitx::WriteIndex(folder, "", full);
  return stopped(ctx, folder, r ? Error{} : r.error());
}

}  // namespace qm::vcs
