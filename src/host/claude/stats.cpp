// The figures of "sessions.stats": each running session's process tree, its
// memory and the CPU it used since the last look, sampled at most once a second.
#include "host/claude/claude.hpp"
#include "host/claude/session.hpp"
#include "lib/procstat/procstat.hpp"

namespace qm::claude {

namespace st = proto::state;

proto::SessionStatsList Manager::Stats() {
  std::vector<std::pair<std::string, pid_t>> running;
  for (const auto& s : List())
    if (s.PID != 0 && s.State != st::Exited) running.emplace_back(s.ID, pid_t(s.PID));

  base::Lock l(sampler_.mu);
  auto now = clock_.Now();
  // A call within the same second gets the kept list again, even when sessions started or ended
  // meanwhile; the pids just gathered go unused.
  if (sampler_.last && now - sampler_.at < std::chrono::seconds(1)) return *sampler_.last;
  std::vector<pid_t> roots;
  for (const auto& r : running) roots.push_back(r.second);
  auto trees = o_.trees ? o_.trees(roots) : procstat::Trees(roots);
  // With no sample yet, or one over ten seconds old, nothing is compared and the CPU figure is
  // left unset.
  bool recent = sampler_.last && now - sampler_.at <= std::chrono::seconds(10);
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now - sampler_.at);

  proto::SessionStatsList out;
  std::map<pid_t, procstat::Metric> seen;
  for (const auto& [id, pid] : running) {
    auto t = trees.find(pid);
    if (t == trees.end() || t->second.empty()) continue;
    proto::SessionStats one;
    one.ID = id;
    one.Processes = int64_t(t->second.size());
    std::chrono::nanoseconds used{0};
    bool known = false;
    for (const auto& [p, m] : t->second) {
      one.Memory += int64_t(m.RSS);
      seen[p] = m;
      auto before = sampler_.cpu.find(p);
      // The start time tells a reused pid from the process sampled before; without it another
      // process's CPU time would be subtracted.
      if (!recent || before == sampler_.cpu.end() || before->second.Started != m.Started) continue;
      known = true;
      if (m.CPU > before->second.CPU) used += m.CPU - before->second.CPU;
    }
    // CPU time over wall time, so 100 is one core kept busy: 500 ms used in 2 s gives 25, and a
    // busy tree can pass 100.
    if (known && since.count() > 0) one.CPUPercent = int64_t(used.count() * 100 / since.count());
    out.Stats.push_back(std::move(one));
  }
  sampler_.at = now;
  // Replaced whole, so ended processes drop out.
  sampler_.cpu = std::move(seen);
  sampler_.last = out;
  return out;
}

}  // namespace qm::claude
