// The local history of file versions: Book decides when a version of a project
// file is kept and by whom it was made, holds every kept version in memory, and
// lists, reads and restores them. Whatever changes project files tells the book
// before and after: the file service around the user's changes, the file watcher
// for changes seen on disk, version control around its git runs.
//
//   auto book = history::Book::Open({store, source, clock, limits, &log, seen, &disk});
//   book->Record(folder, "src/a.go", {"you", ""});
//   auto end = book->Git(folder, paths);   // before a git run that changes files
//   end();                                 // after it
//
// Recording never fails its caller: a failure is told to the disk-room watch
// (a full or read-only disk) or logged as "history: <what was done>: <error>".
// Only Content and Restore give errors.
//
// Open returns at once; the log is read by a task of its own ("reading local
// history") and every operation waits until it has finished. If the log cannot
// be read, the book keeps nothing, lists nothing and restores nothing until the
// host starts again. Versions are pruned by age and size once the log is read
// and after every 50 versions added (retention.cpp).
//
// Threads: any task may call any operation. One lock guards the book's state;
// the store is called with it held (the store's lock comes second); checkout
// reads, writes and git are never run under it, so two recordings of one file
// may interleave, but one content never makes two versions in a row.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/files/history.hpp"
#include "host/history/source.hpp"
#include "host/history/store.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/log.hpp"
#include "lib/expiry/expiry.hpp"
#include "proto/records.hpp"
#include "proto/settings_records.hpp"

namespace qm::diskroom {
class Watch;
}

namespace qm::history {

// How much the history keeps: versions older than Age go (12 hours after a
// prune first finds them so), and the oldest go while the whole is over Bytes.
struct Limits {
  std::chrono::nanoseconds Age;
  int64_t Bytes = 0;
};

// The limits the settings' history group sets: keepDays days, maxMB MiB.
Limits LimitsOf(const proto::HistorySettings& s);

struct Options {
  std::shared_ptr<history::Store> Store;
  std::shared_ptr<history::Source> Source;
  const base::Clock* Clock = nullptr;       // none: the system clock
  std::function<history::Limits()> Limits;  // asked at every prune; none: 30 days, 256 MiB
  Logger* Log = nullptr;                    // none: failures are not logged
  std::string Seen;                         // "past-age.json"; empty: first-found times are not kept
  diskroom::Watch* Disk = nullptr;          // none: a full disk is only logged
};

// One file with history below a folder.
struct FolderFile {
  Entry Latest;  // its newest version
  int64_t Count = 0;
  bool Exists = false;  // the file is in the checkout now
};

// Keeps a given content of one of the paths it was made for: (path, content,
// author) -> the id of the version holding the content, "" when none does.
using files::Keeper;

// "the file changed since that version".
const Error& ErrChanged();
// "local history could not be read when Quillmere started".
const Error& ErrOff();

// Additions between two prunes.
inline constexpr int PruneEvery = 50;
// A baseline without author takes the author of the same content recorded
// within this time.
inline constexpr auto AdoptWithin = std::chrono::seconds(10);
// Changes seen this soon after a git run count as git's.
inline constexpr auto GitQuiet = std::chrono::seconds(3);

class Book final : public files::History {
 public:
  static std::unique_ptr<Book> Open(Options o);
  ~Book() override;  // waits for the loader
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  // Keeps the current content of each path that is kept (not ".git", not
  // ignored, text of at most 1 MiB) with that author.
  void Record(const std::string& folder, const std::string& path, const proto::HistoryAuthor& by) override;
  void RecordAll(const std::string& folder, const std::vector<std::string>& paths,
                 const proto::HistoryAuthor& by) override;
  // A keeper for contents of these paths (a replace that has them in hand).
  Keeper Keeping(const std::string& folder, const std::vector<std::string>& paths) override;
  // These paths changed on disk: their versions are kept as git's while a git
  // run is under way or just ended, else with no author; a file without history
  // first gets its committed content as git's.
  void Changed(const std::string& folder, const std::vector<std::string>& paths) override;
  // Before a git run that changes the checkout: keeps the paths' baselines and
  // gives the function to call once the run has ended (at most once counts),
  // which keeps every file with history in the folder as git's.
  std::function<void()> Git(const std::string& folder, const std::vector<std::string>& paths);
  // A git run is under way in the folder or ended less than 3 s ago.
  bool GitBusy(const std::string& folder);

