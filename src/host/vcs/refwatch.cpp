/*
 * Detects ref changes by comparing the size and modification time of ref files between polling
 * passes. Track enters a project through update, which takes a first snapshot of each repository;
 * Poll takes a new one, stores it and reports each repository where the two differ. Run repeats
 * Poll while a client is connected. Project records are shared pointers: a pass works on a copy of
 * the project map, so Track and Forget may change the map meanwhile, and update replaces a record
 * instead of editing it.
 */
#include "host/vcs/refwatch.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "host/files/checkout.hpp"
#include "lib/base/path.hpp"
#include "lib/gitx/dirs.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {

namespace {

using namespace std::chrono_literals;

constexpr auto FindAgain = 15s;
constexpr auto LongestWait = 240s;
constexpr auto PollEvery = 2s;

// Gives nothing for a missing path or one that is not a regular file. With follow a link is judged
// by its target.
std::optional<refStamp> stamp(const std::string& path, bool follow) {
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. Dropping the
  // nanoseconds would hide two writes of equal size within one second.
  return refStamp{int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::vector<std::string> entries(const std::string& dir, bool* readable = nullptr) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (readable) *readable = d != nullptr;
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir promises no order. Sorting makes the entry cap cut at the same place in each pass;
  // otherwise a large repository could look changed when it is not.
  std::sort(out.begin(), out.end());
  return out;
}

void addFile(refMap& m, const std::string& path) {
  // A missing file gets no entry, so its appearing or vanishing makes two maps differ just as a
  // new stamp does.
  if (auto s = stamp(path, true)) m[path] = *s;
}

// The loose branches, depth first in lexical order, links not followed.
void walkHeads(refMap& m, const std::string& dir) {
  for (const auto& n : entries(dir)) {
    // The cap counts what is already in the map, HEAD and packed-refs included. Once it is reached
    // in a subfolder, the outer calls stop at their next entry too.
    if (m.size() >= RefEntries) return;
    std::string p = base::Join({dir, n});
    struct stat st;
    // Git may delete a loose ref between the listing and this call; the entry is then passed over.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walkHeads(m, p);
    } else if (S_ISREG(st.st_mode)) {
      m[p] = refStamp{int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
  }
}

// Compares paths in order and leaves branches out, since a changed branch is reported through
// rebranch.
bool samePaths(const std::vector<files::Repo>& a, const std::vector<files::Repo>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].Path != b[i].Path) return false;
  return true;
}

}  // namespace

