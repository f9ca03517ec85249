// Merge-conflict forecasts: whether merging two commits would conflict and in
// which files (Predict, kept for the life of the process per folder and pair of
// commits), and where inside those files (Explain). Both ask git's in-memory
// merge inside a scratch store the caller made and closes; nothing of the
// repository is written.
//
// Threads: any number of calls at once, also on one store. The cache's lock is
// held for a look-up or a store only, never across a git run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/sync.hpp"
#include "lib/gitx/forecast.hpp"

namespace qm::radar {

inline constexpr size_t CacheSize = 4096;
inline constexpr size_t ExplainedFiles = 20;
inline constexpr int64_t FileCap = 1 << 20;
inline constexpr size_t MostRegions = 50;
inline constexpr size_t SideBytes = 2000;

// One conflict inside a merged file: the line it starts at when every conflict
// is resolved to ours, and the text of each side.
struct Region {
  std::string Path;
  int64_t Line = 0;
  std::string Ours, Theirs;
  bool operator==(const Region&) const = default;
};

struct prediction {
  std::vector<std::string> paths;
  bool clean = false;
};

using MergeTreeFn = std::function<Result<gitx::mergeTreeResult>(
    const Ctx&, const std::string& folder, const gitx::ScratchRef&, const std::string& ours, const std::string& theirs)>;

// The predictions made so far, by folder and ordered pair of commits; emptied
// whole when full.
class Cache {
 public:
  explicit Cache(MergeTreeFn mergeTree = gitx::MergeTree) : mergeTree_(std::move(mergeTree)) {}
  Result<prediction> Predict(const Ctx& ctx, const std::string& folder, const gitx::ScratchRef& store,
                             const std::string& ours, const std::string& theirs);
  size_t size() const;

 private:
  MergeTreeFn mergeTree_;
  mutable base::Mutex mu_;
  std::map<std::string, prediction> kept_ QM_GUARDED_BY(mu_);
};

// Through the process's one cache.
Result<prediction> Predict(const Ctx& ctx, const std::string& folder, const gitx::ScratchRef& store,
                           const std::string& ours, const std::string& theirs);

struct explained {
  std::vector<std::string> paths;
  std::vector<Region> regions;
  bool clean = false;
};
// Not cached: the conflicting paths and the regions of the first files.
Result<explained> Explain(const Ctx& ctx, const std::string& folder, const gitx::ScratchRef& store,
                          const std::string& ours, const std::string& theirs);

// The conflicted paths of git's merge-tree output: after the tree id, each
// field without git's "~<commit>" suffix of a side, once each, in order.
std::vector<std::string> conflictPaths(std::string_view output, std::string_view ours, std::string_view theirs);

// The conflict regions of one merged file with markers, each side cut at
// SideBytes on a character boundary.
std::vector<Region> regionsOf(const std::string& path, std::string_view text);

}  // namespace qm::radar
