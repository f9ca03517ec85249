// Test helpers shared by the tests of several packages: a temporary folder,
// whole-file reads and writes, an environment variable set for a while, waiting
// for a condition, whether a process still runs, timers fired by hand, a
// loopback port held, work done as a throwaway user, descriptors used up and a
// small disk to fill. Headers only; no package code may include it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/base/error.hpp"

namespace qm::testkit {

// A fresh folder under the system's temporary folder, removed with all it holds.
struct TempDir {
  std::string path;
  explicit TempDir(std::string_view prefix = "qm-test") {
    std::string t = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(std::string_view name) const { return path + "/" + std::string(name); }
};

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Replaces the file's contents (created when missing).
inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// The names in a folder, sorted.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs fn on a thread of its own and waits up to limit for it. When it is still
// running then (stuck opening one of the FIFOs, say), each FIFO is opened for
// writing, which lets a blocked reader go on, and false comes back after fn has
// returned.
inline bool FinishesWithin(std::chrono::seconds limit, const std::function<void()>& fn,
                           const std::vector<std::string>& fifos = {}) {
  auto done = std::async(std::launch::async, fn);
  if (done.wait_for(limit) == std::future_status::ready) return true;
  for (const auto& f : fifos) {
    int w = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
  }
  done.wait();
  return false;
}

// Sets an environment variable (none: unsets it) while in scope.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, const char* value) : name(std::move(n)) {
    if (const char* o = std::getenv(name.c_str())) old = o;
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  ~EnvVar() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;
};

// Waits (polling) until pred holds; false when it did not within the limit, which
// is generous: machines running the tests are loaded.
template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether a process exists and has not ended (a zombie has).
inline bool Alive(pid_t pid) {
  std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// One-shot timers that fire only when the test says so. func() gives the timer
// function a service takes (duration and function; the answer stops it); each
// timer remembers its wait.
struct ManualTimers {
  struct Timer {
    std::chrono::nanoseconds wait;
    std::function<void()> fn;  // empty once fired
    bool stopped = false;
  };
  std::vector<std::shared_ptr<Timer>> all;

  std::function<std::function<void()>(std::chrono::nanoseconds, std::function<void()>)> func() {
    return [this](std::chrono::nanoseconds d, std::function<void()> fn) -> std::function<void()> {
      auto t = std::make_shared<Timer>(Timer{d, std::move(fn)});
      all.push_back(t);
      return [t] { t->stopped = true; };
    };
  }
  // The timers neither stopped nor fired, oldest first.
  std::vector<std::shared_ptr<Timer>> live() const {
    std::vector<std::shared_ptr<Timer>> out;
    for (const auto& t : all)
      if (!t->stopped && t->fn) out.push_back(t);
    return out;
  }
  // Fires the oldest live timer; false when there is none.
  bool fire() {
    auto l = live();
    if (l.empty()) return false;
    auto fn = std::move(l[0]->fn);
    l[0]->fn = nullptr;
    fn();
    return true;
  }
};

// A port on 127.0.0.1 held bound, never listening, while in scope: neither a
// bind to port 0 nor a connection's own port takes it, so a test may name it
// later (a port closed and named later races the tests run alongside). A
// connection to it is refused; a listener with SO_REUSEADDR, as ours are, may
// still take it. Port() is 0 when no port could be had.
class ReservedPort {
 public:
  ReservedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~ReservedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  int Port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A user and group id that no account on the machine has.
inline constexpr uid_t ThrowawayUid = 64999;

// Runs fn as a throwaway user and gives back what it returned: in a forked
// child that drops every group and takes uid as its real, effective and saved
// user and group id, with HOME set to a folder that does not exist (so that a
// program it runs, git say, looks for no configuration of the caller's it may
// not read). None when the child could not drop, died, or did not answer
// within limit (it is then killed).
//
// The tests run as root, where permissions are never refused; a case that
// needs a refusal (an unreadable file or folder) runs its operation here. What
// the user must reach has to be open to it (a mkdtemp folder is not: 0700).
//
// The child is a copy of a process that may have other threads, so fn does
// only simple work: the operation under test and a small answer, no
// assertions (they would be lost), no lock another thread may hold, no waiting
// on another thread. The child ends with _exit: no destructor or exit handler
// of the test runs in it.
inline std::optional<std::string> AsThrowawayUser(const std::function<std::string()>& fn, uid_t uid = ThrowawayUid,
                                                  std::chrono::seconds limit = std::chrono::seconds(60)) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(p[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
        ::geteuid() != uid || ::getegid() != gid_t(uid)) {
      const char msg[] = "AsThrowawayUser: could not drop to the throwaway user\n";
      (void)!::write(2, msg, sizeof msg - 1);
      ::_exit(2);
    }
    ::setenv("HOME", "/nonexistent", 1);
    ::unsetenv("XDG_CONFIG_HOME");
    std::string out = fn();
    // The answer's length first, so that a cut-off answer is told from a whole one.
    uint64_t n = out.size();
    std::string all(reinterpret_cast<const char*>(&n), sizeof n);
    all += out;
    for (size_t at = 0; at < all.size();) {
      ssize_t w = ::write(p[1], all.data() + at, all.size() - at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ::_exit(3);
      at += size_t(w);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  // At most 1 MiB of answer.
  constexpr size_t cap = (1u << 20) + sizeof(uint64_t);
  std::string got;
  auto until = std::chrono::steady_clock::now() + limit;
  bool late = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd pf{p[0], POLLIN, 0};
    int r = ::poll(&pf, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, size_t(n));
    if (got.size() > cap) break;
  }
  ::close(p[0]);
  if (late) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (late || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || got.size() < sizeof(uint64_t)) return std::nullopt;
  uint64_t n = 0;
  std::memcpy(&n, got.data(), sizeof n);
  if (got.size() - sizeof n != n) return std::nullopt;
  return got.substr(sizeof n);
}

// While in scope every descriptor the process may open is taken but `spare`:
// the soft limit comes down to a little above the highest descriptor open now
// and the rest are filled, so an open, pipe or socket past the spare ones
// fails with EMFILE. The limit and the descriptors are given back at the end.
// Ok() is false when this could not be arranged.
//
// The undefined-behaviour sanitizer checks an object's type through a pipe of
// its own the first time it meets the type: code that starts a program (two
// pipes at least) is tested with two spare, single-threaded. The error
// sentinels are built lazily, on a path that may first be taken while the
// descriptors are gone, so they are built here first.
class DescriptorsUsedUp {
 public:
  explicit DescriptorsUsedUp(size_t spare = 0) {
    (void)qm::base::ErrCanceled();
    (void)qm::base::ErrDeadlineExceeded();
    if (::getrlimit(RLIMIT_NOFILE, &was_) != 0) return;
    int highest = 2;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      int fd = std::atoi(e.path().filename().c_str());
      highest = std::max(highest, fd);
    }
    struct rlimit low = was_;
    low.rlim_cur = rlim_t(highest) + 17;
    if (low.rlim_cur > was_.rlim_cur || ::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    lowered_ = true;
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        ok_ = errno == EMFILE && fds_.size() >= spare;
        break;
      }
      fds_.push_back(fd);
    }
    for (size_t i = 0; i < spare && !fds_.empty(); ++i) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }
  ~DescriptorsUsedUp() { Release(); }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;
  bool Ok() const { return ok_; }
  // Gives the descriptors and the limit back before the scope ends.
  void Release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &was_);
    lowered_ = ok_ = false;
  }

