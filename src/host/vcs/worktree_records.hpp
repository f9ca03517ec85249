// The wire records of worktrees: a repository's worktrees with their state and
// why each would be kept, what two worktrees both changed, the suggested merge
// order, the ignored files a removal would delete, and the params of making,
// removing and pruning worktrees; the repositories of a project.
//
// Plain data, described once (lib/json/record.hpp) for both writing and reading.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "host/files/records.hpp"
#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::vcs {

// One worktree of a repository.
struct Worktree {
  std::string Path;     // cleaned
  std::string Branch;   // the runner's label
  std::string Repo;     // relative to the project folder
  bool Main = false;
  int64_t Dirty = 0;    // changed tracked plus untracked files
  bool Merged = false;  // HEAD has nothing the main checkout's HEAD lacks
  bool Prunable = false;
  std::string Kept;     // why it would be kept rather than removed
  bool Made = false;    // made by the host
  int64_t Behind = 0, Ahead = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &Worktree::Path),
                      json::Field("branch", &Worktree::Branch),
                      json::Field("repo", &Worktree::Repo, json::OmitEmpty),
                      json::Field("main", &Worktree::Main, json::OmitEmpty),
                      json::Field("dirty", &Worktree::Dirty, json::OmitEmpty),
                      json::Field("merged", &Worktree::Merged, json::OmitEmpty),
                      json::Field("prunable", &Worktree::Prunable, json::OmitEmpty),
                      json::Field("kept", &Worktree::Kept, json::OmitEmpty),
                      json::Field("made", &Worktree::Made, json::OmitEmpty),
                      json::Field("behind", &Worktree::Behind, json::OmitEmpty),
                      json::Field("ahead", &Worktree::Ahead, json::OmitEmpty)};
  }
  bool operator==(const Worktree&) const = default;
};

// Files two worktrees both changed, and those of them predicted to conflict.
struct Overlap {
  std::string A, B;
  std::vector<std::string> Files;
  std::vector<std::string> Conflicts;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("a", &Overlap::A), json::Field("b", &Overlap::B),
                      json::Field("files", &Overlap::Files),
                      json::Field("conflicts", &Overlap::Conflicts, json::OmitEmpty)};
  }
  bool operator==(const Overlap&) const = default;
};

// Another branch that would stop merging cleanly, and on which files.
struct MergeHurt {
  std::string Path;
  std::vector<std::string> Files;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &MergeHurt::Path), json::Field("files", &MergeHurt::Files)};
  }
  bool operator==(const MergeHurt&) const = default;
};

// One branch's standing in the suggested merge order.
struct MergeOrder {
  std::string Path;
  bool Clean = false;
  std::vector<MergeHurt> Breaks;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &MergeOrder::Path), json::Field("clean", &MergeOrder::Clean),
                      json::Field("breaks", &MergeOrder::Breaks, json::OmitEmpty)};
  }
  bool operator==(const MergeOrder&) const = default;
};

// "vcs.worktrees.list": every list always present, empty rather than absent.
struct WorktreeList {
  std::vector<Worktree> Worktrees;
  std::vector<Overlap> Overlaps;
  std::vector<MergeOrder> Order;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("worktrees", &WorktreeList::Worktrees),
                      json::Field("overlaps", &WorktreeList::Overlaps), json::Field("order", &WorktreeList::Order)};
  }
  bool operator==(const WorktreeList&) const = default;
};

// "vcs.worktrees.create".
struct WorktreeCreateParams {
  std::string ProjectID, Repo, Branch;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("projectId", &WorktreeCreateParams::ProjectID),
                      json::Field("repo", &WorktreeCreateParams::Repo),
                      json::Field("branch", &WorktreeCreateParams::Branch)};
  }
};

// "vcs.worktrees.remove" and "vcs.worktrees.ignored".
struct WorktreeRemoveParams {
  std::string ProjectID, Repo, Path;
  bool DeleteBranch = false;
  bool Discard = false;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("projectId", &WorktreeRemoveParams::ProjectID),
                      json::Field("repo", &WorktreeRemoveParams::Repo),
                      json::Field("path", &WorktreeRemoveParams::Path),
                      json::Field("deleteBranch", &WorktreeRemoveParams::DeleteBranch),
                      json::Field("discard", &WorktreeRemoveParams::Discard)};
  }
};

// What removing a worktree would delete besides its tracked files.
struct IgnoredFiles {
  int64_t Count = 0;               // at most IgnoredCount
  int64_t Bytes = 0;               // regular files only
  std::vector<std::string> Paths;  // the first few, as git names them
  bool More = false;               // the count stopped

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("count", &IgnoredFiles::Count), json::Field("bytes", &IgnoredFiles::Bytes),
                      json::Field("paths", &IgnoredFiles::Paths),
                      json::Field("more", &IgnoredFiles::More, json::OmitEmpty)};
  }
  bool operator==(const IgnoredFiles&) const = default;
};

// "vcs.worktrees.prune".
struct PruneResult {
  int64_t Pruned = 0;
  static constexpr auto JsonFields() { return std::tuple{json::Field("pruned", &PruneResult::Pruned)}; }
};

// "vcs.repos".
struct RepoList {
  std::vector<files::Repo> Repos;
  static constexpr auto JsonFields() { return std::tuple{json::Field("repos", &RepoList::Repos)}; }
};

}  // namespace qm::vcs
