/*
 * Turns git's answers about a checkout into a StatusResult. Status goes through the share, whose
 * run calls statusWith with the default steps. That asks rev-parse beside the config check, then
 * runs the status command beside the remote listing, and hands the output to parseStatus before
 * adding the ahead count, the operation and the stale locks. The side tasks write into locals of
 * statusWith, so those must be waited for before the values are read or the function returns.
 */
#include "host/vcs/status.hpp"

#include <chrono>

#include "host/api/errors.hpp"
#include "host/files/state.hpp"
#include "host/vcs/ahead.hpp"
#include "host/vcs/operation.hpp"
#include "host/vcs/progress.hpp"
#include "host/vcs/refresh.hpp"
#include "host/vcs/unlock.hpp"
#include "lib/gitx/config.hpp"
#include "lib/gitx/dirs.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/remote.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {

namespace {

// TrackedUnder's output may not exceed this.
constexpr int64_t TrackedCap = 64 * 1024 * 1024;

Change letters(std::string_view xy, std::string_view path) {
  Change c;
  c.Path = path;
  c.Index = xy.substr(0, 1);
  c.Worktree = xy.substr(1, 1);
  return c;
}

Result<std::string> statusRun(const Ctx& ctx, const std::string& folder) {
  return gitx::ReadOnlyCapped(ctx, folder, StatusCap, statusArgs());
}

}  // namespace

// The order is a contract, since answers are found by position (LockAnswer, GitDirAnswer).
// "--git-path index.lock" is two arguments but one answer, and it resolves to a linked worktree's
// own lock.
const Args& statusQuestions() {
  static const Args q = [] {
    Args a = operationQuestions();
    a.push_back("--git-path");
    a.push_back("index.lock");
    a.push_back("--absolute-git-dir");
    return a;
  }();
  return q;
}

// With -z paths come unquoted and end in a zero byte, which parseStatus depends on.
const Args& statusArgs() {
  static const Args a{"--no-optional-locks", "status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all",
                      "--ignore-submodules=dirty"};
  return a;
}

const statusGit& defaultStatusGit() {
  static const statusGit g{
      [](const Ctx& ctx, const std::string& folder) { return repoAsking(ctx, folder, statusQuestions()); },
      [](const Ctx& ctx, const std::string& folder) { return gitx::UnsafeReadConfig(ctx, folder); },
      statusRun,
      [](const std::string& folder) { return gitx::Remotes(folder); },
  };
  return g;
}

// Paths arrive relative to the repository's root. With prefix "web/", web/new renamed from
// other/old becomes "new" with no old path, and a change outside web/ is left out. Malformed
// records are skipped.
bool parseStatus(std::string_view output, std::string_view prefix, StatusResult& r) {
  bool counted = false;
  std::vector<std::string_view> recs = gitx::Split(output, '\0');
  for (size_t i = 0; i < recs.size(); ++i) {
    std::string_view rec = recs[i];
    // Drops the empty piece after the last zero byte.
    if (rec.size() < 2) continue;
    Change c;
    switch (rec[0]) {
      case '#': {
        auto w = gitx::Fields(rec);
        if (w.size() == 3 && w[1] == "branch.oid") {
          if (w[2] != "(initial)") r.Head = w[2];
        } else if (w.size() == 3 && w[1] == "branch.head") {
          if (w[2] != "(detached)") r.Checkout.Branch = w[2];
        } else if (w.size() == 4 && w[1] == "branch.ab") {
          std::string_view a = w[2], b = w[3];
          if (a.starts_with('+')) a.remove_prefix(1);
          if (b.starts_with('-')) b.remove_prefix(1);
          r.Checkout.Ahead = gitx::Decimal(a);
          r.Checkout.Behind = gitx::Decimal(b);
          counted = true;
        }
        continue;
      }
      case '1': {
        // The split stops at nine pieces, so a path with spaces stays whole in the last one.
        auto p = gitx::SplitN(rec, ' ', 9);
        if (p.size() != 9 || p[1].size() != 2) continue;
        c = letters(p[1], p[8]);
        // HEAD's object name: all zeros when HEAD does not hold the path.
        c.InHead = p[6].find_first_not_of('0') != std::string_view::npos;
        break;
      }
      case '2': {
        auto p = gitx::SplitN(rec, ' ', 10);
        if (p.size() != 10 || p[1].size() != 2 || i + 1 >= recs.size()) continue;
        c = letters(p[1], p[9]);
        // The old path is the next record; stepping over it keeps it from being read as a record
        // of its own.
        c.From = recs[++i];
        break;
      }
      case 'u': {
        auto p = gitx::SplitN(rec, ' ', 11);
        if (p.size() != 11 || p[1].size() != 2) continue;
        c = letters(p[1], p[10]);
        c.Conflict = true;
        break;
      }
      case '?':
        c = letters("??", rec.substr(2));
        break;
      default:
        continue;
    }
    if (!prefix.empty()) {
      if (!std::string_view(c.Path).starts_with(prefix)) continue;
      c.Path.erase(0, prefix.size());
      if (std::string_view(c.From).starts_with(prefix)) c.From.erase(0, prefix.size());
      else c.From.clear();
    }
    r.Changes.push_back(std::move(c));
  }
  return counted;
}

