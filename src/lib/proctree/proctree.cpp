#include "lib/proctree/proctree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "lib/proctree/exec.hpp"
#include "lib/proctree/procfs.hpp"
#include "lib/base/sync.hpp"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace qm::proctree {

using namespace std::chrono_literals;

namespace {

constexpr auto Grace = 500ms;
constexpr size_t MostMembers = 512;
constexpr auto ListLimit = 5s;

bool isExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

int openPidfd(pid_t pid) {
  int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// A descriptor the child can take as 0, 1 or 2: dup2 onto itself would keep the
// close-on-exec flag, so low descriptors are first copied out of the way.
int liftFd(int fd, std::vector<int>& owned) {
  if (fd < 0 || fd > 2) return fd;
  int c = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (c >= 0) owned.push_back(c);
  return c;
}

// The file limit as the host inherited it, once RaiseFileLimit has raised it.
struct Inherited {
  std::atomic<bool> raised{false};
  struct rlimit limit {};
};
Inherited& inherited() {
  static Inherited i;
  return i;
}

bool childLimit(struct rlimit& out) {
  auto& i = inherited();
  if (!i.raised.load(std::memory_order_acquire)) return false;
  out = i.limit;
  return true;
}

// What the child does between its start and the exec. It shares the host's
// memory and runs while the starting thread waits (as after vfork), so it makes
// system calls only: nothing that allocates, locks or is instrumented.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int fds[3] = {-1, -1, -1};  // the child's 0, 1 and 2; -1 is the null device
  const char* terminal = nullptr;  // opened as 0, 1 and 2 instead, the controlling terminal
  const char* dir = nullptr;  // none keeps the host's
  bool session = false;       // a session of its own, else a process group
  bool setLimit = false;
  struct rlimit limit {};
  int err = 0;  // the errno of the step that failed, set by the child
};

__attribute__((noinline, no_sanitize("address", "undefined"))) int childMain(void* arg) {
  ChildPlan* p = static_cast<ChildPlan*>(arg);
  // Default dispositions before anything else: a handler of the host must never
  // run in here. The kernel's action record of all zeros is SIG_DFL.
  unsigned long dfl[4] = {0, 0, 0, 0};
  unsigned long none = 0;
  for (int sig = 1; sig < 65; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, dfl, nullptr, sizeof none);
  if ((p->session ? ::syscall(SYS_setsid) : ::syscall(SYS_setpgid, 0, 0)) < 0) goto fail;
  if (p->terminal) {
    // The new session leader takes the terminal as its controlling terminal.
    int t = int(::syscall(SYS_openat, AT_FDCWD, p->terminal, O_RDWR | O_NOCTTY));
    if (t < 0 || ::syscall(SYS_ioctl, t, TIOCSCTTY, 0) < 0) goto fail;
    for (int i = 0; i < 3; ++i)
      if (t != i && ::syscall(SYS_dup3, t, i, 0) < 0) goto fail;
    if (t > 2) ::syscall(SYS_close, t);
  }
  for (int i = 0; p->terminal == nullptr && i < 3; ++i) {
    int from = p->fds[i];
    if (from < 0) {
      from = int(::syscall(SYS_openat, AT_FDCWD, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY));
      if (from < 0) goto fail;
      if (from == i) continue;
    }
    if (::syscall(SYS_dup3, from, i, 0) < 0) goto fail;
    if (p->fds[i] < 0) ::syscall(SYS_close, from);
  }
  if (p->dir && ::syscall(SYS_chdir, p->dir) < 0) goto fail;
  if (p->setLimit && ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &p->limit, nullptr) < 0) goto fail;
  ::syscall(SYS_close_range, 3, ~0U, 0);  // all close-on-exec anyway
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::syscall(SYS_execve, p->path, p->argv, p->envp);
fail:
  p->err = errno;
  ::syscall(SYS_exit, 127);
  return 127;
}

// Starts the child of the plan: its pid, or minus the errno of what failed.
// posix_spawn cannot give the child another file limit than the host's, so the
// child is made here as glibc makes it, on a stack of its own with the host's
// memory shared, the starting thread held until the exec.
int startChild(ChildPlan& plan) {
  constexpr size_t Stack = 64 * 1024;
  void* stack = ::mmap(nullptr, Stack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -errno;
  // Every signal blocked until the child has set its dispositions to default.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::clone(childMain, static_cast<char*>(stack) + Stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  int e = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, Stack);
  if (pid < 0) return -e;
  if (plan.err) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -plan.err;
  }
  return pid;
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  return LookPathIn(name, path ? path : "");
}

