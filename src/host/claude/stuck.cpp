// Stuck detection: a working session with no terminal output, no hook event and
// no CPU use for long enough is marked as possibly stuck, and later as stuck
// for long. Any sign of life clears the marks.
#include "host/claude/claude.hpp"
#include "host/claude/session.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/procstat/procstat.hpp"

namespace qm::claude {

using detail::Session;
namespace st = proto::state;

namespace {

constexpr auto CheckEvery = std::chrono::seconds(30);
// Checks come every 30 s, so a gap over 150 s between two of them is taken as time the computer
// slept.
constexpr auto SleptAfter = std::chrono::seconds(150);
constexpr auto WatchAfter = std::chrono::minutes(5);
constexpr auto StuckAfter = std::chrono::minutes(2);
constexpr auto LongAfter = std::chrono::minutes(10);

// The tree used CPU (more than 2% of the time between the samples) or changed.
bool busyBetween(const std::map<pid_t, procstat::Metric>& before, const std::map<pid_t, procstat::Metric>& now,
                 std::chrono::nanoseconds between) {
  // A process that started or ended is itself a sign of work, so CPU is not added up for it.
  if (before.size() != now.size()) return true;
  std::chrono::nanoseconds used{0};
  for (const auto& [pid, m] : now) {
    auto b = before.find(pid);
    // With equal counts, one process may still have replaced another: either its pid is new, or
    // the pid is the same and the start time differs.
    if (b == before.end() || b->second.Started != m.Started) return true;
    if (m.CPU > b->second.CPU) used += m.CPU - b->second.CPU;
  }
  // Over 30 s, 600 ms of CPU gives exactly 30 s here and is not busy; 700 ms gives 35 s and is.
  return used * 50 > between;
}

}  // namespace

void detail::Core::unmark(Session& s) {
  s.pub.StuckSince.clear();
  s.pub.StuckLong = false;
  s.stuckAt = {};
}

// Dropping the idle watch as well makes the next quiet spell begin with a fresh baseline.
void detail::Core::alive(Session& s) {
  s.lastSign = clock_.Now();
  s.idle.reset();
  unmark(s);
}

void Manager::WatchStuck(const Ctx& ctx) {
  while (clock_.Sleep(ctx, CheckEvery)) CheckStuck();
}

// Moves the stored times on by the sleep, less one normal interval: after an hour's gap they shift
// by 3570 s, so the quiet time grows by just 30 s. The first call has no earlier check and only
// notes the time.
void Manager::skipSleep(base::SysTime now) {
  auto before = stuckChecked_;
  stuckChecked_ = now;
  if (before == base::SysTime{} || now - before <= SleptAfter) return;
  auto gap = now - before - CheckEvery;
  for (auto& s : core_.sessions) {
    s->lastSign += gap;
    if (s->stuckAt != base::SysTime{}) s->stuckAt += gap;
    if (s->idle) {
      s->idle->since += gap;
      s->idle->at += gap;
    }
  }
}

bool Manager::quietWorking(const Session& s, base::SysTime now) const {
  return s.pub.State == st::Working && s.term && s.pub.PID != 0 && !s.busy && now - s.lastSign >= WatchAfter;
}

// Returns whether the public marks changed, which tells CheckStuck to publish the session. The
// first sample of a pid is only a baseline, so a mark needs at least a second one.
bool Manager::sample(Session& s, const std::map<pid_t, procstat::Metric>& tree, base::SysTime now) {
  bool marked = !s.pub.StuckSince.empty();
  if (tree.empty()) {
    s.idle.reset();
    core_.unmark(s);
    return marked;
  }
  pid_t pid = pid_t(s.pub.PID);
  if (!s.idle || s.idle->pid != pid) {
    s.idle = detail::IdleWatch{pid, now, now, tree};
    return false;
  }
  bool busy = busyBetween(s.idle->procs, tree, now - s.idle->at);
  s.idle->at = now;
  s.idle->procs = tree;
  if (busy) {
    s.idle->since = now;
    core_.unmark(s);
    return marked;
  }
  if (!marked && now - s.idle->since >= StuckAfter) {
    s.stuckAt = now;
    s.pub.StuckSince = base::FormatRFC3339Local(now);
    // Half a minute is added before the cast cuts to whole minutes, so 6 min 40 s is logged as 7.
    auto quiet = std::chrono::duration_cast<std::chrono::minutes>(now - s.lastSign + std::chrono::seconds(30));
    log_.Printf("claude: %s may be stuck: no output, hook event or CPU for %s", s.pub.Name, quiet);
    return true;
  }
  if (marked && !s.pub.StuckLong && now - s.stuckAt >= LongAfter) {
    s.pub.StuckLong = true;
    return true;
  }
  return false;
}

void Manager::CheckStuck() {
  auto now = clock_.Now();
  std::vector<pid_t> pids;
  {
    // The lock is held only to collect pids and is free while the processes are sampled.
    base::Lock l(core_.mu);
    skipSleep(now);
    for (auto& s : core_.sessions) {
      if (quietWorking(*s, now)) pids.push_back(pid_t(s->pub.PID));
      else s->idle.reset();
    }
  }
  if (pids.empty()) return;
  auto trees = o_.trees ? o_.trees(pids) : procstat::Trees(pids);
  base::Lock l(core_.mu);
  for (auto& s : core_.sessions) {
    // Asked again because the session may have shown life during sampling; its lastSign is then
    // newer than now, and the difference falls below WatchAfter.
    if (!quietWorking(*s, now)) continue;
    auto t = trees.find(pid_t(s->pub.PID));
    static const std::map<pid_t, procstat::Metric> none;
    if (sample(*s, t == trees.end() ? none : t->second, now)) core_.changed(*s);
  }
}

}  // namespace qm::claude
