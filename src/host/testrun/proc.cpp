/*
 * Starts a test program with both output streams on one pipe and returns an object that reads the
 * pipe, ends the process tree and gives the exit code. A thread begun in the constructor waits for
 * the process, stores its code, then gives the output time to finish and otherwise wakes the
 * reader through an eventfd. Stop, Wait and the destructor share one call that ends the tree. If
 * nobody reads to the end of output, Wait returns only after CopyWait has run out.
 */
#include "host/testrun/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "lib/base/ctx.hpp"
#include "lib/proctree/proctree.hpp"
#include "lib/sysproc/sysproc.hpp"

extern char** environ;

namespace qm::testrun {

namespace {

using namespace std::chrono_literals;

// How long output may still come after the process has exited: processes it
// left behind may hold the pipe open for ever.
constexpr auto CopyWait = 5s;
constexpr auto EndWait = 2s;

Error sysError() { return base::Errno(errno); }

std::vector<std::string> environOver(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  std::map<std::string, size_t, std::less<>> at;
  // at maps a name to its index in out, so that A=1, B=2, A=3 becomes A=3, B=2.
  auto put = [&](std::string kv) {
    std::string name = kv.substr(0, kv.find('='));
    if (auto it = at.find(name); it != at.end()) {
      out[it->second] = std::move(kv);  // the later value wins, in the first place
      return;
    }
    at.emplace(std::move(name), out.size());
    out.push_back(std::move(kv));
  };
  for (char** e = environ; e && *e; ++e) put(*e);
  for (const auto& kv : extra) put(kv);
  return out;
}

class proc final : public Proc {
 public:
  proc(proctree::Tree tree, int out, int cut) : tree_(std::move(tree)), out_(out), cut_(cut) {
    waiter_ = std::thread([this] { waitProcess(); });
  }

  ~proc() override {
    end();
    // The thread may still write to cut_, so it is joined before the descriptors are closed.
    waiter_.join();
    ::close(out_);
    ::close(cut_);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    // The end is final: after a cut, a process left behind could still write to the pipe.
    if (done_) return size_t(0);
    for (;;) {
      pollfd fds[2] = {{out_, POLLIN, 0}, {cut_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Fail(sysError());
      }
      // Output is looked at before the cut, so what is already in the pipe is delivered first. Any
      // event counts, as poll may report a closed pipe with POLLHUP alone.
      if (fds[0].revents) {
        ssize_t got = ::read(out_, buf, n);
        if (got < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          return Fail(sysError());
        }
        // n must be above 0, since an empty read would also be taken for the end.
        if (got == 0) {
          done_ = true;
          eof_.Set();
        }
        return size_t(got);
      }
      if (fds[1].revents) {
        done_ = true;
        return size_t(0);
      }
    }
  }

  void Stop() override { end(); }

  int Wait() override {
    while (!reaped_.WaitFor(1h)) {
    }
    // Needed after a normal exit too, as the program may have left processes running.
    end();
    return exit_.load();
  }

 private:
  void waitProcess() {
    Status st = tree_.Wait();
    int code = 0;
    if (!st) {
      const auto* x = As<base::ExitError>(st.error());
      code = x ? x->status : -1;
    }
    // Stored before reaped_ is set, so that Wait finds the final code.
    exit_.store(code);
    if (!eof_.WaitFor(CopyWait)) {
      uint64_t one = 1;
      (void)!::write(cut_, &one, sizeof one);
    }
    reaped_.Set();
  }

  void end() {
    std::call_once(once_, [this] { tree_.End(&reaped_, EndWait); });
  }

  proctree::Tree tree_;
  int out_;  // the pipe's reading end
  int cut_;  // readable once output is no longer waited for
  bool done_ = false;
  base::Event eof_;
  base::Event reaped_;
  std::once_flag once_;
  std::atomic<int> exit_{-1};
  std::thread waiter_;
};

}  // namespace

Result<std::unique_ptr<Proc>> Exec::Start(const std::string& dir, const std::string& program,
                                          const std::vector<std::string>& args,
                                          const std::vector<std::string>& env) {
  auto path = proctree::LookPath(program);
  if (!path) return Fail(path.error());
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(sysError());
  int cut = ::eventfd(0, EFD_CLOEXEC);
  if (cut < 0) {
    // Taken before the closes, which may change errno.
    Error e = sysError();
    ::close(p[0]);
    ::close(p[1]);
    return Fail(e);
  }
  proctree::Command cmd;
  cmd.program = *path;
  cmd.args = args;
  cmd.dir = dir;
  if (!env.empty()) cmd.env = environOver(env);
  cmd.stdoutFd = p[1];
  cmd.stderrFd = p[1];
  // The parent's writing end is closed straight after the start, failed or not. While it stayed
  // open, the reader would wait for an end of file that cannot come.
  auto tree = proctree::Start(cmd);
  ::close(p[1]);
  if (!tree) {
    ::close(p[0]);
    ::close(cut);
    return Fail(sysproc::StartError(sysproc::ThisSystem(), dir, tree.error()));
  }
  return std::unique_ptr<Proc>(new proc(std::move(*tree), p[0], cut));
}

}  // namespace qm::testrun