  // Every version of one file, newest first.
  std::vector<Entry> File(const std::string& folder, const std::string& path);
  // Each file with history at any depth below a folder ("" for the whole
  // checkout), the one changed last first.
  std::vector<FolderFile> Folder(const std::string& folder, const std::string& path);
  // A version's content and entry; ErrGone when it is not a version of that
  // file, its content is gone, or the content no longer matches its hash.
  Result<std::pair<std::string, Entry>> Content(const std::string& folder, const std::string& path,
                                                const std::string& id);
  // Writes a version back. With `while`, the file must still hold that version
  // (ErrChanged). The file as it is first becomes a version of its own
  // (ErrNotKeepable when it cannot), and the restored content a new version by
  // "you", marked restored.
  Status Restore(const std::string& folder, const std::string& path, const std::string& id,
                 const std::string& whileID);

  // For tests: waits for the loader; the load's error, if it failed.
  Error WaitLoadedForTest();

 private:
  struct Private {};

 public:
  Book(Private, Options o);

 private:
  using Paths = std::vector<std::string>;

  void load();
  void waitLoaded() const { loaded_.Wait(Ctx::Background()); }
  base::SysTime now() const { return clock_->Now(); }
  // Reports a failure of recording (nothing for no error).
  void failed(std::string_view phrase, const Error& err);
  // Keeps the content as a version: the new id, or the id of the file's newest
  // version when it holds the content already.
  Result<std::string> add(const std::string& folder, const std::string& path, const proto::HistoryAuthor& by,
                          std::string_view content, bool restored);
  // Reads and keeps each path that is not ignored.
  void recordPaths(const std::string& folder, const Paths& paths, const std::set<std::string>& ignored,
                   const proto::HistoryAuthor& by);
  void gitEnded(const std::string& folder);

  // ---- with mu_ held ----
  bool gitBusyLocked(const std::string& folder) const;
  const std::vector<size_t>* fileLocked(const std::string& folder, const std::string& path) const;
  void appendLocked(Entry e);
  void reindexLocked();
  // Drops what the limits no longer allow (retention.cpp); the error of the
  // log's rewrite.
  Status pruneLocked();

  const Options o_;
  const base::Clock* clock_;
  Event loaded_;
  std::thread loader_;

  mutable std::mutex mu_;
  Error off_;                  // the load's error: nothing is kept while set
  std::vector<Entry> entries_;  // oldest first
  // folder + '\0' + path -> positions in entries_, oldest first
  std::unordered_map<std::string, std::vector<size_t>> byFile_;
  uint64_t next_ = 0;
  int added_ = 0;
  std::map<std::string, base::SysTime> gitTill_;
  std::map<std::string, int> gitNow_;
  expiry::Found seen_;  // version id -> Unix second it was first found past the age limit
};

// Whether a path may have versions: not empty, not ".", and no element that is
// ".git" in any letter case once trailing dots and spaces are cut off.
bool keptPath(std::string_view path);
// Whether a content may be kept: at most 1 MiB, no zero byte among the first 8,000.
bool keptContent(std::string_view content);

// What fits the size budget (retention.cpp): the entries in their order, the
// oldest dropped first, each file's two newest last.
std::vector<Entry> fitSize(const std::vector<Entry>& entries, int64_t budget);
// The size of a history as the budget counts it: every distinct content once,
// and 200 bytes plus the folder's and path's lengths for each version.
int64_t historySize(const std::vector<Entry>& entries);

}  // namespace qm::history
