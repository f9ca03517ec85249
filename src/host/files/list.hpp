// The files of a checkout folder as one list of relative slash paths: by git
// inside a work tree (tracked and untracked, not ignored), by a walk elsewhere,
// in which each repository found below the folder is listed by git in turn.
// The name list, the finder and the text search all read this list.
//
// The finder keeps git's lists in the file service's one listing cache: the
// tracked list of a folder until git's index file changes, its untracked list
// for 10 s.
//
// Threads: any number of listings at once. A walk lists the repositories it
// found in at most four tasks of the pool it is given and waits for all of them. The
// cache's lock is held only to look up, store and evict; loaders and validity
// tests run outside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/sync.hpp"

namespace qm::api {
class BlockingPool;
}

namespace qm::files {

inline constexpr size_t MaxNames = 50000;              // paths of one name list
inline constexpr size_t MaxListedPaths = 1048576;           // paths of a walk for the finder and the search
inline constexpr int64_t MaxGitListBytes = 16777216;   // git's output for one listing
inline constexpr size_t MaxNamesBytes = 921600;        // one name list, each path counted as its length + 8
inline constexpr size_t NameOverhead = 8;
inline constexpr int NestedAtOnce = 4;                 // repositories listed at once during a walk
inline constexpr size_t ListCacheEntries = 8;
inline constexpr std::chrono::seconds UntrackedLife{10};
inline constexpr std::string_view MsgGitList = "git could not list the files";
inline constexpr std::string_view NestedPhrase = "listing a checkout's files for a search";
inline constexpr std::string_view ListPhrase = "listing a checkout's untracked files";

using Paths = std::vector<std::string>;

struct Listed {
  Paths paths;
  bool truncated = false;  // more files than the limit, or git's output at its cap
};

// The files of the folder, at most limit of them: git's list inside a work
// tree; elsewhere a walk in lexical order that does not enter ".git" (in any
// case) or "node_modules", takes a link as a file, and lists each folder that
// holds a ".git" entry through git, its paths prefixed with its own. A
// repository git cannot list is left out. Fails with the folder's own error
// (through fsError), git's, or the cancellation.
// The listing's own tasks run on the pool.
Result<Listed> listFiles(const Ctx& ctx, api::BlockingPool& pool, const std::string& folder, size_t limit);

// Whether the folder lies in a git work tree (a probe that is not cancelled).
bool inWorkTree(const std::string& folder);
// listFiles' walk, for a folder outside any work tree.
Result<Listed> walkFiles(const Ctx& ctx, api::BlockingPool& pool, const std::string& folder, size_t limit);

// git's tracked and untracked, not ignored files, sorted, at most limit; the
// two lists are taken at once, with at most 16 MiB of git's output together.
Result<Listed> lsFiles(const Ctx& ctx, api::BlockingPool& pool, const std::string& folder, size_t limit);
// git's untracked, not ignored files, sorted.
Result<Paths> lsUntracked(const Ctx& ctx, const std::string& folder);

// Whether a list still holds.
using Validity = std::function<bool()>;
struct Loaded {
  Paths paths;
  Validity valid;
};
// The files in git's index, sorted, valid while the index file keeps the size
// and modification time it had before the listing.
Result<Loaded> listTracked(const Ctx& ctx, const std::string& folder);

// Sorted by bytes, repeats removed.
void sortedUnique(Paths& paths);

// The splitting of a NUL-separated list of git's, for tests: the pieces,
// sorted and unique.
Paths splitNUL(std::string_view out);

using SharedPaths = std::shared_ptr<const Paths>;

// Lists by key, each with the test that says whether it still holds; at most 8,
// the least recently handed out leaving first.
class listCache {
 public:
  explicit listCache(const base::Clock& clock = base::SystemClock()) : clock_(clock) {}
  listCache(const listCache&) = delete;
  listCache& operator=(const listCache&) = delete;

  using Loader = std::function<Result<Loaded>()>;
  struct Got {
    SharedPaths paths;
    bool fresh = false;  // loaded by this call
  };
  // The list under key, loaded when there is none or it no longer holds; a
  // loader's error is returned and nothing stored.
  Result<Got> get(const std::string& key, const Loader& load);
  void drop(const std::string& key);
  // The keys held now, for tests.
  std::vector<std::string> Keys() const;
  const base::Clock& clock() const { return clock_; }

 private:
  struct listing {
    SharedPaths paths;
    Validity valid;
    base::SteadyTime used;
  };
  const base::Clock& clock_;
  mutable base::Mutex mu_;
  std::map<std::string, listing> table_ QM_GUARDED_BY(mu_);
};

// What the finder and the search work with: the host's pool, for the tasks
// they spread, and the file service's listing cache. Both outlive every call.
struct Work {
  api::BlockingPool& pool;
  listCache& cache;
};

// The cache keys of a folder's two lists.
std::string trackedKey(const std::string& folder);
std::string untrackedKey(const std::string& folder);

}  // namespace qm::files
