// The language servers of every project: at most one slot per project, working
// folder and language, its server started on demand, restarted after a crash
// (three in a row leave it failed), stopped when idle, too large, the least
// recently used of five, when its folder is gone, and at shutdown. Each change
// of a slot goes out as "lsp.status"; a server's diagnostics as
// "lsp.diagnostics", withdrawn when it goes away. A clock sweeps the slots while
// any server runs and sleeps while none does.
//
// Threads: every method from any thread. One lock guards the table and the
// slots; it is never held while a server is asked, a folder resolved or memory
// read, and every decision after those checks the slot's generation again.
// Each process has a reader, a writer (the link's), a waiter and an
// initializer; each give-up a stopper; all are the manager's tasks, joined by
// Close.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "host/lsp/languages.hpp"
#include "host/lsp/rpc.hpp"
#include "host/lsp/server.hpp"
#include "host/lsp/watch.hpp"
#include "proto/files_records.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/log.hpp"
#include "lib/base/sync.hpp"
#include "lib/guard/tasks.hpp"
#include "lib/proctree/proctree.hpp"
#include "proto/lsp_records.hpp"

namespace qm::lsp {

namespace st {
inline constexpr std::string_view Stopped = "stopped", Starting = "starting", Running = "running", Failed = "failed",
                                  Missing = "missing";
}

struct Options {
  // The absolute working folder of a project's repository and checkout.
  std::function<Result<std::string>(const proto::CheckoutParams&)> resolve;
  std::function<void(const proto::LSPServer&)> status;
  std::function<void(const proto::LSPFileDiagnostics&)> diagnostics;
  base::Logger* log = nullptr;
  std::chrono::nanoseconds idleAfter{std::chrono::minutes(10)};
  std::chrono::nanoseconds tick{std::chrono::seconds(5)};
  std::chrono::nanoseconds scanEvery{std::chrono::seconds(30)};
  std::chrono::nanoseconds lookFirst{std::chrono::seconds(2)};
  uint64_t maxMemory = uint64_t(2) << 30;
  api::BlockingPool* pool = nullptr;  // the host's, for the folder scans; none: one of the manager's own
  // The resident bytes of each process's tree, in the order given: one reading
  // of the process table for the whole sweep.
  std::function<std::vector<uint64_t>(const std::vector<pid_t>&)> memory;
  std::function<std::optional<lsp::Program>(std::string_view language, const std::string& folder)> program;
  // How long a server has to answer "initialize".
  std::chrono::nanoseconds initializeWithin{std::chrono::seconds(90)};
  // How long a request has, a server's start included.
  std::chrono::nanoseconds askWithin{std::chrono::seconds(20)};
};

// How many servers run at once, and how long a run clears the crash count.
inline constexpr size_t MaxRunning = 4;
inline constexpr std::chrono::minutes CrashesForgetAfter{10};
inline constexpr int MaxCrashes = 2;  // a third in a row leaves the slot failed
inline constexpr size_t StderrTail = 2048;
// Open documents: the text of one, and how many one slot keeps.
inline constexpr size_t MaxDocBytes = 393216;
inline constexpr size_t MaxDocs = 64;
// The diagnostics of one status answer, as JSON.
inline constexpr size_t MaxStatusDiagnostics = 819200;
// A server's error sentence as the client sees it.
inline constexpr size_t ServerMessageBytes = 300;
// Outside files remembered for "lsp.external", and the largest shown.
inline constexpr size_t MaxPointed = 500;
inline constexpr int64_t MaxExternalBytes = 5 << 20;

// A client connection as the owner of open documents: who it is, and the
// context that ends with it (its documents are dropped then).
struct Owner {
  const void* id = nullptr;
  Ctx ends;
};

class Manager {
 public:
  struct Slot;
  explicit Manager(Options o);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Gives up every slot ("stopped") and waits for every task.
  void Close();

  // The slot of the address and language (made "stopped" when new); two
  // addresses of one folder share it. Starts nothing.
  Result<std::shared_ptr<Slot>> Server(const proto::CheckoutParams& at, const Language& l);
  // Makes the slot's server run or start as far as it can; the state says how far.
  void Ensure(const std::shared_ptr<Slot>& s);
  // Waits until the slot's current start is over, or ctx ends.
  bool WaitReady(const Ctx& ctx, const std::shared_ptr<Slot>& s);
  // The slot's state as the client sees it.
  proto::LSPServer StatusOf(const std::shared_ptr<Slot>& s) const;
  // Every slot of an address (sorted by language) and as many of its files'
  // diagnostics as fit the status budget.
  Result<proto::LSPStatusResult> StatusAt(const proto::CheckoutParams& at) const;
  // Gives a slot up as "stopped", forgets its crashes and starts it again.
  void Restart(const std::shared_ptr<Slot>& s);
  // The same for the slot of an address and a language (or formatter) name,
  // made when it is new.
  Status RestartLanguage(const proto::CheckoutParams& at, const std::string& language);