Answer<StatusResult> statusWith(const Ctx& ctx, const std::string& projectId, const std::string& folder,
                                const statusGit& steps) {
  StatusResult fallback;
  fallback.Checkout.Path = base::Clean(folder);
  fallback.Checkout.ProjectID = projectId;
  auto fail = [&](Error e) { return Answer<StatusResult>{fallback, std::move(e)}; };

  qm::Status config;
  Result<standing> asked = Fail(Error());
  {
    Meanwhile checking = meanwhile(ctx, [&] { config = steps.config(ctx, folder); });
    asked = steps.prefix(ctx, folder);
    checking.Wait();
  }
  // The rev-parse error goes first, so a folder in no repository is reported as that. The status
  // command starts only once the config has passed, because git status can run a configured clean
  // filter.
  if (!asked) return fail(asked.error());
  if (!config) return fail(gitFailed(config.error()));

  std::vector<std::string> remotes;
  Meanwhile listing = meanwhile(ctx, [&] { remotes = steps.remotes(folder); });
  auto out = steps.status(ctx, folder);
  if (!out) {
    listing.Wait();
    if (out.error() == gitx::errOverLimit()) return fail(api::CodedErr(api::CodeTooLarge, MsgTooManyChanges));
    return fail(gitFailed(out.error()));
  }

  StatusResult r = fallback;
  bool counted = parseStatus(*out, asked->prefix, r);
  // No count from git means no upstream to compare with. An unborn or detached HEAD is not
  // counted. remotes may be read only after the wait.
  if (!counted && !r.Checkout.Branch.empty() && !r.Head.empty()) {
    listing.Wait();
    aheadCount a = newBranchAhead(ctx, folder, r.Checkout.Branch, remotes);
    if (a.err) return fail(a.err);
    r.Checkout.Ahead = a.ahead;
    r.Checkout.NewBranch = a.counted;
  }

  // Filtering comes before the limit, so hidden files do not use up MaxChanges.
  auto hides = files::Shielded(folder);
  std::vector<Change> kept;
  kept.reserve(r.Changes.size());
  for (auto& c : r.Changes) {
    if (hides(c.Path)) continue;
    if (!c.From.empty() && hides(c.From)) c.From.clear();
    kept.push_back(std::move(c));
  }
  r.Changes = std::move(kept);
  if (r.Changes.size() > MaxChanges) {
    listing.Wait();
    return fail(api::CodedErr(api::CodeTooLarge, MsgTooManyChanges));
  }
  r.Checkout.Dirty = !r.Changes.empty();

  // Reuses the answers of the first rev-parse, so no second one is needed for the operation or the
  // locks.
  r.Operation = operationFrom(ctx, folder, asked->answers);
  r.Merging = r.Operation == "merge";
  if (r.Operation == "merge" || r.Operation == "cherry-pick" || r.Operation == "revert")
    r.MergeMessage = mergeMessage(ctx, folder);
  r.Progress = progress(ctx, folder, r.Operation);
  r.StaleLocks = staleLocks(locksFrom(folder, asked->answers));
  r.StaleLock = !r.StaleLocks.empty();
  listing.Wait();
  return {std::move(r), {}};
}

Result<StatusResult> Status(const Ctx& ctx, const std::string& projectId, const std::string& folder) {
  // The run takes its own context and an empty project id because several callers may share its
  // result.
  Answer<StatusResult> a = statuses().get(ctx, projectId, folder, [folder](const Ctx& runCtx) {
    auto start = std::chrono::steady_clock::now();
    Answer<StatusResult> r = statusWith(runCtx, "", folder, defaultStatusGit());
    if (!r.err) refreshes().after(runCtx, folder, std::chrono::steady_clock::now() - start);
    return r;
  });
  if (a.err) return Fail(a.err);
  return std::move(a.res);
}

Result<std::vector<std::string>> TrackedUnder(const Ctx& ctx, const std::string& folder, const std::string& path) {
  if (!gitx::Root(folder)) return std::vector<std::string>{};
  // The literal prefix makes "*.txt" name one file, not a pattern.
  auto out = gitx::ReadOnlyCapped(ctx, folder, TrackedCap, {"ls-files", "-z", "--", ":(literal)" + path});
  if (!out) {
    if (out.error() == gitx::errOverLimit())
      return Fail(api::CodedErr(api::CodeTooLarge, "too many tracked files under " + path + " to list"));
    return Fail(gitFailed(out.error()));
  }
  std::vector<std::string> files;
  for (std::string_view p : gitx::Split(*out, '\0'))
    if (!p.empty()) files.emplace_back(p);
  return files;
}

qm::Status Init(const Ctx& ctx, const std::string& folder) {
  // A repository in a parent folder counts too, so none is nested by accident.
  if (gitx::RootUntil(ctx, folder))
    return Fail(api::CodedErr(api::CodeConflict, "this folder is already in a git repository"));
  if (auto w = gitx::WriteIndex(folder, "", {"init"}); !w) return Fail(gitFailed(w.error()));
  return {};
}

}  // namespace qm::vcs
