// Terminals: programs on pseudo-terminals for the whole host — the user's shells,
// Claude Code sessions, and the programs of debugging and run configurations. A
// Term is one program on one pseudo-terminal with its output (ring and readers,
// buffer.hpp), its input queue, its size, its title and its end. The Manager is
// the host's one registry of live terminals: it names them, lists them per
// project, gives their process ids and closes them all at shutdown.
//
//   term::Manager m;
//   auto t = m.Start({.Dir = "/home/me", .Cols = 120, .Rows = 40, .Project = "~"});
//   (*t)->Input("ls\r");
//   auto a = (*t)->Attach(budget, false);   // reader and replay length
//   (*t)->Close();                          // the program and its whole session end
//
// A terminal stays listed from Start until Close, also after its program ended
// (its output and exit code stay readable). Close ends the program with every
// process of its session (hang-up, then kill), releases the pseudo-terminal and
// forgets the terminal; it does not wait for Done.
//
// The output is read by the terminal's reading task, or, while a connection has
// offered its event loop (LoopOffers, for an attached client), on that loop, so
// that the output reaches that connection's writer without a turn through
// another thread; the oldest offer standing reads, and with none the task reads
// again. Only one of them reads at a time, so the output keeps its order.
//
// Threads: per terminal one reading task, one waiting task, and a draining task
// while input is queued; every task is owned and joined (the reading and waiting
// threads by the Term, draining jobs hold the Term). Locks: the manager's lock
// may be held while a terminal's lock is taken, never the reverse; a terminal's
// `inMu` may be held while nothing else is taken; the output's lock is a leaf.
// Resize calls its notify function with the terminal's lock held, so notify must
// not call back into the terminal.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "host/term/buffer.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/fd.hpp"
#include "proto/term_records.hpp"
#include "pty/pty.hpp"
#include "lib/base/sync.hpp"

namespace qm::api {
class BlockingPool;
}

namespace qm::term {

// Sizes are clamped to this; a Spec's 0 or less takes the default.
inline constexpr int MaxCols = 1000;
inline constexpr int MaxRows = 500;
inline constexpr int DefaultCols = 80;
inline constexpr int DefaultRows = 24;
// Input accepted but not yet written, at most.
inline constexpr size_t MaxQueued = 1048576;
// What every program run in a terminal gets in its environment.
inline constexpr std::string_view TerminalMark = "QUILLMERE_IDE_TERMINAL=1";

// What a caller asks for.
struct Spec {
  std::string Dir{};                // the working folder; required
  std::vector<std::string> Argv{};  // the program and its arguments; empty: the user's shell
  // The environment as NAME=value entries; none: the host's terminal environment.
  std::optional<std::vector<std::string>> Env{};
  int Cols = 0;  // the first size; 0 or less: the default
  int Rows = 0;
  std::string Title{};    // empty: the program's name
  std::string Project{};  // the project id; "~" for a shell with no project; empty
                          // for a session's terminal (no project lists it)
  bool Owned = false;     // a Claude Code session's terminal: clients may not close it
};

// The host's own environment without its TERM entries, with
// "TERM=xterm-256color" last.
std::vector<std::string> HostEnv();

// Whether a text may name a window: at most 64 ASCII letters, digits, "_" and
// "-" (empty allowed).
bool WindowName(std::string_view by);

class Manager;
class Term;

// The event loops offered to read one terminal's output. It holds nothing of the
// terminal, so an offer's owner on a loop never holds the terminal's last
// reference. Lock: a leaf but for the pseudo-terminal's own, taken inside it.
class LoopOffers {
 public:
  LoopOffers();
  LoopOffers(const LoopOffers&) = delete;
  LoopOffers& operator=(const LoopOffers&) = delete;

  // Offers the event loop of ex (one thread runs it): from now until Withdraw it
  // may read the output and publish it there. The offer's id (never 0); an empty
  // executor offers nothing and gives 0.
  uint64_t Offer(boost::asio::any_io_executor ex);
  // Takes an offer back (0 or an unknown id: nothing). When that loop reads, it
  // stops once it next runs, and the next offer or the reading task goes on.
  void Withdraw(uint64_t id);
  // For tests: whether an event loop reads the output now.
  bool OnLoopForTest() const;