  // ---- open documents ----

  // The slot of a file and its document key (its path in the slot's folder, as
  // the disk spells it); no slot for a file of no language. Refuses paths
  // outside the checkout, where nothing is, and inside git folders.
  struct Found {
    std::shared_ptr<Slot> slot;
    std::string key;
  };
  Result<Found> Document(const proto::PathParams& p);
  // Stores or updates the owner's document of the file and tells a running
  // server; starts a stopped one.
  Result<proto::LSPSyncResult> Sync(const Owner& o, const proto::LSPSyncParams& p);
  // The owner no longer has the file open; the last owner's close tells the server.
  Status CloseDoc(const Owner& o, const proto::PathParams& p);
  // Drops every document of an owner (its connection ended).
  void Gone(const void* owner);
  // The document's text as it is now (or the file's, when it is not open), to
  // open on another server's link for one request: the opener sends the open
  // and gives the close.
  using Opener = std::function<std::function<void()>(RPC&)>;
  Result<Opener> Lend(const std::shared_ptr<Slot>& s, const std::string& key);
  // The open documents of a slot: key → (version, text).
  std::map<std::string, std::pair<int64_t, std::string>> Docs(const std::shared_ptr<Slot>& s) const;

  // ---- requests ----

  // Runs a request against the slot's server: started when needed, waited for
  // while it starts, the watched files rescanned first when the last scan is
  // older than LookFirst, all within AskWithin; failures become the client's
  // sentences.
  using Request = std::function<Status(const Ctx&, RPC&)>;
  Status Ask(const Ctx& ctx, const std::shared_ptr<Slot>& s, const Request& r);
  // A document request's parameters: the file's "textDocument" and key: value.
  static json::Value At(const std::shared_ptr<Slot>& s, const std::string& path, std::string_view key,
                        json::Value value);
  // What the running server offers.
  Capabilities Offered(const std::shared_ptr<Slot>& s) const;
  // Requests in flight on the slot.
  int Busy(const std::shared_ptr<Slot>& s) const;
  // A request of the running server: its link, or none when it is not running.
  std::shared_ptr<RPC> Link(const std::shared_ptr<Slot>& s) const;
  // Counts a request in flight (Begin) and its end (End, which also sets the use time).
  void Begin(const std::shared_ptr<Slot>& s);
  void End(const std::shared_ptr<Slot>& s);
  // The processes of running servers.
  std::vector<pid_t> Running() const;
  // One sweep of the clock, now.
  void Sweep();
  // Compares the slot's watched files with the last scan, unless that is younger
  // than minAge, and tells a running server what changed: (scanned, changed).
  std::pair<bool, bool> Scan(const Ctx& ctx, const std::shared_ptr<Slot>& s, std::chrono::nanoseconds minAge);
  // The files watcher's change list: told to the running servers of exactly that checkout.
  void FilesChanged(const proto::FilesChanged& c);

  // ---- edits and assists ----

  // Each finds the file's slot and runs one exchange through Ask; a file of no
  // language gets the empty answer unless a refusal is named. Formatting by a
  // language's formatter (ruff for Python) borrows the document onto the
  // formatter's own slot and runs one at a time in the whole host.
  Result<proto::LSPCompletion> Completion(const Ctx& ctx, const proto::LSPPositionParams& p);
  // The documentation of an item of the slot's latest completion list.
  Result<proto::LSPCompletionDoc> CompletionDoc(const Ctx& ctx, const proto::LSPCompletionDocParams& p);
  Result<proto::LSPActions> CodeActions(const Ctx& ctx, const proto::LSPRangeParams& p);
  Result<proto::LSPAction> Rename(const Ctx& ctx, const proto::LSPRenameParams& p);
  Result<proto::LSPPrepareRename> PrepareRename(const Ctx& ctx, const proto::LSPPositionParams& p);
  Result<proto::LSPEdits> Format(const Ctx& ctx, const proto::LSPFormatParams& p);
  Result<proto::LSPSignatureHelp> SignatureHelp(const Ctx& ctx, const proto::LSPPositionParams& p);
  Result<proto::LSPInlayHints> InlayHints(const Ctx& ctx, const proto::LSPRangeParams& p);
  // The running servers' edits for a move inside the checkout, merged per file
  // in language order; then, once moved, telling them.
  Result<proto::LSPAction> WillMove(const Ctx& ctx, const proto::MoveParams& p);
  Status Moved(const Ctx& ctx, const proto::MoveParams& p);