Result<std::string> LookPathIn(const std::string& name, std::string_view p) {
  auto notFound = [&] {
    auto n = std::make_shared<base::NotFoundError>();
    n->name = name;
    return Fail(Error(std::move(n)));
  };
  if (name.empty()) return notFound();
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return name;
    return notFound();
  }
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view dir = p.substr(i, j - i);
    if (!dir.empty() && dir[0] == '/') {
      std::string cand = std::string(dir) + "/" + name;
      if (isExecutable(cand)) return cand;
    }
    i = j + 1;
  }
  return notFound();
}

bool IsExecutable(const std::string& path) { return isExecutable(path); }

Result<Tree> Spawn(const Command& cmd, Leader leader) {
  auto path = LookPath(cmd.program);
  if (!path) return Fail(path.error());
  if (!cmd.dir.empty()) {
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) return Fail(base::PathErr("chdir", cmd.dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(base::PathErr("chdir", cmd.dir, ENOTDIR));
  }

  std::vector<std::string> argvStore;
  argvStore.reserve(cmd.args.size() + 1);
  argvStore.push_back(cmd.program);
  for (const auto& a : cmd.args) argvStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<char*> envp;
  char** envArr = environ;
  if (cmd.env) {
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envArr = envp.data();
  }

  std::vector<int> owned;
  int fds[3] = {liftFd(cmd.stdinFd, owned), liftFd(cmd.stdoutFd, owned), liftFd(cmd.stderrFd, owned)};
  for (int i = 0; i < 3; ++i) {
    int given = i == 0 ? cmd.stdinFd : i == 1 ? cmd.stdoutFd : cmd.stderrFd;
    if (given >= 0 && fds[i] < 0) {
      int e = errno;
      for (int f : owned) ::close(f);
      return Fail(base::PathErr("fork/exec", *path, e));
    }
  }

  ChildPlan plan;
  plan.path = path->c_str();
  plan.argv = argv.data();
  plan.envp = envArr;
  for (int i = 0; i < 3; ++i) plan.fds[i] = fds[i];
  plan.dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  plan.terminal = cmd.terminal.empty() ? nullptr : cmd.terminal.c_str();
  plan.session = leader == Leader::Session;
  plan.setLimit = childLimit(plan.limit);
  int rc = startChild(plan);
  for (int f : owned) ::close(f);
  if (rc < 0) return Fail(base::PathErr("fork/exec", *path, -rc));
  pid_t pid = rc;
  return Tree(pid, openPidfd(pid));
}

void RaiseFileLimit() {
  auto& i = inherited();
  if (i.raised.load()) return;
  struct rlimit l {};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= l.rlim_max) return;
  struct rlimit up = l;
  up.rlim_cur = l.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &up) != 0) return;
  i.limit = l;
  i.raised.store(true, std::memory_order_release);
}

void RestoreFileLimit() {
  struct rlimit l {};
  if (childLimit(l)) (void)::setrlimit(RLIMIT_NOFILE, &l);
}

Command Cmd(std::string program, std::vector<std::string> args) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

Result<Tree> Start(const Command& cmd) { return Spawn(cmd, Leader::Session); }

int OpenPidfd(pid_t pid) { return openPidfd(pid); }

Tree& Tree::operator=(Tree&& o) noexcept {
  if (this != &o) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
  }
  return *this;
}

Tree::~Tree() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::optional<bool> Tree::Reaped() const {
  if (pidfd_ < 0) return std::nullopt;
  siginfo_t si{};
  if (::waitid(idtype_t(P_PIDFD), id_t(pidfd_), &si, WEXITED | WNOHANG | WNOWAIT) == 0) return false;
  if (errno == ECHILD) return true;
  return std::nullopt;
}

Status Tree::Wait() {
  siginfo_t si{};
  for (;;) {
    int r = pidfd_ >= 0 ? ::waitid(idtype_t(P_PIDFD), id_t(pidfd_), &si, WEXITED)
                        : ::waitid(P_PID, id_t(pid_), &si, WEXITED);
    if (r == 0) break;
    if (errno == EINTR) continue;
    return Fail(base::PathErr("wait", std::to_string(pid_), errno));
  }
  if (si.si_code == CLD_EXITED && si.si_status == 0) return {};
  auto n = std::make_shared<base::ExitError>();
  if (si.si_code == CLD_EXITED) n->status = si.si_status;
  else n->signal = si.si_status;
  return Fail(Error(std::move(n)));
}

