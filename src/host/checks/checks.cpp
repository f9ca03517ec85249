/*
 * Reads a checkout's checks file, remembers which exact content was allowed for a project, and
 * runs its commands one after another through /bin/sh. Run tests the conditions, saves the new
 * runs and hands them to a task; for each command the task calls one, which copies the output
 * through a pipe into a log and ends in finish, where the result is stored and announced. The
 * mutex mu_ guards the runs, the allowances and the busy folders, and is not held while git is
 * asked or a command runs.
 */
#include "host/checks/checks.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <thread>

#include "host/api/errors.hpp"
#include "host/api/text.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/base/text.hpp"
#include "lib/confine/root.hpp"
#include "lib/gitx/config.hpp"
#include "lib/gitx/env.hpp"
#include "lib/gitx/errors.hpp"
#include "lib/gitx/run.hpp"
#include "lib/guard/guard.hpp"
#include "lib/id/id.hpp"
#include "lib/proctree/proctree.hpp"
#include "lib/statefile/statefile.hpp"
#include "lib/sysproc/sysproc.hpp"

namespace qm::checks {

namespace {

using api::CodeConflict;
using api::CodeForbidden;
using api::CodeGit;
using api::CodeInvalid;
using api::CodeNotFound;
using api::CodeUnavailable;
using api::CodedErr;
using api::Errorf;

// How long the output may stay open after the shell has exited, as when a background child still
// holds the pipe.
constexpr auto OutputWait = std::chrono::seconds(5);
constexpr auto EndWait = std::chrono::seconds(2);
constexpr auto FinishHead = std::chrono::seconds(30);

std::string path() { return std::string(FileName); }

std::string sha256Hex(std::string_view b) {
  unsigned char h[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), h);
  return base::Hex(h, sizeof h);
}

struct fileShape {
  std::vector<proto::CheckDef> Checks;
  static constexpr auto JsonFields() { return std::tuple{json::Field("checks", &fileShape::Checks)}; }
};

// Each run of bytes that is not UTF-8 becomes one U+FFFD.
std::string validText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool bad = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t r = api::DecodeRune(s, i, n);
    // The decoder's 0xFFFD can also be a real U+FFFD in the text; only the three bytes EF BF BD
    // tell that apart from a decoding failure.
    bool invalid = r == 0xFFFD && !(n == 3 && s.substr(i, 3) == "\xEF\xBF\xBD");
    if (invalid) {
      if (!bad) out += "\xEF\xBF\xBD";
      bad = true;
    } else {
      out.append(s.substr(i, n));
      bad = false;
    }
    // Moves on by at least one byte, so the loop ends even if the decoder reports a length of
    // zero.
    i += n ? n : 1;
  }
  return out;
}

// The writer both output streams of a check share: keeps the first LogCap bytes,
// then the notice once; never fails towards the shell.
class capped {
 public:
  explicit capped(int fd) : f_(fd) {}
  // With 10 bytes left, a block of 25 keeps its first 10, adds the notice and drops what comes
  // later. A block that fits exactly adds no notice until more output arrives. The notice itself
  // is not counted in the limit.
  void Write(std::string_view b) {
    if (cut_) return;
    size_t take = std::min(b.size(), left_);
    put(b.substr(0, take));
    left_ -= take;
    if (take < b.size()) {
      put("\n[the rest of the output is not kept]\n");
      cut_ = true;
    }
  }

 private:
  void put(std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::write(f_, b.data(), b.size());
      if (n < 0 && errno == EINTR) continue;
      // A failed write drops the rest of the block without a word, and the reader goes on emptying
      // the pipe so that the check does not block on it.
      if (n <= 0) return;
      b.remove_prefix(size_t(n));
    }
  }
  // Borrowed: the caller closes it, and only after the last Write.
  int f_;
  size_t left_ = size_t(LogCap);
  bool cut_ = false;
};

// Reads a pipe into the writer until end of file or until told to stop.
void pump(int fd, capped& w, const std::atomic<bool>& stop) {
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms limit lets the loop notice stop while the pipe is silent but still open. The flag
    // is looked at only when nothing arrived, so output already waiting is taken first.
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      if (stop.load()) return;
      continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    w.Write(std::string_view(buf, size_t(n)));
  }
}

}  // namespace

