/*
 * Turns the address of a project, repository and checkout into an absolute folder, and reads the
 * disk to find repositories, worktrees and branches. Projects::Folder makes the scratch folder
 * itself and hands other addresses to Checkout. There checkoutIn lets findRepo settle the
 * repository, then matches the checkout text against that repository, its worktrees and worktree
 * sets. Paths are mostly compared by file-system identity, so links and spelling do not matter.
 * After a success, told runs the callback that WhenResolved stored under mu_.
 */
#include "host/files/checkout.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "host/api/errors.hpp"
#include "host/files/confine.hpp"
#include "host/files/projects.hpp"
#include "host/files/state.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/confine/root.hpp"
#include "lib/gitx/dirs.hpp"

namespace qm::files {

using base::Base;
using base::Dir;
using base::Join;

namespace {

// Bounds on one walk: levels below the top, repositories collected and folders listed. A
// repository at a/b/c is found, one at a/b/c/d is not.
constexpr int WalkLevels = 3;
constexpr size_t WalkRepos = 200;
constexpr int WalkReads = 5000;

Error coded(std::string_view code, std::string_view msg) { return base::Coded(std::string(code), std::string(msg)); }
Error notRepo() { return coded("not_found", MsgNotRepo); }

// Links are not followed, so a link is seen as a link and not as the folder it leads to. A failure
// gives none and leaves errno set, which diskName reports.
std::optional<struct stat> lstatOf(const std::string& p) {
  struct stat s;
  if (::lstat(p.c_str(), &s) != 0) return std::nullopt;
  return s;
}

// The names of the entries of a folder, sorted; none when it cannot be read.
std::optional<std::vector<std::pair<std::string, mode_t>>> entries(const std::string& dir) {
  auto root = confine::Root::Open(dir);
  if (!root) return std::nullopt;
  auto ents = root->ReadDir("");
  if (!ents) return std::nullopt;
  std::vector<std::pair<std::string, mode_t>> out;
  for (auto& e : *ents) out.emplace_back(std::move(e.name), e.type);
  // The order settles which repositories are kept when a walk hits its limits.
  std::sort(out.begin(), out.end());
  return out;
}

struct Walked {
  std::vector<std::string> repos, linked;
};

// Depth-first search that stops at a checkout: a folder with a ".git" entry is recorded but not
// entered, so repositories nested in it are not reported. The whole recursion shares reads, and a
// folder that cannot be read still counts.
void walkInto(const Ctx& ctx, const std::string& top, const std::string& rel, int level, int& reads, Walked& w) {
  if (level > WalkLevels || w.repos.size() >= WalkRepos || reads >= WalkReads || ctx.Done()) return;
  ++reads;
  auto ents = entries(rel.empty() ? top : Join({top, rel}));
  if (!ents) return;
  for (const auto& [name, type] : *ents) {
    if (type != S_IFDIR || name.starts_with(".") || heavyFolder(name)) continue;
    std::string sub = rel.empty() ? name : rel + "/" + name;
    auto git = lstatOf(Join({top, sub, ".git"}));
    if (!git) {
      walkInto(ctx, top, sub, level + 1, reads, w);
      if (w.repos.size() >= WalkRepos || reads >= WalkReads || ctx.Done()) return;
    } else if (S_ISDIR(git->st_mode)) {
      if (w.repos.size() < WalkRepos) w.repos.push_back(sub);
    } else {
      // A ".git" that is not a folder is taken for a linked worktree; these do not count towards
      // WalkRepos.
      w.linked.push_back(sub);
    }
  }
}

Walked walk(const Ctx& ctx, const std::string& folder) {
  Walked w;
  int reads = 0;
  walkInto(ctx, base::Clean(folder), "", 1, reads, w);
  // The walk's order is not string order: it meets a/x before a-b, but '-' sorts before '/', so
  // a-b comes first here.
  std::sort(w.repos.begin(), w.repos.end());
  std::sort(w.linked.begin(), w.linked.end());
  return w;
}

bool namesFolder(std::string a, std::string b) {
  for (;;) {
    if (SameDir(a, b)) return true;
    if (Dir(a) == a || Dir(b) == b) return false;
    if (!base::EqualFold(Base(a), Base(b))) return false;
    a = Dir(a);
    b = Dir(b);
  }
}

// The first prefix below the root that holds a ".git" wins, so files of a checkout nested in
// another belong to the outer one. With api/.git on disk, api/src/a.c and README give the groups
// "api" with src/a.c and "" with README, in order of first use.
std::vector<RepoPart> split(const std::string& root, const std::vector<std::string>& paths, bool needDir) {
  // Each distinct parent folder is probed once; an empty answer, meaning the root, is remembered
  // too.
  std::map<std::string, std::string> checkoutOf;
  std::vector<RepoPart> groups;
  std::map<std::string, size_t> index;
  for (const auto& p : paths) {
    std::string d = Dir(p);
    auto it = checkoutOf.find(d);
    if (it == checkoutOf.end()) {
      std::string found, prefix;
      if (d != ".") {
        for (const auto& part : base::Split(d)) {
          prefix = prefix.empty() ? part : prefix + "/" + part;
          auto st = lstatOf(Join({root, prefix, ".git"}));
          // With needDir a ".git" file is passed over, so a linked worktree's files go to a
          // repository further down their path, or else to the root.
          if (st && (!needDir || S_ISDIR(st->st_mode))) {
            found = prefix;
            break;
          }
        }
      }
      it = checkoutOf.emplace(d, found).first;
    }
    const std::string& co = it->second;
    auto g = index.find(co);
    if (g == index.end()) {
      g = index.emplace(co, groups.size()).first;
      groups.push_back(RepoPart{co, {}});
    }
    std::string rel = p;
    if (!co.empty() && p.size() > co.size() && p.compare(0, co.size(), co) == 0 && p[co.size()] == '/')
      rel = p.substr(co.size() + 1);
    groups[g->second].Rels.push_back(std::move(rel));
  }
  return groups;
}

// Makes each missing part with access for the user alone; folders already there keep their mode.
// EEXIST is accepted because another worker may have made the folder since the stat.
Status makePrivateFolders(const std::string& path) {
  std::string cur;
  for (const auto& part : base::Split(path)) {
    cur += "/" + part;
    struct stat st;
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(base::PathErr("mkdir", cur, ENOTDIR));
      continue;
    }
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return Fail(base::PathErr("mkdir", cur, errno));
  }
  return {};
}

}  // namespace

