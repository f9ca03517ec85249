// The wire records of hunks: one hunk of a file's diff (or lines picked in it)
// to stage, unstage or revert, and one hunk of a branch's committed change to
// take back out of the working tree.
//
// Plain data, described once (lib/json/record.hpp) for both writing and reading.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::vcs {

// One added ("new") or removed ("old") line of a diff, by its number on that side.
struct DiffLine {
  std::string Side;
  int64_t Line = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("side", &DiffLine::Side), json::Field("line", &DiffLine::Line)};
  }
  bool operator==(const DiffLine&) const = default;
};

// "vcs.hunk": hunk number hunk (from 0) of the file's diff whose version the
// client saw; lines picks some of its lines (none: the whole hunk).
struct HunkParams : proto::PathParams {
  std::string Action;  // "stage", "unstage" or "revert"
  int64_t Hunk = 0;
  std::string Version;
  std::vector<DiffLine> Lines;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::PathParams>(), json::Field("action", &HunkParams::Action),
                      json::Field("hunk", &HunkParams::Hunk), json::Field("version", &HunkParams::Version),
                      json::Field("lines", &HunkParams::Lines, json::OmitEmpty)};
  }
  bool operator==(const HunkParams&) const = default;
};

// "vcs.undoHunk": hunk number hunk of what the branch changed since into, as
// the client showed it while the branch's head was commit. The path is from
// the top of the repository.
struct UndoHunkParams : proto::PathParams {
  std::string Into;
  std::string Commit;
  int64_t Hunk = 0;
  std::string Lines;  // the hunk's lines without its heading, joined by LF

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::PathParams>(), json::Field("into", &UndoHunkParams::Into),
                      json::Field("commit", &UndoHunkParams::Commit), json::Field("hunk", &UndoHunkParams::Hunk),
                      json::Field("lines", &UndoHunkParams::Lines)};
  }
  bool operator==(const UndoHunkParams&) const = default;
};

}  // namespace qm::vcs