bool shown(std::string_view text, size_t limit) {
  if (text.size() > limit) return false;
  if (base::TrimSpace(text).empty()) return false;
  return !api::Hidden(text);
}

Result<Listing> list(const std::string& folder) {
  auto root = confine::Root::Open(folder);
  if (!root) return Fail(root.error());
  // O_NONBLOCK keeps the open from hanging on a named pipe; the fstat below then turns away
  // whatever is not a regular file.
  auto f = root->OpenFile(FileName, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!f) {
    // No file is not an error: the listing has no checks and an empty hash, which callers take as
    // the sign that the file is absent.
    if (base::HasErrno(f.error(), ENOENT)) return Listing{};
    return Fail(base::Errorf("%s cannot be read", path()));
  }
  struct stat st{};
  if (::fstat(f->get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(base::Errorf("%s cannot be read", path()));
  std::string bytes;
  // One byte more than allowed, so that a file of exactly 65536 bytes passes and a longer one
  // shows itself without being read to its end.
  bytes.resize(MaxFileBytes + 1);
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(f->get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n == 0)) {
      if (n < 0) return Fail(base::Errorf("%s cannot be read, or is over %d KB", path(), 64));
      break;
    }
    got += size_t(n);
  }
  bytes.resize(got);
  if (got > MaxFileBytes) return Fail(base::Errorf("%s cannot be read, or is over %d KB", path(), 64));
  Listing out;
  // Taken over the raw bytes before parsing, so even a change of spacing gives a new hash and
  // needs a new allowance.
  out.hash = sha256Hex(bytes);
  fileShape shape;
  if (Error e = json::DecodeInto(bytes, shape)) return Fail(base::Errorf("%s is not valid JSON: %v", path(), e));
  if (shape.Checks.size() > MaxChecks) return Fail(base::Errorf("%s lists more than %d checks", path(), int(MaxChecks)));
  std::set<std::string> seen;
  for (const auto& c : shape.Checks) {
    // insert reports a name already seen, so a duplicate refuses the whole file. Names must differ
    // because they tell the checks of one file apart.
    if (!shown(c.Name, MaxNameBytes) || !shown(c.Command, MaxCommandBytes) || !seen.insert(c.Name).second)
      return Fail(base::Errorf(
          "%s: each check needs its own name and a command, each one line of visible characters", path()));
  }
  out.checks = std::move(shape.Checks);
  return out;
}

Result<HeadState> Git::Head(const Ctx& ctx, const std::string& folder) {
  auto head = gitx::ReadOnly(ctx, folder, {"rev-parse", "HEAD"});
  if (!head) return Fail(CodedErr(CodeGit, "this folder has no commit to check", gitx::ErrorOutput(head.error())));
  if (Status st = gitx::UnsafeReadConfig(ctx, folder); !st)
    return Fail(CodedErr(CodeGit, "this checkout is not read: " + api::Plain(st.error())));
  auto status = gitx::ReadOnly(ctx, folder, {"status", "--porcelain", "--untracked-files=normal"});
  if (!status) return Fail(CodedErr(CodeGit, "git status failed", gitx::ErrorOutput(status.error())));
  HeadState out{std::string(base::TrimSpace(*head)), !base::TrimSpace(*status).empty()};
  if (!out.dirty) {
    // git status does not report edits to files marked assume-unchanged or skip-worktree, so a
    // tree that looks unchanged is looked at again through the index flags. With -v a lowercase
    // tag means assume-unchanged and S means skip-worktree; -z gives the names unquoted, each
    // ended by a zero byte.
    auto files = gitx::ReadOnly(ctx, folder, {"ls-files", "-v", "-z"});
    if (!files) return Fail(CodedErr(CodeGit, "git ls-files failed", gitx::ErrorOutput(files.error())));
    std::string_view rest(*files);
    while (!rest.empty() && !out.dirty) {
      size_t nul = rest.find('\0');
      std::string_view entry = rest.substr(0, nul);
      rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
      if (entry.empty()) continue;
      if (entry[0] >= 'a' && entry[0] <= 'z') out.dirty = true;
      else if (entry.size() > 2 && entry.substr(0, 2) == "S ") {
        struct stat st{};
        // A skip-worktree file is normally absent, as in a sparse checkout, so it counts as a
        // change only when it is on disk. lstat also finds a symbolic link whose target is
        // missing.
        out.dirty = ::lstat((folder + "/" + std::string(entry.substr(2))).c_str(), &st) == 0;
      }
    }
  }
  return out;
}

