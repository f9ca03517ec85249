/*
 * Appends redacted text to a log file, shifts full files through numbered names, and reads them
 * back. Open prepares the folder and a Log; from then on Write does the upkeep, rotating when the
 * next text would not fit and reopening the file when no descriptor is held. The descriptor, the
 * known size, the retry time and the mark of a cut line change together under one lock, which the
 * functions ending in Locked expect to be held. The sinks and LineLogger sit in front: they pass
 * text on and keep no file state.
 */
#include "lib/hostlog/hostlog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "lib/store/store.hpp"
#include "lib/base/sync.hpp"

namespace qm::hostlog {

namespace {

// The cap All hands to each file read. It is far above the default rotation limit because a single
// oversized message is written whole.
constexpr size_t MaxFileRead = 64u << 20;

// Returns 0 or an errno. The fault hook is asked first, with the source path, so an injected error
// leaves the disk untouched.
int renameFile(const std::string& from, const std::string& to) {
  if (int e = store::Fault(store::Op::Rename, from)) return e;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Log::~Log() = default;

// Takes the size from the file itself, so text left by an earlier run counts towards the limit. On
// failure size_ becomes 0, which keeps Write from rotating before a file is open again.
Status Log::openLocked() {
  int e = store::Fault(store::Op::Open, path_);
  // Without waiting: a FIFO in the log's place must not hold up the host.
  base::Fd fd(e ? -1 : ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd) {
    size_ = 0;
    return Fail(base::PathErr("open", path_, e ? e : errno));
  }
  struct stat st {};
  // O_NONBLOCK gets past a FIFO that has a reader, and devices open too, so the type is checked on
  // the open descriptor.
  if (::fstat(fd.get(), &st) != 0) e = errno;
  else if (!S_ISREG(st.st_mode)) e = EINVAL;
  if (e) {
    size_ = 0;
    return Fail(base::PathErr("stat", path_, e));
  }
  fd_ = std::move(fd);
  size_ = st.st_size;
  return {};
}

Status Log::open() {
  base::Lock l(mu_);
  return openLocked();
}

// Moves the current file aside first: if that fails, the older files have not been touched and the
// same file is reopened and grows past the limit. Only then is ".4" dropped, the rest shifted, and
// the moved file made ".1". With ENOENT there is no current file, so the shift leaves ".1" vacant.
void Log::rotateLocked() {
  fd_.Close();
  std::string rotating = path_ + ".rotating";
  int e = renameFile(path_, rotating);
  if (e == 0 || e == ENOENT) {
    (void)::unlink((path_ + ".4").c_str());
    // Counts down so that each target name is already free: ".3" to ".4", ".2" to ".3", ".1" to
    // ".2". Counting up would overwrite files not yet moved. A missing file just leaves a gap.
    for (int i = 3; i >= 1; --i)
      (void)renameFile(path_ + "." + std::to_string(i), path_ + "." + std::to_string(i + 1));
    if (e == 0) (void)renameFile(rotating, path_ + ".1");
  } else {
    // Without this delay every further write past the limit would try the rename again.
    retryAt_ = now_->Now() + std::chrono::seconds(60);
  }
  (void)openLocked();
}

// Redaction runs before the lock is taken, and the limit is measured on the redacted text, while
// the result is the length of b.
Result<size_t> Log::Write(std::string_view b) {
  std::string text = redact::Text(b);
  base::Lock l(mu_);
  if (closed_) return b.size();
  // With max_ at 100 and 61 bytes in the file, another 61 make 122 and rotate; a sum of exactly
  // 100 stays.
  if (size_ > 0 && size_ + int64_t(text.size()) > max_ && now_->Now() >= retryAt_) rotateLocked();
  if (!fd_ && !openLocked()) return b.size();
  // Ends the fragment an earlier failed write left behind, so this text starts on its own line.
  if (cut_) text.insert(text.begin(), '\n');
  size_t done = 0;
  int e = store::Fault(store::Op::Write, path_);
  while (!e && done < text.size()) {
    ssize_t n = ::write(fd_.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) e = errno;
    else if (n == 0) e = EIO;
    else done += size_t(n);
  }
  size_ += int64_t(done);
  // An error before the first byte leaves cut_ as it was, so a newline still owed is not
  // forgotten.
  if (!e) cut_ = false;
  else if (done > 0) cut_ = true;
  return b.size();
}

Status Log::Close() {
  base::Lock l(mu_);
  // Set even if closing fails; Write tests it before it would reopen the file.
  closed_ = true;
  if (int e = fd_.Close()) return Fail(base::PathErr("close", path_, e));
  return {};
}

Result<std::vector<std::string>> Log::Tail(size_t n) {
  base::Lock l(mu_);
  std::vector<std::string> lines;
  base::Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return lines;
    return Fail(base::PathErr("open", path_, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(base::PathErr("stat", path_, errno));
  size_t size = size_t(st.st_size);
  // For a file of 1 MiB this reads 262144 bytes from offset 786432.
  size_t want = std::min(size, TailWindow);
  std::string buf(want, '\0');
  size_t got = 0;
  while (got < want) {
    ssize_t r = ::pread(fd.get(), buf.data() + got, want - got, off_t(size - want + got));
    if (r < 0 && errno == EINTR) continue;
    // A file that shrank meanwhile, or a read error, ends the loop, and what was read so far is
    // used.
    if (r <= 0) break;
    got += size_t(r);
  }
  fd.Close();
  buf.resize(got);
  std::string_view text(buf);
  // The window may begin inside a line, so everything through its first newline is dropped;
  // without a newline nothing is left.
  if (size > TailWindow) {
    auto nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return lines;
  size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    lines.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - ptrdiff_t(n));
  return lines;
}

int64_t Log::Size() {
  base::Lock l(mu_);
  int64_t total = 0;
  for (int i = 0; i <= 4; ++i) {
    std::string p = i == 0 ? path_ : path_ + "." + std::to_string(i);
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) total += st.st_size;
  }
  return total;
}

Result<std::string> Log::All() {
  base::Lock l(mu_);
  std::string out;
  for (int i = 4; i >= 0; --i) {
    std::string p = i == 0 ? path_ : path_ + "." + std::to_string(i);
    auto r = store::ReadCapped(p, MaxFileRead);
    if (!r) return Fail(r.error());
    if (*r) out += **r;
  }
  return out;
}

Opened Open(const std::string& dataDir, Options o) {
  std::string dir = dataDir + "/logs";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {nullptr, base::PathErr("mkdir", dir, errno)};
  struct stat st;
  // EEXIST also comes back when the name is taken by something that is not a folder.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {nullptr, base::PathErr("mkdir", dir, ENOTDIR)};
  auto log = std::make_shared<Log>(dir + "/host.log", o);
  auto r = log->open();
  return {log, r ? Error() : r.error()};
}

Result<size_t> beside::Write(std::string_view b) {
  if (log_) (void)log_->Write(b);
  if (second_) (void)second_(b);
  return b.size();
}

redact::Sink Beside(std::shared_ptr<Log> log, redact::Sink second) {
  auto w = std::make_shared<beside>(std::move(log), std::move(second));
  // The lambda shares ownership of w, so the pair lives as long as any copy of the sink.
  return [w](std::string_view b) { return w->Write(b); };
}

redact::Sink Stderr() {
  return [](std::string_view b) -> Result<size_t> {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::write(2, b.data() + done, b.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(base::PathErr("write", "/dev/stderr", n < 0 ? errno : EIO));
      done += size_t(n);
    }
    return b.size();
  };
}

void LineLogger::Print(std::string_view line) {
  time_t secs = std::chrono::system_clock::to_time_t(clock_.Now());
  struct tm t {};
  localtime_r(&secs, &t);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  std::string out = prefix_;
  out += stamp;
  out.append(line);
  // The stamp makes out non-empty even for an empty line, so back() is valid.
  if (out.back() != '\n') out += '\n';
  (void)out_(out);
}

}  // namespace qm::hostlog
