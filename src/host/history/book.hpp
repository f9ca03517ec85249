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
// Changes seen on disk are attributed: to git while a git run is under way or
// just ended, to a session when the file's modification time lies in one of
// the session's shell runs in that folder (ShellStarted, ShellEnded), else to
// nobody. Commits whose branch move and commit time both lie in one session's
// runs are noted as that session's in "commits.json" (CommitSession reads
// the notes back). The sweep (SweepEach) asks git every 15 s to 120 s which
// tracked files of the folders a client watches are modified, and hands the
// changed ones to Changed.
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
// A git run's baselines are read before it starts and stored while it runs, by
// the book's writer thread; its end, and every listing, read and restore, wait
// for them. The versions after the run are read at its end and stored by the
// writer after it; every later recording, listing, read and restore waits
// for them.
//
// Threads: any task may call any operation. One lock guards the book's state;
// the store is called with it held (the store's lock comes second); checkout
// reads, writes and git are never run under it, so two recordings of one file
// may interleave, but one content never makes two versions in a row.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/files/history.hpp"
#include "host/history/commits.hpp"
#include "host/history/source.hpp"
#include "host/history/store.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/log.hpp"
#include "lib/expiry/expiry.hpp"
#include "proto/records.hpp"
#include "proto/settings_records.hpp"
#include "lib/base/sync.hpp"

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
  std::shared_ptr<history::Store> store;
  std::shared_ptr<history::Source> source;
  const base::Clock* clock = nullptr;       // none: the system clock
  std::function<history::Limits()> limits;  // asked at every prune; none: 30 days, 256 MiB
  std::shared_ptr<CommitStore> commits;     // "commits.json"; none: commit notes live in memory only
  Logger* log = nullptr;                    // none: failures are not logged
  std::string seen;                         // "past-age.json"; empty: first-found times are not kept
  diskroom::Watch* disk = nullptr;          // none: a full disk is only logged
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

// Shell runs of a folder kept at most, and how long after its end (or after
// its start, while it has not ended) a run covers changes.
inline constexpr size_t MaxShellRuns = 256;
inline constexpr auto ShellAfterEnd = std::chrono::seconds(2);
inline constexpr auto ShellOpenCover = std::chrono::minutes(10);
// Commits noted at most.
inline constexpr size_t MaxCommitNotes = 10000;

// The sweep: repositories are swept every 15 s while they change, backing off
// to 120 s while they do not; a pass takes at most 20 changed files of one
// repository, and the loop waits at least 20 times as long as its last pass.
inline constexpr auto SweepFirst = std::chrono::seconds(15);
inline constexpr auto SweepMost = std::chrono::seconds(120);
inline constexpr size_t SweepTake = 20;
inline constexpr int SweepPause = 20;

// One shell command of a session in a folder.
struct shellRun {
  std::string session;      // the session's id
  std::string id;           // the tool call's id
  proto::HistoryAuthor by;  // {"session", its name}
  base::SysTime start;
  std::optional<base::SysTime> end;  // none while it runs
  // The last time it covers: 2 s after its end, or 10 minutes after its start.
  base::SysTime until() const { return end ? *end + ShellAfterEnd : start + ShellOpenCover; }
  bool covers(base::SysTime t) const { return !(t < start) && !(until() < t); }
};

