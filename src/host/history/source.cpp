#include "host/history/source.hpp"

#include <sys/stat.h>

#include "host/api/errors.hpp"
#include "host/files/access.hpp"
#include "host/files/confine.hpp"
#include "host/files/watchonly.hpp"
#include "host/history/store.hpp"
#include "lib/base/path.hpp"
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

std::string Checkouts::Version(std::string_view bytes) { return files::Version(bytes); }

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
