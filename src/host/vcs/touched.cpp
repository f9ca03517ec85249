/*
 * Gathers paths from several git listings into one list without duplicates, in order of first
 * sight. Whatever the entry point, the checkout's own status fills the list first, so those paths
 * keep their place when the cap cuts the rest. TouchedByCommits prefers one git log over a diff
 * for each commit, and falls back to TouchedEach when that log fails.
 */
#include "host/vcs/touched.hpp"

#include <unordered_set>

#include "host/vcs/status.hpp"
#include "lib/gitx/names.hpp"
#include "lib/gitx/run.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {

namespace {
constexpr int64_t DiffCap = 8388608;
}  // namespace

std::vector<std::string> TouchedEach(const Ctx& ctx, const std::string& folder,
                                     const std::vector<std::vector<std::string>>& revisionSets) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view p) {
    if (p.empty() || out.size() >= MaxTouched) return;
    if (seen.emplace(p).second) out.emplace_back(p);
  };
  if (auto s = Status(ctx, "", folder))
    for (const auto& c : s->Changes) add(c.Path);
  for (const auto& revs : revisionSets) {
    // With -z the names come raw and NUL-ended, so odd characters in them need no unquoting.
    // --no-renames makes a renamed file appear under both its old and its new name.
    Args a{"diff", "--name-only", "-z", "--no-renames", "--relative", "--no-ext-diff", "--no-textconv",
           gitx::EndOfOptions};
    a.insert(a.end(), revs.begin(), revs.end());
    a.push_back("--");
    auto names = gitx::ReadOnlyCapped(ctx, folder, DiffCap, a);
    if (!names) continue;
    for (std::string_view n : gitx::Split(*names, '\0')) add(n);
  }
  return out;
}

std::vector<std::string> TouchedByCommits(const Ctx& ctx, const std::string& folder,
                                          const std::vector<std::string>& commits) {
  std::vector<std::vector<std::string>> sets;
  for (const auto& c : commits) sets.push_back({c + "^!"});
  // Without this return, a log given no revisions would start from HEAD and name the last commit's
  // files.
  if (commits.empty()) return TouchedEach(ctx, folder, sets);
  // --no-walk=unsorted shows just the named commits, in the order given, and not their ancestors.
  Args a{"log", "--no-walk=unsorted", "--format=", "--name-only", "-z", "--no-renames", "--relative",
         "--no-ext-diff", "--no-textconv", "--no-show-signature", gitx::EndOfOptions};
  a.insert(a.end(), commits.begin(), commits.end());
  a.push_back("--");
  auto names = gitx::ReadOnlyCapped(ctx, folder, DiffCap, a);
  if (!names) return TouchedEach(ctx, folder, sets);
  std::vector<std::string> out = TouchedEach(ctx, folder, {});
  std::unordered_set<std::string> seen(out.begin(), out.end());
  for (std::string_view n : gitx::Split(*names, '\0')) {
    if (n.empty() || out.size() >= MaxTouched) continue;
    if (seen.emplace(n).second) out.emplace_back(n);
  }
  return out;
}

std::vector<std::string> Touched(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& revisions) {
  if (revisions.empty()) return TouchedEach(ctx, folder, {});
  return TouchedEach(ctx, folder, {revisions});
}

}  // namespace qm::vcs
