/*
 * Finds the process that holds the host's lock and ends it when it is the host itself. hostProcess
 * joins the evidence: the pid in "host.json", the holder in the kernel's lock list, the program's
 * name and its first argument must all agree. HungHost reports such a process with its live
 * sessions, and EndHost repeats the whole search twice before it signals. Nothing is kept between
 * calls, so each answer is read afresh and may be out of date as soon as it is returned.
 */
#include "cmd/quillmere-app/keeperhung.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "lib/base/fd.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/json/record.hpp"
#include "lib/proctree/exec.hpp"
#include "lib/proctree/procfs.hpp"
#include "lib/proctree/proctree.hpp"
#include "lib/state/state.hpp"
#include "lib/statefile/statefile.hpp"

namespace qm::app {

namespace {

namespace procfs = proctree::procfs;

// The kernel's lock list stays small; this bounds it on a machine full of locks.
constexpr size_t LocksCap = 8u << 20;

// Both checks in EndHost refuse with this one error, so the user reads the same text whichever of
// them failed.
const Error& ErrNotTheOne() {
  static const Error e =
      base::New("Quillmere is not the one that stopped answering any more, so it was left running");
  return e;
}

// What LiveSessions reads of a stored session.
struct LiveFlag {
  bool Live = false;
  static constexpr auto JsonFields() { return std::tuple{json::Field("live", &LiveFlag::Live)}; }
};

// The whole text must be a hexadecimal number that fits: "fd" gives 253, while "", "fdz" and a
// value too large for unsigned are refused.
bool hexNumber(std::string_view s, unsigned& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The holder of a lock on the file (device, inode) in the text of /proc/locks:
// lines such as "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234 0 EOF"; "->" marks a
// process still waiting for a lock, which holds nothing.
std::optional<pid_t> holderIn(std::string_view text, dev_t dev, ino_t ino) {
  for (std::string_view line : procfs::Fields(text, "\n")) {
    auto f = procfs::Fields(line, " \t");
    // Split at blanks, the sample line has "FLOCK" at 1, the pid 4242 at 4 and the file's id at 5.
    // A waiting entry has "->" at 1 instead.
    if (f.size() < 6 || f[1] == "->") continue;
    auto id = procfs::Fields(f[5], ":");
    unsigned maj = 0, min = 0;
    uint64_t inode = 0;
    pid_t pid = 0;
    // The device numbers are hexadecimal but the inode is decimal: "fd:01:1234" is device 253, 1
    // and inode 1234.
    if (id.size() != 3 || !hexNumber(id[0], maj) || !hexNumber(id[1], min) || !procfs::Number(id[2], inode)) continue;
    // The device has to match too, since inode numbers repeat from one file system to the next.
    if (maj != major(dev) || min != minor(dev) || inode != uint64_t(ino)) continue;
    // The kernel lists -1 for a lock that belongs to an open file description, which names no
    // process to look at.
    if (!procfs::Number(f[4], pid) || pid <= 0) continue;
    return pid;
  }
  return std::nullopt;
}

// Compares the whole last path part without regard to case: "/opt/Quillmere" passes,
// "quillmere-old" does not.
bool isHostProgram(std::string_view program) {
  size_t slash = program.rfind('/');
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  std::string name = base::LowerASCII(program);
  return name == "quillmere" || name == "quillmere.exe";
}

// The process that "host.json" names when it holds the lock and is the host
// program serving: the only kind of process that is ever ended.
std::optional<pid_t> hostProcess(const std::string& dir, const ProcessOps& ops) {
  auto info = state::ReadHost(dir);
  // The record is just text in a file, so its pid is checked before use: the upper bound keeps the
  // cast below from changing it, and this program can never pick itself.
  if (!info || info->PID <= 0 || info->PID > INT_MAX || info->PID == ::getpid()) return std::nullopt;
  const pid_t pid = pid_t(info->PID);
  auto holder = LockHolder(dir);
  if (!holder || *holder != pid) return std::nullopt;
  auto program = ops.program(pid);
  if (!program || !isHostProgram(*program)) return std::nullopt;
  auto args = ops.args(pid);
  // args[0] is the program, so the command is at 1; "quillmere mcp" stops here even when it holds
  // the lock.
  if (args.size() < 2 || args[1] != "serve") return std::nullopt;
  return pid;
}

}  // namespace

// The defaults act on real processes; a test can replace a single member and keep the others.
ProcessOps::ProcessOps()
    : program(processProgram),
      args(procfs::Args),
      kill([](pid_t, int pidfd) -> Status {
        if (proctree::detail::SignalPidfd(pidfd, SIGKILL) != 0) return Fail(base::Errno(errno));
        return {};
      }) {}

Result<std::string> processProgram(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", int(pid));
  // The kernel ends the name with a newline, which is trimmed; an unreadable or empty name falls
  // through to ps.
  if (auto comm = procfs::ReadSmall(path, 256)) {
    std::string name(base::TrimSpace(*comm));
    if (!name.empty()) return name;
  }
  return processProgramByPs(pid);
}

Result<std::string> processProgramByPs(pid_t pid) {
  // The empty title after "comm=" turns the header line off, so the output is the bare name.
  auto out = proctree::Output(proctree::Cmd("/bin/ps", {"-o", "comm=", "-p", std::to_string(pid)}),
                              std::chrono::seconds(5), 4096);
  if (!out) return Fail(out.error());
  std::string name(base::TrimSpace(*out));
  if (name.empty()) return Fail(base::Errorf("process %d is not running", int(pid)));
  return name;
}

std::optional<pid_t> LockHolder(const std::string& dir) {
  struct stat st;
  const std::string path = base::Join({dir, "host.lock"});
  // lstat does not follow a link, so a "host.lock" that is a symbolic link counts as no lock file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = procfs::ReadSmall("/proc/locks", LocksCap);
  if (!text) return std::nullopt;
  return holderIn(*text, st.st_dev, st.st_ino);
}

bool HostHeld(const std::string& dir) {
  auto holder = LockHolder(dir);
  return holder && *holder != ::getpid();
}

Result<int> LiveSessions(const std::string& dir) {
  std::vector<LiveFlag> list;
  auto found = statefile::Load(base::Join({dir, "sessions.json"}), list);
  if (!found) return Fail(found.error());
  int n = 0;
  for (const auto& s : list) n += s.Live ? 1 : 0;
  return n;
}

// Does not test whether the host answers: a healthy one is returned as well, so the caller must
// have found it silent first. An unreadable session list gives 0 live sessions and does not hide
// the host.
std::optional<Hung> HungHost(const std::string& dir, const ProcessOps& ops) {
  auto pid = hostProcess(dir, ops);
  if (!pid) return std::nullopt;
  auto live = LiveSessions(dir);
  return Hung{.PID = *pid, .Live = live ? *live : 0};
}

Status EndHost(const std::string& dir, const Hung& h, const ProcessOps& ops) {
  auto pid = hostProcess(dir, ops);
  if (!pid || *pid != h.PID) return Fail(ErrNotTheOne());
  // The pidfd pins the process: should it end and its id be taken after the
  // check below, the signal goes nowhere.
  base::Fd pidfd(proctree::OpenPidfd(*pid));
  if (!pidfd) return Fail(base::Errorf("ending Quillmere (process %d): %w", int(*pid), base::Errno(errno)));
  // The first look came before the pidfd was opened, so the pid could have changed hands in
  // between. This look comes after the pinning and therefore speaks of the process the signal will
  // reach.
  auto again = hostProcess(dir, ops);
  if (!again || *again != h.PID) return Fail(ErrNotTheOne());
  if (Status st = ops.kill(*pid, pidfd.get()); !st)
    return Fail(base::Errorf("ending Quillmere (process %d): %w", int(*pid), st.error()));
  const auto until = std::chrono::steady_clock::now() + EndWait;
  for (;;) {
    // Success means a free lock, which is what the next host needs to start. The lock is looked at
    // every 100 ms until EndWait is over, and at least once.
    if (!HostHeld(dir)) return {};
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Fail(base::Errorf("Quillmere (process %d) did not end", int(*pid)));
}

}  // namespace qm::app
