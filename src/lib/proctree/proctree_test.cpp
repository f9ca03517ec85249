/*
 * Starts real processes, largely short shell scripts, and checks how they are started, ended,
 * reaped, run with streams and found in the process table. Scripts write their children's ids into
 * a temporary folder, and a test polls for those files before it acts, so timing rests on observed
 * state and not on fixed pauses. Ending is checked from outside the handle, by reading the
 * kernel's table for ids that are still alive. Each started leader needs one waiter: the test
 * itself, a Reaper thread, the thread behind Reap, or Run and Output.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "lib/proctree/exec.hpp"
#include "lib/proctree/procfs.hpp"
#include "lib/proctree/proctree.hpp"

using namespace qm;
using namespace qm::proctree;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Alive: listed and not a zombie.
bool alive(pid_t pid) {
  // The state letter stands two places after the parenthesis closing the command name. The name
  // may itself hold parentheses, so the search runs from the end: in "42 (a) b) S 1" the last one
  // gives S.
  auto st = procfs::ReadSmall(("/proc/" + std::to_string(pid) + "/stat").c_str(), 4096);
  if (!st) return false;
  size_t c = st->rfind(')');
  return c != std::string::npos && c + 2 < st->size() && (*st)[c + 2] != 'Z';
}

// Live processes whose group or session is the given id.
std::vector<pid_t> liveIn(pid_t id) {
  // Taking the group or the session also finds a process that moved to a group of its own but
  // stayed in the session. Zombies are left out, so an exited process that nobody has waited for
  // does not count.
  std::vector<pid_t> out;
  auto pids = procfs::Pids();
  for (pid_t p : *pids) {
    auto st = procfs::ReadStat(p);
    if (st && (st->pgrp == id || st->session == id) && alive(p)) out.push_back(p);
  }
  return out;
}

// Waits (bounded) until a condition holds; the bound only keeps a broken test from hanging.
template <class F>
bool eventually(F f) {
  // A thousand tries with 10 ms between them give about 10 s plus the time f takes; the call after
  // the loop covers a change during the last pause.
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// A folder of the test's own, removed with its contents at the end of the scope, also when an
// ASSERT returns early.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qm-proctree-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// A file that does not exist yet reads as an empty string, which lets the tests poll for it before
// the script has written it.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

Command shell(std::string script) { return Cmd("/bin/sh", {"-c", std::move(script)}); }

Exec job(Command c) {
  Exec e;
  e.cmd = std::move(c);
  return e;
}

// Feeds a text as standard input.
std::function<Result<size_t>(char*, size_t)> feed(const std::string& text, size_t& off) {
  // Both the text and the offset are captured by reference and must outlive the run. Each call
  // copies at most n bytes and moves the offset on; once it reaches the text's size the calls
  // return 0.
  return [&text, &off](char* b, size_t n) -> Result<size_t> {
    size_t k = std::min(n, text.size() - off);
    std::memcpy(b, text.data() + off, k);
    off += k;
    return k;
  };
}

// A caller's own reaper: waits for the leader and sets the reaped signal.
struct Reaper {
  // Declared before the thread, so it is constructed before the thread can set it and destroyed
  // after the join.
  Event reaped;
  std::thread t;
  explicit Reaper(Tree& tree) : t([&tree, this] {
    (void)tree.Wait();
    reaped.Set();
  }) {}
  // Blocks until the leader has exited, so the test must end the leader before this goes out of
  // scope.
  ~Reaper() { t.join(); }
};

}  // namespace

// The usual case: End runs while another thread waits for the leader, and both the shell and its
// background sleep must go.
TEST(Tree, EndStopsAShellAndItsChild) {
  TempDir d;
  auto tree = Start(shell("sleep 100 & echo $! > " + (d.path / "child").string() + "; wait"));
  ASSERT_TRUE(tree) << tree.error().Text();
  // The newline is written after the digits, so seeing it means the whole id is in the file and
  // stoi cannot read half a number.
  ASSERT_TRUE(eventually([&] { return slurp(d.path / "child").find('\n') != std::string::npos; }));
  pid_t child = std::stoi(slurp(d.path / "child"));
  pid_t leader = tree->Pid();
  // The background sleep inherits the session Start made, whose id is the leader's process id.
  EXPECT_EQ(procfs::ReadStat(child)->session, leader);
  {
    // The inner scope joins the reaper before the group is inspected, so the leader is no longer a
    // zombie by then.
    Reaper r(*tree);
    tree->End(&r.reaped, 3s);
    // Checked without polling: End was given this event and up to 3 s, so it should return with
    // the event already set.
    EXPECT_TRUE(r.reaped.IsSet());
  }
  EXPECT_TRUE(eventually([&] { return !alive(child); }));
  EXPECT_TRUE(liveIn(leader).empty());
}

TEST(Tree, EndWithoutReapedSignalStillEndsTheGroup) {
  TempDir d;
  auto tree = Start(shell("sleep 100 & echo $! > " + (d.path / "child").string() + "; wait"));
  ASSERT_TRUE(tree);
  ASSERT_TRUE(eventually([&] { return slurp(d.path / "child").find('\n') != std::string::npos; }));
  pid_t child = std::stoi(slurp(d.path / "child"));
  // With no event and no wait End cannot learn of the reaping, so the test has to call Wait itself
  // afterwards.
  tree->End(nullptr, 0s);
  EXPECT_TRUE(eventually([&] { return !alive(child); }));
  EXPECT_FALSE(tree->Wait());  // killed
  // Turns true through the Wait above; an exit alone would still answer false.
  EXPECT_EQ(tree->Reaped(), std::optional<bool>(true));
}

// The shell exits at once and leaves a looping child in its session, so End has to reach the child
// although the leader's id no longer names a running process.
TEST(Tree, EndAfterLeaderReapedHangsUpThenKillsWhatItLeft) {
  TempDir d;
  auto marker = (d.path / "hup").string();
  // The child ignores the hang-up (noting it), so only the kill ends it.
  auto ready = (d.path / "ready").string();
  // The trap comes before the touch, so the ready file proves the hang-up will be noted. The
  // sleeps are short because a shell runs a trap only after its foreground command has finished.
  auto tree = Start(shell("(trap 'echo hup >> " + marker + "' HUP; touch " + ready +
                          "; while :; do sleep 0.05; done) & echo $! > " + (d.path / "child").string()));
  ASSERT_TRUE(tree);
  Event reaped;
  // The echo is the shell's last command, so the shell exits with 0 and Wait reports no error,
  // while the child runs on.
  ASSERT_TRUE(tree->Wait());
  reaped.Set();
  ASSERT_TRUE(eventually([&] { return slurp(d.path / "child").find('\n') != std::string::npos; }));
  pid_t child = std::stoi(slurp(d.path / "child"));
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));  // its trap is set
  ASSERT_TRUE(alive(child));
  tree->End(&reaped, 0s);
  EXPECT_TRUE(eventually([&] { return !alive(child); }));
  EXPECT_TRUE(eventually([&] { return slurp(marker).find("hup") != std::string::npos; }));
}

TEST(Tree, EndAfterReapNeverSignalsAProcessThatTookTheId) {
  // A stranger holds the id the handle names; the handle's pidfd is of a process
  // already reaped. Nothing may reach the stranger, its group or its session.
  auto stranger = Start(Cmd("/bin/sleep", {"100"}));
  ASSERT_TRUE(stranger);
  // Once waited for, this process is gone for good, and its pidfd can no longer signal anything.
  auto gone = Spawn(Cmd("/bin/true"), Leader::Group);
  ASSERT_TRUE(gone);
  ASSERT_TRUE(gone->Wait());
  // Builds the mismatch by hand: the stranger's id with a pidfd of the finished process. The pidfd
  // is duplicated because a Tree owns the one it adopts, and two owners would close the same
  // number twice.
  Tree handle(stranger->Pid(), ::fcntl(gone->Pidfd(), F_DUPFD_CLOEXEC, 3));
  Event reaped;
  reaped.Set();
  handle.End(&reaped, 0s);
  handle.EndChildren(&reaped, 0s);
  EXPECT_TRUE(alive(stranger->Pid()));
  // The stranger is ended through its own handle, whose id and pidfd belong together.
  stranger->End(nullptr, 0s);
  EXPECT_FALSE(stranger->Wait());
}

TEST(Tree, EndChildrenLeavesTheShellRunning) {
  int in[2];
  // Both shells read from this one pipe and nobody writes to it, so they stay in "read x" until
  // the host closes its write end.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  TempDir d;
  auto marker = (d.path / "hup").string();
  // First without children: nothing is signalled (the shell would note a hang-up).
  Command quiet = shell("trap 'echo hup >> " + marker + "' HUP; read x; exit 0");
  quiet.stdinFd = in[0];
  auto lone = Start(quiet);
  ASSERT_TRUE(lone);
  Event notReaped;
  ASSERT_TRUE(eventually([&] { return alive(lone->Pid()); }));
  lone->EndChildren(&notReaped, 100ms);
  EXPECT_TRUE(alive(lone->Pid()));

  Command busy = shell("sleep 100 & sleep 101 & read x; exit 0");
  busy.stdinFd = in[0];
  auto tree = Start(busy);
  ASSERT_TRUE(tree);
  // SessionMembers leaves out the leader, so the two sleeps give exactly 2.
  ASSERT_TRUE(eventually([&] { return SessionMembers(tree->Pid()).size() == 2; }));
  // The ids are taken before the call, since ended processes drop out of the list and could not be
  // checked by asking again.
  auto kids = SessionMembers(tree->Pid());
  tree->EndChildren(&notReaped, 100ms);
  for (pid_t k : kids) EXPECT_TRUE(eventually([&] { return !alive(k); }));
  EXPECT_TRUE(alive(tree->Pid()));
  // False, and not an empty answer, shows that the handle has a pidfd and that its leader has not
  // been waited for.
  EXPECT_EQ(tree->Reaped(), std::optional<bool>(false));

  ::close(in[0]);
  ::close(in[1]);  // both shells read end of input and exit
  EXPECT_TRUE(lone->Wait());
  EXPECT_TRUE(tree->Wait());
  // The marker was never created, so it reads as empty: no hang-up reached the childless shell.
  EXPECT_EQ(slurp(marker), "");
}

TEST(Tree, StartKeepsNoDescriptorsOfTheHost) {
  int null = ::open("/dev/null", O_RDONLY);
  // dup2 leaves close-on-exec off on the copy, so descriptor 100 would pass through an exec unless
  // the child closes it.
  int fd = ::dup2(null, 100);  // deliberately without close-on-exec
  ::close(null);
  ASSERT_EQ(fd, 100);
  TempDir d;
  auto out = (d.path / "fds").string();
  auto tree = Start(shell("ls /proc/self/fd > " + out));
  ASSERT_TRUE(tree);
  ASSERT_TRUE(tree->Wait());
  ::close(fd);
  // 0, 1, 2 and the descriptor ls opens to list the folder.
  std::string listed = slurp(out);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 4) << listed;
  // The count alone would miss a leak that took the place of an expected descriptor, so the number
  // 100 is looked for as well.
  EXPECT_EQ(listed.find(std::to_string(fd) + "\n"), std::string::npos);
}

// Handed over, processes are reaped as they end, whatever the order, and one
// that is still running is left alone; nothing stays a zombie.
TEST(Tree, HandedProcessesAreReapedAsTheyEnd) {
  // A zombie keeps its folder in /proc until it is waited for, so a missing folder proves the
  // reaping and not just the exit.
  auto gone = [](pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); };
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  Command c = Cmd("/bin/sh", {"-c", "read x"});
  c.stdinFd = in[0];
  // Handed over first although it ends last: a reaper that waited in the order of handing over
  // would hang here and never get to the quick one.
  auto waiting = Spawn(c, Leader::Session);  // ends when its input closes
  ::close(in[0]);
  auto quick = Spawn(Cmd("/bin/true"), Leader::Group);
  ASSERT_TRUE(waiting && quick);
  // The ids are read before the moves, because a moved-from Tree holds -1.
  pid_t w = waiting->Pid(), q = quick->Pid();
  Reap(std::move(*waiting));
  Reap(std::move(*quick));
  // One deadline of 20 s serves both waiting loops together.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!gone(q) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(q)) << "an ended process stayed a zombie";
  // Its input is still open, so the reaping of the quick process must have left this one running.
  EXPECT_FALSE(gone(w));
  ::close(in[1]);
  while (!gone(w) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(w));
}

TEST(Tree, StartFailures) {
  // Fails in the lookup on PATH, because the name holds no slash.
  auto missing = Start(Cmd("qm-no-such-program-anywhere"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "exec: \"qm-no-such-program-anywhere\": executable file not found in $PATH");
  // The program exists, so the working folder is what fails, and the message must name the folder
  // and not the program.
  auto badDir = Start([] { auto c = Cmd("/bin/true"); c.dir = "/qm/no/such/folder"; return c; }());
  ASSERT_FALSE(badDir);
  EXPECT_EQ(badDir.error().Text(), "chdir /qm/no/such/folder: no such file or directory");
  // A failure in the child itself, at the exec.
  TempDir d;
  auto script = (d.path / "script").string();
  // The script exists and is executable, so the lookup passes. The kernel then reports "no such
  // file" for the missing interpreter, while the message names the script.
  std::ofstream(script) << "#!/qm/no/such/interpreter\n";
  ::chmod(script.c_str(), 0755);
  auto badExec = Start(Cmd(script));
  ASSERT_FALSE(badExec);
  EXPECT_EQ(badExec.error().Text(), "fork/exec " + script + ": no such file or directory");
}

// A child starts clean whatever the host did to its own signals: nothing
// ignored, nothing blocked.
TEST(Tree, ChildrenGetDefaultSignals) {
  // An ignored signal stays ignored across exec and a blocked one stays blocked, so both would
  // reach the child unless they were reset.
  struct sigaction ign {}, oldPipe {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &oldPipe);
  sigset_t usr, oldMask;
  sigemptyset(&usr);
  sigaddset(&usr, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr, &oldMask);
  TempDir d;
  auto out = (d.path / "status").string();
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // cat prints its own status file, so no shell stands between that could change the signals
  // first.
  auto c = Cmd("/bin/cat", {"/proc/self/status"});
  c.stdoutFd = fd;
  auto tree = Spawn(c, Leader::Group);
  ::close(fd);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  // The host's own mask and disposition are back in place before this check, so a failure here
  // does not leak them into later tests.
  ASSERT_TRUE(tree) << tree.error().Text();
  ASSERT_TRUE(tree->Wait());
  std::string status = slurp(out);
  // Sixteen zeros in hexadecimal are 64 clear bits, one for each signal number.
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status;
}

// The host raises its own descriptor limit; the programs it starts get the one
// it inherited, which is what they expect (select, and loops over every
// descriptor, break on a large one).
TEST(Tree, ChildrenGetTheInheritedFileLimit) {
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max <= 512) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  struct rlimit low = was;
  // 512 plays the part of the inherited limit, so it must be set before RaiseFileLimit, which is
  // to keep it for children and for the restore.
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  RaiseFileLimit();
  struct rlimit now {};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, was.rlim_max);

  TempDir d;
  auto out = (d.path / "limits").string();
  // The shell reports its own soft limit, which shows what a started program really got and not
  // what the host has.
  auto tree = Start(shell("ulimit -Sn > " + out));
  ASSERT_TRUE(tree) << tree.error().Text();
  ASSERT_TRUE(tree->Wait());
  EXPECT_EQ(slurp(out), "512\n");

  RestoreFileLimit();
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, 512u);
  ::setrlimit(RLIMIT_NOFILE, &was);
}

TEST(Running, ComparesTheLastPathElement) {
  TempDir d;
  // The names have 10 and 21 characters. The kernel keeps only 15 characters of a command name, so
  // the longer one cannot be matched by that field alone.
  for (std::string name : {"qm-sleeper", "qm-long-named-sleeper"}) {
    auto prog = d.path / name;
    // A copy under a name of its own keeps other sleep processes on the machine from answering for
    // this one.
    fs::copy_file("/bin/sleep", prog);
    auto tree = Start(Cmd(prog.string(), {"100"}));
    ASSERT_TRUE(tree);
    ASSERT_TRUE(eventually([&] { return Running(name).running; })) << name;
    auto a = Running(name);
    EXPECT_TRUE(a.known);
    // The name short of its last letter must not match, so "qm-sleepe" does not find "qm-sleeper".
    EXPECT_FALSE(Running(name.substr(0, name.size() - 1)).running);
    tree->End(nullptr, 0s);
    (void)tree->Wait();
  }
}

TEST(Lists, PartsOfTheProcessTable) {
  // Leading blanks and tabs are accepted. "30 20 7" has a third field and "40 x" no second number,
  // so both lines are dropped whole.
  auto parents = detail::ParseParents("  1     0\n 20 1\nbad line\n30 20 7\n 40 x\n50\t20\n");
  EXPECT_EQ(parents, (std::map<pid_t, pid_t>{{1, 0}, {20, 1}, {50, 20}}));

  // From 10 come 11 and 12, then 13 through 11. Entry 14 is its own parent and 15 hangs from 99,
  // so neither belongs to the tree.
  std::map<pid_t, pid_t> tree{{10, 1}, {11, 10}, {12, 10}, {13, 11}, {14, 14}, {15, 99}};
  EXPECT_EQ(detail::Descendants(tree, 10), (std::vector<pid_t>{11, 12, 13}));
  std::map<pid_t, pid_t> wide;
  // Ids 100 to 799 make 700 direct children, more than the cap of 512.
  for (pid_t p = 100; p < 800; ++p) wide[p] = 10;
  EXPECT_EQ(detail::Descendants(wide, 10).size(), 512u);

  // Blanks around the line are trimmed and the folder is cut off, so "/usr/bin/git" counts as
  // "git".
  EXPECT_TRUE(detail::NamesHold("  sh\n /usr/bin/git  \nbash\n", "git"));
  EXPECT_FALSE(detail::NamesHold("git-lfs\nmygit\n", "git"));

  auto self = Parents();
  ASSERT_TRUE(self);
  // The test's own parent is known from the system call, which gives the real table one entry to
  // be checked against.
  EXPECT_EQ((*self)[::getpid()], ::getppid());
}

TEST(Exec, CancellationKillsTheWholeGroup) {
  TempDir d;
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  std::string out;
  // Run blocks this thread, so the cancellation has to come from another one. It waits for the
  // child's id, because an earlier cancel could strike before the background sleep exists.
  std::thread stopper([&, c = cancel] {
    eventually([&] { return slurp(d.path / "child").find('\n') != std::string::npos; });
    c();
  });
  auto r = proctree::Run(ctx, job(shell("sleep 100 & echo $! > " + (d.path / "child").string() + "; sleep 100; wait")));
  // Joined before the first ASSERT, since returning with a joinable thread would terminate the
  // whole test program.
  stopper.join();
  EXPECT_TRUE(r.killed);
  ASSERT_NE(base::As<base::ExitError>(r.err), nullptr);
  // Cancellation ends the shell with the kill signal, not with a hang-up first as Tree::End does.
  EXPECT_EQ(base::As<base::ExitError>(r.err)->signal, SIGKILL);
  pid_t child = std::stoi(slurp(d.path / "child"));
  EXPECT_TRUE(eventually([&] { return !alive(child); }));
  EXPECT_TRUE(liveIn(r.pid).empty());
}

TEST(Exec, StreamsInputOutputAndRefusal) {
  // 3 MiB is far more than a pipe holds, so cat would block on its output unless Run takes output
  // while it is still feeding input.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 77) big[i] = '\n';
  size_t off = 0;
  std::string out, err;
  // The echo runs only after cat has seen the end of its input, so "done" also shows that the
  // input was closed.
  Exec cat = job(shell("cat; echo done >&2"));
  cat.input = feed(big, off);
  cat.output = [&](std::string_view s) {
    out.append(s);
    return true;
  };
  cat.errors = [&](std::string_view s) { err.append(s); };
  auto r = proctree::Run(Ctx::Background(), cat);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(out, big);
  EXPECT_EQ(err, "done\n");

  // A program that never reads its input: the host gets no SIGPIPE.
  off = 0;
  Exec deaf = job(shell("exit 3"));
  deaf.input = feed(big, off);
  auto ignored = proctree::Run(Ctx::Background(), deaf);
  ASSERT_NE(base::As<base::ExitError>(ignored.err), nullptr);
  // The shell exits without taking the input, and its own status 3 must be reported, not the
  // failed write.
  EXPECT_EQ(base::As<base::ExitError>(ignored.err)->status, 3);

  // Refusing the output closes it: the writer stops at its next write.
  size_t taken = 0;
  Exec yes = job(Cmd("yes"));
  yes.output = [&](std::string_view s) {
    // The first piece is accepted and the second refused, so the refusal comes in the middle of a
    // running stream.
    if (taken > 0) return false;
    taken += s.size();
    return true;
  };
  auto refused = proctree::Run(Ctx::Background(), yes);
  EXPECT_TRUE(refused.refused);
  ASSERT_NE(base::As<base::ExitError>(refused.err), nullptr);
  // Dying from SIGPIPE also relies on the child having the default disposition for it.
  EXPECT_EQ(base::As<base::ExitError>(refused.err)->signal, SIGPIPE);
}

TEST(Exec, PipesHeldOpenAfterExitAreWaitedForAWhile) {
  // The background sleep inherits the output pipes and holds them open after the shell has exited
  // with 0.
  Exec leaves = job(shell("sleep 100 & exit 0"));
  leaves.pipeWait = 200ms;
  auto r = proctree::Run(Ctx::Background(), leaves);
  // The exit status was 0, so the pipes still being open is the only thing to report.
  EXPECT_EQ(r.err, ErrWaitDelay());
  EXPECT_FALSE(r.killed);
  ::kill(-r.pid, SIGKILL);
  // The program's id is also its group's id, which is why its negative value reaches the sleep
  // left behind.
  EXPECT_TRUE(eventually([&] { return liveIn(r.pid).empty(); }));

  // Here the shell itself fails, and its exit error takes precedence over the pipes left open.
  Exec fails = job(shell("sleep 100 & exit 4"));
  fails.pipeWait = 100ms;
  auto failed = proctree::Run(Ctx::Background(), fails);
  ASSERT_NE(base::As<base::ExitError>(failed.err), nullptr);
  ::kill(-failed.pid, SIGKILL);
}

TEST(Exec, OutputHasATimeLimitAndACap) {
  auto ok = Output(shell("echo hi"), 5s, 100);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "hi\n");
  auto slow = Output(shell("sleep 100"), 100ms, 100);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), base::ErrDeadlineExceeded()));
  // yes never stops by itself, so the error at 1000 bytes has to come from the cap, well before
  // the 5 s run out.
  auto big = Output(Cmd("yes"), 5s, 1000);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "yes wrote more than 1000 bytes");
}

// A listener, a client in another process connecting to it, and the accepted end:
// the client's process is found from the address the connection came from, and
// never our own, which holds the accepted end.
TEST(Procfs, TCPPeersFindTheProcessAtTheOtherEnd) {
  struct Case {
    const char* what;
    int family;
    const char* listen;
    const char* dial;
  };
  // In the third case an IPv4 client reaches an IPv6 socket, and the kernel shows its address in
  // mapped form, as ::ffff:127.0.0.1.
  for (const Case& c : {Case{"v4", AF_INET, "127.0.0.1", "127.0.0.1"}, Case{"v6", AF_INET6, "::1", "::1"},
                        Case{"v4 to a dual-stack listener", AF_INET6, "::", "127.0.0.1"}}) {
    SCOPED_TRACE(c.what);
    int l = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(l, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (c.family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, c.listen, &a->sin_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, c.listen, &a->sin6_addr);
      // Must be cleared before the bind, or the IPv4 client of the third case might not get
      // through.
      int off = 0;
      ::setsockopt(l, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      len = sizeof *a;
    }
    // The port in the zeroed address is 0, so the kernel picks a free one; getsockname reads it
    // back for the client to dial.
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(l, 4), 0);
    len = sizeof ss;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&ss), &len);
    uint16_t ours = ntohs(c.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);

    // bash's own /dev/tcp, and a wait with no child that would share the socket.
    auto t = Start(Cmd("/bin/bash", {"-c", "exec 3<>/dev/tcp/" + std::string(c.dial) + "/" + std::to_string(ours) +
                                               "; read -t 30 -u 3"}));
    ASSERT_TRUE(t);
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int a = ::accept4(l, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    ASSERT_GE(a, 0);
    char ip[INET6_ADDRSTRLEN];
    uint16_t port;
    if (peer.ss_family == AF_INET) {
      auto* p = reinterpret_cast<sockaddr_in*>(&peer);
      ::inet_ntop(AF_INET, &p->sin_addr, ip, sizeof ip);
      port = ntohs(p->sin_port);
    } else {
      auto* p = reinterpret_cast<sockaddr_in6*>(&peer);
      ::inet_ntop(AF_INET6, &p->sin6_addr, ip, sizeof ip);
      port = ntohs(p->sin6_port);
    }
    EXPECT_EQ(procfs::TCPPeers(ip, port, ours), std::vector<pid_t>{t->Pid()}) << ip << ":" << port;
    EXPECT_EQ(procfs::TCPPeers(ip, port), std::vector<pid_t>{t->Pid()}) << "at any port of ours";
    EXPECT_TRUE(procfs::TCPPeers(ip, port, uint16_t(ours + 1)).empty()) << "another listener's port";
    EXPECT_TRUE(procfs::TCPPeers(ip, uint16_t(port + 1), ours).empty()) << "another client's port";
    EXPECT_TRUE(procfs::TCPPeers("not an address", port, ours).empty());
    // The fourth argument narrows the search to given processes: the peer is found when listed,
    // and a list without it gives nothing.
    std::vector<pid_t> among{::getpid(), t->Pid()}, others{::getpid()};
    EXPECT_EQ(procfs::TCPPeers(ip, port, ours, &among), std::vector<pid_t>{t->Pid()}) << "among the given";
    EXPECT_TRUE(procfs::TCPPeers(ip, port, ours, &others).empty()) << "the peer is not among the given";
    // With both ends known the kernel is asked for that one connection.
    sockaddr_storage me{};
    // The accepted socket's own address is needed here, since a listener on "::" does not say
    // which address the client dialled.
    socklen_t mlen = sizeof me;
    ::getsockname(a, reinterpret_cast<sockaddr*>(&me), &mlen);
    char mine[INET6_ADDRSTRLEN];
    if (me.ss_family == AF_INET) ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&me)->sin_addr, mine, sizeof mine);
    else ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&me)->sin6_addr, mine, sizeof mine);
    EXPECT_EQ(procfs::TCPPeersTo(ip, port, mine, ours), std::vector<pid_t>{t->Pid()}) << mine;
    EXPECT_EQ(procfs::TCPPeersTo(ip, port, mine, ours, &among), std::vector<pid_t>{t->Pid()});
    EXPECT_TRUE(procfs::TCPPeersTo(ip, port, mine, ours, &others).empty());
    EXPECT_TRUE(procfs::TCPPeersTo(ip, uint16_t(port + 1), mine, ours).empty()) << "another client's port";
    t->End(nullptr, 5s);
    t->WaitFor(5s);
    ::close(a);
    ::close(l);
  }
}

// A shell with a child that has a child of its own: the whole tree from the
// shell, only as deep as asked, and nothing from a root that is gone.
TEST(Procfs, DescendantsFollowTheChildrenLists) {
  char tmpl[] = "/tmp/qm-descendants-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, ready = dir + "/ready";
  auto read = [](const std::string& path) {
    std::ifstream f(path);
    std::string s;
    std::getline(f, s);
    return s;
  };
  // The inner script is in single quotes, so its $! is expanded by the inner shell and names the
  // sleep (.1), while the outer $! names the inner shell (.0).
  auto t = Start(Cmd("/bin/sh", {"-c", "sh -c 'sleep 30 & echo $! > " + ready + ".1; wait' & echo $! > " + ready +
                                           ".0; wait"}));
  ASSERT_TRUE(t);
  for (int i = 0; i < 500 && (read(ready + ".0").empty() || read(ready + ".1").empty()); i++)
    std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(read(ready + ".0").empty() || read(ready + ".1").empty());
  pid_t mid = std::stoi(read(ready + ".0")), leaf = std::stoi(read(ready + ".1"));
  auto all = procfs::Descendants({t->Pid()}, 63);
  ASSERT_TRUE(all);
  // Sorted on both sides, so the test does not depend on the order in which the processes are
  // found.
  std::sort(all->begin(), all->end());
  std::vector<pid_t> want{t->Pid(), mid, leaf};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*all, want);
  // The root counts as depth 0: a limit of 1 adds the inner shell but not its sleep, and a limit
  // of 0 gives the root alone.
  auto one = procfs::Descendants({t->Pid()}, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(std::set<pid_t>(one->begin(), one->end()), (std::set<pid_t>{t->Pid(), mid}));
  EXPECT_EQ(procfs::Descendants({mid}, 0), std::optional(std::vector<pid_t>{mid}));
  t->End(nullptr, 5s);
  t->WaitFor(5s);
  // A root that is gone gives an empty list, which differs from the empty optional.
  EXPECT_EQ(procfs::Descendants({t->Pid()}, 63), std::optional(std::vector<pid_t>{})) << "a root that is gone";
  fs::remove_all(dir);
}