 private:
  friend class Term;
  class LoopRead;
  struct Offered {
    uint64_t id = 0;
    boost::asio::any_io_executor ex;
  };

  mutable base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<Offered> offers_ QM_GUARDED_BY(mu_);  // oldest first
  uint64_t nextID_ QM_GUARDED_BY(mu_) = 0;
  std::weak_ptr<LoopRead> loop_ QM_GUARDED_BY(mu_);  // the one reading, if a loop reads
  uint64_t loopOffer_ QM_GUARDED_BY(mu_) = 0;       // whose offer it serves
  bool onLoop_ QM_GUARDED_BY(mu_) = false;          // from the hand-over until its LoopRead is gone
  bool over_ QM_GUARDED_BY(mu_) = false;            // the output ended, or the terminal was released
  base::Fd wake_;  // an eventfd: the reading task's read gives way to an offer
};

// Called by Resize with (id, title, cols, rows, by) when something changed.
using ResizeNotify = std::function<void(const std::string& id, const std::string& title, int cols, int rows,
                                        const std::string& by)>;

class Term : public std::enable_shared_from_this<Term> {
  struct Private {};

 public:
  Term(Private, std::string id, Spec spec, std::string title, int cols, int rows, std::unique_ptr<pty::UnixPty> p,
       pty::Cmd cmd, const base::Clock& clock, api::BlockingPool& pool);
  // Closes, then joins the terminal's tasks.
  ~Term();
  Term(const Term&) = delete;
  Term& operator=(const Term&) = delete;

  const std::string& ID() const { return id_; }
  // The program's process id.
  pid_t PID() const { return cmd_.Pid(); }
  // Set once the program has ended and its output is finished.
  const Event& Done() const { return done_; }
  // The exit status once Done is set; -1 before, and for a program ended by a signal.
  int ExitCode() const;
  const std::string& Project() const { return project_; }
  bool Owned() const { return owned_; }
  uint64_t Seq() const { return seq_; }

  // What the terminal is now; takes only a leaf lock, so an event loop may ask.
  proto::Terminal Info() const;
  // Sets the title (checked by the caller) and gives the new record.
  proto::Terminal Rename(std::string title);

  // Writes straight to the terminal. Once the program was reaped, or when the
  // write fails: "not_found", "the process in <title> has ended".
  Result<size_t> Write(std::string_view b);
  // Queues bytes for the program and returns at once; a draining task writes
  // them in order. Fails when the program was reaped (as Write), or with
  // "too_large", "<title> has stopped accepting input" when more than 1 MiB
  // would wait; then nothing is queued. A caller's input right after one of its
  // own refused as full is refused the same way: a client may send an input
  // before it hears of the refusal of the one ahead (Enter behind a message),
  // and that must not be typed ahead of the one it is to follow. `from` names
  // the caller (its connection); none: no such rule.
  Status Input(std::string_view b, const std::weak_ptr<const void>& from = {});
  // Sets the size (clamped to 1000 by 500) and the name of the window that set
  // it: false when nothing changed (or the terminal is released), else true
  // after notify. Columns or rows of 0 or less, or a bad window name: "invalid".
  Result<bool> Resize(int cols, int rows, const std::string& by, const ResizeNotify& notify = {});
  // Ends the terminal (once): the program with its session, the pseudo-terminal,
  // the manager's entry. Does not wait for Done.
  void Close();

  // A reader of the output starting with the replay (see buffer.hpp).
  Result<detail::output::Attached> Attach(Budget budget, bool remote);
  // The loops offered to read the output.
  const std::shared_ptr<LoopOffers>& Loops() const { return loops_; }
  // A local reader, for the session manager.
  Result<detail::output::Attached> Output(Budget budget) { return Attach(std::move(budget), false); }
  // Text into the output as if the program had printed it (the program gets
  // nothing).
  void Print(std::string_view text);
  // Ends what the program started (the members of its session) and keeps the
  // program itself; nothing once it was reaped.
  void EndCommand();