bool heavyFolder(std::string_view name) {
  static const char* const HeavyFolders[] = {"node_modules", "vendor", "dist", "build",       "target",
                                       "bin",          "obj",    "out",  "__pycache__", "venv"};
  std::string l = base::Lower(name);
  for (const char* h : HeavyFolders)
    if (l == h) return true;
  return false;
}

// Quotes go before the tilde is looked at, so a quoted "~/my repo" expands too. "~name" is not
// expanded, nor is "~" without a HOME, so the result can be relative and callers test for that.
std::string userPath(std::string_view text) {
  std::string s(base::TrimSpace(text));
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = base::TrimSpace(s.substr(1, s.size() - 2));
  if (s == "~" || s.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home && *home) s = std::string(home) + s.substr(1);
  }
  // Empty text stays empty: Browse takes it as the home folder, checkoutIn as the repository
  // itself.
  if (!s.empty()) s = base::Clean(s);
  return s;
}

// A path without an identity equals nothing, so two missing paths are not the same folder.
bool SameDir(const std::string& a, const std::string& b) {
  auto x = identityOf(a), y = identityOf(b);
  return x && y && *x == *y;
}

Result<std::string> diskName(const std::string& folder, const std::string& name) {
  std::string p = Join({folder, name});
  auto self = lstatOf(p);
  if (!self) return Fail(base::PathErr("lstat", p, errno));
  auto root = confine::Root::Open(folder);
  if (!root) return Fail(root.error());
  auto ents = root->ReadDir("");
  if (!ents) return Fail(ents.error());
  // An exact entry goes first, as a disk that tells case apart may hold both Api and api.
  for (const auto& e : *ents)
    if (e.name == name) return name;
  for (const auto& e : *ents) {
    if (!base::EqualFold(e.name, name)) continue;
    auto st = lstatOf(Join({folder, e.name}));
    if (st && st->st_dev == self->st_dev && st->st_ino == self->st_ino) return e.name;
  }
  return name;
}

