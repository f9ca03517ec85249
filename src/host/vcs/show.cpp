/*
 * Answers questions about commits by running size-capped git commands and turning their output
 * into records. Show and CommitDiff share showing, which checks and resolves the id, reads the
 * message, picks the revision to compare against and lists the changed files; CommitDiff then
 * reads the patch of one listed file. WorktreeDiffOf and CommitsDiff resolve refs and use the same
 * listing, changedBetween, with one revision or two. That listing drops the host's own files and
 * is cut at a limit, which the truncated flag reports.
 */
#include "host/vcs/show.hpp"

#include <unordered_set>

#include "host/api/errors.hpp"
#include "host/files/state.hpp"
#include "host/vcs/args.hpp"
#include "host/vcs/commits.hpp"
#include "host/vcs/diff.hpp"
#include "host/vcs/log.hpp"
#include "host/vcs/patch.hpp"
#include "lib/gitx/config.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {

namespace {

// A commit shown, with the revision it is compared against.
struct shown {
  CommitDetail detail;
  std::string base;
};

// The id's shape is checked before git runs, so names such as HEAD or main are refused here;
// resolveCommit then turns an abbreviation into the full id that the later steps use.
Result<shown> showing(const Ctx& ctx, const std::string& folder, const std::string& commit) {
  if (!commitID(commit)) return Fail(api::CodedErr(api::CodeInvalid, "not a commit id: " + commit));
  if (auto r = repoAsking(ctx, folder, {}); !r) return Fail(r.error());
  auto id = resolveCommit(ctx, folder, commit);
  if (!id) return Fail(id.error());
  auto c = commitWithMessage(ctx, folder, *id);
  if (!c) return Fail(c.error());
  shown s;
  static_cast<CommitInfo&>(s.detail) = std::move(c->info);
  s.detail.Body = std::move(c->message);
  s.base = s.detail.Parents.empty() ? emptyTree(ctx, folder) : s.detail.Parents[0];
  auto files = changedBetween(ctx, folder, {s.base, s.detail.ID});
  if (!files) return Fail(files.error());
  s.detail.Files = std::move(files->files);
  s.detail.Truncated = files->truncated;
  return s;
}

// A ref as "vcs.worktreeDiff" takes it: 1 to 255 bytes, no control character.
qm::Status refShape(std::string_view ref) {
  bool ok = !ref.empty() && ref.size() <= 255;
  // Read as unsigned: as signed chars, the bytes of UTF-8 names from 0x80 up would be negative and
  // fail the test against 0x20.
  for (unsigned char c : ref) ok = ok && c >= 0x20 && c != 0x7f;
  if (!ok) return Fail(api::CodedErr(api::CodeInvalid, "not a branch, tag or commit"));
  return {};
}

}  // namespace

Result<withMessage> commitWithMessage(const Ctx& ctx, const std::string& folder, const std::string& id) {
  commitLayout layout = newCommitLayout();
  Args a = logArgs();
  a.push_back(layout.format(true));
  a.insert(a.end(), {"-n", "1", id, "--"});
  auto out = gitx::ReadOnlyCapped(ctx, folder, CommitCap, a);
  if (!out) return Fail(gitFailed(out.error()));
  auto p = layout.parse(*out, true);
  if (p.commits.size() != 1) return Fail(api::CodedErr(api::CodeNotFound, "no commit called " + id));
  return withMessage{std::move(p.commits[0]), std::move(p.messages[0])};
}

// With -z a record is a code and a path, or for R and C a code, the old path and the new one:
// R087, old.txt, new.txt becomes status R, From old.txt, Path new.txt. A record cut off at the end
// is dropped and the ones before it are kept.
std::vector<CommitFile> parseNameStatus(std::string_view output) {
  std::vector<CommitFile> out;
  auto pieces = gitx::Split(output, '\0');
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view code = pieces[i];
    if (code.empty()) continue;
    CommitFile f;
    f.Status = std::string(code.substr(0, 1));
    if (code[0] == 'R' || code[0] == 'C') {
      if (i + 2 >= pieces.size()) break;
      f.From = std::string(pieces[++i]);
    } else if (i + 1 >= pieces.size()) {
      break;
    }
    f.Path = std::string(pieces[++i]);
    out.push_back(std::move(f));
  }
  return out;
}

Result<changedFiles> changedBetween(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& revs) {
  // Both listings are built from the same arguments, so their paths can be matched by name. One
  // revision means diff-index, which compares it with the working tree; two mean a plain diff
  // between them.
  auto command = [&](const char* listing) {
    Args a{"--no-optional-locks", revs.size() == 1 ? "diff-index" : "diff"};
    a.insert(a.end(), diffArgs().begin(), diffArgs().end());
    a.insert(a.end(), {listing, "-z"});
    a.insert(a.end(), revs.begin(), revs.end());
    a.push_back("--");
    return a;
  };
  changedFiles r;
  auto out = gitx::ReadOnlyCapped(ctx, folder, CommitCap, command("--name-status"));
  if (!out) {
    // An over-long listing is not parsed in part: the answer is an empty list marked truncated.
    if (out.error() == gitx::errOverLimit()) return changedFiles{{}, true};
    return Fail(gitFailed(out.error()));
  }
  std::vector<CommitFile> files = parseNameStatus(*out);
  if (revs.size() == 1) {
    // Against the working tree a file whose stat alone changed is listed by
    // name but has no change in content: the numeric listing leaves it out.
    auto stat = gitx::ReadOnlyCapped(ctx, folder, CommitCap, command("--numstat"));
    // If the numeric listing is over the cap, the filter is skipped and the names stay as they
    // are.
    if (!stat && stat.error() != gitx::errOverLimit()) return Fail(gitFailed(stat.error()));
    if (stat) {
      auto named = numstatPaths(*stat);
      std::unordered_set<std::string_view> in(named.begin(), named.end());
      std::erase_if(files, [&](const CommitFile& f) { return !in.contains(f.Path); });
    }
  }
  files::shield hiding(folder);
  for (auto& f : files) {
    if (hiding.hides(f.Path)) continue;
    // A file renamed from a hidden one stays listed without its old name, so CommitDiff later asks
    // for the new path alone.
    if (!f.From.empty() && hiding.hides(f.From)) f.From.clear();
    // Tested before adding, so exactly 2000 files are not marked as cut; the 2001st visible one
    // sets the flag.
    if (r.files.size() == MaxCommitFiles) {
      r.truncated = true;
      break;
    }
    r.files.push_back(std::move(f));
  }
  return r;
}

