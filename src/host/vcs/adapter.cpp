/*
 * Holds the non-template part of the method adapter: default collaborators, address and path
 * resolution, and the limits on watch connections. Folders come from the Checkouts resolver, and
 * when a lookup fails the helpers that only refine an address or a history location fall back to
 * their input. The helpers that guard a read, or send one, return the error instead.
 */
#include "host/vcs/adapter.hpp"

#include "host/api/errors.hpp"
#include "host/files/checkout.hpp"
#include "host/files/confine.hpp"
#include "host/files/watchonly.hpp"
#include "host/vcs/common.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/gitx/dirs.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {

namespace {

// Git returns a callable that does nothing, because calling an empty std::function throws.
class nothingKept : public History {
 public:
  std::function<void()> Git(const std::string&, const std::vector<std::string>&) override {
    return [] {};
  }
  std::string CommitSession(const std::string&) override { return {}; }
};

class askEveryTime : public PullModes {
 public:
  std::string PullMode(const std::string&) override { return {}; }
};

inline constexpr std::string_view MsgWatchOutside =
    "this device can only watch, and reads no file outside the project";

}  // namespace

// The shared object has no state, so concurrent calls need no lock.
History& noHistory() {
  static nothingKept h;
  return h;
}

PullModes& noPullModes() {
  static askEveryTime p;
  return p;
}

proto::CheckoutParams canonical(const Checkouts& checkouts, const proto::CheckoutParams& p) {
  if (p.Repo.empty()) return p;
  auto root = checkouts.Folder({p.ProjectID, "", ""});
  auto dir = checkouts.Folder({p.ProjectID, p.Repo, ""});
  if (!root || !dir) return p;
  auto rel = base::Rel(*root, *dir);
  // A path that climbs out of the root, such as "../x", is no usable repo address.
  if (!rel || !base::IsLocal(*rel)) return p;
  proto::CheckoutParams q = p;
  q.Repo = *rel;
  return q;
}

bool within(const std::string& folder, const std::string& path) {
  // A path that cannot be resolved, for instance because it does not exist, is tested as given.
  std::string p = gitx::EvalSymlinks(path).value_or(path);
  return files::InDir(folder, p);
}

Result<std::string> Main(const Checkouts& checkouts, const proto::CheckoutParams& p, const std::string& folder) {
  auto dir = checkouts.Folder({p.ProjectID, p.Repo, ""});
  auto common = gitx::CommonDir(folder);
  if (dir && common && base::Base(*common) == ".git") {
    std::string parent = base::Dir(*common);
    // For a linked worktree the common folder is the main checkout's ".git". If the project's own
    // folder lies outside that checkout, the resolver is asked again, so it can refuse the folder.
    if (!within(parent, *dir)) return checkouts.Folder({p.ProjectID, p.Repo, parent});
  }
  return dir;
}

std::function<void()> GitRun(GitRuns& runs, const Checkouts& checkouts, const std::string& projectId,
                             const std::string& folder, const std::vector<std::string>& paths) {
  auto root = checkouts.Folder({projectId, "", ""});
  if (!root || *root == folder) return runs.Git(folder, paths);
  auto rel = base::Rel(*root, folder);
  if (!rel || !base::IsLocal(*rel)) return runs.Git(folder, paths);
  auto repo = files::findRepo(*root, *rel);
  // The folder must be the repository's own top; a plain subfolder keeps its own run.
  if (!repo || repo->dir != folder) return runs.Git(folder, paths);
  std::vector<std::string> atRoot;
  atRoot.reserve(paths.size());
  for (const auto& p : paths) atRoot.push_back(*rel + "/" + p);
  return runs.Git(*root, atRoot);
}

Result<FileAtParams> watchTop(const Ctx& ctx, api::Conn& c, const std::string& folder, const FileAtParams& p) {
  if (!p.Top || c.Role() == wire::Owner) return p;
  if (auto ok = checkPath(p.Path); !ok) return Fail(ok.error());
  auto s = repoAsking(ctx, folder, {});
  if (!s) return Fail(s.error());
  // With the prefix "web/", "web/src/a.txt" becomes "src/a.txt" and "docs/b.txt" is refused.
  if (!std::string_view(p.Path).starts_with(s->prefix)) return Fail(api::WatchOnly(MsgWatchOutside));
  FileAtParams q = p;
  q.Path.erase(0, s->prefix.size());
  return q;
}

qm::Status sendFile(const Ctx& ctx, api::Conn& c, std::string content, FileAtResult& result) {
  auto release = c.Reserve(int64_t(content.size()));
  if (!release) return Fail(release.error());
  // The size is taken before the content is moved into the stream's function.
  result.Size = int64_t(content.size());
  auto id = c.Stream(
      ctx,
      [content = std::move(content)](api::Stream& s) -> qm::Status {
        // A failed write means the client reset the stream or went away.
        (void)s.Write(content);
        return {};
      },
      {*release});
  // No stream took over the reservation, so it is given back here.
  if (!id) {
    (*release)();
    return Fail(id.error());
  }
  result.Stream = *id;
  return {};
}

void trimStatus(StatusResult& s) {
  // Must come before Operation is cleared, as it decides by it.
  if (s.Operation != "merge") s.MergeMessage.clear();
  s.Operation.clear();
  s.Progress.reset();
  s.StaleLock = false;
  s.StaleLocks.clear();
}

}  // namespace qm::vcs