// The run that covers t: the first covering one, or a later covering one of
// the same session; none when none covers it or runs of two sessions do.
std::optional<shellRun> shellRunAt(const std::vector<shellRun>& runs, base::SysTime t);
// Who made a commit: the author of the run covering the branch move, when the
// run covering the commit time belongs to the same session (starts cut to the
// whole second, as git's times are); none otherwise.
std::optional<proto::HistoryAuthor> commitWriter(std::vector<shellRun> runs, base::SysTime moved,
                                                 base::SysTime committed);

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

  // A session's shell command started in the folder: runId is its tool call's
  // id, by {"session", the session's name}. The folder is swept soon.
  void ShellStarted(const std::string& folder, const std::string& session, const std::string& runId,
                    const proto::HistoryAuthor& by);
  // That command ended (finished, failed or denied); with an empty run id,
  // every open run of the session in the folder (the session stopped).
  void ShellEnded(const std::string& folder, const std::string& session, const std::string& runId);
  // Notes the commits as made by the named session.
  void MadeBy(const std::vector<std::string>& commits, const std::string& session);
  // The session name noted for a commit, "" when none.
  std::string CommitSession(const std::string& commit);

  // The task "sweeping open checkouts for changes": sweeps the folders that
  // folders() gives (asked at every pass) until ctx ends, then returns ctx's
  // error.
  Error SweepEach(const Ctx& ctx, const std::function<std::vector<std::string>()>& folders);

  // For tests: waits for the loader; the load's error, if it failed.
  Error WaitLoadedForTest();
  // For tests: one pass of the sweep over these folders.
  void SweepPassForTest(const Ctx& ctx, const std::vector<std::string>& folders) { sweepDue(ctx, folders); }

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
  // One content to keep (addAll): read, or known to be the file's newest
  // version's (known, its hash given, no content).
  struct keep {
    std::string path;
    proto::HistoryAuthor by;
    std::string content;
    std::optional<std::string> stamp;  // the file's stamp from before it was read
    bool known = false;
    std::string hash;  // when known
  };
  // add for each, not restored, with one store write for all the new versions
  // and one for the authors taken; a failure is reported once as the phrase.
  // The paths of known contents that are no longer their file's newest, to be
  // read after all.
  // Every other recording first waits for the writes handed on (handedOn: this
  // is one), so a baseline never lands after what was seen later.
  Paths addAll(const std::string& folder, const std::vector<keep>& items, std::string_view phrase,
               bool handedOn = false);
  // What recordPaths knows of the paths before it reads them: their stamps,
  // and the hash of each whose stamp is the one noted at its newest version.
  struct looked {
    std::vector<std::optional<std::string>> stamps;
    std::vector<std::optional<std::string>> known;
  };
  looked look(const std::string& folder, const Paths& paths);
  // Whether keeping the newest version's content again by that author would
  // change nothing (no version, no author taken).
  bool idleLocked(const std::string& folder, const std::string& path, const std::string& hash,
                  const proto::HistoryAuthor& by) const QM_REQUIRES(mu_);
  // The paths git ignores, waited for at the first call.
  using ignoredFn = std::function<const std::set<std::string>&()>;
  // Reads and keeps each path that is not ignored; a path known unchanged is
  // not read. What git ignores is first asked when the reads are to be kept,
  // so the question may run beside them. With later, the store write of the
  // last part is handed to the writer, which sets later when it has run.
  void recordPaths(const std::string& folder, const Paths& paths, const ignoredFn& ignored,
                   const proto::HistoryAuthor& by, const looked* seen = nullptr, Event* later = nullptr);
  // RecordAll, passing over the files known unchanged that need nothing.
  // With later, the last store write is handed to the writer; with readNow,
  // every file is read before the call returns, none taken as known.
  void recordAll(const std::string& folder, const Paths& paths, const proto::HistoryAuthor& by, Event* later,
                 bool readNow);
  // Runs the store writes handed on, in order, until the book goes.
  void writeLoop();
  // Waits until every write handed on has run, so what is listed holds them.
  void waitWritten();
  void gitEnded(const std::string& folder);
  // Reads HEAD's moves since the folder's mark and notes the commits its
  // sessions made (attribution.cpp).
  void sweepCommits(const std::string& folder);
  // One pass of the sweep over the folders (sweep.cpp).
  void sweepDue(const Ctx& ctx, const std::vector<std::string>& folders);
  // Sweeps the due repositories of a folder; the ones to come back to soon.
  std::set<std::string> sweep(const std::string& folder, const std::vector<std::string>& repos);

  // ---- with mu_ held ----
  bool gitBusyLocked(const std::string& folder) const QM_REQUIRES(mu_);
  const std::vector<size_t>* fileLocked(const std::string& folder, const std::string& path) const QM_REQUIRES(mu_);
  void appendLocked(Entry e) QM_REQUIRES(mu_);
  void reindexLocked() QM_REQUIRES(mu_);
  // Drops what the limits no longer allow (retention.cpp); the error of the
  // log's rewrite.
  Status pruneLocked() QM_REQUIRES(mu_);
  // Drops commit notes older than age, saving them when any went.
  void pruneCommitsLocked(std::chrono::nanoseconds age) QM_REQUIRES(mu_);
  void saveCommitsLocked() QM_REQUIRES(mu_);
  // Makes the sweep of the repositories of the folder holding these paths
  // (with none: of the folder swept as one) due at once.
  void nudgeLocked(const std::string& folder, const std::vector<std::string>& paths) QM_REQUIRES(mu_);

  const Options o_;
  const base::Clock* clock_;
  Event loaded_;
  std::thread loader_;

  // The baselines of a git run are kept while git runs: their store writes go
  // to writer_, and the run's end waits for them.
  base::Mutex wmu_;
  std::condition_variable wcv_;
  std::deque<std::function<void()>> writes_ QM_GUARDED_BY(wmu_);
  int writing_ QM_GUARDED_BY(wmu_) = 0;  // handed on, not yet run to its end
  bool stopping_ QM_GUARDED_BY(wmu_) = false;
  std::thread writer_;

  mutable base::Mutex mu_;
  Error off_ QM_GUARDED_BY(mu_);                  // the load's error: nothing is kept while set
  std::vector<Entry> entries_ QM_GUARDED_BY(mu_);  // oldest first
  // folder + '\0' + path -> positions in entries_, oldest first
  std::unordered_map<std::string, std::vector<size_t>> byFile_ QM_GUARDED_BY(mu_);
  uint64_t next_ QM_GUARDED_BY(mu_) = 0;
  int added_ QM_GUARDED_BY(mu_) = 0;
  std::map<std::string, base::SysTime> gitTill_ QM_GUARDED_BY(mu_);
  std::map<std::string, int> gitNow_ QM_GUARDED_BY(mu_);
  // file key -> the content hash a restore is writing: the watcher's sight of that
  // write is the restore's own version, recorded by the restore itself
  std::map<std::string, std::string> restoring_ QM_GUARDED_BY(mu_);
  // file key -> the file's stamp when it was read, and the content hash read:
  // while the stamp is the same, the file holds that content
  struct noted {
    std::string stamp, hash;
  };
  std::unordered_map<std::string, noted> stamps_ QM_GUARDED_BY(mu_);
  expiry::Found seen_ QM_GUARDED_BY(mu_);  // version id -> Unix second it was first found past the age limit

  std::map<std::string, std::vector<shellRun>> shells_ QM_GUARDED_BY(mu_);  // folder -> runs in the order they started
  CommitNotes made_ QM_GUARDED_BY(mu_);
  std::map<std::string, base::SysTime> reflogSeen_ QM_GUARDED_BY(mu_);  // folder -> newest branch move read

  // The sweep's state, by folder and repository ("" for the folder swept as one).
  using sweepKey = std::pair<std::string, std::string>;
  struct sweepPlan {
    base::SysTime next;  // due from then; the epoch: due now
    std::chrono::nanoseconds every = SweepFirst;
  };
  std::map<sweepKey, sweepPlan> plans_ QM_GUARDED_BY(mu_);
  std::map<sweepKey, Signatures> swept_ QM_GUARDED_BY(mu_);                    // last signatures seen
  std::map<std::string, std::vector<std::string>> repos_ QM_GUARDED_BY(mu_);  // folder -> Repos at its last sweep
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
