#include "host/history/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "lib/base/rfc3339.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/confine/root.hpp"
#include "lib/json/record.hpp"
#include "lib/store/store.hpp"
#include "proto/records.hpp"
#include "lib/base/sync.hpp"

namespace qm::history {

namespace fs = std::filesystem;

namespace {

// A line of the log: an op and the entry's fields in one flat object.
struct line {
  std::string Op;
  std::string ID;
  std::string Dir;
  std::string Path;
  std::string At;
  proto::HistoryAuthor By;
  std::string Hash;
  int64_t Size = 0;
  bool Restored = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("op", &line::Op),     json::Field("id", &line::ID),
                      json::Field("dir", &line::Dir),   json::Field("path", &line::Path),
                      json::Field("at", &line::At),     json::Field("by", &line::By),
                      json::Field("hash", &line::Hash), json::Field("size", &line::Size),
                      json::Field("restored", &line::Restored, json::OmitEmpty)};
  }
};

// The next-id marker.
struct marker {
  std::string Op;
  std::string ID;
  static constexpr auto JsonFields() { return std::tuple{json::Field("op", &marker::Op), json::Field("id", &marker::ID)}; }
};

constexpr std::string_view OpAdd = "add";
constexpr std::string_view OpUpdate = "update";
constexpr std::string_view OpNext = "next";

// A line with its line feed may hold 1 MiB of text plus the line end.
constexpr size_t MaxLine = 1048577;

std::optional<uint64_t> decimal(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Reads a file line by line through a 64 KiB buffer. A line longer than
// MaxLine (its line feed counted) is read to its end and given as empty.
class lineReader {
 public:
  explicit lineReader(int fd) : fd_(fd) {}
  // The next line without its line feed; false at the end. A read error is kept
  // in err().
  bool next(std::string& out) {
    out.clear();
    bool over = false;
    bool any = false;
    for (;;) {
      if (pos_ == len_) {
        if (eof_) break;
        ssize_t n = ::read(fd_, buf_, sizeof buf_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err_ = errno;
          return false;
        }
        if (n == 0) {
          eof_ = true;
          break;
        }
        pos_ = 0;
        len_ = size_t(n);
      }
      any = true;
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      size_t take = nl ? size_t(static_cast<const char*>(nl) - start) : len_ - pos_;
      if (!over) {
        if (out.size() + take + (nl ? 1 : 0) > MaxLine) {
          over = true;
          out.clear();
          out.shrink_to_fit();
        } else {
          out.append(start, take);
        }
      }
      pos_ += take;
      if (nl) {
        ++pos_;
        if (over) out.clear();
        return true;
      }
    }
    if (over) out.clear();
    return any;
  }
  int err() const { return err_; }

 private:
  int fd_;
  char buf_[65536];
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  int err_ = 0;
};

Status makeDir(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Fail(base::PathErr("mkdir", path, ec.value()));
  if (::chmod(path.c_str(), 0700) != 0) return Fail(base::PathErr("chmod", path, errno));
  return {};
}

// The folder made first (0700), then the store's atomic write.
Status writeFile(const std::string& path, std::string_view bytes) {
  if (auto st = makeDir(base::Dir(path)); !st) return st;
  return store::writeAtomic(path, bytes);
}

// A blob's stamp, taken only when its times are settled: 50 ms old, so a
// later change within the file system's clock step still changes the stamp.
std::optional<blobStamp> settledStamp(const struct stat& st) {
  constexpr int64_t settled = 50'000'000;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t before = int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec - settled;
  blobStamp s = stampOf(st);
  if (s.mtime >= before || s.ctime >= before) return std::nullopt;
  return s;
}

// Whether the blob holds exactly these bytes; stamp is set when it does and
// has settled.
bool sameBlob(const std::string& path, std::string_view content, std::optional<blobStamp>& stamp) {
  confine::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) != content.size()) return false;
  std::string have(content.size(), '\0');
  size_t got = 0;
  while (got < have.size()) {
    ssize_t n = ::pread(fd.get(), have.data() + got, have.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  char more;
  if (::pread(fd.get(), &more, 1, off_t(got)) != 0 || have != content) return false;
  stamp = settledStamp(st);
  return true;
}

}  // namespace

