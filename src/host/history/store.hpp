// The durable half of the local history: the list of kept versions as an
// append-only log of JSON lines ("log.jsonl"), and each distinct content once,
// as a file named by its SHA-256 under "blobs/<first two hex digits>/".
//
//   auto st = history::OpenDisk(dataDir + "/history");
//   (*st)->Add(entry, content);                 // the blob if new, then an "add" line
//   auto log = (*st)->Entries();                // every version, oldest first
//   (*st)->Keep(survivors, next);               // rewrite the log, drop unnamed blobs
//
// The log is read leniently: a torn or damaged line, a line over 1 MiB, an
// "update" of an unknown id and a second "add" of one are skipped. A marker line
// {"op":"next","id":"N"} keeps the next id across a rewrite that dropped the
// newest versions, so an id a client still holds never names another version;
// readers that do not know the marker skip it like any other op.
//
// Threads: one lock, held by Add, Update, Entries and Keep for their whole run;
// Blob takes none. The book calls the store with its own lock held (the book's
// lock first, then the store's).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/base/error.hpp"
#include "proto/records.hpp"
#include "lib/base/sync.hpp"

namespace qm::history {

// The largest content the history keeps.
inline constexpr size_t MaxContent = 1048576;

// One kept version of a file.
struct Entry {
  std::string ID;    // decimal, unique in the log
  std::string Dir;   // the checkout folder, absolute
  std::string Path;  // slash-separated, relative to Dir
  base::SysTime At;  // when it was kept
  proto::HistoryAuthor By;
  std::string Hash;  // lowercase hex SHA-256 of the content; names the blob
  int64_t Size = 0;
  bool Restored = false;  // written back by a restore
  bool operator==(const Entry&) const = default;
};

// What the log holds.
struct Log {
  std::vector<Entry> Entries;  // in the order of their first "add", oldest first
  uint64_t Next = 0;           // the marker's id: no new version may take a smaller one
};

// "that version is no longer kept".
const Error& ErrGone();
// "history: not a content hash".
const Error& ErrNotHash();
// "history: a kept content is larger than any the book keeps".
const Error& ErrBlobTooLarge();

// Runs part(from, to) over shares of [0, n) on up to four threads of the call,
// the caller's own among them, and returns once every share is done: many small
// files are read or compared at once. A share is 16 items or more; part must
// not throw.
void OnFewThreads(size_t n, const std::function<void(size_t from, size_t to)>& part);

// The store the book is given.
class Store {
 public:
  virtual ~Store() = default;
  // Keeps the content under the entry's hash (unless the same bytes are there
  // already), then appends an "add" line. A failure appends nothing.
  virtual Status Add(const Entry& e, std::string_view content) = 0;
  // Add for many: each new content kept, then their "add" lines appended in
  // this order in one write; a failure appends no line. This one adds them one
  // by one, stopping at the first failure; a store may do it in one pass.
  virtual Status AddAll(const std::vector<std::pair<Entry, std::string_view>>& adds);
  // The content kept under a hash, as it is on disk (the book checks it).
  virtual Result<std::string> Blob(const std::string& hash) const = 0;
  // The whole log. A missing log is empty.
  virtual Result<Log> Entries() = 0;
  // Rewrites the log to hold exactly these entries in this order (and the
  // marker, when next is beyond every id kept), then deletes every blob none of
  // them names. The outer error: the log was not rewritten and nothing changed.
  // The inner one: the log holds the entries, but a blob could not be deleted.
  virtual Result<Status> Keep(const std::vector<Entry>& keep, uint64_t next) = 0;
  // Appends an "update" line with the entry's whole new state.
  virtual Status Update(const Entry& e) = 0;
  // Update for many, in this order; this one appends them one by one, stopping
  // at the first failure; a store may append them in one write.
  virtual Status UpdateAll(const std::vector<Entry>& updates);
};

// What tells that a file is untouched: its device, inode, size and times.
struct blobStamp {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtime = 0, ctime = 0;
  bool operator==(const blobStamp&) const = default;
};
blobStamp stampOf(const struct stat& st);

class DiskStore final : public Store {
 public:
  explicit DiskStore(std::string dir) : dir_(std::move(dir)) {}
  Status Add(const Entry& e, std::string_view content) override;
  // Every new blob written with one flush of the disk for them all.
  Status AddAll(const std::vector<std::pair<Entry, std::string_view>>& adds) override;
  Result<std::string> Blob(const std::string& hash) const override;
  Result<Log> Entries() override;
  Result<Status> Keep(const std::vector<Entry>& keep, uint64_t next) override;
  Status Update(const Entry& e) override;
  // Every line in one write; a failure appends none.
  Status UpdateAll(const std::vector<Entry>& updates) override;

  const std::string& Dir() const { return dir_; }

 private:
  Status append(std::string_view op, const Entry& e);

  const std::string dir_;
  base::Mutex mu_;
  // Blob folders made or found by this store: not made again for every add.
  std::unordered_set<std::string> madeDirs_ QM_GUARDED_BY(mu_);
  // hash -> the stamp of its blob when it last compared equal and had settled:
  // while the stamp stays, the blob is not read back again.
  std::unordered_map<std::string, blobStamp> checked_ QM_GUARDED_BY(mu_);
  static constexpr size_t MaxChecked = 1 << 16;
};

// Makes dir/blobs (mode 0700, with the folders above it) and gives the store.
Result<std::unique_ptr<DiskStore>> OpenDisk(const std::string& dir);

// The path of a hash's blob below dir, or ErrNotHash.
Result<std::string> blobPath(const std::string& dir, std::string_view hash);

// One log line for the op and entry, without its line feed.
std::string encodeLine(std::string_view op, const Entry& e);

}  // namespace qm::history
