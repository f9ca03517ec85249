/*
 * Turns the output of a few git runs into a summary of one checkout against another, or into two
 * lists of commits. BranchSummaryOf reads both heads first and builds its later ranges from those
 * values, so the count, the log and the stat speak of the same two commits even if a branch moves
 * meanwhile. CompareBranches runs commitsBetween twice with the ends swapped. Output past
 * BranchCap becomes a too-large error, not a shortened list.
 */
#include "host/vcs/branches.hpp"

#include <charconv>

#include "host/api/errors.hpp"
#include "host/vcs/args.hpp"
#include "host/vcs/commits.hpp"
#include "host/vcs/log.hpp"
#include "lib/gitx/names.hpp"
#include "lib/gitx/run.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {

namespace {

// The whole text must be a number, so "-", "12x" and a value past int64_t fail. After a failure
// out may already have been written, as with "12x", so callers reset it.
bool count(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 0;
}

}  // namespace

Error readFailed(const Error& err) {
  if (err == gitx::errOverLimit())
    return api::CodedErr(api::CodeTooLarge, "this branch's summary is too large to read");
  return gitFailed(err);
}

// A record is added, tab, removed, tab, path. "10\t0\tsp ace/b.txt" gives t1 = 2 and t2 = 4, with
// the path from 5. Only the first two tabs split, so a tab inside a path stays in it.
statFiles fileStats(std::string_view output, size_t max) {
  statFiles r;
  for (std::string_view rec : gitx::Split(output, '\0')) {
    size_t t1 = rec.find('\t');
    if (t1 == std::string_view::npos) continue;
    size_t t2 = rec.find('\t', t1 + 1);
    if (t2 == std::string_view::npos || t2 + 1 >= rec.size()) continue;
    // Tested after the skips, so an empty or malformed record cannot set the cut, and exactly max
    // files leaves it false.
    if (r.files.size() == max) {
      r.cut = true;
      break;
    }
    FileStat f;
    f.Path = std::string(rec.substr(t2 + 1));
    // Git writes "-" for both counts of a binary file, which count refuses.
    if (!count(rec.substr(0, t1), f.Added) || !count(rec.substr(t1 + 1, t2 - t1 - 1), f.Removed)) {
      f.Added = f.Removed = 0;
      f.Binary = true;
    }
    r.files.push_back(std::move(f));
  }
  return r;
}

Result<BranchSummary> BranchSummaryOf(const Ctx& ctx, const std::string& folder, const std::string& mainFolder,
                                      int64_t limit) {
  auto here = at(ctx, folder);
  if (!here) return Fail(here.error());
  auto main = at(ctx, mainFolder);
  if (!main) return Fail(main.error());
  BranchSummary s;
  s.Branch = here->branch;
  s.Commit = here->head;
  s.Into = main->branch;
  s.IntoCommit = main->head;
  auto n = line(ctx, folder, {"rev-list", "--count", s.IntoCommit + ".." + s.Commit, "--"});
  if (!n) return Fail(n.error());
  if (!count(*n, s.Total)) s.Total = 0;
  // HEAD is then contained in the main checkout's HEAD, so the log and the three-dot diff would be
  // empty too.
  if (s.Total == 0) return s;

  commitLayout layout = newCommitLayout();
  Args log = logArgs();
  log.insert(log.end(), {layout.format(false), "-n", std::to_string(limit), s.IntoCommit + ".." + s.Commit, "--"});
  auto out = gitx::ReadOnlyCapped(ctx, folder, BranchCap, log);
  if (!out) return Fail(readFailed(out.error()));
  s.Commits = layout.parse(*out, false).commits;

  // Three dots compare with the merge base. Two dots would also show the main branch's later work,
  // reversed.
  auto stat = gitx::ReadOnlyCapped(ctx, folder, BranchCap,
                                   statArgs(wholeDiffArgs(), s.IntoCommit + "..." + s.Commit, {"-z"}));
  if (!stat) return Fail(readFailed(stat.error()));
  statFiles files = fileStats(*stat, MaxSummaryFiles);
  s.Files = std::move(files.files);
  s.FilesCut = files.cut;
  return s;
}

Result<between> commitsBetween(const Ctx& ctx, const std::string& folder, const std::string& prefix,
                               const std::string& from, const std::string& to) {
  commitLayout layout = newCommitLayout();
  Args a = logArgs();
  // The extra commit is only a probe: a 501st in the output means there are more.
  a.insert(a.end(), {layout.format(false), "-n", std::to_string(MaxCompared + 1), gitx::EndOfOptions,
                     from + ".." + to, "--"});
  // Git runs in the folder, so "." limits the log to commits touching it.
  if (!prefix.empty()) a.emplace_back(".");
  auto out = gitx::ReadOnlyCapped(ctx, folder, BranchCap, a);
  if (!out) {
    if (out.error() == gitx::errOverLimit())
      return Fail(api::CodedErr(api::CodeTooLarge, "the commits between these branches are too many to list"));
    return Fail(gitFailed(out.error()));
  }
  between r;
  r.commits = layout.parse(*out, false).commits;
  if (r.commits.size() > MaxCompared) {
    r.commits.resize(MaxCompared);
    r.more = true;
  }
  return r;
}

Result<CompareBranchesResult> CompareBranches(const Ctx& ctx, const std::string& folder, const std::string& a,
                                              const std::string& b) {
  // Both names are checked before git runs at all.
  for (const std::string* name : {&a, &b})
    if (auto r = checkRev(*name); !r) return Fail(r.error());
  // Resolving each name first lets the error say which one is missing.
  for (const std::string* name : {&a, &b})
    if (auto r = resolveCommit(ctx, folder, *name); !r) return Fail(r.error());
  auto where = repoAsking(ctx, folder, {});
  if (!where) return Fail(where.error());
  CompareBranchesResult r;
  // The range is from..to, so the commits only a has need b as the start.
  auto onlyA = commitsBetween(ctx, folder, where->prefix, b, a);
  if (!onlyA) return Fail(onlyA.error());
  auto onlyB = commitsBetween(ctx, folder, where->prefix, a, b);
  if (!onlyB) return Fail(onlyB.error());
  r.OnlyA = std::move(onlyA->commits);
  r.MoreA = onlyA->more;
  r.OnlyB = std::move(onlyB->commits);
  r.MoreB = onlyB->more;
  return r;
}

}  // namespace qm::vcs
