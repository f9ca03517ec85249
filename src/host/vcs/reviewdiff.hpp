// The review of a range of changes: every changed file with its line counts
// from git's statistics, and one diff text with the patch of each file except
// lock and generated files, cut into whole per-file chunks and bounded (4 MiB
// of statistics, 256 KiB of patches, 1000 files). The host's own state files
// are left out.
//
// No state; blocking (two read-only git runs); any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/vcs/common.hpp"
#include "host/vcs/merge_records.hpp"

namespace qm::vcs {

inline constexpr int64_t ReviewStatCap = 4 << 20;
inline constexpr int64_t ReviewPatchCap = 256 << 10;
inline constexpr size_t ReviewFiles = 1000;

// The base names of lock files.
const std::vector<std::string_view>& lockFiles();
// A lock file, or a name with a generated file's ending.
bool generated(std::string_view path);

struct review {
  std::string diff;
  std::vector<ReviewFile> files;
  bool cut = false;  // the list is not complete
};
// dir is the checkout folder and prefix its place in the repository (as
// "--show-prefix" prints it); base is the diff command and its options.
Result<review> reviewDiff(const Ctx& ctx, const std::string& dir, const std::string& prefix, const Args& base,
                          const std::string& range);

// "--numstat -z" output; over: it may be cut short.
std::vector<ReviewFile> parseNumstat(std::string_view text, bool over);
// The patch output split at each "diff --git " line (a repeated one goes on
// the same chunk); over drops the last chunk.
std::vector<std::string> fileChunks(std::string_view text, bool over);

}  // namespace qm::vcs