refMap refFiles(const std::string& common) {
  refMap m;
  // HEAD and packed-refs go in before the walk, so a repository with very many branches cannot
  // push them out of the capped map.
  addFile(m, base::Join({common, "HEAD"}));
  addFile(m, base::Join({common, "packed-refs"}));
  walkHeads(m, base::Join({common, "refs", "heads"}));
  addFile(m, base::Join({common, "reftable", "tables.list"}));
  std::string wts = base::Join({common, "worktrees"});
  for (const auto& n : entries(wts)) {
    if (m.size() >= RefEntries) break;
    struct stat st;
    std::string w = base::Join({wts, n});
    if (::stat(w.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    addFile(m, base::Join({w, "HEAD"}));
  }
  return m;
}

bool sameRefs(const refMap& a, const refMap& b) { return a == b; }

// An ordinary .git folder without a commondir file is its own common folder, found without running
// git. A linked worktree has a .git file instead and goes through gitx, as does a folder where the
// lookup fails for a reason other than ENOENT.
Result<std::string> commonDir(const std::string& folder) {
  std::string dotGit = base::Join({folder, ".git"});
  struct stat st, cd;
  if (::lstat(dotGit.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      ::lstat(base::Join({dotGit, "commondir"}).c_str(), &cd) != 0 && errno == ENOENT)
    return base::Clean(gitx::EvalSymlinks(dotGit).value_or(dotGit));
  auto common = gitx::CommonDir(folder);
  if (!common) return Fail(common.error());
  return base::Clean(gitx::EvalSymlinks(*common).value_or(*common));
}

proto::CheckoutParams changedRepo(const std::string& projectId, const std::string& root, const std::string& path) {
  proto::CheckoutParams c;
  c.ProjectID = projectId;
  c.Repo = path;
  // A repository at the project root has an empty path and leaves Checkout empty; path "a" under
  // /proj gives /proj/a.
  if (!path.empty()) c.Checkout = base::Join({root, path});
  return c;
}

// clock_ reads d_, not the moved-from d; this relies on d_ being declared before clock_.
RefWatcher::RefWatcher(Deps d) : d_(std::move(d)), clock_(d_.clock ? d_.clock : &base::SystemClock()) {}

// True while the only repository is the root itself and its HEAD can still be found. Once the git
// folder is gone the project becomes due for a new search.
bool RefWatcher::stillOneRepo(const refProject& p) const {
  std::vector<files::Repo> repos;
  {
    base::Lock l(mu_);
    repos = p.repos;
  }
  if (repos.size() != 1 || !repos[0].Path.empty()) return false;
  auto it = p.trees.find("");
  if (it == p.trees.end()) return false;
  struct stat st;
  return ::stat(base::Join({it->second->common, "HEAD"}).c_str(), &st) == 0;
}

bool RefWatcher::due(const refProject& p, base::SysTime at) const {
  return !stillOneRepo(p) && at - p.found >= FindAgain;
}

// Polling also respects the back-off, whereas Track asks due alone: a client that asks after 15 s
// gets a new search even when the poll would wait 240 s.
bool RefWatcher::pollDue(const refProject& p, base::SysTime at) const { return due(p, at) && at - p.found >= p.wait; }

std::vector<files::Repo> RefWatcher::Track(const std::string& projectId, const std::string& root) {
  projectPtr known;
  {
    base::Lock l(mu_);
    if (auto it = projects_.find(projectId); it != projects_.end()) known = it->second;
  }
  if (known && known->root == root && !due(*known, now())) {
    base::Lock l(mu_);
    return known->repos;
  }
  std::vector<files::Repo> repos = d_.find(root);
  bool room;
  {
    base::Lock l(mu_);
    // A project already tracked is always refreshed; a new one needs a free place. Without one the
    // caller still gets the list, but nothing is kept. update checks again, because the lock is
    // released in between.
    room = known || projects_.size() < WatchedProjects;
  }
  if (room) (void)update(projectId, root, repos, known);
  return repos;
}

void RefWatcher::Forget(const std::string& projectId) {
  base::Lock l(mu_);
  projects_.erase(projectId);
}

std::vector<std::string> RefWatcher::Tracked() const {
  base::Lock l(mu_);
  std::vector<std::string> out;
  for (const auto& [id, p] : projects_) out.push_back(id);
  return out;
}

RefWatcher::updated RefWatcher::update(const std::string& id, const std::string& root, std::vector<files::Repo> repos,
                                       projectPtr old) {
  auto next = std::make_shared<refProject>();
  next->root = root;
  for (const auto& r : repos) {
    if (old && old->root == root)
      if (auto it = old->trees.find(r.Path); it != old->trees.end()) {
        // The old tree is carried over with its snapshot, so a change made since the last pass is
        // still noticed by Poll. A fresh snapshot here would swallow it.
        next->trees[r.Path] = it->second;
        continue;
      }
    auto common = commonDir(r.Path.empty() ? root : base::Join({root, r.Path}));
    // Such a repository stays in the project's list but gets no tree, so its refs are not polled.
    if (!common) continue;
    auto tree = std::make_shared<refTree>();
    tree->common = *common;
    refMap files = refFiles(*common);
    base::Lock l(mu_);
    tree->files = std::move(files);
    next->trees[r.Path] = std::move(tree);
  }
  base::Lock l(mu_);
  // The search ran without the lock. A project forgotten meanwhile must not come back, and a new
  // one may find the last place taken; both return a null project.
  if (!projects_.count(id) && (old || projects_.size() >= WatchedProjects)) return {};
  std::chrono::seconds wait = FindAgain;
  if (repos.empty()) {
    // Each empty search doubles the wait: 15 s becomes 30 at the first, then 60, 120 and 240,
    // where it stays. Finding a repository resets it to 15.
    std::chrono::seconds before = old && old->repos.empty() ? std::max(old->wait, FindAgain) : FindAgain;
    wait = std::min(before * 2, std::chrono::seconds(LongestWait));
  }
  bool changed = old && !samePaths(old->repos, repos);
  next->repos = std::move(repos);
  next->found = now();
  next->wait = wait;
  projects_[id] = next;
  return {next, changed};
}

bool RefWatcher::rebranch(refProject& p, const std::string& path) {
  // Read before the lock is taken, because it goes to the disk.
  std::string branch = files::HeadBranch(path.empty() ? p.root : base::Join({p.root, path}));
  base::Lock l(mu_);
  auto it = std::find_if(p.repos.begin(), p.repos.end(), [&](const files::Repo& r) { return r.Path == path; });
  if (it == p.repos.end() || it->Branch == branch) return false;
  // The list is copied, changed and swapped in whole. A plain commit does not come this far, since
  // the branch name is the same.
  std::vector<files::Repo> copy = p.repos;
  copy[size_t(it - p.repos.begin())].Branch = branch;
  p.repos = std::move(copy);
  return true;
}

void RefWatcher::Poll() {
  if (d_.live) {
    for (const auto& id : Tracked())
      if (!d_.live(id)) Forget(id);
  }
  // The copied pointers keep each record alive for the whole pass, even if Forget drops it from
  // the map.
  std::map<std::string, projectPtr> all;
  {
    base::Lock l(mu_);
    all = projects_;
  }
  std::vector<std::string> reposChanged;
  std::vector<proto::CheckoutParams> refsChanged;
  for (auto [id, p] : all) {
    if (pollDue(*p, now())) {
      auto u = update(id, p->root, d_.find(p->root), p);
      if (u.changed) reposChanged.push_back(id);
      if (!u.project) continue;
      // Goes on with the new record, so that rebranch edits the list that Track now answers from.
      p = u.project;
    }
    bool rebranched = false;
    for (const auto& [path, tree] : p->trees) {
      refMap files = refFiles(tree->common);
      bool same;
      {
        base::Lock l(mu_);
        same = sameRefs(tree->files, files);
        tree->files = std::move(files);
      }
      if (same) continue;
      refsChanged.push_back(changedRepo(id, p->root, path));
      if (rebranch(*p, path)) rebranched = true;
    }
    // A project whose repository list changed and whose branch changed as well is announced once.
    if (rebranched && std::find(reposChanged.begin(), reposChanged.end(), id) == reposChanged.end())
      reposChanged.push_back(id);
  }
  for (const auto& id : reposChanged) d_.notifyRepos(id);
  for (const auto& c : refsChanged) d_.notify(c);
}

void RefWatcher::Run(const Ctx& ctx) {
  while (!ctx.Done()) {
    // Asked anew each round, so polling stops when the client goes. The sleep comes before the
    // poll, which puts the first pass 2 s after a client connects.
    if (d_.connected && !d_.connected().Wait(ctx)) return;
    if (!clock_->Sleep(ctx, PollEvery)) return;
    Poll();
  }
}

}  // namespace qm::vcs
