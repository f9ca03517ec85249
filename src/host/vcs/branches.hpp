// How branches differ, read-only: what a checkout's branch holds that the
// repository's main checkout does not (how many commits, the newest of them,
// and the files changed since the branch left the main branch), and the
// commits that only one of two names has, on both sides.
//
// A summary costs the two checkouts' positions, one count and, only when the
// branch has commits of its own, one log and one stat run; a compare asks git
// for one commit more than it shows instead of counting.
//
// No state; blocking; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/vcs/branch_records.hpp"
#include "host/vcs/common.hpp"

namespace qm::vcs {

inline constexpr int64_t BranchCap = 4194304;  // every listing here
inline constexpr size_t MaxSummaryFiles = 200;
inline constexpr size_t MaxCompared = 500;      // commits a side
inline constexpr int64_t SummaryCommits = 20;   // what the method lists

// The checkout in folder against the main checkout in mainFolder, at most
// limit commits listed; session is left empty.
Result<BranchSummary> BranchSummaryOf(const Ctx& ctx, const std::string& folder, const std::string& mainFolder,
                                      int64_t limit);

// git's NUL-separated numstat output: at most max files, cut when more came.
struct statFiles {
  std::vector<FileStat> files;
  bool cut = false;
};
statFiles fileStats(std::string_view output, size_t max);

// The summary's error for a failed listing.
Error readFailed(const Error& err);

// Session is left empty.
Result<CompareBranchesResult> CompareBranches(const Ctx& ctx, const std::string& folder, const std::string& a,
                                              const std::string& b);

// The commits reachable from to and not from from (at most 500, newest
// first), only those touching the checkout folder when the prefix is not
// empty; more when there are others.
struct between {
  std::vector<CommitInfo> commits;
  bool more = false;
};
Result<between> commitsBetween(const Ctx& ctx, const std::string& folder, const std::string& prefix,
                               const std::string& from, const std::string& to);

}  // namespace qm::vcs