blobStamp stampOf(const struct stat& st) {
  return {uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size),
          int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

const Error& ErrGone() {
  static const Error e = base::New("that version is no longer kept");
  return e;
}

const Error& ErrNotHash() {
  static const Error e = base::New("history: not a content hash");
  return e;
}

const Error& ErrBlobTooLarge() {
  static const Error e = base::New("history: a kept content is larger than any the book keeps");
  return e;
}

Result<std::string> blobPath(const std::string& dir, std::string_view hash) {
  if (hash.size() <= 2 || !base::IsLocal(hash) || base::Base(hash) != hash || hash.find('/') != hash.npos)
    return Fail(ErrNotHash());
  return dir + "/blobs/" + std::string(hash.substr(0, 2)) + "/" + std::string(hash);
}

std::string encodeLine(std::string_view op, const Entry& e) {
  line l{std::string(op), e.ID, e.Dir, e.Path, base::FormatRFC3339Local(e.At, true), e.By, e.Hash, e.Size, e.Restored};
  return json::Encode(l);
}

void OnFewThreads(size_t n, const std::function<void(size_t from, size_t to)>& part) {
  constexpr size_t perThread = 16, mostThreads = 4;
  size_t threads = std::clamp<size_t>(n / perThread, 1, mostThreads);
  size_t share = (n + threads - 1) / threads;
  std::vector<std::jthread> helpers;
  for (size_t t = 1; t < threads; ++t) {
    size_t from = t * share, to = std::min(n, from + share);
    if (from >= to) break;
    try {
      helpers.emplace_back([&part, from, to] { part(from, to); });
    } catch (const std::system_error&) {
      part(from, to);  // no thread to spare: this one does it
    }
  }
  part(0, std::min(n, share));
}  // the helpers are joined here

Result<std::unique_ptr<DiskStore>> OpenDisk(const std::string& dir) {
  if (auto st = makeDir(dir + "/blobs"); !st) return Fail(st.error());
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(base::PathErr("chmod", dir, errno));
  return std::make_unique<DiskStore>(dir);
}

Status DiskStore::append(std::string_view op, const Entry& e) {
  return store::AppendLine(dir_ + "/log.jsonl", encodeLine(op, e));
}

Status DiskStore::Add(const Entry& e, std::string_view content) {
  base::Lock l(mu_);
  auto path = blobPath(dir_, e.Hash);
  if (!path) return Fail(path.error());
  // Equal bytes already there are shared; anything else under this name (a
  // damaged or cut blob) is replaced, so the new version reads back whole.
  auto have = store::ReadCapped(*path, content.size());
  if (!have || !*have || **have != content)
    if (auto st = writeFile(*path, content); !st) return st;
  return append(OpAdd, e);
}

Status Store::AddAll(const std::vector<std::pair<Entry, std::string_view>>& adds) {
  for (const auto& [e, content] : adds)
    if (auto st = Add(e, content); !st) return st;
  return {};
}

Status DiskStore::AddAll(const std::vector<std::pair<Entry, std::string_view>>& adds) {
  if (adds.empty()) return {};
  base::Lock l(mu_);
  // Each content once, under its blob's name.
  struct blob {
    std::string path;
    std::string_view hash, content;
    bool there = false;                // the same bytes are kept already
    std::optional<blobStamp> known;  // when it last compared equal
    std::optional<blobStamp> stamp;  // of the blob that compared equal now, once settled
  };
  std::vector<blob> named;
  std::unordered_set<std::string_view> seen;
  std::string lines;
  for (const auto& [e, content] : adds) {
    auto path = blobPath(dir_, e.Hash);
    if (!path) return Fail(path.error());
    if (!lines.empty()) lines += '\n';
    lines += encodeLine(OpAdd, e);
    if (seen.insert(e.Hash).second) named.push_back({std::move(*path), e.Hash, content, false, std::nullopt, std::nullopt});
  }
  // As Add: equal bytes already there are shared, anything else replaced. A
  // kept blob is read back to be compared, on a few threads, unless it is
  // untouched since it last compared equal.
  for (auto& b : named)
    if (auto known = checked_.find(std::string(b.hash)); known != checked_.end()) b.known = known->second;
  OnFewThreads(named.size(), [&named](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      auto& b = named[i];
      try {
        struct stat st;
        if (b.known && ::lstat(b.path.c_str(), &st) == 0 && stampOf(st) == *b.known) {
          b.there = true;
          continue;
        }
        b.there = sameBlob(b.path, b.content, b.stamp);
      } catch (...) {
        b.there = false;  // written again: never wrong
      }
    }
  });
  std::vector<store::FileBytes> blobs;
  for (auto& b : named) {
    if (b.stamp) {
      if (checked_.size() >= MaxChecked) checked_.clear();
      checked_[std::string(b.hash)] = *b.stamp;
    }
    if (b.there) continue;
    checked_.erase(std::string(b.hash));
    blobs.push_back({std::move(b.path), b.content});
  }
  auto makeDirs = [&]() QM_REQUIRES(mu_) -> Status {
    for (const auto& b : blobs)
      if (std::string dir = base::Dir(b.path); !madeDirs_.contains(dir)) {
        if (auto st = makeDir(dir); !st) return st;
        madeDirs_.insert(std::move(dir));
      }
    return {};
  };
  if (auto st = makeDirs(); !st) return st;
  // A blob is named by no line until the disk holds it whole, and one that a
  // crash cut short is replaced by the next add of its content.
  auto st = store::WriteAllChecked(blobs);
  if (!st && base::HasErrno(st.error(), ENOENT)) {
    // A blob folder went away since it was made: made again.
    madeDirs_.clear();
    if (auto made = makeDirs(); !made) return made;
    st = store::WriteAllChecked(blobs);
  }
  if (!st) return st;
  return store::AppendLine(dir_ + "/log.jsonl", lines);
}