Result<std::unique_ptr<Runner>> Runner::Open(const std::string& dataDir, Broadcast broadcast,
                                             std::shared_ptr<base::Logger> log, Options o) {
  std::unique_ptr<Runner> r(new Runner());
  r->dir_ = dataDir + "/checks";
  r->broadcast_ = broadcast ? std::move(broadcast) : [](const proto::CheckRun&) {};
  // The empty deleter keeps the shared pointer from freeing a logger that it does not own.
  r->log_ = log ? std::move(log) : std::shared_ptr<base::Logger>(&base::Discard(), [](base::Logger*) {});
  if (!o.checkout) o.checkout = std::make_shared<Git>();
  if (!o.clock) o.clock = &base::SystemClock();
  r->o_ = std::move(o);
  // Set up before the first return that can fail, because the destructor then runs Close, which
  // calls stop_.
  auto [ctx, stop] = base::WithCancel(Ctx::Background());
  r->ctx_ = ctx;
  r->stop_ = stop;
  if (::mkdir(r->dir_.c_str(), 0700) != 0 && errno != EEXIST) return Fail(base::PathErr("mkdir", r->dir_, errno));
  saved s;
  auto rec = statefile::Recover(r->dir_ + "/state.json", s);
  if (!rec) return Fail(rec.error());
  for (auto& run : s.Runs)
    if (run.Running) {
      // A run saved as running belonged to a process that has since ended, so it can no longer
      // finish; -1 marks it as having no valid exit status.
      run.Running = false;
      run.Exit = -1;
    }
  base::Lock l(r->mu_);
  r->state_ = std::move(s);
  return r;
}

Runner::~Runner() { Close(); }

void Runner::Close() {
  // Cancelling comes first: it wakes the check under way, where waiting for the tasks alone could
  // last until the check's own time limit.
  stop_();
  tasks_.Close();
}

Status Runner::save(const saved& s) {
  std::string p = dir_ + "/state.json";
  if (o_.save) return o_.save(p, s);
  return statefile::Save(p, s);
}

std::string Runner::logPath(std::string_view id) const {
  auto slash = id.rfind('/');
  // Only what follows the last slash is used, so "a/../b" gives b.log directly inside dir_.
  if (slash != std::string_view::npos) id = id.substr(slash + 1);
  return dir_ + "/" + std::string(id) + ".log";
}

// Searches from the newest run back. The file hash must match as well, so results made from an
// earlier version of the checks file no longer show. The pointer leads into state_.Runs and holds
// only while mu_ is held and the runs are unchanged.
const run* Runner::latest(const std::string& projectId, const std::string& commit, const std::string& file,
                          const proto::CheckDef& c) const {
  for (auto it = state_.Runs.rbegin(); it != state_.Runs.rend(); ++it)
    if (it->ProjectID == projectId && it->Commit == commit && it->File == file && it->Name == c.Name &&
        it->Command == c.Command)
      return &*it;
  return nullptr;
}

void Runner::tell(const std::vector<std::string>& ids) {
  std::set<std::string> want(ids.begin(), ids.end());
  for (const auto& r : state_.Runs)
    if (want.count(r.LogFile)) broadcast_(static_cast<const proto::CheckRun&>(r));
}

// Runs are stored oldest first, so the first finished one found is the oldest. With 18 finished
// runs and 5 new ones the count is 23 and the 3 oldest finished are dropped. Running ones stay, so
// the count can remain above the limit. The caller deletes the logs.
std::vector<std::string> Runner::prune(saved& s, const std::string& projectId) {
  std::vector<std::string> dropped;
  size_t count = 0;
  for (const auto& r : s.Runs) count += r.ProjectID == projectId;
  while (count > MaxRunsKept) {
    auto it = std::find_if(s.Runs.begin(), s.Runs.end(),
                           [&](const run& r) { return r.ProjectID == projectId && !r.Running; });
    if (it == s.Runs.end()) break;
    dropped.push_back(it->LogFile);
    s.Runs.erase(it);
    --count;
  }
  return dropped;
}

