// proctree: starting outside programs in a session (or process group) of their
// own, and ending the whole tree of processes they started.
//
// Every program the host starts goes through Spawn: a new session or group,
// default signal dispositions and an empty signal mask in the child, descriptors
// 3 and up closed in the child, the file limit the host inherited, and a pidfd
// kept for the process so that later signals never reach a stranger that took a
// reused id.
//
// Threads: no shared state. A Tree may be used from several threads at once for
// End/EndChildren/Reaped; Wait reaps and must be called by one thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"

namespace qm::proctree {

using Duration = std::chrono::nanoseconds;

// A prepared command.
struct Command {
  // A path, or a name looked up on the host's PATH (see LookPath).
  std::string program;
  // The arguments after the program's name.
  std::vector<std::string> args;
  // The working folder; empty keeps the host's.
  std::string dir;
  // The whole environment as NAME=value entries; none passes the host's own.
  std::optional<std::vector<std::string>> env;
  // Standard streams: descriptors the child gets as 0, 1 and 2; -1 is the null
  // device. The descriptors stay the caller's; the child gets copies.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  // A terminal device the child opens as its standard input, output and error in
  // place of the three descriptors. Opened after the child has become a session
  // leader (Leader::Session), it becomes the child's controlling terminal.
  std::string terminal;
};

// A command of a program and its arguments, the rest as the host has it.
Command Cmd(std::string program, std::vector<std::string> args = {});

// What the started process leads: a session of its own (long-running programs,
// whose members can then be listed), or only a process group (short commands).
enum class Leader { Session, Group };

// The handle of a started process and everything running in its session or
// group. Owns the process's pidfd; destroying it sends no signal.
class Tree {
 public:
  Tree() = default;
  // Adopts a process: its id and a pidfd for it (-1 when there is none).
  Tree(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  Tree(Tree&& o) noexcept : pid_(std::exchange(o.pid_, -1)), pidfd_(std::exchange(o.pidfd_, -1)) {}
  Tree& operator=(Tree&& o) noexcept;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree();

  pid_t Pid() const { return pid_; }
  int Pidfd() const { return pidfd_; }

  // Whether the process has been waited for; none when that cannot be told (no
  // pidfd). A process that has exited but was not yet waited for is not reaped:
  // its id, and so its group and session id, cannot have been taken by another.
  std::optional<bool> Reaped() const;

  // Waits until the process exits and reaps it. No error for exit status 0;
  // otherwise a base::ExitError with the status or signal.
  Status Wait();
  // Wait, for at most d: none when the process is still running then.
  std::optional<Status> WaitFor(Duration d);

  // Ends the process and its whole session: hang-up to the group and every
  // member of the session, the kill signal 500 ms later (sooner once the leader
  // is reaped), then the kill signal to the process itself. When the caller's
  // reaped signal is given and the longest wait is above 0, waits up to that long
  // for it afterwards. Never fails; signal errors are ignored.
  void End(const Event* reaped, Duration longestWait) const;
  // The kill signal to the process alone, through its pidfd (never to a process
  // that took a reused id).
  void Kill() const;

  // Ends the members of the session but not its leader: hang-up, a pause of at
  // most 500 ms, then the kill signal to the members listed at that moment. Does
  // nothing once the leader is reaped (or the reaped signal is set).
  void EndChildren(const Event* reaped, Duration pause) const;

 private:
  bool leaderGone(const Event* reaped) const;
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

// Starts the command in a session of its own.
Result<Tree> Start(const Command& cmd);

// Hands a started process over to be reaped once it exits, for programs that are
// started and not waited for (a file manager, a detached host), so that no
// finished child stays a zombie. One thread waits for every handed process and
// ends when none is left; nothing is signalled.
void Reap(Tree t);

// Starts the command as the leader of a new session or process group.
Result<Tree> Spawn(const Command& cmd, Leader leader);

// A pidfd (close-on-exec) for a process this one did not start, so that a
// later signal reaches it and never a process that took its id; -1 when it is
// gone or the system has none.
int OpenPidfd(pid_t pid);

// Raises this process's soft limit on open descriptors to its hard limit, so
// that a host holding many connections does not run out at the limit it
// inherited. Programs started by Spawn get the inherited limit back, as their
// own programs expect it. Called once, at start-up.
void RaiseFileLimit();
// Puts the inherited limit back, before this process execs another image.
void RestoreFileLimit();

// Finds a program: a name holding a slash is used as it is (when it is an
// executable file); otherwise the absolute folders of the host's PATH are
// searched in order (relative entries are skipped, so a repository's own files
// never stand in for a program). Not found: a base::NotFoundError.
Result<std::string> LookPath(const std::string& name);
// LookPath along the given list of folders (PATH's form) instead of the host's.
Result<std::string> LookPathIn(const std::string& name, std::string_view path);
// Whether the path names an executable regular file.
bool IsExecutable(const std::string& path);

// The other processes of the session whose id is the leader's id, from the
// kernel's process table; when that cannot be had, the descendants of the leader
// found through Parents (at most 512).
std::vector<pid_t> SessionMembers(pid_t leader);

// Every process's parent, from the kernel's process table, with "ps" (5 s time
// limit) as the fallback; none when both fail.
std::optional<std::map<pid_t, pid_t>> Parents();

// Whether any process's command name equals the name exactly (comparing the last
// path element); known is false when the process table cannot be read.
struct RunningAnswer {
  bool running = false;
  bool known = false;
};
RunningAnswer Running(const std::string& name);

// Pieces of the above, exposed for tests.
namespace detail {
// pidfd_send_signal: a signal to the process the pidfd names (never a stranger).
int SignalPidfd(int pidfd, int sig);
// Parses "pid ppid" lines of ps; lines that are not two integers are skipped.
std::map<pid_t, pid_t> ParseParents(std::string_view text);
// Breadth-first descendants of root (skipping self-parented entries), at most 512.
std::vector<pid_t> Descendants(const std::map<pid_t, pid_t>& parents, pid_t root);
// Whether a line of command names (one per line) holds the name.
bool NamesHold(std::string_view lines, const std::string& name);
}  // namespace detail

}  // namespace qm::proctree
