// A program on a real pseudo-terminal, for tests: started in a session of its
// own with the terminal as its controlling terminal, its output gathered as it
// comes, and text typed into it. Screen() gives the output with the terminal's
// control sequences taken out, good enough to look for words on the screen.
//
// Threads: one reader thread per terminal; every method may be called from the
// test's thread while it reads. The destructor kills the program's session and
// joins the reader.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::harness {

using namespace std::chrono_literals;

class Pty {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::vector<std::string> env;   // the whole environment
    std::string dir;                // the working folder
    unsigned short cols = 120, rows = 40;
  };

  explicit Pty(Options o);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // Writes bytes as if typed.
  bool Type(std::string_view bytes);
  // Types the text, pauses, then presses Enter (a separate key press, as a
  // person makes it, so a terminal program does not take it for pasted text).
  bool Submit(std::string_view text);

  // Everything the program wrote so far, as it came.
  std::string Raw() const;
  // The output without control sequences; a cursor move to the right becomes
  // blanks and line moves become line breaks.
  std::string Screen() const;
  // Waits until the screen text holds the words; false at the limit.
  bool WaitFor(std::string_view words, std::chrono::milliseconds limit = 60s) const;
  // Waits until the program ends: its exit code (128 + n after signal n), or
  // -1 at the limit.
  int Wait(std::chrono::milliseconds limit = 60s);
  // Ends the program's whole session.
  void Kill();

 private:
  void read();

  pid_t pid_ = -1;
  int master_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_;
  bool eof_ = false;
  int status_ = -1;
  bool reaped_ = false;
  std::thread reader_;
};

// Control sequences taken out of terminal output (see Pty::Screen).
std::string PlainText(std::string_view raw);

}  // namespace qm::harness
