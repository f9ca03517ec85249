// The wire records of the version-control status: a checkout's state as the
// client sees it, one changed path, and the progress of an operation under way.
//
// Plain data, described once (lib/json/record.hpp) for both writing and reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::vcs {

// Where a checkout stands.
struct Checkout {
  std::string Path;       // the checkout folder, cleaned
  std::string Branch;     // short name; empty when HEAD is detached
  std::string ProjectID;  // the project id the caller gave
  bool Dirty = false;     // at least one change is listed
  int64_t Ahead = 0;      // commits the upstream (or, without one, the push remote) lacks
  int64_t Behind = 0;     // commits on the upstream that HEAD lacks
  bool NewBranch = false; // no upstream counts, and a push remote could be chosen

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &Checkout::Path), json::Field("branch", &Checkout::Branch),
                      json::Field("projectId", &Checkout::ProjectID), json::Field("dirty", &Checkout::Dirty),
                      json::Field("ahead", &Checkout::Ahead), json::Field("behind", &Checkout::Behind),
                      json::Field("newBranch", &Checkout::NewBranch, json::OmitEmpty)};
  }
  bool operator==(const Checkout&) const = default;
};

// One changed path.
struct Change {
  std::string Path;      // slash-separated, relative to the checkout folder
  std::string From;      // the old path of a rename or copy, when inside the folder and shown
  std::string Index;     // git's letter for the index: "." unchanged, "M", "A", ...; "?" untracked
  std::string Worktree;  // the same for the working tree
  bool Conflict = false; // an unresolved merge conflict
  // Whether HEAD holds Path, as the status read told it (an ordinary change
  // record names HEAD's object); none when it did not tell. Never sent.
  std::optional<bool> InHead;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &Change::Path), json::Field("from", &Change::From, json::OmitEmpty),
                      json::Field("index", &Change::Index), json::Field("worktree", &Change::Worktree),
                      json::Field("conflict", &Change::Conflict)};
  }
  // The fields sent; InHead is a detail of the read.
  bool operator==(const Change& o) const {
    return Path == o.Path && From == o.From && Index == o.Index && Worktree == o.Worktree && Conflict == o.Conflict;
  }
};

// How far a rebase, cherry-pick or revert under way has come.
struct OperationProgress {
  std::string Commit;   // the commit stopped at or being applied, full id
  std::string Subject;  // its subject line
  int64_t Step = 0;     // the step being applied
  int64_t Total = 0;    // the number of steps
  int64_t Left = 0;     // steps still to come (always written)

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("commit", &OperationProgress::Commit, json::OmitEmpty),
                      json::Field("subject", &OperationProgress::Subject, json::OmitEmpty),
                      json::Field("step", &OperationProgress::Step, json::OmitEmpty),
                      json::Field("total", &OperationProgress::Total, json::OmitEmpty),
                      json::Field("left", &OperationProgress::Left)};
  }
  bool operator==(const OperationProgress&) const = default;
};

// The status of a checkout: the answer of "vcs.status".
struct StatusResult {
  vcs::Checkout Checkout;
  std::string Head;             // full id of HEAD's commit; empty before the first commit
  std::vector<Change> Changes;  // in git's order; always a list
  bool Merging = false;
  std::string MergeMessage;     // the message git prepared for the merge, cherry-pick or revert
  std::string Operation;        // "rebase", "merge", "cherry-pick", "revert", "bisect" or empty
  std::optional<OperationProgress> Progress;
  bool StaleLock = false;       // a lock file a write would stop on exists and looks abandoned
  std::vector<std::string> StaleLocks;  // each such lock file, its absolute path

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("checkout", &StatusResult::Checkout), json::Field("head", &StatusResult::Head),
                      json::Field("changes", &StatusResult::Changes),
                      json::Field("merging", &StatusResult::Merging, json::OmitEmpty),
                      json::Field("mergeMessage", &StatusResult::MergeMessage, json::OmitEmpty),
                      json::Field("operation", &StatusResult::Operation, json::OmitEmpty),
                      json::Field("progress", &StatusResult::Progress, json::OmitEmpty),
                      json::Field("staleLock", &StatusResult::StaleLock, json::OmitEmpty),
                      json::Field("staleLocks", &StatusResult::StaleLocks, json::OmitEmpty)};
  }
  bool operator==(const StatusResult&) const = default;
};

// A file at a ref: "vcs.fileAt".
struct FileAtParams : proto::PathParams {
  std::string Ref;
  bool Top = false;  // the path is relative to the repository's top, not the checkout

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::PathParams>(), json::Field("ref", &FileAtParams::Ref),
                      json::Field("top", &FileAtParams::Top, json::OmitEmpty)};
  }
  bool operator==(const FileAtParams&) const = default;
};

// "vcs.unlock": one lock file as the status lists it, or none for every one.
struct UnlockParams : proto::CheckoutParams {
  std::string Lock;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("lock", &UnlockParams::Lock, json::OmitEmpty)};
  }
  bool operator==(const UnlockParams&) const = default;
};

struct FileAtResult {
  std::string Commit;
  std::string Path;
  bool Missing = false;  // the commit holds no such file
  uint32_t Stream = 0;   // the stream carrying the content; 0 when none
  int64_t Size = 0;      // the content's length in bytes

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("commit", &FileAtResult::Commit), json::Field("path", &FileAtResult::Path),
                      json::Field("missing", &FileAtResult::Missing, json::OmitEmpty),
                      json::Field("stream", &FileAtResult::Stream, json::OmitEmpty),
                      json::Field("size", &FileAtResult::Size)};
  }
  bool operator==(const FileAtResult&) const = default;
};

}  // namespace qm::vcs