 private:
  struct rlimit was_ {};
  std::vector<int> fds_;
  bool lowered_ = false;
  bool ok_ = false;
};

// A memory file system of `bytes` mounted on a fresh folder while in scope
// (tests run as root), for tests of a full disk. Ok() is false when it could
// not be mounted.
class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes = size_t(4) << 20) : dir_("qm-small-disk") {
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
    ok_ = ::mount("qm-small-disk", dir_.path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0;
  }
  ~SmallDisk() {
    if (ok_) ::umount2(dir_.path.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool Ok() const { return ok_; }
  const std::string& Path() const { return dir_.path; }
  std::string operator/(std::string_view name) const { return dir_ / name; }

  // Writes one file until the disk refuses more, then gives back keep bytes
  // of it; false when the disk never filled.
  bool Fill(size_t keep = 0) {
    std::string f = dir_ / ".fill";
    int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string chunk(64 * 1024, 'x');
    bool full = false;
    for (;;) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        full = errno == ENOSPC;
        break;
      }
      if (size_t(n) < chunk.size()) chunk.resize(chunk.size() - size_t(n));
    }
    if (full && keep > 0) {
      off_t size = ::lseek(fd, 0, SEEK_END);
      full = ::ftruncate(fd, size > off_t(keep) ? size - off_t(keep) : 0) == 0;
    }
    ::close(fd);
    return full;
  }
  // Removes what Fill wrote.
  void Empty() { ::unlink((dir_ / ".fill").c_str()); }

 private:
  TempDir dir_;
  bool ok_ = false;
};

}  // namespace qm::testkit
