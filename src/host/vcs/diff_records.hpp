// The wire records of diffs and patches: one file's diff, the files that differ
// from a commit, and a pasted patch with the files it changes.
//
// Plain data, described once (lib/json/record.hpp) for both writing and reading.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::vcs {

// One file's diff: "vcs.diff". With a commit, the file's change in that commit
// (staged and unstaged then play no part).
struct DiffParams : proto::PathParams {
  bool Staged = false;    // the index against HEAD
  bool Unstaged = false;  // the working tree against the index
  std::string Commit;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::PathParams>(), json::Field("staged", &DiffParams::Staged, json::OmitEmpty),
                      json::Field("unstaged", &DiffParams::Unstaged, json::OmitEmpty),
                      json::Field("commit", &DiffParams::Commit, json::OmitEmpty)};
  }
  bool operator==(const DiffParams&) const = default;
};

// A unified diff as the client shows it.
struct DiffResult {
  std::string Diff;        // at most 256 KiB, cut on a line end where there is one
  bool Binary = false;     // a header line before the first hunk starts "Binary files "
  bool Truncated = false;  // cut, or git wrote too much to keep any of it
  std::string Version;     // names the whole uncut text; empty for an empty diff

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("diff", &DiffResult::Diff), json::Field("binary", &DiffResult::Binary),
                      json::Field("truncated", &DiffResult::Truncated),
                      json::Field("version", &DiffResult::Version, json::OmitEmpty)};
  }
  bool operator==(const DiffResult&) const = default;
};

// One file a commit (or a comparison) changed.
struct CommitFile {
  std::string Path;    // after the change, relative to the checkout folder
  std::string From;    // before a rename or copy
  std::string Status;  // the first letter of git's name-status code

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &CommitFile::Path), json::Field("from", &CommitFile::From, json::OmitEmpty),
                      json::Field("status", &CommitFile::Status)};
  }
  bool operator==(const CommitFile&) const = default;
};

// The files that differ between a commit and the working tree, or between two
// commits (from set): "vcs.worktreeDiff".
struct WorktreeDiffParams : proto::CheckoutParams {
  std::string Ref;
  std::string From;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("ref", &WorktreeDiffParams::Ref),
                      json::Field("from", &WorktreeDiffParams::From, json::OmitEmpty)};
  }
  bool operator==(const WorktreeDiffParams&) const = default;
};

struct WorktreeDiff {
  std::string Commit;  // the ref, resolved to its full id
  std::string From;    // the first of two commits compared, full id
  std::vector<CommitFile> Files;
  bool Truncated = false;  // not every changed file is listed

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("commit", &WorktreeDiff::Commit), json::Field("from", &WorktreeDiff::From, json::OmitEmpty),
                      json::Field("files", &WorktreeDiff::Files),
                      json::Field("truncated", &WorktreeDiff::Truncated, json::OmitEmpty)};
  }
  bool operator==(const WorktreeDiff&) const = default;
};

// A pasted patch, applied to the working tree (or only tried, with check).
struct ApplyPatchParams : proto::CheckoutParams {
  std::string Patch;
  bool Check = false;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("patch", &ApplyPatchParams::Patch),
                      json::Field("check", &ApplyPatchParams::Check, json::OmitEmpty)};
  }
  bool operator==(const ApplyPatchParams&) const = default;
};

struct ApplyPatchResult {
  std::vector<std::string> Files;  // relative to the checkout; both names of a rename

  static constexpr auto JsonFields() { return std::tuple{json::Field("files", &ApplyPatchResult::Files)}; }
  bool operator==(const ApplyPatchResult&) const = default;
};

}  // namespace qm::vcs
