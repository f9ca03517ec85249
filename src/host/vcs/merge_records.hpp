// The wire records of a worktree branch's review and merge: a file of the
// review diff, a forecast conflict region, the preview and the merge.
//
// Plain data, described once (lib/json/record.hpp) for both writing and reading.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "host/vcs/operation_records.hpp"
#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::vcs {

// One changed file of a review diff, in git's order.
struct ReviewFile {
  std::string Path;  // from the repository's top; the new path of a rename
  std::string From;  // the old path of a rename or copy
  std::string Rel;   // relative to the checkout folder; empty when outside it
  int64_t Added = 0, Removed = 0;
  bool Binary = false;     // git gave no line counts
  bool Cut = false;        // its patch is not in the diff text
  bool Generated = false;  // a lock or generated file, whose patch is never asked for

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &ReviewFile::Path),
                      json::Field("from", &ReviewFile::From, json::OmitEmpty),
                      json::Field("rel", &ReviewFile::Rel),
                      json::Field("added", &ReviewFile::Added),
                      json::Field("removed", &ReviewFile::Removed),
                      json::Field("binary", &ReviewFile::Binary, json::OmitEmpty),
                      json::Field("cut", &ReviewFile::Cut, json::OmitEmpty),
                      json::Field("generated", &ReviewFile::Generated, json::OmitEmpty)};
  }
  bool operator==(const ReviewFile&) const = default;
};

// Where a merge would conflict: the line in the file resolved to ours, and
// each side's text.
struct ConflictRegion {
  std::string Path;
  int64_t Line = 0;
  std::string Ours, Theirs;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &ConflictRegion::Path), json::Field("line", &ConflictRegion::Line),
                      json::Field("ours", &ConflictRegion::Ours), json::Field("theirs", &ConflictRegion::Theirs)};
  }
  bool operator==(const ConflictRegion&) const = default;
};

// What merging a worktree's branch into the main checkout would bring.
struct MergeState {
  std::string Branch, Commit, Subject, Into, IntoCommit;
  int64_t Commits = 0, Files = 0, Added = 0, Removed = 0, Passed = 0;
  std::string Blocked;  // a sentence; empty when nothing blocks
  std::string Diff;
  std::vector<ReviewFile> DiffFiles;
  bool DiffCut = false;
  std::string Uncommitted;
  std::vector<ReviewFile> UncommittedFiles;
  bool UncommittedCut = false;
  std::string UncommittedHidden;
  std::vector<std::string> Conflicts;
  std::vector<ConflictRegion> Regions;
  bool FastForward = false;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("branch", &MergeState::Branch),
                      json::Field("commit", &MergeState::Commit),
                      json::Field("subject", &MergeState::Subject),
                      json::Field("into", &MergeState::Into),
                      json::Field("intoCommit", &MergeState::IntoCommit),
                      json::Field("commits", &MergeState::Commits),
                      json::Field("files", &MergeState::Files),
                      json::Field("added", &MergeState::Added),
                      json::Field("removed", &MergeState::Removed),
                      json::Field("passed", &MergeState::Passed),
                      json::Field("blocked", &MergeState::Blocked, json::OmitEmpty),
                      json::Field("diff", &MergeState::Diff),
                      json::Field("diffFiles", &MergeState::DiffFiles),
                      json::Field("diffCut", &MergeState::DiffCut),
                      json::Field("uncommitted", &MergeState::Uncommitted),
                      json::Field("uncommittedFiles", &MergeState::UncommittedFiles),
                      json::Field("uncommittedCut", &MergeState::UncommittedCut),
                      json::Field("uncommittedHidden", &MergeState::UncommittedHidden, json::OmitEmpty),
                      json::Field("conflicts", &MergeState::Conflicts, json::OmitEmpty),
                      json::Field("regions", &MergeState::Regions, json::OmitEmpty),
                      json::Field("fastForward", &MergeState::FastForward, json::OmitEmpty)};
  }
  bool operator==(const MergeState&) const = default;
};

// The merge's outcome: the main checkout's new HEAD, or the files it stopped on.
struct MergeResult {
  std::string Commit;
  std::vector<ConflictFile> Conflicts;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("commit", &MergeResult::Commit, json::OmitEmpty),
                      json::Field("conflicts", &MergeResult::Conflicts, json::OmitEmpty)};
  }
  bool operator==(const MergeResult&) const = default;
};

struct MergePreviewParams : proto::CheckoutParams {
  bool Summary = false;  // no diffs
  bool IgnoreSpace = false;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(),
                      json::Field("summary", &MergePreviewParams::Summary, json::OmitEmpty),
                      json::Field("ignoreSpace", &MergePreviewParams::IgnoreSpace, json::OmitEmpty)};
  }
};

// What the user reviewed: the branch's commit and the main checkout's.
struct MergeParams : proto::CheckoutParams {
  std::string Commit, IntoCommit;
  bool FastForward = false;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("commit", &MergeParams::Commit),
                      json::Field("intoCommit", &MergeParams::IntoCommit),
                      json::Field("fastForward", &MergeParams::FastForward, json::OmitEmpty)};
  }
};

}  // namespace qm::vcs
