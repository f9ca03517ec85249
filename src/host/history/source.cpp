#include "host/history/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <unordered_map>
#include <time.h>

#include "host/api/errors.hpp"
#include "host/files/access.hpp"
#include "host/files/confine.hpp"
#include "host/files/watchonly.hpp"
#include "host/history/store.hpp"
#include "lib/base/path.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/text.hpp"
#include "lib/confine/root.hpp"

namespace qm::history {

const Error& ErrNotKeepable() {
  static const Error e =
      base::New("the file as it is now is too large or not text, so it cannot be kept before it is replaced");
  return e;
}

bool Checkouts::Exists(const std::string& folder, const std::string& path) {
  return bool(files::Size(folder, path));
}

std::optional<base::SysTime> Checkouts::ModTime(const std::string& folder, const std::string& path) {
  auto rel = files::Clean(path);
  if (!rel) return std::nullopt;
  auto root = confine::Root::Open(folder);
  if (!root) return std::nullopt;
  auto st = root->Lstat(*rel);
  if (!st) return std::nullopt;
  return base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(
      std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec)));
}

Result<std::string> Checkouts::Read(const std::string& folder, const std::string& path) {
  if (files::InGit(folder, path)) return Fail(ErrNotKeepable());
  auto got = files::ReadAtMost(folder, path, MaxContent);
  if (!got) {
    if (auto* c = api::AsCoded(got.error()); c && c->code == api::CodeTooLarge) return Fail(ErrNotKeepable());
    return Fail(got.error());
  }
  return std::move(*got);
}

std::vector<Result<std::string>> Source::ReadAll(const std::string& folder, const std::vector<std::string>& paths) {
  std::vector<Result<std::string>> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(Read(folder, p));
  return out;
}

namespace {

// Reads paths[from, to) into out, as Read would: a plain file, not a link,
// whose name is not git's lies in git's folder exactly when its folder does,
// which is asked once per folder.
void readSlice(Checkouts& src, const std::string& folder, int dir, const std::vector<std::string>& paths, size_t from,
               size_t to, std::vector<Result<std::string>>& out) {
  std::unordered_map<std::string, bool> inGit;
  files::ManyReads reads(folder);
  for (size_t i = from; i < to; ++i) {
    const std::string& p = paths[i];
    try {
      auto rel = files::Clean(p);
      struct stat st;
      if (dir < 0 || !rel || rel->empty() || files::gitPart(base::Base(*rel)) ||
          ::fstatat(dir, rel->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        out[i] = src.Read(folder, p);
        continue;
      }
      std::string parent = base::Dir(*rel);
      if (parent == ".") parent.clear();
      auto [it, fresh] = inGit.try_emplace(parent, false);
      if (fresh) it->second = files::InGit(folder, parent);
      if (it->second) {
        out[i] = Fail(ErrNotKeepable());
        continue;
      }
      auto got = reads.AtMost(p, MaxContent);
      if (!got) {
        auto* c = api::AsCoded(got.error());
        out[i] = c && c->code == api::CodeTooLarge ? Fail(ErrNotKeepable()) : Fail(got.error());
        continue;
      }
      out[i] = std::move(*got);
    } catch (const std::exception& e) {
      out[i] = Fail(base::New(std::string("history: reading ") + p + ": " + e.what()));
    }
  }
}

}  // namespace

std::vector<Result<std::string>> Checkouts::ReadAll(const std::string& folder,
                                                    const std::vector<std::string>& paths) {
  std::vector<Result<std::string>> out(paths.size(), Result<std::string>(Fail(base::New("not read"))));
  confine::Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Many files are read by a few threads of this call, each its own share.
  OnFewThreads(paths.size(), [&](size_t from, size_t to) {
    readSlice(*this, folder, dir ? dir.get() : -1, paths, from, to, out);
  });
  return out;
}

std::string Checkouts::Version(std::string_view bytes) { return files::Version(bytes); }

std::vector<std::optional<std::string>> Source::Stamps(const std::string&, const std::vector<std::string>& paths) {
  return std::vector<std::optional<std::string>>(paths.size());
}

std::vector<std::optional<std::string>> Checkouts::Stamps(const std::string& folder,
                                                          const std::vector<std::string>& paths) {
  std::vector<std::optional<std::string>> out(paths.size());
  // A stamp only tells that a file read before is unchanged, so a plain look
  // will do: the reads themselves are confined.
  confine::Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return out;
  // A change within the file system's clock step of now could be followed by
  // another in the same step that leaves both times as they are.
  constexpr int64_t settled = 50'000'000;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t before = int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec - settled;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& rel = paths[i];
    if (rel.empty() || rel.front() == '/') continue;
    struct stat st;
    if (::fstatat(dir.get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    int64_t m = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    int64_t c = int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    if (m >= before || c >= before) continue;
    out[i] = base::Sprintf("%d %d %d %d %d", int64_t(st.st_dev), int64_t(st.st_ino), int64_t(st.st_size), m, c);
  }
  return out;
}

Status Checkouts::Write(const std::string& folder, const std::string& path, const std::string& expected,
                        std::string_view bytes) {
  if (expected.empty()) {
    // The folders on the way, one level at a time; one that is there already is fine.
    std::string on;
    auto parts = base::Split(base::Dir(path));
    for (const auto& part : parts) {
      if (part == ".") continue;
      on = on.empty() ? part : on + "/" + part;
      (void)files::Create(folder, on, "dir", {});
    }
  }
  return files::Write(folder, path, expected, bytes);
}

}  // namespace qm::history
