// The window program's own reading of the host's files, and the end of a host
// that holds the single-instance lock but no longer answers.
//
// The lock is only ever looked at, never taken: its holder is read from the
// kernel's list of file locks, so a host starting at that instant never finds
// it taken and gives up. A process is ended only when it is the one that holds
// the lock, the one "host.json" names, is called "quillmere" and runs "serve";
// a stale record or another command of the same program is left alone.
//
// Threads: no state; every function may run on any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"

namespace qm::app {

// A host process that holds the lock but does not answer.
struct Hung {
  int64_t PID = 0;
  int Live = 0;  // sessions marked live in "sessions.json"
  bool operator==(const Hung&) const = default;
};

// How a process is looked at and ended; the defaults are the real ones, tests
// put their own in.
struct ProcessOps {
  // The program of a process (its command name).
  std::function<Result<std::string>(pid_t)> program;
  // Its arguments, the program first.
  std::function<std::vector<std::string>(pid_t)> args;
  // Sends the kill signal to the process that the pidfd names.
  std::function<Status(pid_t pid, int pidfd)> kill;
  ProcessOps();
};

// The command name of a process: "/proc/<pid>/comm", else "/bin/ps -o comm=".
Result<std::string> processProgram(pid_t pid);
// The same through /bin/ps alone (5 s limit).
Result<std::string> processProgramByPs(pid_t pid);

// The process holding "host.lock" in dir, read from /proc/locks; none when the
// lock is free, the file is missing or the list cannot be read.
std::optional<pid_t> LockHolder(const std::string& dir);
// Whether a process other than this one holds "host.lock".
bool HostHeld(const std::string& dir);

// The count of sessions marked live in dir's "sessions.json"; a read or decode
// failure is returned.
Result<int> LiveSessions(const std::string& dir);

// The host that holds the lock and does not answer, when there is one.
std::optional<Hung> HungHost(const std::string& dir, const ProcessOps& ops = {});

// How long EndHost waits for the lock to be free after the kill signal.
inline constexpr auto EndWait = std::chrono::seconds(10);

// Ends the hung host h, after finding it again and once more just before the
// signal; succeeds once the lock is free.
Status EndHost(const std::string& dir, const Hung& h, const ProcessOps& ops = {});

}  // namespace qm::app
