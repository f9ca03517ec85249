// The copy of a file or folder within a checkout.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "host/api/errors.hpp"
#include "host/files/access.hpp"
#include "host/files/folders.hpp"
#include "host/files/state.hpp"
#include "host/files/walk.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"

namespace qm::files {

namespace {

using api::Errorf;

constexpr size_t CopyStep = 1 << 20;

// One line of a copy plan, in the order the source is walked.
struct copied {
  std::string rel;  // relative to the copy's source; "" for the source itself
  bool dir = false;
  mode_t mode = 0;  // the nine permission bits
  int64_t size = 0;
};

Error notCopied(const std::string& path) { return Errorf(api::CodeInvalid, MsgNotCopied, path); }

// Every entry of the source, checked before anything is written.
Result<std::vector<copied>> copyPlan(const confine::Root& root, const std::string& from) {
  std::vector<copied> plan;
  Error refused;
  int64_t total = 0;
  auto r = walkTree(root, from, [&](const std::string& rel, const struct stat& st) {
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      refused = notCopied(base::Join({from, rel}));
      return Step::Stop;
    }
    if (plan.size() >= MaxCopyEntries) {
      refused = Errorf(api::CodeTooLarge, MsgCopyEntries, int(MaxCopyEntries));
      return Step::Stop;
    }
    total += int64_t(st.st_size);
    if (total > MaxCopyBytes) {
      refused = Errorf(api::CodeTooLarge, MsgCopyBytes, int(MaxCopyBytes / (1024 * 1024)));
      return Step::Stop;
    }
    plan.push_back({rel, S_ISDIR(st.st_mode), mode_t(st.st_mode & 0777), int64_t(st.st_size)});
    return Step::Go;
  });
  if (!r) return Fail(r.error());
  if (refused) return Fail(refused);
  return plan;
}

Status writeAll(int fd, const char* p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(base::Errno(errno));
    }
    p += w;
    n -= size_t(w);
    at += w;
  }
  return {};
}

// Copies the bytes of src into dst, at most size + 1 of them; holes of a
// sparse file stay holes. Gives the length copied.
Result<int64_t> copyBytes(int src, int dst, int64_t size, std::string& buf, const std::string& srcName,
                          const std::string& dstName) {
  const int64_t limit = size + 1;
  int64_t off = 0;
  bool sparse = true;
  while (off < limit) {
    int64_t from = off, until = limit;
    if (sparse) {
      off_t d = ::lseek(src, off, SEEK_DATA);
      if (d < 0) {
        if (errno == ENXIO) break;  // only a hole from here to the end
        sparse = false;             // the file system cannot tell
      } else {
        from = d;
        off_t h = ::lseek(src, d, SEEK_HOLE);
        if (h > d) until = std::min<int64_t>(limit, h);
      }
    }
    if (from >= limit) {
      off = from;
      break;
    }
    bool ended = false;
    while (from < until) {
      ssize_t n = ::pread(src, buf.data(), size_t(std::min<int64_t>(until - from, int64_t(buf.size()))), from);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(base::PathErr("read", srcName, errno));
      }
      if (n == 0) {
        ended = true;
        break;
      }
      if (auto w = writeAll(dst, buf.data(), size_t(n), from); !w) return Fail(base::PathErr("write", dstName, w.error()));
      from += n;
    }
    off = from;
    if (ended) break;
  }
  // The length is the file's own: a hole at its end is kept by the length.
  struct stat st;
  if (::fstat(src, &st) != 0) return Fail(base::PathErr("stat", srcName, errno));
  int64_t length = std::max<int64_t>(off, std::min<int64_t>(int64_t(st.st_size), limit));
  if (length > size) return length;
  if (::ftruncate(dst, length) != 0) return Fail(base::PathErr("truncate", dstName, errno));
  return length;
}

// Copies one regular file to a new file with the mode; created tells whether
// the new file was made.
Status copyFile(const confine::Root& root, const std::string& src, const std::string& dst, mode_t mode, int64_t size,
                std::string& buf, bool& created) {
  // Without waiting on the open, and never through a link swapped in since the plan.
  auto in = root.OpenFile(src, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!in) {
    if (base::HasErrno(in.error(), ELOOP)) return Fail(notCopied(src));
    return Fail(in.error());
  }
  struct stat st;
  if (::fstat(in->get(), &st) != 0) return Fail(base::PathErr("stat", src, errno));
  if (!S_ISREG(st.st_mode)) return Fail(notCopied(src));
  if (isStateFile(in->get())) return Fail(Errorf(api::CodeForbidden, MsgStateFolder));
  auto out = root.OpenFile(dst, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!out) return Fail(out.error());
  created = true;
  // The mode whatever the umask.
  if (::fchmod(out->get(), mode) != 0) return Fail(base::PathErr("chmod", dst, errno));
  auto n = copyBytes(in->get(), out->get(), size, buf, src, dst);
  if (!n) return Fail(n.error());
  if (*n > size) return Fail(Errorf(api::CodeConflict, MsgGrew, src));
  int fd = out->Release();
  if (::close(fd) != 0 && errno != EINTR) return Fail(base::PathErr("close", dst, errno));
  return {};
}

Status makeFolder(const confine::Root& root, const std::string& rel, bool& created) {
  if (auto r = root.Mkdir(rel, 0755); !r) return r;
  created = true;
  // rwxr-xr-x whatever the umask.
  auto d = root.OpenFile(rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!d) return Fail(d.error());
  if (::fchmod(d->get(), 0755) != 0) return Fail(base::PathErr("chmod", rel, errno));
  return {};
}

}  // namespace

Status Copy(const confine::Root& root, const std::string& from, const std::string& to) {
  auto src = root.Lstat(from);
  if (!src) return Fail(src.error());
  if (!S_ISDIR(src->st_mode) && !S_ISREG(src->st_mode)) return Fail(notCopied(from));
  if (auto dst = root.Lstat(to); dst) return Fail(Errorf(api::CodeConflict, MsgExists));
  else if (!base::HasErrno(dst.error(), ENOENT)) return Fail(dst.error());

  auto plan = copyPlan(root, from);
  if (!plan) return Fail(plan.error());
  bool made = false;
  std::string buf;  // grown to the largest file, at most a step
  for (const auto& line : *plan) {
    if (size_t want = size_t(std::min<int64_t>(line.size + 1, CopyStep)); !line.dir && buf.size() < want)
      buf.resize(want);
    const std::string dst = base::Join({to, line.rel});
    bool created = false;
    Status r = line.dir ? makeFolder(root, dst, created)
                        : copyFile(root, base::Join({from, line.rel}), dst, line.mode, line.size, buf, created);
    made = made || created;
    if (!r) {
      // The first entry is made exclusively: when it could not be made,
      // whatever is at the destination is not the copy's.
      if (made) (void)root.RemoveAll(to);
      return r;
    }
  }
  return {};
}

}  // namespace qm::files