Status DiskStore::Update(const Entry& e) {
  base::Lock l(mu_);
  return append(OpUpdate, e);
}

Status Store::UpdateAll(const std::vector<Entry>& updates) {
  for (const auto& e : updates)
    if (auto st = Update(e); !st) return st;
  return {};
}

Status DiskStore::UpdateAll(const std::vector<Entry>& updates) {
  if (updates.empty()) return {};
  base::Lock l(mu_);
  std::string lines;
  for (const auto& e : updates) {
    if (!lines.empty()) lines += '\n';
    lines += encodeLine(OpUpdate, e);
  }
  return store::AppendLine(dir_ + "/log.jsonl", lines);
}

Result<std::string> DiskStore::Blob(const std::string& hash) const {
  auto path = blobPath(dir_, hash);
  if (!path) return Fail(path.error());
  auto got = store::ReadCapped(*path, MaxContent);
  if (!got) {
    if (base::Is(got.error(), store::ErrTooLarge())) return Fail(ErrBlobTooLarge());
    return Fail(got.error());
  }
  if (!*got) return Fail(ErrGone());
  return std::move(**got);
}

Result<Log> DiskStore::Entries() {
  base::Lock l(mu_);
  const std::string path = dir_ + "/log.jsonl";
  confine::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Log{};
    return Fail(base::PathErr("open", path, errno));
  }
  Log out;
  std::unordered_map<std::string, size_t> at;
  lineReader r(fd.get());
  std::string text;
  while (r.next(text)) {
    if (text.empty()) continue;
    line ln;
    if (json::DecodeInto(text, ln) || ln.ID.empty()) continue;
    if (ln.Op == OpNext) {
      if (auto n = decimal(ln.ID); n && *n > out.Next) out.Next = *n;
      continue;
    }
    if (ln.Op != OpAdd && ln.Op != OpUpdate) continue;
    base::SysTime when{};
    if (!ln.At.empty()) {
      auto t = base::ParseRFC3339(ln.At);
      if (!t) continue;
      when = *t;
    }
    Entry e{ln.ID, ln.Dir, ln.Path, when, ln.By, ln.Hash, ln.Size, ln.Restored};
    auto it = at.find(ln.ID);
    if (ln.Op == OpAdd && it == at.end()) {
      at.emplace(ln.ID, out.Entries.size());
      out.Entries.push_back(std::move(e));
    } else if (ln.Op == OpUpdate && it != at.end()) {
      out.Entries[it->second] = std::move(e);
    }
  }
  if (r.err()) return Fail(base::PathErr("read", path, r.err()));
  return out;
}

Result<Status> DiskStore::Keep(const std::vector<Entry>& keep, uint64_t next) {
  base::Lock l(mu_);
  std::string text;
  std::unordered_set<std::string> named;
  uint64_t largest = 0;
  bool any = false;
  for (const auto& e : keep) {
    text += encodeLine(OpAdd, e);
    text += '\n';
    named.insert(e.Hash);
    if (auto n = decimal(e.ID)) {
      largest = std::max(largest, *n);
      any = true;
    }
  }
  if (next > (any ? largest + 1 : 0)) {
    text += json::Encode(marker{std::string(OpNext), std::to_string(next)});
    text += '\n';
  }
  if (auto st = writeFile(dir_ + "/log.jsonl", text); !st) return Fail(st.error());
  std::erase_if(checked_, [&named](const auto& kv) { return !named.contains(kv.first); });

  // The log is rewritten: from here on a failure only leaves a blob behind.
  // Folders and files that cannot be read are passed over.
  const std::string blobs = dir_ + "/blobs";
  std::error_code ec;
  for (fs::directory_iterator d(blobs, ec), end; !ec && d != end; d.increment(ec)) {
    std::error_code te;
    if (d->symlink_status(te).type() != fs::file_type::directory) continue;
    std::error_code fe;
    for (fs::directory_iterator f(d->path(), fe), fend; !fe && f != fend; f.increment(fe)) {
      std::string name = f->path().filename().string();
      if (f->symlink_status(te).type() == fs::file_type::directory || named.count(name)) continue;
      std::string path = f->path().string();
      int e = store::Fault(store::Op::Remove, path);
      if (!e && ::unlink(path.c_str()) != 0) e = errno;
      if (e) return Status(Fail(base::PathErr("remove", path, e)));
    }
  }
  return Status{};
}

}  // namespace qm::history
