// Folder listings kept while they are known to be current, so that a folder
// listed again is answered from memory, on the connection's event loop.
//
// A listing is known current through inotify: before a folder is read, a watch
// is put on it and on every folder from "/" down to it, and any event in the
// listed folder, any event naming the next folder on the way to it, and any
// event of one of those folders themselves drops it. The kernel queues an event
// before the change that causes it returns, so a lookup that first drains the
// queue can never miss a change another program has finished.
//
// Only plain listings are kept: a path with no link in it, listing no link
// (where a link leads can change without an event here). A queue that
// overflowed, or that holds more than a lookup reads at once, drops them all.
// Without inotify nothing is kept, and every listing is read from the disk.
//
// Threads: any number of callers. The listings' lock is held to drain the
// queue, look up, store and drop, never across a read of the disk; watches are
// added and removed under a lock of their own, which lookups never take.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/api/server.hpp"
#include "lib/base/error.hpp"
#include "lib/base/fd.hpp"
#include "lib/base/sync.hpp"
#include "proto/files_records.hpp"

namespace qm::files {

inline constexpr size_t TreeCacheEntries = 256;

class treeCache {
 public:
  using Listing = api::Encoded<proto::TreeResult>;

  treeCache();
  treeCache(const treeCache&) = delete;
  treeCache& operator=(const treeCache&) = delete;

  using Time = std::chrono::steady_clock::time_point;

  // The listing of the folder's path (as Clean gives it) kept from an earlier
  // read, when nothing has changed since; none otherwise. received: by when the
  // request had arrived; a queue drained since then holds nothing older, so it
  // is not read again (many requests read at once share one drain).
  std::optional<Listing> Get(const std::string& folder, const std::string& clean, Time received = Time::max());
  // Tree of the folder's path (as Clean gives it), kept for Get when it may be.
  Result<Listing> Read(const std::string& folder, const std::string& clean);

  // The number of listings kept, for tests.
  size_t Size() const;

 private:
  // A watched folder an entry depends on, and the name in it that matters ("":
  // every event of the folder).
  using Dep = std::pair<int, std::string>;
  struct entry {
    std::optional<Listing> listing;  // none while being read
    std::vector<Dep> deps;
    uint64_t fill = 0;
    uint64_t used = 0;
  };

  void drainLocked() QM_REQUIRES(mu_);
  void dropLocked(const std::string& key) QM_REQUIRES(mu_);
  void dropAllLocked() QM_REQUIRES(mu_);
  // Removes the watches no entry depends on any more.
  void sweepLocked() QM_REQUIRES(mu_);
  // The watches of the folders from "/" down to folder/clean; none when one of
  // them cannot be watched (a link, a missing folder).
  std::optional<std::vector<Dep>> watchPath(const std::string& folder, const std::string& clean)
      QM_REQUIRES(watchMu_);

  base::Fd ino_;
  base::Mutex watchMu_;  // taken before mu_
  mutable base::Mutex mu_;
  std::map<std::string, entry> entries_ QM_GUARDED_BY(mu_);
  std::map<Dep, std::set<std::string>> users_ QM_GUARDED_BY(mu_);  // the keys depending on each Dep
  std::map<int, size_t> wds_ QM_GUARDED_BY(mu_);                    // the deps of each watch
  uint64_t fills_ QM_GUARDED_BY(mu_) = 0;
  uint64_t uses_ QM_GUARDED_BY(mu_) = 0;
  Time drained_ QM_GUARDED_BY(mu_) = Time::min();  // when the last drain that emptied the queue began
};

}  // namespace qm::files
