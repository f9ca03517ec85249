// The wire records of the operations that may stop on conflicts: one conflicted
// file, the list of them, its resolution, the answer of a command that stopped
// or finished, and the params and answers of cherry-pick, revert, reset,
// integrate, rebase by steps and bisect.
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

// "vcs.resolve": take "ours", "theirs", "delete", or empty (the file as it is).
struct ResolveParams : proto::CheckoutParams {
  std::string Path;
  std::string Take;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("path", &ResolveParams::Path),
                      json::Field("take", &ResolveParams::Take, json::OmitEmpty)};
  }
  bool operator==(const ResolveParams&) const = default;
};

// "vcs.cherryPick" and "vcs.revertCommit": branch, tag or commit names.
struct CommitsParams : proto::CheckoutParams {
  std::vector<std::string> Commits;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("commits", &CommitsParams::Commits)};
  }
  bool operator==(const CommitsParams&) const = default;
};

// "vcs.reset": the expected head is HEAD's full id when the client listed the log.
struct ResetParams : proto::CheckoutParams {
  std::string Commit;
  std::string Mode;  // "soft", "mixed" or "hard"
  std::string ExpectedHead;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("commit", &ResetParams::Commit),
                      json::Field("mode", &ResetParams::Mode), json::Field("expectedHead", &ResetParams::ExpectedHead)};
  }
  bool operator==(const ResetParams&) const = default;
};

struct ResetPreviewParams : proto::CheckoutParams {
  std::string Commit;
  std::string ExpectedHead;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("commit", &ResetPreviewParams::Commit),
                      json::Field("expectedHead", &ResetPreviewParams::ExpectedHead)};
  }
  bool operator==(const ResetPreviewParams&) const = default;
};

// What a reset would take off the branch.
struct ResetPreview {
  std::string Branch;              // empty when detached
  int64_t Commits = 0;             // commits taken off the branch
  int64_t Unique = 0;              // of those, held by no other branch, tag or remote branch
  std::vector<std::string> Files;  // the first 20 working-tree changes
  int64_t FilesTotal = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("branch", &ResetPreview::Branch), json::Field("commits", &ResetPreview::Commits),
                      json::Field("unique", &ResetPreview::Unique), json::Field("files", &ResetPreview::Files),
                      json::Field("filesTotal", &ResetPreview::FilesTotal)};
  }
  bool operator==(const ResetPreview&) const = default;
};

// "vcs.integrate": merge the local branch in, or rebase onto it.
struct IntegrateParams : proto::CheckoutParams {
  std::string Branch;
  bool Rebase = false;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("branch", &IntegrateParams::Branch),
                      json::Field("rebase", &IntegrateParams::Rebase, json::OmitEmpty)};
  }
  bool operator==(const IntegrateParams&) const = default;
};

// One step of a rebase: "pick", "reword", "squash", "fixup" or "drop".
struct RebaseStep {
  std::string Commit;  // full id
  std::string Action;
  std::string Message;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("commit", &RebaseStep::Commit), json::Field("action", &RebaseStep::Action),
                      json::Field("message", &RebaseStep::Message, json::OmitEmpty)};
  }
  bool operator==(const RebaseStep&) const = default;
};

// "vcs.rebase": the commits after onto, rewritten in the order of the steps.
struct RebaseParams : proto::CheckoutParams {
  std::string Onto;
  std::vector<RebaseStep> Steps;
  std::string ExpectedHead;
  bool Rewrite = false;  // the user accepts rewriting commits already on the upstream

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("onto", &RebaseParams::Onto),
                      json::Field("steps", &RebaseParams::Steps),
                      json::Field("expectedHead", &RebaseParams::ExpectedHead),
                      json::Field("rewrite", &RebaseParams::Rewrite, json::OmitEmpty)};
  }
  bool operator==(const RebaseParams&) const = default;
};

// A bisect as git keeps it.
struct BisectState {
  bool Active = false;
  std::string Current;  // HEAD, the commit to mark now
  std::string Bad;
  std::vector<std::string> Good;
  std::vector<std::string> Skipped;
  int64_t Remaining = 0;             // candidates left, skipped ones not counted
  std::string FirstBad;              // once bad is the only candidate
  std::vector<std::string> Terms;    // its own words for bad and good, when not those

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("active", &BisectState::Active),
                      json::Field("current", &BisectState::Current, json::OmitEmpty),
                      json::Field("bad", &BisectState::Bad, json::OmitEmpty), json::Field("good", &BisectState::Good),
                      json::Field("skipped", &BisectState::Skipped), json::Field("remaining", &BisectState::Remaining),
                      json::Field("firstBad", &BisectState::FirstBad, json::OmitEmpty),
                      json::Field("terms", &BisectState::Terms, json::OmitEmpty)};
  }
  bool operator==(const BisectState&) const = default;
};

struct BisectStartParams : proto::CheckoutParams {
  std::string Bad;  // empty: HEAD
  std::string Good;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("bad", &BisectStartParams::Bad, json::OmitEmpty),
                      json::Field("good", &BisectStartParams::Good)};
  }
  bool operator==(const BisectStartParams&) const = default;
};

// "good", "bad" or "skip".
struct BisectMarkParams : proto::CheckoutParams {
  std::string Mark;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("mark", &BisectMarkParams::Mark)};
  }
  bool operator==(const BisectMarkParams&) const = default;
};

}  // namespace qm::vcs
