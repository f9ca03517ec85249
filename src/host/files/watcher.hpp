// The file watcher: it learns by polling which files of a checkout changed on
// disk, whoever changed them. It keeps a snapshot of each folder a client has
// shown (names, sizes, modification times and modes of its entries, at most
// 500 folders a checkout), compares it with the disk at a pace between 1 and
// 10 s that follows the cost of a poll, and reports the changed paths of each
// checkout as one FilesChanged record to its notify function and then to every
// listener added with Also. Only checkouts that some lifetime (a connection)
// holds are polled.
//
// A record names at most 500 paths, the first in byte order. Changes it could
// not name stay out of the snapshots, so the next poll finds and reports them
// again: none is dropped.
//
// Nothing inside git's folders is watched, nor anything of the host's state
// folder; a folder that cannot be read is simply not watched.
//
// Threads: Watch, Seen, Dirs, Forget and Also from any thread. Run is the only
// caller of Poll, on the task "watching files", and the polling lock keeps any
// two polls apart anyway. The lock of the records is never held while the
// disk is read: a poll copies what it needs, reads without it, and applies
// what it read only to the record it started from. The listeners' lock guards
// their list alone, which is copied before they are called. notify and the
// listeners run on the polling task with no lock held. The watcher must
// outlive the lifetimes given to Watch.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/confine/root.hpp"
#include "proto/files_records.hpp"
#include "lib/base/sync.hpp"

namespace qm::files {

inline constexpr size_t MaxWatchedFolders = 500;  // a checkout
inline constexpr size_t MaxReported = 500;        // paths of one record
inline constexpr size_t MaxListed = 20000;        // entries of a folder read one by one
inline constexpr int GonePolls = 5;               // a checkout gone this often in a row is dropped

// One entry's state as a poll compares it.
struct stamp {
  int64_t size = 0;        // 0 for a folder
  struct timespec mod {};  // zero for a folder
  mode_t mode = 0;         // type and permissions
  bool operator==(const stamp& o) const {
    return size == o.size && mod.tv_sec == o.mod.tv_sec && mod.tv_nsec == o.mod.tv_nsec && mode == o.mode;
  }
};
// A folder's entries by name (NFC). A folder of more than 20,000 entries holds
// one stamp under "", its own mode and modification time.
using snapshot = std::map<std::string, stamp>;
using Snap = std::shared_ptr<const snapshot>;

// A snapshot of the folder rel (relative, "" for the checkout) of the checkout
// dir, through its confined root: afresh when earlier is null, else against
// that earlier snapshot. None when the folder cannot be resolved, opened or
// read, or is protected.
std::optional<snapshot> snapshotIn(const confine::Root& root, const std::string& dir, const std::string& rel,
                                   const snapshot* earlier);
std::optional<snapshot> takeSnapshot(const std::string& dir, const std::string& rel, const snapshot* earlier);

// The pace of polling: ten times the smoothed poll duration, within 1 and 10 s,
// never less than twice the last poll.
class Pace {
 public:
  // The interval after a poll that took d.
  std::chrono::nanoseconds After(std::chrono::nanoseconds d);
  static constexpr std::chrono::nanoseconds First = std::chrono::seconds(1);

 private:
  std::chrono::nanoseconds smoothed_{0};
};

class Watcher {
 public:
  using Notify = std::function<void(const proto::FilesChanged&)>;
  struct Options {
    std::chrono::nanoseconds recheck = std::chrono::seconds(60);  // folders read afresh this often
    const base::Clock* clock = nullptr;                            // none: the system's
  };

  explicit Watcher(Notify notify) : Watcher(std::move(notify), Options{}) {}
  Watcher(Notify notify, Options o);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Holds the checkout at folder (absolute) while lifetime lasts, and watches
  // its top folder.
  void Watch(const proto::CheckoutParams& params, const std::string& folder, const Ctx& lifetime);
  // Watches a folder (relative, "." or "" for the checkout) of a checkout the
  // watcher knows.
  void Seen(const proto::CheckoutParams& params, const std::string& rel);
  // Whether Seen of the folder would have nothing to read: the checkout is not
  // known, the folder is watched already, or no more folders are. Memory only.
  bool Showing(const proto::CheckoutParams& params, const std::string& rel) const;
  // The folders of every checkout known, held or not, each once.
  std::vector<std::string> Dirs() const;
  // Drops every checkout of the project.
  void Forget(const std::string& projectId);
  // Adds a listener, called after notify with each record.
  void Also(Notify listener);

  // One pass over the held checkouts.
  void Poll();
  // Polls at its pace until lifetime ends; waits without polling while no
  // checkout is held.
  void Run(const Ctx& lifetime);

  // Whether some checkout has a holder.
  bool anyHeld() const;
  // The folders watched of a checkout, for tests.
  std::vector<std::string> FoldersForTest(const proto::CheckoutParams& params) const;

 private:
  using Key = std::tuple<std::string, std::string, std::string>;
  struct watched {
    proto::CheckoutParams params;
    std::string dir;
    std::map<std::string, Snap> folders;
    int missing = 0;
    int holders = 0;
    base::SteadyTime checked;
  };
  struct look {
    Key key;
    std::shared_ptr<watched> t;
    std::string dir;
    bool recheck = false, back = false, gone = false;
    std::map<std::string, Snap> before, now;
  };
  struct hold {
    std::weak_ptr<watched> t;
    base::Registration done;
  };
  static Key keyOf(const proto::CheckoutParams& p) { return {p.ProjectID, p.Repo, p.Checkout}; }

  std::vector<look> looks();
  void read(look& l) const;
  // The record to send, when there is one.
  std::optional<proto::FilesChanged> apply(look& l);
  void release(uint64_t hold);

  const Notify notify_;
  const std::chrono::nanoseconds recheck_;
  const base::Clock& clock_;

  base::Mutex alsoMu_;
  std::vector<Notify> also_ QM_GUARDED_BY(alsoMu_);

  base::Mutex polling_;

  mutable base::Mutex mu_;  // guards trees_, holds_, nextHold_ and every record in trees_
  std::map<Key, std::shared_ptr<watched>> trees_ QM_GUARDED_BY(mu_);
  std::map<uint64_t, hold> holds_ QM_GUARDED_BY(mu_);
  uint64_t nextHold_ QM_GUARDED_BY(mu_) = 1;

  // A one-slot wake for Run when a watch begins.
  base::Mutex heldMu_;
  std::condition_variable heldCv_;
  bool held_ QM_GUARDED_BY(heldMu_) = false;
};

}  // namespace qm::files
