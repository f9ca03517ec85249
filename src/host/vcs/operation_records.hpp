// The wire records of an operation that may stop on conflicts: one conflicted
// file, the list of them, and the answer of a command that stopped or finished.
//
// Plain data, described once (lib/json/record.hpp) for both writing and reading.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"

namespace qm::vcs {

// A file with unmerged index entries.
struct ConflictFile {
  std::string Path;        // slash-separated, relative to the checkout
  bool Ours = false;       // our side has the path (stage 2)
  bool Theirs = false;     // their side has it (stage 3)
  bool Submodule = false;  // one of its entries is a submodule commit

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &ConflictFile::Path), json::Field("ours", &ConflictFile::Ours),
                      json::Field("theirs", &ConflictFile::Theirs),
                      json::Field("submodule", &ConflictFile::Submodule, json::OmitEmpty)};
  }
  bool operator==(const ConflictFile&) const = default;
};

// "vcs.conflicts": sorted by path in byte order; always a list.
struct ConflictList {
  std::vector<ConflictFile> Files;

  static constexpr auto JsonFields() { return std::tuple{json::Field("files", &ConflictList::Files)}; }
  bool operator==(const ConflictList&) const = default;
};

// A command that stopped on conflicts answers them; one that finished, nothing.
struct OperationResult {
  std::vector<ConflictFile> Conflicts;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("conflicts", &OperationResult::Conflicts, json::OmitEmpty)};
  }
  bool operator==(const OperationResult&) const = default;
};

}  // namespace qm::vcs
