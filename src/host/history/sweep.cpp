// The change sweep: git's list of modified tracked files, read for each
// repository of each watched folder, compared with what the last sweep saw;
// what changed goes to Changed. Quiet repositories are read less often.
#include <algorithm>

#include "host/history/book.hpp"
#include "lib/base/sync.hpp"

namespace qm::history {

// Makes the repositories that hold these paths due at the next pass and sets them back to the
// shortest interval. The caller holds mu_.
void Book::nudgeLocked(const std::string& folder, const std::vector<std::string>& paths) {
  auto nudge = [&](const std::string& repo) QM_REQUIRES(mu_) {
    auto it = plans_.find({folder, repo});
    if (it == plans_.end()) return;
    // The zero time lies before any current time, so the plan counts as due.
    it->second.next = base::SysTime{};
    it->second.every = SweepFirst;
  };
  auto listed = repos_.find(folder);
  // Without listed repositories the folder is planned as a whole, under the empty name.
  if (listed == repos_.end() || listed->second.empty()) {
    nudge("");
    return;
  }
  // The character after the prefix must be a slash: "lib" matches "lib/a.c" but not "library/a.c".
  // One matching path is enough for a repository, and a path may match several nested ones.
  for (const auto& repo : listed->second)
    for (const auto& p : paths)
      if (p.size() > repo.size() && p.compare(0, repo.size(), repo) == 0 && p[repo.size()] == '/') {
        nudge(repo);
        break;
      }
}

Error Book::SweepEach(const Ctx& ctx, const std::function<std::vector<std::string>()>& folders) {
  waitLoaded();
  if (!clock_->Sleep(ctx, SweepFirst)) return ctx.Err();
  for (;;) {
    auto start = clock_->Steady();
    sweepDue(ctx, folders ? folders() : std::vector<std::string>{});
    auto took = clock_->Steady() - start;
    // The pause grows with the length of the pass, so slow repositories cannot keep the sweep
    // running without a break.
    if (!clock_->Sleep(ctx, std::max<std::chrono::nanoseconds>(SweepFirst, took * SweepPause))) return ctx.Err();
  }
}

// Picks the due repositories under the lock, sweeps them without it, then takes it again to plan
// their next turn. When ctx ends midway, the cleanup after the loop is skipped too.
void Book::sweepDue(const Ctx& ctx, const std::vector<std::string>& folders) {
  waitLoaded();
  for (const auto& folder : folders) {
    if (ctx.Done()) return;
    std::vector<std::string> found = o_.source->Repos(folder);
    std::vector<std::string> repos = found.empty() ? std::vector<std::string>{""} : found;
    std::vector<std::string> due;
    base::SysTime at;
    {
      base::Lock l(mu_);
      at = now();
      repos_[folder] = found;
      for (const auto& r : repos) {
        auto& plan = plans_.try_emplace({folder, r}).first->second;
        if (!(at < plan.next)) due.push_back(r);
      }
    }
    // Called with the lock released, because sweep takes mu_ itself.
    auto soon = due.empty() ? std::set<std::string>{} : sweep(folder, due);
    {
      base::Lock l(mu_);
      // A shell run covering this moment keeps a folder without repositories on the short
      // interval, even when nothing changed.
      bool inUse = false;
      if (found.empty())
        if (auto it = shells_.find(folder); it != shells_.end())
          inUse = std::any_of(it->second.begin(), it->second.end(), [&](const shellRun& r) { return r.covers(at); });
      for (const auto& r : due) {
        auto& plan = plans_[{folder, r}];
        // A quiet repository waits twice as long each time, from SweepFirst to 2 and 4 times that,
        // up to SweepMost; one change brings it back to SweepFirst.
        plan.every = soon.count(r) || inUse ? std::chrono::nanoseconds(SweepFirst)
                                            : std::min<std::chrono::nanoseconds>(plan.every * 2, SweepMost);
        plan.next = at + plan.every;
      }
      // Holds the empty name when no repository was found, so the folder's own plan stays until a
      // first repository turns up.
      std::set<std::string> still(repos.begin(), repos.end());
      auto gone = [&](const sweepKey& k) { return k.first == folder && !still.count(k.second); };
      std::erase_if(plans_, [&](const auto& kv) { return gone(kv.first); });
      std::erase_if(swept_, [&](const auto& kv) { return gone(kv.first); });
    }
  }
  base::Lock l(mu_);
  // A folder no longer given loses all its state and starts afresh if it comes back.
  std::set<std::string> given(folders.begin(), folders.end());
  auto left = [&](const std::string& folder) { return !given.count(folder); };
  std::erase_if(plans_, [&](const auto& kv) { return left(kv.first.first); });
  std::erase_if(swept_, [&](const auto& kv) { return left(kv.first.first); });
  std::erase_if(reflogSeen_, [&](const auto& kv) { return left(kv.first); });
  std::erase_if(repos_, [&](const auto& kv) { return left(kv.first); });
  std::erase_if(shells_, [&](const auto& kv) { return left(kv.first); });
  base::SysTime at = now();
  std::erase_if(gitTill_, [&](const auto& kv) { return !(at < kv.second); });
}

std::set<std::string> Book::sweep(const std::string& folder, const std::vector<std::string>& repos) {
  // Nothing is run while git works in the folder; the repositories come back soon.
  if (GitBusy(folder)) return {repos.begin(), repos.end()};
  sweepCommits(folder);
  std::set<std::string> soon;
  std::vector<std::string> changed;
  for (const auto& repo : repos) {
    auto sigs = o_.source->Modified(folder, repo);
    // A failed read keeps the last signatures, so the next good one still finds what changed in
    // between.
    if (!sigs) continue;
    base::Lock l(mu_);
    auto& last = swept_[{folder, repo}];
    Signatures carried;
    // Counted anew for each repository, so a busy one does not use up the share of the others.
    size_t taken = 0;
    for (auto& [path, sig] : *sigs) {
      auto was = last.find(path);
      if (was != last.end() && was->second == sig) {
        carried.emplace(path, std::move(sig));
      } else if (taken < SweepTake) {
        // Changed paths beyond the pass's share are not carried over, so the
        // next pass finds them changed still.
        ++taken;
        changed.push_back(path);
        carried.emplace(path, std::move(sig));
      }
    }
    // Paths no longer listed drop out here, so one that is modified again later counts as changed.
    last = std::move(carried);
    if (taken > 0) soon.insert(repo);
  }
  if (!changed.empty()) Changed(folder, changed);
  return soon;
}

}  // namespace qm::history
