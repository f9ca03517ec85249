#include "host/files/access.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "host/api/errors.hpp"
#include "host/files/confine.hpp"
#include "host/files/state.hpp"
#include "host/files/watchonly.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/base/writeall.hpp"
#include "lib/id/id.hpp"
#include "lib/base/sync.hpp"

namespace qm::files {

namespace {

using api::Errorf;

Error invalid(std::string_view msg) { return base::Coded("invalid", std::string(msg)); }
Error conflict(std::string_view msg) { return base::Coded("conflict", std::string(msg)); }
Error stateFolder() { return base::Coded("forbidden", std::string(MsgStateFolder)); }

bool missing(const Error& e) { return base::HasErrno(e, ENOENT); }

}  // namespace

Result<std::string> readUpTo(int fd, size_t limit, size_t hint) {
  // The size the file had when looked at, plus one byte to see its end.
  std::string out(std::min(limit, std::max<size_t>(hint, 4095) + 1), '\0');
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= limit) break;
      out.resize(std::min(limit, out.size() * 2));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::Errno(errno));
    }
    if (n == 0) break;
    got += size_t(n);
  }
  out.resize(got);
  return out;
}

namespace {

// Replaces the file at rel with bytes atomically: a temporary file beside it,
// written, given its mode, flushed and closed, then renamed over it. A reader
// sees the whole old file or the whole new one; a failure leaves no temporary
// file behind.
Status replace(const confine::Root& root, const std::string& rel, std::string_view bytes, mode_t mode) {
  const std::string dir = base::Dir(rel);
  const std::string tmp = base::Join({dir, std::string(SavePrefix) + id::New(6)});
  auto f = root.OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!f) return Fail(f.error());
  auto drop = [&](const Error& e) -> Status {
    (void)root.Remove(tmp);
    return Fail(e);
  };
  if (auto w = base::WriteAll(f->get(), bytes); !w) return drop(base::PathErr("write", tmp, w.error()));
  if (::fchmod(f->get(), mode) != 0) return drop(base::PathErr("chmod", tmp, errno));
  if (::fsync(f->get()) != 0) return drop(base::PathErr("sync", tmp, errno));
  int fd = f->Release();
  if (::close(fd) != 0 && errno != EINTR) return drop(base::PathErr("close", tmp, errno));
  if (auto r = root.Rename(tmp, rel); !r) return drop(r.error());
  // The new name is durable once its folder is.
  if (auto d = root.OpenFile(dir, O_RDONLY | O_DIRECTORY)) (void)::fsync(d->get());
  return {};
}

// Whether the relative path from a to b, both compared without case, is local
// and not "." (b lies inside a).
bool insideOf(const std::string& a, const std::string& b) {
  auto r = base::Rel(base::Lower(a), base::Lower(b));
  return r && *r != "." && base::IsLocal(*r);
}

}  // namespace

Error tooLarge() { return Errorf(api::CodeTooLarge, MsgTooLarge, 5); }

base::Mutex& writeLock() {
  static base::Mutex mu;
  return mu;
}

Error fsError(const Error& err) {
  if (!err || api::AsCoded(err)) return err;
  if (base::Is(err, confine::ErrEscapes())) return invalid(MsgLeadsOutside);
  // A part of the path that is a file is as missing as a missing part.
  if (base::HasErrno(err, ENOENT) || base::HasErrno(err, ENOTDIR)) return base::Coded("not_found", std::string(MsgNothing));
  if (base::HasErrno(err, EEXIST) || base::HasErrno(err, ENOTEMPTY)) return conflict(MsgExists);
  if (base::HasErrno(err, EACCES) || base::HasErrno(err, EPERM)) return invalid(MsgPermission);
  if (base::HasErrno(err, EXDEV)) return invalid(MsgLeadsOutside);
  if (base::HasErrno(err, ENAMETOOLONG)) return invalid(MsgPathTooLong);
  // A loop of links swapped in after the path was followed by hand.
  if (base::HasErrno(err, ELOOP)) return invalid(MsgTooManyLinks);
  return err;
}

Status within(const std::string& folder, const std::function<Status(const confine::Root&)>& op) {
  auto root = confine::Root::Open(folder);
  if (!root) return Fail(fsError(root.error()));
  auto r = op(*root);
  if (!r) return Fail(fsError(r.error()));
  return {};
}

