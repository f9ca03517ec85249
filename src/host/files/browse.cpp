// The folder chooser's listing of a folder of the machine.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "host/api/errors.hpp"
#include "host/files/checkout.hpp"
#include "host/files/projects.hpp"
#include "host/files/folders.hpp"
#include "host/files/state.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"

namespace qm::files {

namespace {

using api::Errorf;

struct Closedir {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Whether the entry of the open folder is a folder or a link that leads to one.
bool isFolder(int dir, const std::string& name, unsigned char type) {
  if (type == DT_DIR) return true;
  if (type != DT_LNK && type != DT_UNKNOWN) return false;
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<proto::BrowseResult> Browse(std::string_view typed) {
  std::string path = userPath(typed);
  if (path.empty()) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return Fail(Errorf(api::CodeUnavailable, MsgNoHome));
    path = base::Clean(home);
  }
  if (!base::IsAbs(path)) return Fail(Errorf(api::CodeInvalid, MsgFullPath));
  if (Protected(path)) return Fail(Errorf(api::CodeForbidden, MsgStateFolder));

  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    struct stat st;
    // Nothing there, or a part of the path that is not a folder.
    bool nothing = e == ENOENT || (e == ENOTDIR && ::stat(path.c_str(), &st) != 0);
    return Fail(Errorf(nothing ? api::CodeNotFound : api::CodeInvalid, nothing ? MsgNoFolder : MsgUnreadableFolder));
  }
  std::unique_ptr<DIR, Closedir> dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return Fail(Errorf(api::CodeInvalid, MsgUnreadableFolder));
  }
  // Entries in name order: only names that may be folders are kept.
  struct Candidate {
    std::string name;
    unsigned char type;
  };
  std::vector<Candidate> names;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return Fail(Errorf(api::CodeInvalid, MsgUnreadableFolder));
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (e->d_type == DT_DIR || e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) names.push_back({std::string(n), e->d_type});
  }
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.name < b.name; });

  proto::BrowseResult out;
  out.Path = path;
  if (path != "/") out.Parent = base::Dir(path);
  for (const auto& c : names) {
    if (!isFolder(::dirfd(dir.get()), c.name, c.type)) continue;
    if (Protected(base::Join({path, c.name}))) continue;
    if (out.Folders.size() == MaxBrowseFolders) {
      out.Truncated = true;
      break;
    }
    out.Folders.push_back(c.name);
  }
  // Without case, byte by byte; names equal without case in name order.
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(out.Folders.size());
  for (auto& n : out.Folders) keyed.emplace_back(base::Lower(n), std::move(n));
  std::sort(keyed.begin(), keyed.end());
  out.Folders.clear();
  for (auto& [lower, n] : keyed) out.Folders.push_back(std::move(n));
  return out;
}

}  // namespace qm::files
