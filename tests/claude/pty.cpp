/*
 * Runs a program on a pseudo-terminal and turns what it prints into text that can be searched. The
 * constructor forks the child and starts the reader thread, which appends output to out_ under mu_
 * and signals cv_; WaitFor sleeps on that signal and searches the text once PlainText has stripped
 * it. Wait reaps the child and records its status, after which Kill does nothing, since the pid
 * may by then belong to another process.
 */
#include "pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qm::harness {

Pty::Pty(Options o) {
  winsize ws{};
  ws.ws_col = o.cols;
  ws.ws_row = o.rows;
  // Both pointer arrays borrow the strings of o, which outlives them, and are filled before the
  // fork so that the child has only system calls left to make.
  std::vector<char*> argv, envp;
  for (auto& a : o.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : o.env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ == 0) {
    // A test that dies leaves no program behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may die before prctl takes effect, and then no death signal would come; a changed
    // parent pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    ::close_range(3, ~0U, 0);
    if (!o.dir.empty() && ::chdir(o.dir.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ < 0) return;
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  reader_ = std::thread([this] { read(); });
}

Pty::~Pty() {
  // The order matters: killing the session closes the terminal side, which ends the reader's
  // blocked read, and master_ is closed only once the reader has joined.
  Kill();
  Wait(10s);
  if (reader_.joinable()) reader_.join();
  if (master_ >= 0) ::close(master_);
}

void Pty::read() {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Taken after the read returns, so a silent program does not block Raw or WaitFor.
    std::lock_guard l(mu_);
    if (n <= 0) {
      // The terminal side closed (EIO on Linux): every process holding it ended.
      eof_ = true;
      cv_.notify_all();
      return;
    }
    out_.append(buf, size_t(n));
    cv_.notify_all();
  }
}

bool Pty::Type(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

bool Pty::Submit(std::string_view text) {
  if (!Type(text)) return false;
  std::this_thread::sleep_for(300ms);
  return Type("\r");
}

std::string Pty::Raw() const {
  std::lock_guard l(mu_);
  return out_;
}

std::string Pty::Screen() const { return PlainText(Raw()); }

bool Pty::WaitFor(std::string_view words, std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock l(mu_);
  for (;;) {
    // The whole output is stripped again on each wake, because a word or a control sequence may be
    // split between two reads.
    if (PlainText(out_).find(words) != std::string::npos) return true;
    if (eof_ || cv_.wait_until(l, until) == std::cv_status::timeout)
      return PlainText(out_).find(words) != std::string::npos;
  }
}

int Pty::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  auto until = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // A program killed by signal 9 gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (r < 0 || std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

void Pty::Kill() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
}

std::string PlainText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t col = 0;  // the column the text has reached on its line
  auto num = [](std::string_view params) {
    int n = std::atoi(std::string(params).c_str());
    return n > 0 ? size_t(n) : size_t(1);
  };
  auto newline = [&] {
    out += '\n';
    col = 0;
  };
  size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c != '\x1b') {
      auto u = static_cast<unsigned char>(c);
      // Nothing is erased on a carriage return, so text that is drawn over stays in the result
      // beside its replacement.
      if (c == '\r') col = 0;
      else if (c == '\n') newline();
      else if (u >= 0x20 || c == '\t') {
        out += c;
        if ((u & 0xC0) != 0x80) ++col;  // one column per character
      }
      ++i;
      continue;
    }
    // A sequence cut off at the end is dropped; a later call with more output sees it whole.
    if (i + 1 >= raw.size()) break;
    char k = raw[i + 1];
    if (k == '[') {
      size_t j = i + 2;
      while (j < raw.size() && (static_cast<unsigned char>(raw[j]) < 0x40 || static_cast<unsigned char>(raw[j]) > 0x7e)) ++j;
      if (j >= raw.size()) break;
      std::string_view params = raw.substr(i + 2, j - i - 2);
      char f = raw[j];
      if (f == 'C') {
        out.append(num(params), ' ');
        col += num(params);
      } else if (f == 'G') {
        // Columns count from 1: after "ab", a move to column 6 gives to = 5 and adds three blanks.
        // A move left adds one blank to keep words apart.
        size_t to = num(params) - 1;
        if (to > col) out.append(to - col, ' ');
        else if (to < col) out += ' ';
        col = to;
      } else if (f == 'B' || f == 'E' || f == 'H' || f == 'f' || f == 'J') {
        newline();
      }
      i = j + 1;
    } else if (k == ']' || k == 'P' || k == '_' || k == '^') {
      // A string sequence, ended by BEL or ESC \.
      size_t j = i + 2;
      while (j < raw.size() && raw[j] != '\x07' && !(raw[j] == '\x1b' && j + 1 < raw.size() && raw[j + 1] == '\\')) ++j;
      i = j >= raw.size() ? j : (raw[j] == '\x07' ? j + 1 : j + 2);
    } else if (k == '(' || k == ')' || k == '#') {
      i += 3;
    } else {
      i += 2;
    }
  }
  return out;
}

}  // namespace qm::harness