std::string Version(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr)) throw std::bad_alloc();
  return base::Hex(md, n);
}

// ---- listing ----

Result<proto::TreeResult> Tree(const std::string& folder, const std::string& path) {
  auto clean = Clean(path);
  if (!clean) return Fail(clean.error());
  if (auto r = refuse(folder, {*clean}); !r) return Fail(r.error());
  shield sh(folder);
  proto::TreeResult out;
  auto st = within(folder, [&](const confine::Root& root) -> Status {
    auto at = reach(root, folder, *clean);
    if (!at) return Fail(at.error());
    auto dir = root.OpenRoot(*at);
    if (!dir) {
      if (missing(dir.error()) || base::HasErrno(dir.error(), ENAMETOOLONG)) return Fail(dir.error());
      return Fail(invalid(MsgNotFolder));
    }
    // Only the first entries in listing order can be shown, so no more than
    // that many are held however large the folder is.
    struct Candidate {
      std::string lower;
      confine::DirEntry e;
    };
    auto before = [](const Candidate& x, const Candidate& y) {
      if (x.e.IsDir() != y.e.IsDir()) return x.e.IsDir();
      if (x.lower != y.lower) return x.lower < y.lower;
      return x.e.name < y.e.name;
    };
    std::vector<Candidate> kept;
    size_t shown = 0;
    auto read = dir->ReadDir(".", [&](const confine::DirEntry& e) {
      if (base::EqualFold(e.name, ".git") || sh.hides(base::Join({*at, e.name}))) return true;
      ++shown;
      Candidate c{base::Lower(e.name), e};
      if (kept.size() < MaxTreeEntries) {
        kept.push_back(std::move(c));
        std::push_heap(kept.begin(), kept.end(), before);
      } else if (before(c, kept.front())) {
        std::pop_heap(kept.begin(), kept.end(), before);
        kept.back() = std::move(c);
        std::push_heap(kept.begin(), kept.end(), before);
      }
      return true;
    });
    if (!read) return Fail(read.error());
    std::sort_heap(kept.begin(), kept.end(), before);
    out.Truncated = shown > kept.size();
    size_t bytes = 0;
    for (const auto& [lower, e] : kept) {
      const std::string rel = base::Join({*at, e.name});
      std::string name = base::NFC(e.name);
      if (bytes + name.size() + TreeEntryOverhead > MaxTreeBytes) {
        out.Truncated = true;
        break;
      }
      bytes += name.size() + TreeEntryOverhead;
      proto::Entry en;
      en.Name = std::move(name);
      bool link = e.IsLink();
      if (!link && e.type == 0) link = bool(dir->Readlink(e.name));
      if (link) {
        en.Kind = "symlink";
        if (auto to = reach(root, folder, rel)) {
          auto s = root.Stat(*to);
          if (s && S_ISDIR(s->st_mode) && !InGit(folder, *to)) en.Target = "dir";
        }
      } else if (e.IsDir()) {
        en.Kind = "dir";
      } else {
        en.Kind = "file";
        struct stat s;
        if (::fstatat(dir->fd(), e.name.c_str(), &s, AT_SYMLINK_NOFOLLOW) == 0) en.Size = int64_t(s.st_size);
      }
      out.Entries.push_back(std::move(en));
    }
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

// ---- reading ----

Result<std::string> readRegular(const confine::Root& root, const std::string& rel, size_t most) {
  most = std::min(most, size_t(MaxFileBytes));
  auto s = root.Stat(rel);
  if (!s) return Fail(s.error());
  if (!S_ISREG(s->st_mode)) return Fail(invalid(MsgNotFile));
  if (s->st_size > off_t(most)) return Fail(tooLarge());
  // Without blocking, and checked again on the descriptor: something swapped in
  // since the look (a pipe, say) must not hang the read.
  auto f = root.OpenFile(rel, O_RDONLY | O_NONBLOCK);
  if (!f) return Fail(f.error());
  struct stat fs;
  if (::fstat(f->get(), &fs) != 0) return Fail(base::PathErr("stat", rel, errno));
  if (!S_ISREG(fs.st_mode)) return Fail(invalid(MsgNotFile));
  if (isStateFile(f->get())) return Fail(stateFolder());
  auto b = readUpTo(f->get(), most + 1, size_t(std::max<off_t>(fs.st_size, 0)));
  if (!b) return Fail(base::PathErr("read", rel, b.error()));
  if (b->size() > most) return Fail(tooLarge());
  return b;
}

Result<std::string> ReadAtMost(const std::string& folder, const std::string& path, size_t most) {
  auto clean = Clean(path);
  if (!clean) return Fail(clean.error());
  if (auto r = refuse(folder, {*clean}); !r) return Fail(r.error());
  std::string out;
  auto st = within(folder, [&](const confine::Root& root) -> Status {
    auto at = reach(root, folder, *clean);
    if (!at) return Fail(at.error());
    auto b = readRegular(root, *at, most);
    if (!b) return Fail(b.error());
    out = std::move(*b);
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

ManyReads::ManyReads(std::string folder)
    : folder_(std::move(folder)), root_(confine::Root::Open(folder_)), shield_(folder_) {}

Result<std::string> ManyReads::AtMost(const std::string& path, size_t most) {
  auto clean = Clean(path);
  if (!clean || *clean == "." || !root_ || shield_.hides(*clean)) return ReadAtMost(folder_, path, most);
  // With no link on the way the path is the file's own, below the folder: the
  // shield's answer is what refuse would give, and the checks of readRegular
  // are made on the open descriptor.
  auto f = root_->OpenPlain(*clean, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat fs;
  if (!f || ::fstat(f->get(), &fs) != 0 || !S_ISREG(fs.st_mode)) return ReadAtMost(folder_, path, most);
  most = std::min(most, size_t(MaxFileBytes));
  if (fs.st_size > off_t(most)) return Fail(tooLarge());
  if (isStateFile(f->get())) return Fail(stateFolder());
  auto b = readUpTo(f->get(), most + 1, size_t(fs.st_size));
  if (!b) return Fail(base::PathErr("read", *clean, b.error()));
  if (b->size() > most) return Fail(tooLarge());
  return b;
}

Result<Content> Read(const std::string& folder, const std::string& path) {
  auto b = ReadAtMost(folder, path, MaxFileBytes);
  if (!b) return Fail(b.error());
  Content out;
  out.bytes = std::move(*b);
  out.version = Version(out.bytes);
  return out;
}

Result<int64_t> Size(const std::string& folder, const std::string& path) {
  auto clean = Clean(path);
  if (!clean) return Fail(clean.error());
  if (auto r = refuse(folder, {*clean}); !r) return Fail(r.error());
  int64_t n = 0;
  auto st = within(folder, [&](const confine::Root& root) -> Status {
    auto at = reach(root, folder, *clean);
    if (!at) return Fail(at.error());
    auto s = root.Stat(*at);
    if (!s) return Fail(s.error());
    n = std::min<int64_t>(int64_t(s->st_size), MaxFileBytes);
    return {};
  });
  if (!st) return Fail(st.error());
  return n;
}

Result<std::string> Folder(const std::string& folder, const std::string& path) {
  auto clean = Clean(path);
  if (!clean) return Fail(clean.error());
  if (auto r = refuse(folder, {*clean}); !r) return Fail(r.error());
  std::string out;
  auto st = within(folder, [&](const confine::Root& root) -> Status {
    auto at = reach(root, folder, *clean);
    if (!at) return Fail(at.error());
    auto s = root.Stat(*at);
    if (!s || !S_ISDIR(s->st_mode)) return Fail(Errorf(api::CodeInvalid, MsgNoRunFolder, *clean));
    out = base::Join({folder, *at});
    return {};
  });
  if (!st) return Fail(st.error());
  if (InGit(folder, *clean)) return Fail(invalid(MsgRunInGit));
  return out;
}

// ---- changing ----

Status Write(const std::string& folder, const std::string& path, const std::string& expected,
             std::string_view bytes) {
  auto clean = cleanChange(path);
  if (!clean) return Fail(clean.error());
  return WriteCleaned(folder, *clean, expected, bytes);
}

Status WriteCleaned(const std::string& folder, const std::string& clean, const std::string& expected,
                    std::string_view bytes) {
  if (bytes.size() > size_t(MaxFileBytes)) return Fail(tooLarge());
  if (auto r = refuse(folder, {clean}); !r) return Fail(r.error());
  base::Lock lock(writeLock());
  return within(folder, [&](const confine::Root& root) -> Status {
    auto at = guardGit(root, folder, clean, true);
    if (!at) return Fail(at.error());
    mode_t mode = 0644;
    auto s = root.Stat(*at);
    if (!s) {
      if (!missing(s.error())) return Fail(s.error());
      if (!expected.empty()) return Fail(conflict(MsgDeleted));
    } else {
      if (expected.empty()) return Fail(conflict(MsgExists));
      auto old = readRegular(root, *at);
      if (!old) return Fail(old.error());
      if (Version(*old) != expected) return Fail(conflict(MsgChanged));
      mode = s->st_mode & 0777;
    }
    return replace(root, *at, bytes, mode);
  });
}

Status Create(const std::string& folder, const std::string& path, const std::string& kind,
              std::string_view content) {
  auto clean = cleanChange(path);
  if (!clean) return Fail(clean.error());
  if (auto r = refuse(folder, {*clean}); !r) return Fail(r.error());
  if (content.size() > MaxNewContent || (!content.empty() && kind != "file"))
    return Fail(Errorf(api::CodeInvalid, MsgNewContent, 64));
  if (kind != "file" && kind != "dir") return Fail(invalid(MsgOnlyFileOrFolder));
  return within(folder, [&](const confine::Root& root) -> Status {
    auto at = guardGit(root, folder, *clean, false);
    if (!at) return Fail(at.error());
    if (kind == "dir") return root.Mkdir(*at, 0755);
    auto f = root.OpenFile(*at, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (!f) return Fail(f.error());
    Status w = base::WriteAll(f->get(), content);
    int fd = f->Release();
    if (::close(fd) != 0 && errno != EINTR && w) w = Fail(base::Errno(errno));
    if (!w) {
      // No half-written new file stays behind.
      (void)root.Remove(*at);
      return Fail(base::PathErr("write", *at, w.error()));
    }
    return {};
  });
}

Status Rename(const confine::Root& root, const std::string& from, const std::string& to) {
  auto src = root.Lstat(from);
  if (!src) return Fail(src.error());
  auto dst = root.Lstat(to);
  if (dst) {
    // A change of letter case on a disk that ignores case names the same object.
    bool sameObject = from != to && base::EqualFold(from, to) && dst->st_dev == src->st_dev &&
                      dst->st_ino == src->st_ino;
    if (!sameObject) return Fail(conflict(MsgExists));
    return root.Rename(from, to);
  }
  if (!missing(dst.error())) return Fail(dst.error());
  // Something that appears at the destination meanwhile is not overwritten.
  return root.Rename(from, to, RENAME_NOREPLACE);
}

Status betweenPaths(const std::string& folder, const std::string& from, const std::string& to,
                    std::string_view verb, const BetweenOp& op) {
  auto a = cleanChange(from);
  if (!a) return Fail(a.error());
  auto b = cleanChange(to);
  if (!b) return Fail(b.error());
  if (auto r = refuse(folder, {*a, *b}); !r) return Fail(r.error());
  auto checks = [&](const std::string& x, const std::string& y) -> Status {
    if (holds(base::Join({folder, x}))) return Fail(stateFolder());
    if (insideOf(x, y)) return Fail(Errorf(api::CodeInvalid, MsgIntoItself, verb));
    return {};
  };
  if (auto r = checks(*a, *b); !r) return r;
  base::Lock lock(writeLock());
  return within(folder, [&](const confine::Root& root) -> Status {
    auto x = guardGit(root, folder, *a, false);
    if (!x) return Fail(x.error());
    auto y = guardGit(root, folder, *b, false);
    if (!y) return Fail(y.error());
    if (auto r = checks(*x, *y); !r) return r;
    return op(root, *x, *y);
  });
}

Status Delete(const std::string& folder, const std::string& path) {
  auto clean = cleanChange(path);
  if (!clean) return Fail(clean.error());
  if (auto r = refuse(folder, {*clean}); !r) return Fail(r.error());
  if (holds(base::Join({folder, *clean}))) return Fail(stateFolder());
  base::Lock lock(writeLock());
  return within(folder, [&](const confine::Root& root) -> Status {
    auto at = guardGit(root, folder, *clean, false);
    if (!at) return Fail(at.error());
    if (auto s = root.Lstat(*at); !s) return Fail(s.error());
    // Level by level through folder descriptors, never following a link.
    return root.RemoveAll(*at);
  });
}

}  // namespace qm::files
