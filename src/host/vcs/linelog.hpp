// The history of a range of lines of one file: the commits that changed them,
// newest first, each with git's diff of the lines in it. The range is picked
// in the working file, which may hold uncommitted edits, so it is first
// carried over to the line numbers of the last commit (committedLines) and
// then followed from HEAD by git's line-range log.
//
// No state; blocking; any thread. The time-out ends only this call's git run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/vcs/common.hpp"
#include "host/vcs/history_records.hpp"

namespace qm::vcs {

inline constexpr int64_t LineLogCap = 4194304;
inline constexpr size_t MaxLineCommits = 100;

Result<LineLogResult> LineLog(const Ctx& ctx, const std::string& folder, const LineLogParams& p);

// A working-file range carried over to the committed file by the file's
// unified diff against the last commit: the first and last committed line
// (first 0: no picked line is committed) and how many picked lines are not
// committed yet.
struct carried {
  int64_t first = 0, last = 0, uncommitted = 0;
  bool operator==(const carried&) const = default;
};
carried committedLines(std::string_view diff, int64_t start, int64_t end);

}  // namespace qm::vcs