Result<proto::ChecksState> Runner::Get(const Ctx& ctx, const std::string& projectId, const std::string& folder) {
  auto head = o_.checkout->Head(ctx, folder);
  if (!head) return Fail(head.error());
  proto::ChecksState out;
  out.Commit = head->commit;
  out.Dirty = head->dirty;
  auto l = list(folder);
  if (!l) {
    // A file that cannot be used is still present; its problem goes into the answer, so the caller
    // also gets the commit and the dirty flag.
    out.Present = true;
    out.Problem = api::Plain(l.error());
    return out;
  }
  out.Present = !l->hash.empty();
  out.Hash = l->hash;
  out.Checks = l->checks;
  base::Lock lock(mu_);
  auto a = state_.Allowed.find(projectId);
  out.Allowed = !l->hash.empty() && a != state_.Allowed.end() && a->second == l->hash;
  for (const auto& c : l->checks)
    if (const run* r = latest(projectId, head->commit, l->hash, c)) out.Runs.push_back(*r);
  return out;
}

Status Runner::Allow(const std::string& projectId, const std::string& folder, const std::string& hash) {
  auto l = list(folder);
  if (!l) return Fail(Errorf(CodeInvalid, "%s", api::Plain(l.error())));
  // The caller sends back the hash it was shown, so content that changed in the meantime is not
  // allowed by mistake. The test for an empty hash covers a missing file, where both hashes would
  // be empty and equal.
  if (hash.empty() || hash != l->hash) return Fail(Errorf(CodeConflict, "%s changed since it was shown", path()));
  base::Lock lock(mu_);
  state_.Allowed[projectId] = hash;
  return save(state_);
}

Status Runner::Run(const Ctx& ctx, const std::string& projectId, const std::string& folder) {
  auto head = o_.checkout->Head(ctx, folder);
  if (!head) return Fail(head.error());
  if (head->dirty)
    return Fail(Errorf(CodeConflict, "commit or revert your changes first; results are recorded per commit"));
  auto l = list(folder);
  if (!l) return Fail(Errorf(CodeInvalid, "%s", api::Plain(l.error())));
  if (l->checks.empty()) return Fail(Errorf(CodeNotFound, "no checks for this project"));
  base::Lock lock(mu_);
  auto a = state_.Allowed.find(projectId);
  // The hash and the commands come from the same read, so the commands that run are those that
  // were allowed, even if the file changes from here on.
  if (a == state_.Allowed.end() || a->second != l->hash)
    return Fail(Errorf(CodeForbidden, "these checks have not been allowed"));
  // Counted by folder and not by project, so two checkouts of one project can run their checks at
  // the same time.
  if (busy_.count(folder)) return Fail(Errorf(CodeConflict, "checks are already running here"));
  if (ctx_.Done()) return Fail(Errorf(CodeUnavailable, "Quillmere is stopping"));
  // Built on a copy: a state that cannot be saved changes nothing, and the logs
  // of pruned runs go only once the save has succeeded.
  saved next = state_;
  std::vector<Planned> planned;
  std::vector<std::string> ids;
  std::string now = base::FormatRFC3339UTC(o_.clock->Now());
  for (const auto& c : l->checks) {
    run r;
    r.File = l->hash;
    r.ProjectID = projectId;
    r.Commit = head->commit;
    r.Name = c.Name;
    r.Command = c.Command;
    r.Running = true;
    r.Exit = 0;
    r.StartedAt = now;
    r.LogFile = id::New(8);
    planned.push_back({r.LogFile, c.Command});
    ids.push_back(r.LogFile);
    next.Runs.push_back(std::move(r));
  }
  // Pruned after the new runs are added, so they count towards the limit; being marked as running,
  // they cannot be dropped themselves.
  std::vector<std::string> dropped = prune(next, projectId);
  if (Status st = save(next); !st) return st;
  state_ = std::move(next);
  for (const auto& d : dropped) ::unlink(logPath(d).c_str());
  busy_[folder] = true;
  // mu_ is held until Run returns, so the start of these runs is announced before finish can
  // announce their end.
  tell(ids);
  bool started = tasks_.Go("running a project's checks", [this, folder, commit = head->commit, planned]() {
    task(folder, commit, planned);
  });
  if (!started) {
    busy_.erase(folder);
    return Fail(Errorf(CodeUnavailable, "Quillmere is stopping"));
  }
  return {};
}