  // ---- reading: hover, places, outlines, searches, hierarchies, outside files ----

  Result<proto::LSPHover> Hover(const Ctx& ctx, const proto::LSPPositionParams& p);
  // method: "textDocument/definition", "/references", "/implementation" or "/typeDefinition".
  Result<proto::LSPLocations> Locations(const Ctx& ctx, std::string_view method, const proto::LSPPositionParams& p);
  Result<proto::LSPFolds> Folds(const Ctx& ctx, const proto::PathParams& p);
  Result<proto::LSPSelectionRanges> SelectionRanges(const Ctx& ctx, const proto::LSPPositionParams& p);
  Result<proto::LSPDocumentSymbols> Symbols(const Ctx& ctx, const proto::PathParams& p);
  Result<proto::LSPWorkspaceSymbols> WorkspaceSymbols(const Ctx& ctx, const proto::LSPWorkspaceSymbolsParams& p);
  Result<proto::LSPHierarchy> Hierarchy(const Ctx& ctx, const proto::LSPHierarchyParams& p);
  // A file outside the checkouts, read only when a server named it.
  Result<proto::LSPExternalFile> External(const std::string& path);
  // The slots a workspace search asks, in language order: those with open
  // documents or a running server, and those of languages the folder shows.
  Result<std::vector<std::shared_ptr<Slot>>> Searched(const proto::CheckoutParams& at);
  // Remembers an absolute path outside the folders that a server named; the set
  // starts again empty once it holds MaxPointed.
  void Point(const std::string& path);
  bool Pointed(const std::string& path) const;

 private:
  struct Proc;
  using Key = std::tuple<std::string, std::string, std::string>;  // project, folder, language

  void ensure(const std::shared_ptr<Slot>& s) QM_REQUIRES(mu_);
  void set(Slot& s, std::string_view state, std::string message) QM_REQUIRES(mu_);
  struct Prepared {
    lsp::Program program;
    json::Value settings;
  };
  std::optional<Prepared> prepare(Slot& s) QM_REQUIRES(mu_);
  void makeRoom(const std::shared_ptr<Slot>& s) QM_REQUIRES(mu_);
  void begin(const std::shared_ptr<Slot>& s, Prepared p) QM_REQUIRES(mu_);
  void initialize(const std::shared_ptr<Slot>& s, uint64_t gen, std::shared_ptr<Proc> p, std::string program);
  void exited(const std::shared_ptr<Slot>& s, uint64_t gen, Status waited, std::string tail);
  void giveUp(Slot& s, std::string_view state, std::string message) QM_REQUIRES(mu_);
  void clear(Slot& s) QM_REQUIRES(mu_);
  proto::LSPServer status(const Slot& s) const QM_REQUIRES(mu_);
  void drop(Slot& s, const void* owner, const std::string& key) QM_REQUIRES(mu_);
  void hook(const Owner& o);
  void onNotify(const std::weak_ptr<Slot>& s, uint64_t gen, const std::string& method, const json::RawJSON& params);
  void clock();
  bool anyRunning() const;
  // The running slots of the address whose offers pass the test, by language name.
  Result<std::vector<std::shared_ptr<Slot>>> movers(const proto::CheckoutParams& at,
                                                    bool (*test)(const Capabilities&));

  Options o_;
  base::Logger& log_;
  std::unique_ptr<api::BlockingPool> ownPool_;  // when none was given
  api::BlockingPool* pool_;
  mutable base::Mutex mu_;
  std::map<Key, std::shared_ptr<Slot>> servers_ QM_GUARDED_BY(mu_);
  bool closed_ QM_GUARDED_BY(mu_) = false;
  // The connections whose end is hooked; the hooks reach the manager through
  // hooks_, which Close empties so that no hook runs after it.
  std::map<const void*, base::Registration> conns_ QM_GUARDED_BY(mu_);
  struct Hooks {
    base::Mutex mu;
    Manager* m QM_GUARDED_BY(mu) = nullptr;
  };
  std::shared_ptr<Hooks> hooks_ = std::make_shared<Hooks>();
  std::condition_variable wake_;  // a server started, or Close
  std::pair<Ctx, CancelFunc> life_ = base::WithCancel(Ctx::Background());
  // Held by a formatting request on a formatter, so those run one at a time.
  base::Mutex formatting_;

  // Outside files a server named; a lock of its own, taken alone.
  mutable base::Mutex pointMu_;
  std::set<std::string> pointed_ QM_GUARDED_BY(pointMu_);
  guard::Tasks tasks_;
};

}  // namespace qm::lsp
