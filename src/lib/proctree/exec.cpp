/*
 * Runs a program to its end while one poll loop on the calling thread feeds its input, hands its
 * output to callbacks and watches for its exit and for cancellation. Cancellation arrives through
 * a pipe, so a context ending elsewhere wakes the loop like any other event. The process is reaped
 * only after the loop, which keeps its id valid for the signals sent before. Collecting output
 * into a string under a time and size limit is built on top of this.
 */
#include "lib/proctree/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "lib/base/gofmt.hpp"

#ifndef P_PIDFD
// For system headers that lack this waitid id type; 3 is its value in the Linux interface.
#define P_PIDFD 3
#endif

namespace qm::proctree {

const Error& ErrWaitDelay() {
  static const Error e = base::New("exec: WaitDelay expired before I/O complete");
  return e;
}

namespace {

// The cancel pipe outlives the run for a callback that is still writing to it.
struct CancelPipe {
  int r = -1, w = -1;
  ~CancelPipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

// Resetting to -1 makes a repeated close harmless; closing the old number again could hit a
// descriptor opened meanwhile by another thread.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void nonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

ExecResult Run(const Ctx& ctx, const Exec& e) {
  ExecResult r;
  if (ctx.Done()) {
    r.err = ctx.Err();
    return r;
  }
  int outp[2] = {-1, -1}, errp[2] = {-1, -1}, inp[2] = {-1, -1};
  // The error code comes in as an argument, read before the closes here can change errno. Ends not
  // opened yet are -1 and are skipped.
  auto fail = [&](int code) {
    for (int* p : {outp, errp, inp}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
    r.err = base::Errorf("starting %s: %w", e.cmd.program, base::Errno(code));
    return r;
  };
  if (::pipe2(outp, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0) return fail(errno);
  // A socket for standard input, so a program that stops reading gives EPIPE to
  // send(MSG_NOSIGNAL) instead of a SIGPIPE to the host.
  if (e.input && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inp) != 0) return fail(errno);
  auto cancel = std::make_shared<CancelPipe>();
  {
    int cp[2];
    if (::pipe2(cp, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errno);
    cancel->r = cp[0];
    cancel->w = cp[1];
  }

  Command c = e.cmd;
  c.stdinFd = inp[1];
  c.stdoutFd = outp[1];
  c.stderrFd = errp[1];
  auto spawned = Spawn(c, e.leader);
  // The child's ends must go from this process: while it held a write end itself, reading the
  // output would never reach its end.
  closeFd(inp[1]);
  closeFd(outp[1]);
  closeFd(errp[1]);
  if (!spawned) {
    closeFd(inp[0]);
    closeFd(outp[0]);
    closeFd(errp[0]);
    r.err = spawned.error();
    return r;
  }
  r.started = true;
  Tree& t = *spawned;
  r.pid = t.Pid();
  const pid_t pid = t.Pid();
  const int pidfd = t.Pidfd();

  int outFd = outp[0], errFd = errp[0], inFd = inp[0];
  nonBlocking(outFd);
  nonBlocking(errFd);
  if (inFd >= 0) nonBlocking(inFd);

  // The callback shares ownership of the pipe, so a late write cannot land on a closed or reused
  // descriptor.
  base::Registration reg = ctx.OnDone([cancel] {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(cancel->w, &b, 1);
  });

  bool exited = false, cancelSeen = false, pipesOpenTooLong = false;
  auto exitAt = std::chrono::steady_clock::now();
  std::string inBuf;
  size_t inOff = 0;
  bool inEnd = false;
  Error inputErr;
  std::unique_ptr<char[]> buf(new char[65536]);

  // WNOWAIT leaves the status in place for the Wait at the end. WNOHANG also returns 0 when
  // nothing has exited, so the zeroed si_pid tells the two cases apart.
  auto hasExited = [&] {
    siginfo_t si{};
    int rc = pidfd >= 0 ? ::waitid(idtype_t(P_PIDFD), id_t(pidfd), &si, WEXITED | WNOHANG | WNOWAIT)
                        : ::waitid(P_PID, id_t(pid), &si, WEXITED | WNOHANG | WNOWAIT);
    return rc == 0 && si.si_pid != 0;
  };

  for (;;) {
    if (exited && outFd < 0 && errFd < 0) break;
    int timeout = -1;
    if (exited) {
      auto left = exitAt + e.pipeWait - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) {
        pipesOpenTooLong = true;
        break;
      }
      // Rounded up: 0.4 ms left becomes 1, where cutting to 0 would make the loop spin until the
      // time is over.
      timeout = int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    } else if (pidfd < 0) {
      // Without a pidfd poll cannot report the exit, so the loop wakes every 20 ms to ask.
      timeout = 20;
    }
    pollfd pf[5];
    int n = 0, iOut = -1, iErr = -1, iIn = -1, iPid = -1, iCancel = -1;
    // Closed descriptors are left out and their index stays -1, which the handlers below test
    // before looking at revents.
    if (outFd >= 0) iOut = n, pf[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) iErr = n, pf[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) iIn = n, pf[n++] = {inFd, POLLOUT, 0};
    if (!exited && pidfd >= 0) iPid = n, pf[n++] = {pidfd, POLLIN, 0};
    // The byte is never read from the pipe, so watching it after the first sight would wake poll
    // again at once.
    if (!cancelSeen) iCancel = n, pf[n++] = {cancel->r, POLLIN, 0};
    int pr = ::poll(pf, nfds_t(n), timeout);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (iCancel >= 0 && pf[iCancel].revents) {
      cancelSeen = true;
      // Not reaped yet, so the group id is still this run's own.
      if (!exited) r.killed = true;
      ::kill(-pid, SIGKILL);
      if (pidfd >= 0) detail::SignalPidfd(pidfd, SIGKILL);
      else ::kill(pid, SIGKILL);
    }
    // At most 16 reads of 65536 bytes, 1 MiB, per wake-up, so a busy stream cannot keep the loop
    // from the other stream, the input or a cancellation.
    auto drain = [&](int idx, int& fd, bool isOut) {
      if (idx < 0 || !pf[idx].revents) return;
      for (int round = 0; round < 16 && fd >= 0; ++round) {
        ssize_t got = ::read(fd, buf.get(), 65536);
        if (got < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN) closeFd(fd);
          return;
        }
        if (got == 0) {
          closeFd(fd);
          return;
        }
        std::string_view chunk(buf.get(), size_t(got));
        if (isOut) {
          if (e.output && !e.output(chunk)) {
            r.refused = true;
            closeFd(fd);
            return;
          }
        } else if (e.errors) {
          e.errors(chunk);
        }
        // A short read means the pipe was emptied for now; poll reports when there is more.
        if (size_t(got) < 65536) return;
      }
    };
    drain(iOut, outFd, true);
    drain(iErr, errFd, false);
    if (iIn >= 0 && pf[iIn].revents) {
      if (pf[iIn].revents & (POLLERR | POLLHUP)) {
        closeFd(inFd);
      } else {
        // The next chunk is asked for only once the last one is sent in full, so at most 64 KiB is
        // held. A failing source ends the input like a normal end, and its error is kept for the
        // result.
        if (inOff == inBuf.size() && !inEnd) {
          inBuf.resize(65536);
          auto got = e.input(inBuf.data(), inBuf.size());
          if (!got) {
            inputErr = got.error();
            inBuf.clear();
            inEnd = true;
          } else {
            inBuf.resize(*got);
            if (*got == 0) inEnd = true;
          }
          inOff = 0;
        }
        if (inOff < inBuf.size()) {
          ssize_t w = ::send(inFd, inBuf.data() + inOff, inBuf.size() - inOff, MSG_NOSIGNAL | MSG_DONTWAIT);
          // A partial send just moves the offset: 40000 of 65536 bytes taken leaves 25536 for the
          // next round.
          if (w > 0) inOff += size_t(w);
          else if (w < 0 && errno != EAGAIN && errno != EINTR) closeFd(inFd);
        }
        // Closing is how the program learns that its input has ended.
        if (inFd >= 0 && inEnd && inOff == inBuf.size()) closeFd(inFd);
      }
    }
    if (!exited && ((iPid >= 0 && pf[iPid].revents) || (pidfd < 0 && hasExited()))) {
      exited = true;
      // From here the output pipes get only pipeWait more, since a descendant may still hold them
      // open.
      exitAt = std::chrono::steady_clock::now();
      closeFd(inFd);
    }
  }
  closeFd(outFd);
  closeFd(errFd);
  closeFd(inFd);
  reg.Stop();
  if (!exited) {
    // The loop could not go on (poll failed): end the group rather than wait blind.
    ::kill(-pid, SIGKILL);
    if (pidfd >= 0) detail::SignalPidfd(pidfd, SIGKILL);
  }

  // The status's own error comes first, then pipes held open too long, then a failed input source.
  Status st = t.Wait();
  if (!st) r.err = st.error();
  else if (pipesOpenTooLong) r.err = ErrWaitDelay();
  else if (inputErr) r.err = inputErr;
  return r;
}

Result<std::string> Output(const Command& cmd, Duration timeLimit, size_t cap) {
  auto [ctx, stop] = base::WithTimeout(Ctx::Background(), timeLimit);
  std::string out;
  bool over = false;
  Exec e;
  e.cmd = cmd;
  e.output = [&](std::string_view b) {
    // A chunk that would pass the cap is refused whole: with a cap of 10 and 8 bytes held, 3 more
    // are not added.
    if (out.size() + b.size() > cap) {
      over = true;
      return false;
    }
    out.append(b);
    return true;
  };
  auto r = Run(ctx, e);
  stop();
  // Asked first, because a program whose output was closed on it may well fail too, and that error
  // would hide the cause.
  if (over) return Fail(base::Errorf("%s wrote more than %d bytes", cmd.program, cap));
  // The context here ends by its time limit while the run lasts, so a killed run is reported as a
  // missed deadline.
  if (r.killed) return Fail(base::Errorf("%s: %w", cmd.program, base::ErrDeadlineExceeded()));
  if (r.err) return Fail(r.err);
  return out;
}

}  // namespace qm::proctree