void Runner::task(std::string folder, std::string commit, std::vector<Planned> checks) {
  try {
    for (const auto& c : checks) one(folder, commit, c.id, c.command);
  } catch (...) {
    // An exception stops here so that the folder is still taken out of busy_ below; otherwise
    // later runs there would be refused as already running.
    guard::Recover("running a project's checks");
  }
  {
    base::Lock lock(mu_);
    busy_.erase(folder);
  }
}

void Runner::one(const std::string& folder, const std::string& commit, const std::string& id,
                 const std::string& command) {
  // Stands for no valid result: not started, stopped, out of time or killed by a signal. Only a
  // normal exit replaces it.
  int64_t exit = -1;
  // After a stop the checks still waiting come through here one by one, so that none is left
  // marked as running.
  if (ctx_.Done()) return finish(folder, commit, id, exit);
  base::Fd logFd(::open(logPath(id).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!logFd) {
    log_->Printf("checks: %v", base::PathErr("open", logPath(id), errno));
    return finish(folder, commit, id, exit);
  }
  capped w(logFd.get());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    w.Write(base::Sprintf("quillmere: could not start: %v\n", base::Errno(errno)));
    logFd.Close();
    return finish(folder, commit, id, exit);
  }
  base::Fd readEnd(fds[0]), writeEnd(fds[1]);
  proctree::Command cmd = proctree::Cmd("/bin/sh", {"-c", command});
  cmd.dir = folder;
  // Without git's location variables, so a check cannot act on another repository.
  cmd.env = gitx::EnvWithoutLocation();
  cmd.stdoutFd = writeEnd.get();
  cmd.stderrFd = writeEnd.get();
  auto tree = proctree::Start(cmd);
  // The parent's copy must be closed, or the reader would not see the end of the output while this
  // process held the pipe open.
  writeEnd.Close();
  if (!tree) {
    w.Write(base::Sprintf("quillmere: could not start: %v\n",
                          sysproc::StartError(sysproc::ThisSystem(), folder, tree.error())));
    logFd.Close();
    return finish(folder, commit, id, exit);
  }
  std::atomic<bool> stopReading{false};
  base::Event outputDone, done;
  std::thread reader([&] {
    pump(readEnd.get(), w, stopReading);
    outputDone.Set();
  });
  Status waited;
  // done means that the shell has exited and its output has ended, or that OutputWait has passed
  // since the exit.
  std::thread waiter([&] {
    waited = tree->Wait();
    outputDone.WaitFor(OutputWait);
    done.Set();
  });
  std::string reason;
  auto [limitCtx, cancelLimit] = base::WithTimeout(ctx_, o_.limit);
  base::Event woke;
  auto r1 = limitCtx.OnDone([&woke] { woke.Set(); });
  done.OnSet([&woke] { woke.Set(); });
  // Wakes when the check is done, when its time is up or when the runner stops; the year is only
  // there because the wait takes a duration.
  woke.WaitFor(std::chrono::hours(24 * 365));
  if (!done.IsSet()) {
    // limitCtx is derived from ctx_ and is done in both cases, so ctx_ is asked first to tell a
    // stop from a check that ran too long.
    if (ctx_.Done()) reason = "Quillmere stopped";
    else if (limitCtx.Done()) reason = "it ran longer than " + base::DurationString(o_.limit);
  }
  tree->End(&done, EndWait);
  // The order matters: waited may be read only after this join, and the reader is told to stop
  // only once the waiter has given the output its time. The log is written to directly only after
  // the reader has ended.
  waiter.join();
  stopReading = true;
  reader.join();
  cancelLimit();
  if (!reason.empty()) {
    // Written past the capped writer, so the reason reaches the log even when the output limit was
    // used up.
    std::string n = "\n[quillmere: ended because " + reason + "]\n";
    (void)::write(logFd.get(), n.data(), n.size());
  } else if (waited) {
    exit = 0;
  } else if (auto* e = base::As<base::ExitError>(waited.error()); e && e->signal == 0 && e->status >= 0) {
    // A shell that ends with exit 3 gives 3; one killed by a signal keeps -1.
    exit = e->status;
  }
  logFd.Close();
  finish(folder, commit, id, exit);
}

