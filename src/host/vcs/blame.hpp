// Who last changed each line of a checkout's file as it stands in the working
// folder (lines not committed yet belong to no commit), and the gate every
// file-history view passes first (readsVersions).
//
// One git blame run, bounded by the working file's size, its output cap, a
// time-out and the range limit; its porcelain output is read in one pass with
// a map from commit id to index, so each commit's details are read once.
//
// No state; blocking; any thread. The time-out ends only this call's git run.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/vcs/common.hpp"
#include "host/vcs/history_records.hpp"

namespace qm::vcs {

inline constexpr int64_t HistoryFileCap = 5242880;  // the working file: below this
inline constexpr int64_t BlameCap = 16777216;       // git's annotation output
inline constexpr size_t MaxBlameRanges = 2500;
inline constexpr std::chrono::seconds HistoryTimeout{10};  // blame and the line-range log

// The time-out of blame and the line-range log; tests shorten it.
std::chrono::nanoseconds historyTimeout();
void setHistoryTimeout(std::chrono::nanoseconds d);

// Whether git keeps versions of the file (no: untracked, and no error). The
// verb words the size refusal: "this file is too large to " + verb.
Result<bool> readsVersions(const Ctx& ctx, const std::string& folder, const std::string& path,
                           std::string_view verb);

Result<BlameResult> Blame(const Ctx& ctx, const std::string& folder, const std::string& path);

// git blame --porcelain output; what does not read is skipped.
BlameResult parseBlame(std::string_view output);

// RFC 3339 at the author's offset ("Z" for none), in UTC when the zone does
// not read; empty when the time does not.
std::string blameDate(std::string_view time, std::string_view zone);

// The too_large refusal of a history run that outlived its time-out:
// what + " took longer than " + the time-out ("10s").
Error tookTooLong(std::string_view what, std::chrono::nanoseconds timeout);

}  // namespace qm::vcs
