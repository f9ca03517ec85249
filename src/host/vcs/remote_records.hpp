// The wire records of talking to remotes: git's cleaned output, a pull and its
// stop on conflicts, a push with its confirmation and lease, the push plan, and
// the plain branch list of a repository.
//
// Plain data, described once (lib/json/record.hpp) for both writing and reading.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "host/vcs/operation_records.hpp"
#include "host/vcs/log_records.hpp"
#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::vcs {

// git's output as the remote runner cleaned it.
struct GitOutput {
  std::string Output;

  static constexpr auto JsonFields() { return std::tuple{json::Field("output", &GitOutput::Output)}; }
  bool operator==(const GitOutput&) const = default;
};

// "vcs.pull": mode "merge" or "rebase"; empty takes the project's, and with
// none either the pull only fast-forwards.
struct PullParams : proto::CheckoutParams {
  std::string Mode;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("mode", &PullParams::Mode, json::OmitEmpty)};
  }
  bool operator==(const PullParams&) const = default;
};

struct PullResult {
  std::string Output;
  std::vector<ConflictFile> Conflicts;  // a merge or rebase stopped on these

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("output", &PullResult::Output),
                      json::Field("conflicts", &PullResult::Conflicts, json::OmitEmpty)};
  }
  bool operator==(const PullResult&) const = default;
};

// "vcs.push".
struct PushParams : proto::CheckoutParams {
  std::string Confirm;     // the risk sentence the user saw, byte for byte
  std::string Lease;       // a forced push replaces only this remote commit
  bool NoUpstream = false; // a first push sets no upstream

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("confirm", &PushParams::Confirm, json::OmitEmpty),
                      json::Field("lease", &PushParams::Lease, json::OmitEmpty),
                      json::Field("noUpstream", &PushParams::NoUpstream, json::OmitEmpty)};
  }
  bool operator==(const PushParams&) const = default;
};

// "vcs.pushPlan": where the current branch goes, what it sends and what a
// forced push would drop there.
struct PushPlan {
  std::string Branch;
  std::string Remote;
  std::string Target;                // the branch on the remote
  bool NewBranch = false;            // no upstream yet
  std::vector<CommitInfo> Commits;   // sent, newest first, at most 50
  bool More = false;
  std::vector<CommitInfo> Replaced;  // on the remote branch and not here, at most 50
  bool MoreReplaced = false;
  std::string Lease;                 // the remote branch's commit; only with replaced commits

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("branch", &PushPlan::Branch), json::Field("remote", &PushPlan::Remote),
                      json::Field("target", &PushPlan::Target),
                      json::Field("newBranch", &PushPlan::NewBranch, json::OmitEmpty),
                      json::Field("commits", &PushPlan::Commits), json::Field("more", &PushPlan::More, json::OmitEmpty),
                      json::Field("replaced", &PushPlan::Replaced),
                      json::Field("moreReplaced", &PushPlan::MoreReplaced, json::OmitEmpty),
                      json::Field("lease", &PushPlan::Lease, json::OmitEmpty)};
  }
  bool operator==(const PushPlan&) const = default;
};

// "vcs.branches".
struct BranchList {
  std::string Current;                // empty when HEAD is detached
  std::vector<std::string> Branches;  // most recently committed first

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("current", &BranchList::Current), json::Field("branches", &BranchList::Branches)};
  }
  bool operator==(const BranchList&) const = default;
};

}  // namespace qm::vcs
