// The wire records of how branches differ: what a checkout's branch holds that
// the main checkout does not, and the commits only one of two names has.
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

// One file a branch changes, from the top of the repository.
struct FileStat {
  std::string Path;
  int64_t Added = 0;
  int64_t Removed = 0;
  bool Binary = false;  // git counts no lines

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &FileStat::Path), json::Field("added", &FileStat::Added),
                      json::Field("removed", &FileStat::Removed),
                      json::Field("binary", &FileStat::Binary, json::OmitEmpty)};
  }
  bool operator==(const FileStat&) const = default;
};

// "vcs.branchSummary".
struct BranchSummary {
  std::string Branch;      // the checkout's branch; empty when detached
  std::string Commit;      // its HEAD
  std::string Into;        // the main checkout's branch
  std::string IntoCommit;  // its HEAD
  int64_t Total = 0;       // commits HEAD has that the main checkout's HEAD has not
  std::vector<CommitInfo> Commits;  // the newest of them, newest first
  std::vector<FileStat> Files;      // changed since the branch left the main branch
  bool FilesCut = false;            // more files changed than listed

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("branch", &BranchSummary::Branch), json::Field("commit", &BranchSummary::Commit),
                      json::Field("into", &BranchSummary::Into),
                      json::Field("intoCommit", &BranchSummary::IntoCommit),
                      json::Field("total", &BranchSummary::Total), json::Field("commits", &BranchSummary::Commits),
                      json::Field("files", &BranchSummary::Files),
                      json::Field("filesCut", &BranchSummary::FilesCut, json::OmitEmpty)};
  }
  bool operator==(const BranchSummary&) const = default;
};

// "vcs.compareBranches": two branch, tag or commit names.
struct CompareBranchesParams : proto::CheckoutParams {
  std::string A, B;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("a", &CompareBranchesParams::A),
                      json::Field("b", &CompareBranchesParams::B)};
  }
  bool operator==(const CompareBranchesParams&) const = default;
};

struct CompareBranchesResult {
  std::vector<CommitInfo> OnlyA;  // reachable from a and not from b, newest first
  std::vector<CommitInfo> OnlyB;
  bool MoreA = false;  // a has more such commits than listed
  bool MoreB = false;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("onlyA", &CompareBranchesResult::OnlyA),
                      json::Field("onlyB", &CompareBranchesResult::OnlyB),
                      json::Field("moreA", &CompareBranchesResult::MoreA, json::OmitEmpty),
                      json::Field("moreB", &CompareBranchesResult::MoreB, json::OmitEmpty)};
  }
  bool operator==(const CompareBranchesResult&) const = default;
};

}  // namespace qm::vcs
