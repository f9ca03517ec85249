/*
 * Condenses a run's result tree into a history entry and keeps a capped list of entries per
 * project. entryOf touches no shared state, while remember and History hold mu_ around history_.
 * History returns a copy, so callers can read it after the lock is released.
 */
#include <algorithm>

#include "host/testrun/runner.hpp"
#include "lib/base/rfc3339.hpp"

namespace qm::testrun {

TestHistoryEntry entryOf(const TestSummary& summary, const std::string& config, base::SysTime started,
                         const Tree& tree, base::SysTime end) {
  TestHistoryEntry e;
  e.Summary = summary;
  e.Summary.Counts = tree.counts();
  e.Config = config;
  e.Started = base::FormatRFC3339UTC(started);
  // An end before the start, as after a clock change, counts as 0 ms.
  e.Elapsed = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(end - started).count());
  std::vector<TestRef> candidates;
  for (auto& n : tree.listed()) {
    if (n.Test.empty()) continue;
    if (n.State == "fail") {
      if (e.Failed.size() < MaxFailedListed) e.Failed.push_back({n.Package, n.Test, 0});
      else e.MoreFailed = true;
    }
    // The moves may empty n's strings, so the failed list above has to copy them first.
    candidates.push_back({std::move(n.Package), std::move(n.Test), n.Elapsed});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const TestRef& a, const TestRef& b) { return a.Elapsed > b.Elapsed; });
  for (auto& c : candidates) {
    // The list is sorted longest first, so the first zero means that only zeros follow.
    if (e.Slowest.size() >= MaxSlowest || c.Elapsed == 0) break;
    e.Slowest.push_back(std::move(c));
  }
  return e;
}

void Runner::remember(const std::string& project, TestHistoryEntry e) {
  base::Lock l(mu_);
  auto& list = history_[project];
  list.insert(list.begin(), std::move(e));
  // New entries go in at the front, so resize drops the oldest.
  if (list.size() > MaxHistory) list.resize(MaxHistory);
}

std::vector<TestHistoryEntry> Runner::History(const std::string& project) const {
  base::Lock l(mu_);
  auto it = history_.find(project);
  return it == history_.end() ? std::vector<TestHistoryEntry>{} : it->second;
}

}  // namespace qm::testrun