  // For tests: the input bytes not yet taken by the draining task.
  size_t QueuedForTest() const;

 private:
  friend class Manager;
  // Starts the program of a Spec on a new pseudo-terminal and the terminal's tasks.
  static Result<std::shared_ptr<Term>> start(const std::string& id, const Spec& spec, const base::Clock& clock,
                                             api::BlockingPool& pool);
  void begin();
  void pump();
  // With the offers' lock held: hands the reading to the oldest offer.
  // Takes the offers as an argument: clang cannot tell `lo` and `*loops_` are one.
  void handOver(LoopOffers& lo) QM_REQUIRES(lo.mu_);
  void waitTask();
  void drain();
  void release();
  Error ended() const;
  std::string title() const;

  const std::string id_;
  const std::string project_;
  const bool owned_;
  std::atomic<Manager*> owner_{nullptr};
  uint64_t seq_ = 0;  // set by the manager before anyone else sees the terminal

  std::unique_ptr<pty::UnixPty> pty_;
  pty::Cmd cmd_;
  std::shared_ptr<detail::output> out_;
  std::shared_ptr<LoopOffers> loops_;
  api::BlockingPool& pool_;

  Event reaped_, pumped_, done_;
  std::atomic<int> exitCode_{-1};

  mutable base::Mutex mu_;  // guards title_, cols_, rows_, sizedBy_, released_
  std::string title_ QM_GUARDED_BY(mu_);
  int cols_ QM_GUARDED_BY(mu_) = 0;
  int rows_ QM_GUARDED_BY(mu_) = 0;
  std::string sizedBy_ QM_GUARDED_BY(mu_);
  bool released_ QM_GUARDED_BY(mu_) = false;

  // What Info gives, set under mu_ whenever it changes: read without mu_, which
  // is held while the pseudo-terminal closes.
  mutable base::Mutex infoMu_;  // a leaf
  proto::Terminal info_ QM_GUARDED_BY(infoMu_);
  void noteInfo() QM_REQUIRES(mu_);

  std::once_flag closeOnce_;

  mutable base::Mutex inMu_;  // guards queued_, writing_, refusedFor_
  std::string queued_ QM_GUARDED_BY(inMu_);
  bool writing_ QM_GUARDED_BY(inMu_) = false;
  // The callers whose last input was refused as full: their next one is refused too.
  std::vector<std::weak_ptr<const void>> refusedFor_ QM_GUARDED_BY(inMu_);

  std::thread pumpThread_, waitThread_;
};

struct ManagerOptions {
  const base::Clock* Clock = nullptr;  // none: the system clock (pacing of readers)
  api::BlockingPool* Pool = nullptr;   // the host's, draining input; none: one of the manager's own
};

class Manager {
 public:
  explicit Manager(ManagerOptions o = {});
  // Closes every terminal still live.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts a terminal and registers it under "t-" and 16 hex digits. After
  // CloseAll: the terminal is closed again and the start fails with
  // "unavailable", "Quillmere is shutting down".
  Result<std::shared_ptr<Term>> Start(const Spec& spec);
  // A live terminal, or "not_found", "that terminal is closed".
  Result<std::shared_ptr<Term>> Get(const std::string& id) const;
  // The terminals of exactly that project ("~": the shells with no project), in
  // start order.
  std::vector<proto::Terminal> Shells(const std::string& project) const;
  // The process ids of every live terminal, in no order.
  std::vector<pid_t> PIDs() const;
  // From now on every Start fails; closes every live terminal, all at once, and
  // returns when all have closed.
  void CloseAll();

 private:
  friend class Term;
  void forget(const std::string& id);

  const base::Clock& clock_;
  std::unique_ptr<api::BlockingPool> ownPool_;  // when none was given
  api::BlockingPool& pool_;
  mutable base::Mutex mu_;  // guards terms_, closed_, seq_
  std::map<std::string, std::shared_ptr<Term>> terms_ QM_GUARDED_BY(mu_);
  bool closed_ QM_GUARDED_BY(mu_) = false;
  uint64_t seq_ QM_GUARDED_BY(mu_) = 0;
};

}  // namespace qm::term