Result<CommitDetail> Show(const Ctx& ctx, const std::string& folder, const std::string& commit) {
  auto s = showing(ctx, folder, commit);
  if (!s) return Fail(s.error());
  return std::move(s->detail);
}

Result<DiffResult> CommitDiff(const Ctx& ctx, const std::string& folder, const std::string& commit,
                              const std::string& path) {
  if (auto r = visible(folder, path); !r) return Fail(r.error());
  auto s = showing(ctx, folder, commit);
  if (!s) return Fail(s.error());
  const CommitFile* entry = nullptr;
  for (const auto& f : s->detail.Files)
    if (f.Path == path) {
      entry = &f;
      break;
    }
  // Files may have been cut, so a changed file past the limit also gets this empty diff.
  if (!entry) return DiffResult{};
  // literal keeps characters such as * in a file name from acting as a pattern.
  Args a = patchArgs("diff", {s->base, s->detail.ID, "--", ":(literal)" + path});
  // git needs both paths to pair a rename; with the new path alone it would show an added file.
  if (!entry->From.empty()) a.push_back(":(literal)" + entry->From);
  return readDiff(ctx, folder, a);
}

Result<LastCommit> LastCommitOf(const Ctx& ctx, const std::string& folder) {
  if (auto r = repoAsking(ctx, folder, {}); !r) return Fail(r.error());
  auto id = resolveCommit(ctx, folder, "HEAD");
  if (!id) return Fail(api::CodedErr(api::CodeNotFound, "nothing is committed yet"));
  auto c = commitWithMessage(ctx, folder, *id);
  if (!c) return Fail(c.error());
  LastCommit r;
  static_cast<CommitInfo&>(r) = std::move(c->info);
  r.Message = std::move(c->message);
  auto out = gitx::ReadOnlyCapped(ctx, folder, CommitCap,
                                  {"for-each-ref", "--contains", r.ID, "--format=%(refname)", "refs/remotes"});
  if (!out) {
    if (out.error() == gitx::errOverLimit()) return r;
    return Fail(gitFailed(out.error()));
  }
  for (std::string_view l : gitx::Split(*out, '\n')) {
    std::string_view name = base::TrimSpace(l);
    // 13 is the length of refs/remotes/, so refs/remotes/origin/b1 becomes origin/b1. origin/HEAD
    // is skipped because it only points at another branch.
    if (name.starts_with("refs/remotes/")) name.remove_prefix(13);
    if (name.empty() || name.ends_with("/HEAD")) continue;
    r.Pushed.emplace_back(name);
    if (r.Pushed.size() == MaxPushed) break;
  }
  return r;
}

Result<WorktreeDiff> WorktreeDiffOf(const Ctx& ctx, const std::string& folder, const std::string& ref) {
  if (auto r = refShape(ref); !r) return Fail(r.error());
  if (auto r = repoAsking(ctx, folder, {}); !r) return Fail(r.error());
  // Comparing with the working tree can make git run clean filters named in its config, so a
  // config that runs programs is refused first. CommitsDiff reads no working-tree file and has no
  // such step.
  if (auto r = gitx::UnsafeReadConfig(ctx, folder); !r) return Fail(gitFailed(r.error()));
  auto id = resolveCommit(ctx, folder, ref);
  if (!id) return Fail(id.error());
  auto files = changedBetween(ctx, folder, {*id});
  if (!files) return Fail(files.error());
  WorktreeDiff r;
  r.Commit = std::move(*id);
  r.Files = std::move(files->files);
  r.Truncated = files->truncated;
  return r;
}

Result<WorktreeDiff> CommitsDiff(const Ctx& ctx, const std::string& folder, const std::string& from,
                                         const std::string& to) {
  if (auto r = refShape(from); !r) return Fail(r.error());
  if (auto r = refShape(to); !r) return Fail(r.error());
  if (auto r = repoAsking(ctx, folder, {}); !r) return Fail(r.error());
  auto a = resolveCommit(ctx, folder, from);
  if (!a) return Fail(a.error());
  auto b = resolveCommit(ctx, folder, to);
  if (!b) return Fail(b.error());
  auto files = changedBetween(ctx, folder, {*a, *b});
  if (!files) return Fail(files.error());
  WorktreeDiff r;
  r.Commit = std::move(*b);
  r.From = std::move(*a);
  r.Files = std::move(files->files);
  r.Truncated = files->truncated;
  return r;
}

}  // namespace qm::vcs