// Walks repo part by part; each part must be a real folder, not a link, and is replaced by its
// spelling on disk. Where case is ignored, "Libs/API" can come back as "libs/api". Apart from the
// state folder, every failure gives the same not_found answer.
Result<FoundRepo> findRepo(const std::string& root, const std::string& repo) {
  if (repo.empty()) return FoundRepo{root, ""};
  if (repo.find('\\') != std::string::npos || base::HoldsNUL(repo) || !base::IsLocal(repo))
    return Fail(notRepo());
  std::vector<std::string> parts;
  for (size_t i = 0;;) {
    size_t j = repo.find('/', i);
    parts.push_back(repo.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  std::string cur = root;
  std::string rel;
  for (const auto& part : parts) {
    if (part.empty() || part == "." || part == ".." || base::EqualFold(part, ".git")) return Fail(notRepo());
    auto st = lstatOf(Join({cur, part}));
    if (!st || !S_ISDIR(st->st_mode)) return Fail(notRepo());
    auto spelled = diskName(cur, part);
    if (!spelled) return Fail(notRepo());
    cur = Join({cur, *spelled});
    rel = rel.empty() ? *spelled : rel + "/" + *spelled;
  }
  // Tested on the disk's spelling, after the walk has replaced the caller's.
  if (Protected(cur)) return Fail(coded("forbidden", MsgStateFolder));
  auto git = lstatOf(Join({cur, ".git"}));
  if (!git || !S_ISDIR(git->st_mode)) return Fail(notRepo());
  return FoundRepo{cur, rel};
}

Result<std::string> RepoDir(const std::string& root, const std::string& repo) {
  auto r = findRepo(root, repo);
  if (!r) return Fail(r.error());
  return r->dir;
}

Result<std::string> CanonicalRepo(const std::string& root, const std::string& repo) {
  auto r = findRepo(root, repo);
  if (!r) return Fail(r.error());
  return r->rel;
}

// Climbs from the repository's folder to the root and joins the names passed in reverse:
// /w/app/libs/api/.git under /w/app collects api, then libs, and gives libs/api. None when the
// repository is the root itself or lies outside it.
std::optional<std::string> RepoOf(const std::string& root, const std::string& folder) {
  auto common = gitx::CommonDir(folder);
  if (!common || Base(*common) != ".git") return std::nullopt;
  auto rootID = identityOf(root);
  if (!rootID) return std::nullopt;
  std::string d = Dir(*common);
  std::vector<std::string> names;
  for (;;) {
    if (auto id = identityOf(d); id && *id == *rootID) {
      if (names.empty()) return std::nullopt;
      std::string out;
      for (auto it = names.rbegin(); it != names.rend(); ++it) out += (out.empty() ? "" : "/") + *it;
      return out;
    }
    if (Dir(d) == d) return std::nullopt;
    names.push_back(Base(d));
    d = Dir(d);
  }
}

// RootUntil is asked only when a ".git" entry lies at the folder or above it. If it finds no root,
// the folders below are searched instead. A cancelled ctx ends that search early with what was
// found so far.
std::vector<Repo> ReposUntil(const Ctx& ctx, const std::string& folder) {
  bool anyGit = false;
  for (std::string d = base::Clean(folder);; d = Dir(d)) {
    if (lstatOf(Join({d, ".git"}))) {
      anyGit = true;
      break;
    }
    if (Dir(d) == d) break;
  }
  if (anyGit && gitx::RootUntil(ctx, folder)) return {Repo{"", HeadBranch(folder)}};
  std::vector<Repo> out;
  for (const auto& r : walk(ctx, folder).repos) out.push_back(Repo{r, HeadBranch(Join({folder, r}))});
  return out;
}

std::vector<Repo> Repos(const std::string& folder) { return ReposUntil(Ctx::Background(), folder); }

std::vector<std::string> LinkedWorktrees(const std::string& folder) {
  Walked w = walk(Ctx::Background(), folder);
  if (!w.repos.empty()) return {};
  return w.linked;
}

// Uses the nearest ".git" at or above the checkout, following the pointer when it is a file. A
// HEAD of "ref: refs/heads/feature/x" gives feature/x; a bare commit id lacks the prefix and gives
// "".
std::string HeadBranch(const std::string& checkout) {
  std::string gitDir;
  for (std::string d = base::Clean(checkout);; d = Dir(d)) {
    std::string dotgit = Join({d, ".git"});
    if (auto st = lstatOf(dotgit)) {
      if (S_ISDIR(st->st_mode)) {
        gitDir = dotgit;
      } else if (S_ISREG(st->st_mode)) {
        auto text = gitx::ReadSmall(dotgit);
        if (!text) return "";
        std::string t(base::TrimSpace(*text));
        if (!t.starts_with("gitdir: ") || t.size() == 8) return "";
        std::string p = t.substr(8);
        // A relative pointer counts from the folder that holds the ".git" file.
        gitDir = base::IsAbs(p) ? base::Clean(p) : Join({d, p});
      } else {
        return "";
      }
      break;
    }
    if (Dir(d) == d) return "";
  }
  auto head = gitx::ReadSmall(Join({gitDir, "HEAD"}));
  if (!head) return "";
  std::string h(base::TrimSpace(*head));
  constexpr std::string_view BranchRef = "ref: refs/heads/";
  if (!h.starts_with(BranchRef)) return "";
  std::string branch = h.substr(BranchRef.size());
  // Repositories that keep their refs in a reftable leave this placeholder.
  if (branch == ".invalid") return gitx::CurrentBranch(checkout);
  return branch;
}

std::vector<RepoPart> SplitByRepo(const std::string& root, const std::vector<std::string>& paths) {
  return split(root, paths, true);
}

std::vector<RepoPart> SplitByCheckout(const std::string& root, const std::vector<std::string>& paths) {
  return split(root, paths, false);
}

// A set lies next to the project, and each of its worktrees belongs to the repository at the same
// relative path in the project. For project /w/app and set /w/feat, member api needs a git folder
// like /w/app/api/.git/worktrees/api, two steps below /w/app/api/.git. One member that fails this
// rules out the whole set.
std::vector<std::string> SetMembers(const std::string& projectRoot, const std::string& folder) {
  std::string f = base::Clean(folder), p = base::Clean(projectRoot);
  if (!base::IsAbs(f)) return {};
  if (!SameDir(Dir(f), Dir(p)) || f == p || SameDir(f, p)) return {};
  if (lstatOf(Join({f, ".git"}))) return {};
  std::vector<std::string> members = LinkedWorktrees(f);
  if (members.empty()) return {};
  bool anchored = false;
  for (const auto& m : members) {
    auto gd = gitx::GitDirFile(Join({f, m}));
    if (!gd) return {};
    std::string wtDir = Dir(base::Clean(*gd));
    if (Base(wtDir) != "worktrees") return {};
    std::string g = Dir(wtDir);
    std::string pm = Join({p, m, ".git"});
    struct stat st;
    if (::lstat(pm.c_str(), &st) != 0) {
      // The project's repository may be gone; the paths are then compared by name up to a parent
      // that exists.
      if (errno != ENOENT || !namesFolder(g, pm)) return {};
    } else if (S_ISDIR(st.st_mode)) {
      if (!SameDir(g, pm)) return {};
      anchored = true;
    } else {
      return {};
    }
  }
  // Matching names are not enough: at least one member's repository must still be there.
  if (!anchored) return {};
  return members;
}

// Each folder under "worktrees" has a gitdir file holding the path of a worktree's ".git", whose
// parent is the worktree: /w/feat/.git gives /w/feat. Unreadable or empty records are left out,
// and listed folders are not checked to exist.
Result<std::vector<std::string>> worktreeList(const std::string& folder) {
  std::string top;
  for (std::string d = base::Clean(folder);; d = Dir(d)) {
    if (lstatOf(Join({d, ".git"}))) {
      top = d;
      break;
    }
    if (Dir(d) == d) return Fail(base::New("not a git repository: " + folder));
  }
  auto common = gitx::CommonDirAt(top);
  if (!common) return Fail(base::New("not a git repository: " + folder));
  std::vector<std::string> out;
  // A common folder with another name, as in a bare repository, is listed itself.
  out.push_back(Base(*common) == ".git" ? Dir(*common) : *common);
  std::string wts = Join({*common, "worktrees"});
  if (auto ents = entries(wts)) {
    for (const auto& [name, type] : *ents) {
      if (type != S_IFDIR) continue;
      std::string here = Join({wts, name});
      auto text = gitx::ReadSmall(Join({here, "gitdir"}));
      if (!text) continue;
      std::string line(base::TrimSpace(text->substr(0, text->find('\n'))));
      if (line.empty()) continue;
      std::string dotgit = base::IsAbs(line) ? base::Clean(line) : Join({here, line});
      out.push_back(Dir(dotgit));
    }
  }
  return out;
}

Result<std::string> folderFor(std::string_view role, const Projects& projects, const std::string& projectId,
                              const std::string& repo, const std::string& checkout) {
  // Refused before the project is looked up, so an unknown project id gets the same answer.
  if (role != "owner" && checkout == "scratch")
    return Fail(base::Coded("forbidden", std::string(MsgWatchScratch), "", "watch_only"));
  return projects.Folder(projectId, repo, checkout);
}

// ---- the resolvers of the project list ----

bool validProjectID(const std::string& id) {
  if (id.empty() || !base::IsLocal(id)) return false;
  return id.find_first_of("/\\.:") == std::string::npos;
}

Result<std::string> Projects::Checkout(const std::string& projectId, const std::string& repo,
                                       const std::string& checkout) const {
  if (checkout == "scratch") return Fail(coded("invalid", MsgScratchNoTree));
  auto p = Get(projectId);
  if (!p) return Fail(p.error());
  auto got = checkoutIn(*p, repo, checkout, 0);
  if (got) told(*got);
  return got;
}

// An empty function clears the callback. A call already under way keeps the old one alive through
// its own pointer.
void Projects::WhenResolved(std::function<void(const std::string& folder)> f) {
  base::Lock l(mu_);
  resolved_ = f ? std::make_shared<const std::function<void(const std::string&)>>(std::move(f)) : nullptr;
}

void Projects::told(const std::string& folder) const {
  std::shared_ptr<const std::function<void(const std::string&)>> f;
  {
    // Only the pointer is copied under the lock; the callback runs outside it and may call
    // WhenResolved itself.
    base::Lock l(mu_);
    f = resolved_;
  }
  if (f) (*f)(folder);
}

// The first match wins: the repository itself, a repository inside the project, a recorded
// worktree, a worktree set, then a worktree of a repository inside the project. All but the first
// need an absolute path.
Result<std::string> Projects::checkoutIn(const Project& p, const std::string& repo, const std::string& checkout,
                                         int depth) const {
  auto found = findRepo(p.Root, repo);
  if (!found) return Fail(found.error());
  const std::string& r = found->dir;
  if (base::HoldsNUL(checkout)) return Fail(coded("not_found", MsgNotTree));
  std::string c = userPath(checkout);
  const bool abs = base::IsAbs(c);
  if (c.empty() || c == r || (abs && SameDir(c, r))) return r;
  if (repo.empty() && abs && InDir(r, c)) {
    if (auto rel = base::Rel(r, c))
      if (auto inner = findRepo(p.Root, *rel)) return inner->dir;
  }
  if (abs) {
    if (auto wts = worktreeList(r)) {
      // Returns the path as git recorded it, not as the caller spelled it.
      for (const auto& w : *wts)
        if (SameDir(w, c)) return base::Clean(w);
    }
  }
  if (repo.empty() && abs) {
    if (!SetMembers(p.Root, c).empty()) return base::Clean(c);
    // RepoOf's path is not empty, so the second round skips the steps meant for an empty repo;
    // depth allows just that one round.
    if (depth == 0)
      if (auto owner = RepoOf(p.Root, c)) return checkoutIn(p, *owner, checkout, depth + 1);
  }
  return Fail(coded("not_found", MsgNotTree));
}

Result<std::string> Projects::Folder(const std::string& projectId, const std::string& repo,
                                     const std::string& checkout) const {
  if (checkout != "scratch") return Checkout(projectId, repo, checkout);
  if (!repo.empty()) return Fail(coded("invalid", MsgScratchRepo));
  auto p = Get(projectId);
  if (!p) return Fail(p.error());
  // The id goes into ScratchDir, so it is checked before folders are made.
  if (!validProjectID(p->ID)) return Fail(coded("invalid", MsgNotID));
  std::string dir = ScratchDir(p->ID);
  if (auto r = makePrivateFolders(dir); !r)
    return Fail(api::Errorf(api::CodeUnavailable, MsgScratchMake, r.error()));
  // Checkout reports its own folders; the scratch folder does not pass through it.
  told(dir);
  return dir;
}

}  // namespace qm::files
