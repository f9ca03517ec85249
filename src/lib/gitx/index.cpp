#include "lib/gitx/index.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "lib/base/gofmt.hpp"
#include "lib/gitx/config.hpp"
#include "lib/gitx/errors.hpp"
#include "lib/gitx/temp.hpp"
#include "lib/gitx/text.hpp"
#include "lib/proctree/proctree.hpp"
#include "lib/base/sync.hpp"

namespace qm::gitx {

namespace {

using steady = std::chrono::steady_clock;

base::Mutex& waitsMu() {
  static base::Mutex m;
  return m;
}
Waits& waitsValue() {
  static Waits w;
  return w;
}

base::Mutex& probeMu() {
  static base::Mutex m;
  return m;
}
std::function<runningAnswer(const std::string&)>& probeValue() {
  static std::function<runningAnswer(const std::string&)> p;
  return p;
}

runningAnswer runningNow(const std::string& name) {
  std::function<runningAnswer(const std::string&)> p;
  {
    base::Lock l(probeMu());
    p = probeValue();
  }
  if (p) return p(name);
  auto a = proctree::Running(name);
  return {a.running, a.known};
}

// An index over this size is refused rather than read into memory.
constexpr int64_t kIndexCap = int64_t(2) << 30;

// Keeps the first bytes of a write's output (for an error that git wrote
// there instead of to its error stream) and drops the rest without stopping git.
class droppedOutput : public output {
 public:
  Status Write(std::string_view b) override {
    if (buf.size() < kKept) buf.append(b.substr(0, kKept - buf.size()));
    return {};
  }
  std::string String() const override { return buf; }

 private:
  static constexpr size_t kKept = 64 << 10;
  std::string buf;
};

bool namesLock(const Error& err) {
  return Contains(err.Text(), "index.lock") || Contains(ErrorOutput(err), "index.lock");
}

// The path git gives for a file of dir's git folder, made absolute.
Result<std::string> gitPath(const Ctx& ctx, const std::string& dir, const std::string& name) {
  auto c = runCapture(ctx, tuning().readTimeout, dir, {"rev-parse", "--git-path", name});
  if (c.err) return Fail(c.err);
  std::string p(base::TrimSpace(c.out));
  if (p.empty()) return Fail(newGitError("git did not say where " + name + " is"));
  if (!base::IsAbs(p)) p = base::Join({dir, p});
  return p;
}

struct fdCloser {
  int fd = -1;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool digestIs(const EVP_MD* md, std::string_view body, std::string_view want) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(body.data(), body.size(), out, &n, md, nullptr) != 1) return false;
  return n == want.size() && std::memcmp(out, want.data(), n) == 0;
}

bool allZero(std::string_view b) {
  for (char c : b)
    if (c != 0) return false;
  return true;
}

}  // namespace

Waits waits() {
  base::Lock l(waitsMu());
  return waitsValue();
}

void setWaits(const Waits& w) {
  base::Lock l(waitsMu());
  waitsValue() = w;
}

void setRunningProbe(std::function<runningAnswer(const std::string&)> probe) {
  base::Lock l(probeMu());
  probeValue() = std::move(probe);
}

// ---- writes ----

std::string indexLockOf(const std::string& dir, const Error& err) {
  if (!err || !namesLock(err)) return {};
  auto p = gitPath(Ctx::Background(), dir, "index.lock");
  return p ? *p : std::string();
}

bool indexHeld(const std::string& lockPath) {
  struct stat st;
  return ::lstat(lockPath.c_str(), &st) == 0;
}

Error lockHeldError(const std::string& lockPath) {
  return newGitError(
      "another git command is using this repository right now; try again in a moment. If nothing is running, " +
      lockPath + " was left behind by one that stopped part way, and deleting it lets git go on.");
}

Status writingIndex(const std::string& dir, const std::string& stdinText, const std::vector<std::string>& env,
                    const Args& args) {
  const Waits w = waits();
  const auto deadline = steady::now() + w.lockWait;
  for (;;) {
    droppedOutput out;
    textInput in(stdinText);
    auto r = runToEnv(Ctx::Background(), tuning().longTimeout, dir, env, &in, out, args);
    if (!r.err) return {};
    std::string lock = indexLockOf(dir, r.err);
    if (lock.empty()) return Fail(r.err);
    if (steady::now() < deadline) {
      std::this_thread::sleep_for(w.lockPoll);
      continue;
    }
    if (!indexHeld(lock)) return Fail(r.err);
    return Fail(lockHeldError(lock));
  }
}

Status WriteIndex(const std::string& dir, const std::string& stdinText, const Args& args) {
  return writingIndex(dir, stdinText, {}, args);
}

Status WriteIndexIn(const std::string& dir, const std::string& indexFile, const std::string& stdinText,
                    const Args& args) {
  return writingIndex(dir, stdinText, {"GIT_INDEX_FILE=" + indexFile}, args);
}

Status WriteIndexWithTodo(const std::string& dir, const std::string& todoPath, const Args& args) {
  if (todoPath.find_first_of("'\n\r") != std::string::npos)
    return Fail(newGitError("the rebase's todo list is in a folder whose name git cannot be given"));
  return writingIndex(dir, "", {"GIT_SEQUENCE_EDITOR=cp '" + todoPath + "'"}, args);
}

