// pty: the host's own pseudo-terminal module. It opens a pair (the controlling
// side the host reads and writes, the terminal side the program gets), starts one
// program in a session of its own with the terminal side as its controlling
// terminal, waits for it, sets the window size and closes both ends.
//
//   auto p = pty::New();                 // Result<std::unique_ptr<UnixPty>>
//   pty::Cmd cmd = (*p)->Command("/bin/sh", {"-c", "echo hi"});
//   cmd.Dir = "/tmp";
//   if (auto st = cmd.Start(); !st) ...  // cmd.Process: the started tree
//   (*p)->Read(buf, n);                  // "hi\r\n"
//   cmd.Wait();                          // cmd.ProcessState: how it ended
//   (*p)->Close();
//
// Once the program runs, the host keeps no copy of the terminal side: the
// controlling side then reports the end (a read error) as soon as the last
// process holding the terminal has gone, after every byte it wrote.
//
// Threads: a pty may be read by one thread while others write, resize or close
// it. The controlling side is non-blocking and every wait in Read and Write also
// watches a wake-up descriptor, so Close wakes them; Close waits until they have
// returned before it closes a descriptor, so no number is ever used after it was
// closed (and perhaps reused). A Cmd is used by one thread at a time, except
// that Process may be ended from another thread while one thread waits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/proctree/proctree.hpp"

namespace qm::pty {

// The window size record of the terminal's size request: rows, columns and two
// pixel sizes (left 0).
struct Winsize {
  uint16_t Rows = 0;
  uint16_t Cols = 0;
  uint16_t X = 0;
  uint16_t Y = 0;
};

// How a waited-for program ended: its exit status, or the signal that ended it
// (status -1).
struct ExitState {
  int Status = -1;
  int Signal = 0;
};

class Cmd;

// What a terminal user needs of a pseudo-terminal.
class Pty {
 public:
  virtual ~Pty() = default;
  // Closes both ends (see UnixPty); a second call does nothing and succeeds.
  virtual Status Close() = 0;
  // A program to run on this pty: Path = name, Args = name and the arguments.
  // Nothing is started.
  virtual Cmd Command(std::string name, std::vector<std::string> args = {}) = 0;
  // The same, stopped (see Cmd::Cancel) once ctx ends.
  virtual Cmd CommandContext(const Ctx& ctx, std::string name, std::vector<std::string> args = {}) = 0;
  // The controlling side's descriptor (-1 once closed); for callers that know
  // what they do with it.
  virtual int Fd() const = 0;
  // The terminal side's file name ("/dev/pts/3").
  virtual std::string Name() const = 0;
  // Up to n bytes the program wrote; waits while there are none. Fails once the
  // last holder of the terminal side has gone and everything was read, and once
  // the pty is closed (a Read waiting then returns at once).
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Sets the window to cols columns and rows rows.
  virtual Status Resize(int cols, int rows) = 0;
  // Writes all of b, waiting while the terminal takes no more; fails once the pty
  // is closed (a Write waiting then returns at once).
  virtual Result<size_t> Write(std::string_view b) = 0;
};

// A pty of this platform: the two ends and the window-size request.
class UnixPty : public Pty {
 public:
  // Runs fn with the controlling side's raw descriptor; with no such end:
  // "invalid argument".
  virtual Status Control(const std::function<Status(int fd)>& fn) = 0;
  virtual int Master() const = 0;
  // The host's own descriptor of the terminal side; -1 once it was handed to a
  // started program or closed.
  virtual int Slave() const = 0;
  // The terminal's window-size request on the controlling side.
  virtual Status SetWinsize(const Winsize& ws) = 0;
  // Read, but it also returns, with nothing read, once the descriptor other is
  // readable (it is left unread; -1: none), so another reader can take over.
  virtual Result<size_t> ReadOr(char* buf, size_t n, int other) = 0;
  // Writes what the terminal takes of b now, never waiting: the bytes written
  // (0 when it takes none). Fails as Write does.
  virtual Result<size_t> TryWrite(std::string_view b) = 0;
};

// Opens a fresh pair. A failure to open is returned unchanged.
Result<std::unique_ptr<UnixPty>> New();

// One program to run on a pty.
class Cmd {
 public:
  Cmd(Pty* pty, std::string path, std::vector<std::string> args);
  Cmd(Cmd&&) noexcept;
  Cmd& operator=(Cmd&&) noexcept;
  ~Cmd();

  // The program to run: a path, or a name looked up on the absolute folders of PATH.
  std::string Path;
  // The whole argument list, the program's name first.
  std::vector<std::string> Args;
  // The environment as NAME=value entries; none gives the host's own.
  std::optional<std::vector<std::string>> Env;
  // The working folder; empty keeps the host's.
  std::string Dir;
  // Stops the program once the context given to CommandContext ends; empty
  // sends the program the kill signal.
  std::function<void()> Cancel;

  // Set by Start: the started program, leading a session of its own (its id is
  // also its process group's and its session's).
  std::optional<proctree::Tree> Process;
  // Set by Wait.
  std::optional<ExitState> ProcessState;

  // Starts the program with the terminal side as its standard input, output and
  // error and as its controlling terminal, in a new session. Fails with
  // "exec: already started" when Process is set, "pty: invalid command" when the
  // pty is not this module's own; a start failure as the platform gives it.
  Status Start();
  // Waits for the program and stores ProcessState. Fails with "exec: not
  // started", "exec: Wait was already called", or the wait's error (a non-zero
  // exit is a base::ExitError).
  Status Wait();

  // The started program's id, or -1.
  pid_t Pid() const { return Process ? Process->Pid() : -1; }

 private:
  friend class unixPty;
  struct Stopper;
  Pty* pty_ = nullptr;
  std::optional<Ctx> ctx_;
  std::shared_ptr<Stopper> stopper_;
  base::Registration stop_;
};

}  // namespace qm::pty
