// Running a command to its end: its own process group (or session), standard
// input fed from a reader, standard output and error handed to sinks as they
// arrive, the whole group killed when the context ends.
//
// One thread per run: Run blocks the calling thread (a worker of the blocking
// plane), waiting in poll() on the pipes, the pidfd and a cancel descriptor. The
// context may be cancelled from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/base/ctx.hpp"
#include "lib/proctree/proctree.hpp"

namespace qm::proctree {

struct Exec {
  // The program, arguments, folder and environment; the stream fields are unused.
  Command cmd;
  Leader leader = Leader::Group;
  // Standard input: fills the buffer and returns the count, 0 at the end. None:
  // empty input.
  std::function<Result<size_t>(char* buf, size_t len)> input;
  // Standard output: returns false to refuse the bytes, which closes the reading
  // end so the program stops at its next write. None: discarded.
  std::function<bool(std::string_view)> output;
  // Standard error. None: discarded.
  std::function<void(std::string_view)> errors;
  // How long the pipes are still read after the program has ended.
  Duration pipeWait = std::chrono::seconds(2);
};

struct ExecResult {
  // A start failure (unchanged), the context's error when it had ended before the
  // start, a base::ExitError, ErrWaitDelay, or an input read failure.
  Error err;
  bool started = false;
  // The context ended while the program ran, and the group was killed.
  bool killed = false;
  // The output sink refused bytes.
  bool refused = false;
  // The process id, which was also its group id (-1 when it did not start).
  pid_t pid = -1;
};

// The program exited with status 0 but its pipes stayed open past the pipe wait
// (a process it left behind holds them).
const Error& ErrWaitDelay();

// Runs the program to its end. When ctx ends first: the kill signal to the
// whole group, then to the program itself (through its pidfd).
ExecResult Run(const Ctx& ctx, const Exec& e);

// A short command with a time limit: its standard output, at most cap bytes
// (more is an error), or the failure.
Result<std::string> Output(const Command& cmd, Duration timeLimit, size_t cap);

}  // namespace qm::proctree