std::optional<Status> Tree::WaitFor(Duration d) {
  auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (pidfd_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{pidfd_, POLLIN, 0};
      int r = ::poll(&p, 1, int(std::max<int64_t>(0, std::min<int64_t>(left.count() + 1, INT32_MAX))));
      if (r > 0) return Wait();
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Wait();
    } else {
      siginfo_t si{};
      if (::waitid(P_PID, id_t(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid != 0) return Wait();
      if (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
  }
}

namespace {

// The reaper: one thread while any handed process is left, waiting on their
// pidfds and a wake descriptor.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* r = new Reaper();  // handed processes may outlive every caller
    return *r;
  }
  void Add(Tree t) {
    std::thread finished;
    {
      base::Lock l(mu_);
      trees_.push_back(std::move(t));
      if (!running_) {
        finished = std::move(thread_);
        running_ = true;
        thread_ = std::thread([this] { loop(); });
      }
    }
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    if (finished.joinable()) finished.join();
  }

 private:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void loop() {
    for (;;) {
      std::vector<pollfd> fds{{wake_, POLLIN, 0}};
      bool blind = false;  // a process without a pidfd is looked at every 100 ms
      {
        base::Lock l(mu_);
        if (trees_.empty()) {
          running_ = false;
          return;
        }
        for (const auto& t : trees_) {
          if (t.Pidfd() >= 0) fds.push_back({t.Pidfd(), POLLIN, 0});
          else blind = true;
        }
      }
      if (::poll(fds.data(), fds.size(), blind ? 100 : -1) < 0 && errno != EINTR) std::this_thread::sleep_for(100ms);
      uint64_t drained;
      while (::read(wake_, &drained, sizeof drained) > 0) {
      }
      std::vector<Tree> done;
      {
        base::Lock l(mu_);
        for (auto it = trees_.begin(); it != trees_.end();) {
          siginfo_t si{};
          int r = it->Pidfd() >= 0 ? ::waitid(idtype_t(P_PIDFD), id_t(it->Pidfd()), &si, WEXITED | WNOHANG | WNOWAIT)
                                   : ::waitid(P_PID, id_t(it->Pid()), &si, WEXITED | WNOHANG | WNOWAIT);
          bool exited = r == 0 && si.si_pid != 0;
          bool gone = r < 0 && errno == ECHILD;
          if (exited || gone) {
            done.push_back(std::move(*it));
            it = trees_.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (auto& t : done)
        if (t.Reaped() != std::optional<bool>(true)) (void)t.Wait();
    }
  }

  const int wake_;
  base::Mutex mu_;
  std::vector<Tree> trees_ QM_GUARDED_BY(mu_);
  bool running_ QM_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace

void Reap(Tree t) {
  if (t.Pid() <= 0) return;
  Reaper::Get().Add(std::move(t));
}

bool Tree::leaderGone(const Event* reaped) const {
  if (reaped && reaped->IsSet()) return true;
  if (auto r = Reaped()) return *r;
  return reaped == nullptr;
}

namespace {

// Hang-up or kill to the group whose id is the leader's, then to each member
// of its session as listed now. True when any signal reached a process.
bool signalTree(pid_t leader, int sig) {
  bool reached = ::kill(-leader, sig) == 0;
  for (pid_t m : SessionMembers(leader))
    if (::kill(m, sig) == 0) reached = true;
  return reached;
}

bool noProcessHas(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

void Tree::Kill() const {
  if (pidfd_ >= 0) detail::SignalPidfd(pidfd_, SIGKILL);
}

void Tree::End(const Event* reaped, Duration longestWait) const {
  if (pid_ <= 0) return;
  auto state = Reaped();
  if (!state && !reaped) {
    // Nothing tells whether the id is still ours: the process alone.
    ::kill(pid_, SIGKILL);
    return;
  }
  bool notReaped = state ? !*state : !reaped->IsSet();
  // While the leader is not reaped its id cannot be reused, so the group and the
  // session are certainly its own; after that, only while no process has the id.
  auto safe = [&] {
    auto s = Reaped();
    if (s ? !*s : (reaped && !reaped->IsSet())) return true;
    return noProcessHas(pid_);
  };
  if (notReaped) {
    signalTree(pid_, SIGHUP);
    if (reaped) {
      reaped->WaitFor(Grace);
    } else {
      pollfd p{pidfd_, POLLIN, 0};
      while (::poll(&p, 1, int(std::chrono::milliseconds(Grace).count())) < 0 && errno == EINTR) {
      }
    }
    if (safe()) signalTree(pid_, SIGKILL);
  } else if (noProcessHas(pid_)) {
    if (signalTree(pid_, SIGHUP)) {
      std::this_thread::sleep_for(Grace);
      if (noProcessHas(pid_)) signalTree(pid_, SIGKILL);
    }
  }
  if (pidfd_ >= 0) detail::SignalPidfd(pidfd_, SIGKILL);
  else ::kill(pid_, SIGKILL);
  if (reaped && longestWait > Duration::zero()) reaped->WaitFor(longestWait);
}

void Tree::EndChildren(const Event* reaped, Duration pause) const {
  if (pid_ <= 0 || leaderGone(reaped)) return;
  auto members = SessionMembers(pid_);
  if (members.empty()) return;
  for (pid_t m : members) ::kill(m, SIGHUP);
  std::this_thread::sleep_for(std::min<Duration>(pause, Grace));
  for (pid_t m : SessionMembers(pid_)) ::kill(m, SIGKILL);
}

namespace detail {

int SignalPidfd(int pidfd, int sig) { return int(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

std::map<pid_t, pid_t> ParseParents(std::string_view text) {
  std::map<pid_t, pid_t> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    i = j + 1;
    auto f = procfs::Fields(line, " \t\r");
    if (f.size() != 2) continue;
    pid_t a = 0, b = 0;
    if (!procfs::Number(f[0], a) || !procfs::Number(f[1], b)) continue;
    out[a] = b;
  }
  return out;
}

std::vector<pid_t> Descendants(const std::map<pid_t, pid_t>& parents, pid_t root) {
  std::map<pid_t, std::vector<pid_t>> kids;
  for (auto [p, pp] : parents)
    if (p != pp) kids[pp].push_back(p);
  std::vector<pid_t> out;
  std::set<pid_t> seen{root};
  std::deque<pid_t> q;
  for (pid_t k : kids[root]) q.push_back(k);
  while (!q.empty() && out.size() < MostMembers) {
    pid_t p = q.front();
    q.pop_front();
    if (!seen.insert(p).second) continue;
    out.push_back(p);
    for (pid_t k : kids[p]) q.push_back(k);
  }
  return out;
}

bool NamesHold(std::string_view lines, const std::string& name) {
  size_t i = 0;
  while (i < lines.size()) {
    size_t j = lines.find('\n', i);
    if (j == std::string_view::npos) j = lines.size();
    std::string_view l = lines.substr(i, j - i);
    i = j + 1;
    while (!l.empty() && std::isspace(static_cast<unsigned char>(l.front()))) l.remove_prefix(1);
    while (!l.empty() && std::isspace(static_cast<unsigned char>(l.back()))) l.remove_suffix(1);
    size_t s = l.rfind('/');
    if (s != std::string_view::npos) l = l.substr(s + 1);
    if (!l.empty() && l == name) return true;
  }
  return false;
}

}  // namespace detail

std::vector<pid_t> SessionMembers(pid_t leader) {
  if (auto pids = procfs::Pids()) {
    std::vector<pid_t> out;
    bool holdsSelf = false;
    pid_t self = ::getpid();
    for (pid_t p : *pids) {
      auto st = procfs::ReadStat(p);
      if (!st || st->session != leader) continue;
      if (p == self) holdsSelf = true;
      if (p != leader) out.push_back(p);
    }
    // The host's own session is never a child's to end.
    if (!holdsSelf) return out;
  }
  auto parents = Parents();
  if (!parents) return {};
  return detail::Descendants(*parents, leader);
}

std::optional<std::map<pid_t, pid_t>> Parents() {
  if (auto pids = procfs::Pids()) {
    std::map<pid_t, pid_t> out;
    for (pid_t p : *pids)
      if (auto st = procfs::ReadStat(p)) out[p] = st->ppid;
    return out;
  }
  auto text = Output(Cmd("/bin/ps", {"-axo", "pid=,ppid="}), ListLimit, 16 << 20);
  if (!text) return std::nullopt;
  return detail::ParseParents(*text);
}

RunningAnswer Running(const std::string& name) {
  if (auto pids = procfs::Pids()) {
    RunningAnswer a{.running = false, .known = true};
    // The kernel keeps 15 bytes of a command name; longer names are compared
    // with the program's first argument instead.
    bool longName = name.size() > 15;
    for (pid_t p : *pids) {
      std::string n;
      if (longName) {
        n = procfs::Argv0(p);
      } else {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/comm", int(p));
        auto c = procfs::ReadSmall(path, 256);
        if (!c) continue;
        n = std::move(*c);
      }
      if (detail::NamesHold(n, name)) {
        a.running = true;
        return a;
      }
    }
    return a;
  }
  auto text = Output(Cmd("/bin/ps", {"-A", "-o", "comm="}), ListLimit, 16 << 20);
  if (!text) return {};
  return RunningAnswer{.running = detail::NamesHold(*text, name), .known = true};
}

}  // namespace qm::proctree
