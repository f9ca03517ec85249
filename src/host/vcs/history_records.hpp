// The wire records of the history of a file's lines: who last changed each
// line (blame) and the commits that changed a range of lines (line history).
//
// Plain data, described once (lib/json/record.hpp) for both writing and reading.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "host/vcs/log_records.hpp"
#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::vcs {

// A run of consecutive lines last changed by one commit.
struct BlameRange {
  int64_t Line = 0;    // the run's first line in the working file, from 1
  int64_t Count = 0;   // lines in the run
  int64_t Commit = 0;  // index into the answer's commits; -1 for lines not committed yet

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("line", &BlameRange::Line), json::Field("count", &BlameRange::Count),
                      json::Field("commit", &BlameRange::Commit)};
  }
  bool operator==(const BlameRange&) const = default;
};

// "vcs.blame": the commits in the order the annotation first names them, and
// the runs in line order.
struct BlameResult {
  std::vector<CommitInfo> Commits;  // parents always empty
  std::vector<BlameRange> Ranges;
  bool Truncated = false;  // stopped at the range limit

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("commits", &BlameResult::Commits), json::Field("ranges", &BlameResult::Ranges),
                      json::Field("truncated", &BlameResult::Truncated, json::OmitEmpty)};
  }
  bool operator==(const BlameResult&) const = default;
};

// "vcs.lineLog": picked lines of the working file, counted from 1.
struct LineLogParams : proto::PathParams {
  int64_t Start = 0;
  int64_t End = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::PathParams>(), json::Field("start", &LineLogParams::Start),
                      json::Field("end", &LineLogParams::End)};
  }
  bool operator==(const LineLogParams&) const = default;
};

// One commit that changed the lines, with git's diff of them in it.
struct LineChange : CommitInfo {
  std::string Diff;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<CommitInfo>(), json::Field("diff", &LineChange::Diff)};
  }
  bool operator==(const LineChange&) const = default;
};

struct LineLogResult {
  int64_t Start = 0;        // the followed range in the file as last committed; 0 when none
  int64_t End = 0;
  int64_t Uncommitted = 0;  // picked lines not committed yet
  std::string RenamedFrom;  // the file's name at HEAD when the checkout renamed it
  std::vector<LineChange> Commits;  // newest first
  bool Truncated = false;           // more than the commits listed changed the lines

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("start", &LineLogResult::Start, json::OmitEmpty),
                      json::Field("end", &LineLogResult::End, json::OmitEmpty),
                      json::Field("uncommitted", &LineLogResult::Uncommitted, json::OmitEmpty),
                      json::Field("renamedFrom", &LineLogResult::RenamedFrom, json::OmitEmpty),
                      json::Field("commits", &LineLogResult::Commits),
                      json::Field("truncated", &LineLogResult::Truncated, json::OmitEmpty)};
  }
  bool operator==(const LineLogResult&) const = default;
};

}  // namespace qm::vcs
