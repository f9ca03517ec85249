/*
 * Forecasts how the worktrees of one repository would collide when merged: which pairs touch the
 * same files, which of those conflict, and which branch's merge would break another. forecastIn
 * turns worktrees into snapshot commits and compares them in pairs, then hands the overlaps to
 * mainConflicts and mergeOrder, which work on committed heads instead. The kept cache supplies the
 * snapshots from one scratch store per git common directory. An entry must be taken before use and
 * given back after, and its busy flag admits one forecast at a time. The map's lock is taken
 * before an entry's lock, never the other way round.
 */
#include "host/vcs/forecast.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include "host/vcs/common.hpp"
#include "lib/base/text.hpp"
#include "lib/gitx/config.hpp"
#include "lib/gitx/dirs.hpp"
#include "lib/gitx/forecast.hpp"
#include "lib/radar/radar.hpp"

namespace qm::vcs {

namespace {

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The trimmed HEAD of a folder. A failure git gave no answer to is an error;
// another gives an empty commit.
Result<std::string> headOf(const Ctx& ctx, const std::string& folder) {
  auto h = gitx::ReadOnly(ctx, folder, {"rev-parse", "HEAD"});
  if (!h) {
    if (Error e = unanswered(h.error())) return Fail(e);
    return std::string();
  }
  return std::string(base::TrimSpace(*h));
}

// The order of the two paths does not matter. The pointer leads into the vector, so it holds only
// until an overlap is added.
Overlap* overlapOf(std::vector<Overlap>& overlaps, const std::string& a, const std::string& b) {
  for (auto& o : overlaps)
    if ((o.A == a && o.B == b) || (o.A == b && o.B == a)) return &o;
  return nullptr;
}

struct pathSnap {
  std::string path;
  gitx::Snap snap;
};

}  // namespace

Result<forecastResult> forecastIn(const Ctx& ctx, const std::string& folder, const std::vector<Worktree>& worktrees,
                                  const gitx::ScratchRef& store, const SnapFn& snap, bool predicts) {
  forecastResult out;
  if (worktrees.size() < 2) return out;
  auto base = headOf(ctx, folder);
  if (!base) return Fail(base.error());
  if (base->empty()) return out;

  // A merged worktree counts only if it is the main one or has uncommitted changes; otherwise it
  // has nothing of its own left to collide.
  std::vector<const Worktree*> candidates;
  for (const auto& w : worktrees)
    if (!w.Prunable && (w.Main || !w.Merged || w.Dirty > 0)) candidates.push_back(&w);
  std::vector<pathSnap> snaps;
  // Works in batches until enough worktrees with changes are found. Empty and failed snapshots do
  // not count towards the limit, so later candidates can take their places.
  for (size_t next = 0; next < candidates.size() && snaps.size() < ForecastSnaps;) {
    size_t n = std::min(SnapsAtOnce, candidates.size() - next);
    std::vector<std::optional<Result<gitx::Snap>>> got(n);
    {
      // The threads are joined when this block ends, so every slot is filled before it is read.
      // Each thread writes only its own slot, which is why no lock is needed.
      std::vector<std::jthread> tasks;
      for (size_t i = 0; i < n; ++i)
        tasks.emplace_back([&, i] { got[i] = snap(ctx, *base, *candidates[next + i]); });
    }
    for (size_t i = 0; i < n; ++i) {
      Result<gitx::Snap>& g = *got[i];
      if (!g) {
        // Here and below, an error git gave no answer to ends the whole forecast, while any other
        // failure costs just this one worktree or pair.
        if (Error e = unanswered(g.error())) return Fail(e);
        continue;
      }
      // The limit is checked again because the last batch may bring more snapshots than there is
      // room for.
      if (!g->Empty && snaps.size() < ForecastSnaps) snaps.push_back({candidates[next + i]->Path, std::move(*g)});
    }
    next += n;
  }

  for (size_t i = 0; i < snaps.size(); ++i) {
    for (size_t j = i + 1; j < snaps.size(); ++j) {
      Overlap o{snaps[i].path, snaps[j].path, {}, {}};
      for (const auto& p : snaps[i].snap.Paths)
        if (contains(snaps[j].snap.Paths, p)) o.Files.push_back(p);
      // Pairs without a common file are left out before any merge is tried, which spares a
      // prediction for each of them.
      if (o.Files.empty()) continue;
      if (predicts) {
        auto pr = radar::Predict(ctx, folder, store, snaps[i].snap.Commit, snaps[j].snap.Commit);
        if (!pr) {
          if (Error e = unanswered(pr.error())) return Fail(e);
        } else if (!pr->clean) {
          o.Conflicts = pr->paths;
        }
      }
      out.overlaps.push_back(std::move(o));
    }
  }
  auto mc = mainConflicts(ctx, folder, store, worktrees, std::move(out.overlaps), predicts);
  if (!mc) return Fail(mc.error());
  auto order = mergeOrder(ctx, folder, store, mc->heads, mc->overlaps);
  if (!order) return Fail(order.error());
  out.overlaps = std::move(mc->overlaps);
  out.order = std::move(*order);
  return out;
}

Result<withHeads> mainConflicts(const Ctx& ctx, const std::string& folder, const gitx::ScratchRef& store,
                                const std::vector<Worktree>& worktrees, std::vector<Overlap> overlaps,
                                bool predicts) {
  withHeads out;
  out.overlaps = std::move(overlaps);
  auto main = std::find_if(worktrees.begin(), worktrees.end(), [](const Worktree& w) { return w.Main; });
  // Without a main worktree or without predictions the overlaps pass through unchanged, and the
  // empty heads then give an empty merge order.
  if (main == worktrees.end() || !predicts) return out;
  auto mainHead = headOf(ctx, main->Path);
  if (!mainHead) return Fail(mainHead.error());
  if (mainHead->empty()) return out;
  size_t made = 0;
  for (const auto& w : worktrees) {
    if (made == MainPredictions) break;
    if (w.Main || w.Prunable || w.Merged) continue;
    auto head = headOf(ctx, w.Path);
    if (!head) return Fail(head.error());
    if (head->empty()) continue;
    // Counted before the prediction runs, so failed attempts also use up the limit and the number
    // of merges tried stays bounded.
    ++made;
    auto pr = radar::Predict(ctx, folder, store, *mainHead, *head);
    if (!pr) {
      if (Error e = unanswered(pr.error())) return Fail(e);
      continue;
    }
    // Recorded whether clean or not, because the merge order lists the conflicting branches too.
    out.heads.push_back({w.Path, *head, *mainHead, pr->clean});
    if (pr->clean || pr->paths.empty()) continue;
    // Adds to an overlap already found from the snapshots: one with Files {a} and a predicted
    // conflict in b ends with Files {a, b} and Conflicts {b}.
    if (Overlap* o = overlapOf(out.overlaps, w.Path, main->Path)) {
      for (const auto& p : pr->paths) {
        if (!contains(o->Conflicts, p)) o->Conflicts.push_back(p);
        if (!contains(o->Files, p)) o->Files.push_back(p);
      }
    } else {
      out.overlaps.push_back({w.Path, main->Path, pr->paths, pr->paths});
    }
  }
  return out;
}

// For each branch that merges cleanly, makes that merge in the scratch store and tries the other
// clean branches against the result. If X and Y both change f and each merges cleanly alone, but Y
// conflicts once X is in, then X's entry lists Y with f under Breaks.
Result<std::vector<MergeOrder>> mergeOrder(const Ctx& ctx, const std::string& folder, const gitx::ScratchRef& store,
                                           const std::vector<branchHead>& heads, const std::vector<Overlap>& overlaps) {
  std::vector<MergeOrder> order;
  auto shares = [&](const std::string& a, const std::string& b) {
    return std::any_of(overlaps.begin(), overlaps.end(),
                       [&](const Overlap& o) { return (o.A == a && o.B == b) || (o.A == b && o.B == a); });
  };
  for (const auto& x : heads) {
    MergeOrder entry{x.path, x.clean, {}};
    if (x.clean) {
      auto merged = gitx::MergedCommit(ctx, folder, store, x.base, x.head);
      if (!merged) {
        if (Error e = unanswered(merged.error())) return Fail(e);
      } else if (merged->made) {
        for (const auto& y : heads) {
          // A branch that already conflicts with main is not broken by this merge, and one that
          // shares no file with it is not tried.
          if (y.path == x.path || !y.clean || !shares(x.path, y.path)) continue;
          auto pr = radar::Predict(ctx, folder, store, merged->id, y.head);
          if (!pr) {
            if (Error e = unanswered(pr.error())) return Fail(e);
            continue;
          }
          if (!pr->clean && !pr->paths.empty()) entry.Breaks.push_back({y.path, pr->paths});
        }
      }
    }
    // Every head gets an entry in the order given, even when its merge could not be made; Breaks
    // is then empty.
    order.push_back(std::move(entry));
  }
  return order;
}

// ---- the kept cache ----

kept::~kept() {
  base::Lock l(mu_);
  for (auto& [common, r] : repos_) {
    base::Lock rl(r->mu);
    if (r->scratch) (void)r->scratch->Close();
  }
}

Result<kept::repoRef> kept::take(const std::string& common) {
  // Starts over when the entry it waited for was dropped in the meantime.
  while (true) {
    repoRef r;
    {
      base::Lock l(mu_);
      base::SysTime now = clock_.Now();
      // Collected first and dropped afterwards, since drop erases from the map this loop walks.
      std::vector<std::pair<std::string, repoRef>> idle;
      for (const auto& [c, other] : repos_) {
        if (c == common) continue;
        base::Lock rl(other->mu);
        if (now - other->used > IdleRepo) idle.emplace_back(c, other);
      }
      for (const auto& [c, other] : idle) drop(c, other);
      auto it = repos_.find(common);
      if (it == repos_.end()) {
        // Busy entries cannot be dropped, so when all are in use the loop gives up and the map
        // grows past its limit for a while.
        while (repos_.size() > KeptRepos - 1 && dropOldest()) {
        }
        it = repos_.emplace(common, std::make_shared<repo>()).first;
        it->second->common = common;
      }
      r = it->second;
      base::Lock rl(r->mu);
      r->used = now;
    }
    // The map's lock is already released, so waiting for a busy repository does not hold up
    // forecasts of others. The shared pointer keeps the entry alive even if it leaves the map.
    base::UniqueLock l(r->mu);
    r->cv.wait(l.native(), [&]() QM_REQUIRES(r->mu) { return !r->busy; });
    if (r->gone) continue;
    if (!r->scratch) {
      auto s = gitx::NewScratch(common);
      // The entry is not yet marked busy, so after a failure the next caller can try again to make
      // the store.
      if (!s) return Fail(s.error());
      r->scratch = *s;
      r->made = 0;
    }
    r->busy = true;
    return r;
  }
}

void kept::give(const repoRef& r, const std::vector<Worktree>& worktrees) {
  base::Lock l(r->mu);
  // Forgets snapshots of worktrees that are no longer listed, so the map does not grow with every
  // one ever seen.
  for (auto it = r->trees.begin(); it != r->trees.end();) {
    bool listed = std::any_of(worktrees.begin(), worktrees.end(), [&](const Worktree& w) { return w.Path == it->first; });
    it = listed ? std::next(it) : r->trees.erase(it);
  }
  // Replaces a store after enough fresh snapshots. The remembered ones live in that store and must
  // go with it; the next take makes a new store and resets the count.
  if (r->made >= FreshPerStore) {
    if (r->scratch) (void)r->scratch->Close();
    r->scratch.reset();
    r->trees.clear();
  }
  r->busy = false;
  r->cv.notify_all();
}

// The caller holds the map's lock. A busy entry is left alone and gives false.
bool kept::drop(const std::string& common, const repoRef& r) {
  {
    base::Lock l(r->mu);
    if (r->busy) return false;
    if (r->scratch) (void)r->scratch->Close();
    r->scratch.reset();
    r->trees.clear();
    // Tells callers that already hold a pointer to this entry and wait on it to look it up again.
    r->gone = true;
    r->cv.notify_all();
  }
  // Comes after the entry's lock is released, as the erase may destroy the entry together with its
  // mutex.
  repos_.erase(common);
  return true;
}

bool kept::dropOldest() {
  std::vector<std::pair<base::SysTime, std::string>> byAge;
  for (const auto& [c, r] : repos_) {
    base::Lock l(r->mu);
    byAge.emplace_back(r->used, c);
  }
  std::sort(byAge.begin(), byAge.end());
  // Oldest first, passing over busy entries until one can be dropped.
  for (const auto& [when, c] : byAge)
    if (drop(c, repos_.at(c))) return true;
  return false;
}

Result<gitx::Snap> kept::snapshot(const repoRef& r, const Ctx& ctx, const std::string& base, const std::string& key,
                                  const Worktree& w) {
  gitx::ScratchRef store;
  std::optional<gitx::Kept> again;
  {
    base::Lock l(r->mu);
    store = r->scratch;
    // A remembered snapshot is tried again only if the key is not empty and both key and base are
    // unchanged; a moved HEAD alone forces a fresh one.
    if (auto it = r->trees.find(w.Path); !key.empty() && it != r->trees.end() && it->second.key == key &&
                                         it->second.base == base)
      again = it->second.snap;
  }
  if (again) {
    auto a = gitx::Again(ctx, w.Path, store, *again);
    if (!a.err) return std::move(a.snap);
  }
  // Runs without the entry's lock, so the snapshots of one batch are made side by side.
  auto s = gitx::Snapshot(ctx, w.Path, store, base, w.Dirty > 0);
  ++fresh_;
  base::Lock l(r->mu);
  ++r->made;
  // Without a key, or after a failure, the old entry is removed so that an outdated snapshot
  // cannot be picked up later.
  if (!s || key.empty())
    r->trees.erase(w.Path);
  else
    r->trees[w.Path] = {key, base, s->Keep()};
  return s;
}

Result<forecastResult> kept::forecast(const Ctx& ctx, const std::string& folder, const std::vector<Worktree>& worktrees,
                                      const std::map<std::string, std::string>& keys) {
  if (worktrees.size() < 2) return forecastResult{};
  auto common = gitx::CommonDir(folder);
  if (!common) return Fail(gitFailed(common.error()));
  auto r = take(*common);
  if (!r) return Fail(gitFailed(r.error()));
  // Gives the entry back on every way out of this function. If it stayed busy, the next forecast
  // of the same repository would wait forever.
  struct giving {
    kept& k;
    const repoRef& r;
    const std::vector<Worktree>& w;
    ~giving() { k.give(r, w); }
  } back{*this, *r, worktrees};
  gitx::ScratchRef store;
  {
    base::Lock l((*r)->mu);
    store = (*r)->scratch;
  }
  // merge-tree would run a merge driver named in the repository's config.
  bool predicts = bool(gitx::UnsafeWriteConfig(ctx, folder));
  return forecastIn(
      ctx, folder, worktrees, store,
      [&](const Ctx& c, const std::string& base, const Worktree& w) {
        auto k = keys.find(w.Path);
        // A worktree without a key gets an empty one, so its snapshot is always made afresh.
        return snapshot(*r, c, base, k == keys.end() ? std::string() : k->second, w);
      },
      predicts);
}

size_t kept::size() const {
  base::Lock l(mu_);
  return repos_.size();
}

int64_t kept::fresh() const { return fresh_.load(); }

std::string kept::storeOf(const std::string& common) const {
  base::Lock l(mu_);
  auto it = repos_.find(common);
  if (it == repos_.end()) return "";
  base::Lock rl(it->second->mu);
  return it->second->scratch ? it->second->scratch->root() : "";
}

kept& keptCache() {
  // Never deleted, so a thread still forecasting while the process exits does not find the cache
  // destroyed.
  static kept* cache = new kept();
  return *cache;
}

}  // namespace qm::vcs