void Runner::note(const std::string& id, std::string_view text) {
  // Opened without O_CREAT, so a log that is gone is not made anew.
  base::Fd f(::open(logPath(id).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (!f) return;
  (void)!::write(f.get(), text.data(), text.size());
}

void Runner::finish(const std::string& folder, const std::string& commit, const std::string& id, int64_t exit) {
  // A pass counts only if the folder is still on the same commit without changes; a failure is
  // stored as it is. The question to git uses a context of its own, as ctx_ may already be
  // cancelled, and FinishHead bounds it.
  if (exit == 0) {
    auto [hctx, cancel] = base::WithTimeout(Ctx::Background(), FinishHead);
    auto head = o_.checkout->Head(hctx, folder);
    cancel();
    if (!head || head->commit != commit || head->dirty) {
      exit = -1;
      note(id, "\n[quillmere: the folder changed while this ran, so it does not count]\n");
    }
  }
  base::Lock lock(mu_);
  for (auto& r : state_.Runs)
    if (r.LogFile == id) {
      r.Running = false;
      r.Exit = exit;
    }
  // A failed save is only logged: the result still stands in memory and is announced.
  if (Status st = save(state_); !st) log_->Printf("checks: saving: %v", st.error());
  tell({id});
}

Result<proto::CheckOutput> Runner::Output(const std::string& projectId, const std::string& logFile) {
  {
    base::Lock lock(mu_);
    // The log must belong to a run of this project, so an id from another project finds nothing.
    bool found = std::any_of(state_.Runs.begin(), state_.Runs.end(),
                             [&](const run& r) { return r.ProjectID == projectId && r.LogFile == logFile; });
    if (!found) return Fail(Errorf(CodeNotFound, "that output is gone"));
  }
  std::string p = logPath(logFile);
  base::Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!f) {
    if (errno == ENOENT) return proto::CheckOutput{};
    return Fail(base::PathErr("open", p, errno));
  }
  struct stat st{};
  if (::fstat(f.get(), &st) != 0) return Fail(base::PathErr("stat", p, errno));
  proto::CheckOutput out;
  if (st.st_size > OutputTail) {
    // Only the end of a long log is read: one of 300000 bytes starts at 37856 and gives the last
    // 262144.
    if (::lseek(f.get(), st.st_size - OutputTail, SEEK_SET) < 0) return Fail(base::PathErr("seek", p, errno));
    out.Truncated = true;
  }
  std::string buf(size_t(OutputTail), '\0');
  size_t got = 0;
  Error readErr;
  while (got < buf.size()) {
    ssize_t n = ::read(f.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readErr = base::PathErr("read", p, errno);
      break;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  buf.resize(got);
  // The start of the tail can fall inside a character, and a check may print any bytes, so the
  // text is made valid UTF-8 here.
  out.Text = validText(buf);
  if (readErr) return Fail(readErr);
  return out;
}

Status Runner::Forget(const Keep& keep) {
  base::Lock lock(mu_);
  saved next;
  std::vector<std::string> dropped;
  bool changed = false;
  for (const auto& [p, h] : state_.Allowed) {
    if (keep(p)) next.Allowed[p] = h;
    else changed = true;
  }
  for (const auto& r : state_.Runs) {
    // A running check keeps its record even if its project is gone, because finish still has to
    // find it; a later Forget can drop it.
    if (r.Running || keep(r.ProjectID)) next.Runs.push_back(r);
    else dropped.push_back(r.LogFile);
  }
  if (!changed && dropped.empty()) return {};
  if (Status st = save(next); !st) return st;
  state_ = std::move(next);
  // The logs go only after the save, so a failed save leaves no run on record whose log was
  // deleted here.
  for (const auto& d : dropped) ::unlink(logPath(d).c_str());
  return {};
}

}  // namespace qm::checks
