// The files a version-control write may change, so the local history can keep
// their versions first: the checkout's present changes (from the shared status
// read), then the names git prints for each set of revisions. At most 500
// distinct paths, slash-separated and relative to the folder. Never fails: a
// status or a diff that fails (or goes over its cap) adds nothing.
#pragma once

#include <string>
#include <vector>

#include "lib/base/ctx.hpp"

namespace qm::vcs {

inline constexpr size_t MaxTouched = 500;

std::vector<std::string> TouchedEach(const Ctx& ctx, const std::string& folder,
                                     const std::vector<std::vector<std::string>>& revisionSets);
// The checkout's changes, then each named commit's own changes in the order
// given, like one set "<commit>^!" a commit, from one git run; when git cannot
// name every commit, each set is diffed on its own.
std::vector<std::string> TouchedByCommits(const Ctx& ctx, const std::string& folder,
                                          const std::vector<std::string>& commits);
// The revisions as one set; with none, only the checkout's changes.
std::vector<std::string> Touched(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& revisions);

}  // namespace qm::vcs