lockWaited waitForIndex(const std::string& dir, const Error& err) {
  std::string lock = indexLockOf(dir, err);
  if (lock.empty()) return {};
  const Waits w = waits();
  const auto start = steady::now();
  while (indexHeld(lock) && steady::now() - start < w.lockWait) std::this_thread::sleep_for(w.lockPoll);
  bool held = indexHeld(lock);
  return {std::move(lock), held};
}

// ---- reads ----

bool transientIndexError(const Error& err) {
  if (!err) return false;
  std::string t = err.Text();
  return Contains(t, "index file open failed") || Contains(t, "index: Permission denied");
}

Status retryIndex(const std::function<Status()>& op) {
  const Waits w = waits();
  Status s = op();
  for (int i = 0; i < 3 && !s && transientIndexError(s.error()); ++i) {
    std::this_thread::sleep_for(w.readRetry);
    s = op();
  }
  return s;
}

bool StaleLock(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (std::chrono::system_clock::now() - mtime < waits().staleAge) return false;
  auto a = runningNow("git");
  return a.known && !a.running;
}

// ---- private copies ----

IndexCopy& IndexCopy::operator=(IndexCopy&& o) noexcept {
  if (this != &o) {
    Cleanup();
    folder_ = std::move(o.folder_);
    file_ = std::move(o.file_);
    o.folder_.clear();
  }
  return *this;
}

Status IndexCopy::Cleanup() {
  if (folder_.empty()) return {};
  std::string f = std::move(folder_);
  folder_.clear();
  return dropTemp(f);
}

Result<IndexCopy> CopiedIndex(const Ctx& ctx, const std::string& dir) {
  auto index = gitPath(ctx, dir, "index");
  if (!index) return Fail(index.error());
  auto folder = makeTemp(kIndexPrefix);
  if (!folder) return Fail(folder.error());
  IndexCopy copy(*folder, *folder + "/index");
  if (auto ok = copyIndexRetrying(*index, copy.Path()); !ok) {
    // Before anything is staged there is no index: git reads a missing one as
    // empty, so the copy is missing too.
    struct stat st;
    if (base::HasErrno(ok.error(), ENOENT) && ::lstat(index->c_str(), &st) != 0 && errno == ENOENT) return copy;
    return Fail(ok.error());
  }
  return copy;
}

bool transientOpenError(const Error& err) { return base::HasErrno(err, EACCES) || base::HasErrno(err, EPERM); }

Status copyIndexRetrying(const std::string& source, const std::string& target) {
  Status s = copyIndex(source, target);
  if (!s && transientOpenError(s.error())) {
    std::this_thread::sleep_for(waits().copyRetry);
    s = copyIndex(source, target);
  }
  return s;
}

Status copyIndex(const std::string& source, const std::string& target) {
  fdCloser in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return Fail(base::PathErr("open", source, errno));
  struct stat st;
  if (::fstat(in.fd, &st) != 0) return Fail(base::PathErr("stat", source, errno));
  if (st.st_size > kIndexCap) return Fail(base::Errorf("the index %s is too large to copy", source));
  std::string bytes;
  bytes.reserve(size_t(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::PathErr("read", source, errno));
    }
    if (n == 0) break;
    if (int64_t(bytes.size()) + n > kIndexCap) return Fail(base::Errorf("the index %s is too large to copy", source));
    bytes.append(buf, size_t(n));
  }
  if (!indexIsWhole(bytes)) return Fail(base::New("the index was not read whole"));

  fdCloser out{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (out.fd < 0) return Fail(base::PathErr("open", target, errno));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(out.fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::PathErr("write", target, errno));
    }
    off += size_t(n);
  }
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return Fail(base::PathErr("close", target, errno));
  struct timespec times[2] = {st.st_mtim, st.st_mtim};
  if (::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(base::PathErr("chtimes", target, errno));
  return {};
}

bool indexIsWhole(std::string_view b) {
  if (b.size() < 32 || !b.starts_with("DIRC")) return false;
  if (digestIs(EVP_sha1(), b.substr(0, b.size() - 20), b.substr(b.size() - 20))) return true;
  if (b.size() >= 44 && digestIs(EVP_sha256(), b.substr(0, b.size() - 32), b.substr(b.size() - 32))) return true;
  if (allZero(b.substr(b.size() - 20))) return true;
  if (b.size() >= 44 && allZero(b.substr(b.size() - 32))) return true;
  return false;
}

Status RefreshIndex(const Ctx& ctx, const std::string& dir) {
  if (auto ok = UnsafeReadConfig(ctx, dir); !ok) return ok;
  auto c = runCapture(ctx, tuning().readTimeout, dir, {"update-index", "-q", "--refresh"});
  if (c.err) return Fail(c.err);
  return {};
}

// ---- short status records ----

std::vector<statusRecord> statusRecords(std::string_view text) {
  std::vector<statusRecord> out;
  auto pieces = Split(text, '\0');
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view p = pieces[i];
    if (p.size() <= 3) continue;
    statusRecord r{std::string(p.substr(0, 2)), std::string(p.substr(3)), {}};
    if (r.code.find_first_of("RC") != std::string::npos && i + 1 < pieces.size()) r.from = std::string(pieces[++i]);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace qm::gitx
