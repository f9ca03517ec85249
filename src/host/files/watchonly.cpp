/*
 * Decides which paths of a checkout stay closed to a role other than "owner". MayRead answers for
 * a single path with a refusal, while watchSkips builds filters for long listings that keep one
 * answer per parent folder, so siblings share the costly climb. Both rest on InGit, which resolves
 * the path before it looks at names.
 */
#include "host/files/watchonly.hpp"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>

#include "host/files/checkout.hpp"
#include "host/files/state.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"

namespace qm::files {

using base::Base;
using base::Dir;
using base::Join;

namespace {

// Case and trailing dots and spaces don't count: ".GIT. ." is cut to ".GIT" and matches.
bool gitName(std::string name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  return base::EqualFold(name, ".git");
}

Error watchOnly(std::string_view msg) { return base::Coded("forbidden", std::string(msg), "", "watch_only"); }

std::string dirOf(const std::string& rel) {
  std::string d = Dir(base::Clean(rel));
  return d.empty() ? "." : d;
}

}  // namespace

bool InGit(const std::string& folder, const std::string& path) {
  auto r = resolve(Join({folder, path}));
  if (!r) return true;
  // Climbs from the resolved path to the root, where Dir returns its own argument, so ancestors
  // above folder are tested too.
  for (std::string d = *r;;) {
    if (gitName(Base(d))) return true;
    std::string parent = Dir(d);
    if (parent == d) return false;
    if (SameDir(d, Join({parent, ".git"}))) return true;
    d = parent;
  }
}

Status MayRead(std::string_view role, const std::string& folder, const std::string& path) {
  if (role == "owner") return {};
  if (InGit(folder, path)) return Fail(watchOnly(MsgWatchGit));
  if (inScratch(Join({folder, path}))) return Fail(watchOnly(MsgWatchScratch));
  return {};
}

WatchSkips watchSkips(std::string_view role, const std::string& folder) {
  if (role == "owner") return {};
  WatchSkips w;
  struct GitDir {
    bool inside = false;
    std::optional<Identity> git;  // the identity of the folder's own ".git"
  };
  auto gitSeen = std::make_shared<std::map<std::string, GitDir>>();
  w.git = [folder, gitSeen](const std::string& rel) {
    std::string d = dirOf(rel);
    auto it = gitSeen->find(d);
    if (it == gitSeen->end()) {
      GitDir g;
      g.inside = InGit(folder, d);
      if (!g.inside) g.git = identityOf(Join({folder, d, ".git"}));
      it = gitSeen->emplace(d, g).first;
    }
    if (it->second.inside) return true;
    std::string p = Join({folder, rel});
    struct stat st;
    // With the parent known to be outside git, an existing entry that is no link can only be the
    // parent's .git under another name, which device and inode show. Links, git-like names and
    // failed lstat calls take the full test.
    if (::lstat(p.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && !gitName(Base(rel)))
      return it->second.git && Identity{st.st_dev, st.st_ino} == *it->second.git;
    return InGit(folder, rel);
  };
  std::string df = dataFolder();
  // Without a scratch folder this filter stays unset, and Skip ignores it.
  if (df.empty() || !identityOf(Join({df, "scratch"}))) return w;
  auto scratchSeen = std::make_shared<std::map<std::string, bool>>();
  w.scratch = [folder, scratchSeen](const std::string& rel) {
    std::string d = dirOf(rel);
    auto it = scratchSeen->find(d);
    if (it == scratchSeen->end()) it = scratchSeen->emplace(d, inScratch(Join({folder, d}))).first;
    if (it->second) return true;
    std::string p = Join({folder, rel});
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && inScratch(p);
  };
  return w;
}

}  // namespace qm::files
