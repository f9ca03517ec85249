/*
 * Turns one pass over the process table into a snapshot of figures and parent-to-child links, then
 * answers each question from that snapshot alone. Where /proc lists processes the figures come
 * from there, otherwise from the text of ps; both ways fill the same structure, so the tree walk
 * does not care which was used. The walk goes breadth first from a root, and the memory sums are
 * built on its result. Free memory takes a separate path, through /proc/meminfo.
 */
#include "lib/procstat/procstat.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <deque>
#include <string>

#include "lib/base/gofmt.hpp"
#include "lib/proctree/exec.hpp"
#include "lib/proctree/procfs.hpp"

namespace qm::procstat {

using namespace std::chrono_literals;
namespace procfs = proctree::procfs;

namespace {

// Compared only between expansions, so a tree can end up larger by the children of the last
// process expanded.
constexpr size_t MostInTree = 512;

// Blanks within a line of ps output or of a status file.
constexpr std::string_view Blanks = " \t\r";

// Parent 0 and a process listed as its own parent get no link, so neither leads the walk anywhere.
void addChild(detail::Snapshot& s, pid_t pid, pid_t ppid) {
  if (ppid > 0 && ppid != pid) s.children[ppid].push_back(pid);
}

// Without the process list, the boot time or the two system sizes nothing can be converted, and
// the snapshot stays empty. A process whose stat cannot be read, for instance because it ended
// after the listing, is left out; unreadable resident pages merely leave RSS at 0.
detail::Snapshot fromProc() {
  detail::Snapshot s;
  auto pids = procfs::Pids();
  auto boot = procfs::BootTime();
  if (!pids || !boot) return s;
  const long tick = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (tick <= 0 || page <= 0) return s;
  for (pid_t p : *pids) {
    auto st = procfs::ReadStat(p);
    if (!st) continue;
    Metric m;
    uint64_t ticks = st->utime + st->stime;
    // Whole seconds and the remainder are scaled apart, so the full tick count is never multiplied
    // by a billion, which could overflow. With 100 ticks a second, 250 ticks give 2 s plus 50 *
    // 1000000000 / 100 = 500000000 ns.
    m.CPU = std::chrono::nanoseconds(int64_t(ticks / uint64_t(tick)) * 1000000000 +
                                     int64_t(ticks % uint64_t(tick)) * 1000000000 / tick);
    if (auto rp = procfs::ResidentPages(p)) m.RSS = *rp * uint64_t(page);
    m.Started = *boot + st->starttime / uint64_t(tick);
    s.figures[p] = m;
    addChild(s, p, st->ppid);
  }
  return s;
}

detail::Snapshot snapshot() {
  if (procfs::Pids()) return fromProc();
  auto text = proctree::Output(
      proctree::Cmd("/bin/ps", {"-axo", "pid=,ppid=,rss=,time=,etime="}), 5s, 32 << 20);
  if (!text) return {};
  // Read once, so the start times of one snapshot are all counted back from the same instant.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return detail::ParsePs(*text, now);
}

}  // namespace

namespace detail {

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  int64_t days = 0;
  // What stands before the first dash must read as a day count, which also turns away "-01:00"
  // (empty count) and "01:-5" (count "01:").
  if (size_t d = s.find('-'); d != std::string_view::npos) {
    if (!procfs::Number(s.substr(0, d), days) || days < 0) return std::nullopt;
    s = s.substr(d + 1);
  }
  std::vector<std::string_view> parts;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(':', i);
    parts.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  int64_t hours = 0, minutes = 0;
  size_t k = 0;
  // Hours exist only with three parts; k moves on past them, so the same two reads below serve
  // both forms.
  if (parts.size() == 3 && (!procfs::Number(parts[k++], hours) || hours < 0)) return std::nullopt;
  if (!procfs::Number(parts[k++], minutes) || minutes < 0) return std::nullopt;
  // Seconds: digits, optionally a point and more digits.
  std::string_view sec = parts[k];
  size_t dot = sec.find('.');
  int64_t whole = 0;
  if (!procfs::Number(sec.substr(0, dot), whole) || whole < 0) return std::nullopt;
  int64_t frac = 0;
  if (dot != std::string_view::npos) {
    std::string_view f = sec.substr(dot + 1);
    if (f.empty() || f.size() > 9) return std::nullopt;
    if (!procfs::Number(f, frac) || frac < 0) return std::nullopt;
    // Pads the fraction to nine digits, making it nanoseconds: "50" is multiplied by ten seven
    // times and becomes 500000000.
    for (size_t z = f.size(); z < 9; ++z) frac *= 10;
  }
  auto total = std::chrono::hours(days * 24 + hours) + std::chrono::minutes(minutes) + std::chrono::seconds(whole);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(total) + std::chrono::nanoseconds(frac);
}

Snapshot ParsePs(std::string_view text, int64_t now) {
  Snapshot s;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    auto f = procfs::Fields(text.substr(i, j - i), Blanks);
    i = j + 1;
    if (f.size() != 5) continue;
    pid_t pid = 0, ppid = 0;
    uint64_t rss = 0;
    if (!procfs::Number(f[0], pid) || !procfs::Number(f[1], ppid) || !procfs::Number(f[2], rss)) continue;
    auto cpu = ParseDuration(f[3]);
    auto el = ParseDuration(f[4]);
    if (!cpu || !el) continue;
    Metric m;
    m.CPU = *cpu;
    m.RSS = rss * 1024;
    // ps tells the age, not the start: at now = 1000 an elapsed "01:40" gives 900. An age beyond
    // now would go negative and is held at 0.
    int64_t started = now - std::chrono::duration_cast<std::chrono::seconds>(*el).count();
    m.Started = started < 0 ? 0 : uint64_t(started);
    s.figures[pid] = m;
    addChild(s, pid, ppid);
  }
  return s;
}

std::map<pid_t, Metric> TreeBelow(const Snapshot& s, pid_t root) {
  std::map<pid_t, Metric> tree;
  auto r = s.figures.find(root);
  if (r == s.figures.end()) return tree;
  tree[root] = r->second;
  std::deque<pid_t> q{root};
  while (!q.empty() && tree.size() < MostInTree) {
    pid_t p = q.front();
    q.pop_front();
    auto kids = s.children.find(p);
    if (kids == s.children.end()) continue;
    // The reference survives the insertions below because std::map never moves its elements.
    const Metric& parent = tree[p];
    for (pid_t k : kids->second) {
      // Skipping processes already held keeps a loop in the parent links from running forever.
      if (tree.count(k)) continue;
      auto f = s.figures.find(k);
      if (f == s.figures.end()) continue;
      // A child older than its parent hangs below a reused id: not ours.
      if (f->second.Started < parent.Started) continue;
      tree[k] = f->second;
      q.push_back(k);
    }
  }
  return tree;
}

Result<uint64_t> ParseMeminfo(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    i = j + 1;
    // The first line with this name decides; if its value is not a number followed by kB, the
    // search ends in the error.
    if (!line.starts_with("MemAvailable:")) continue;
    auto f = procfs::Fields(line.substr(13), Blanks);
    uint64_t kib = 0;
    if (f.size() == 2 && f[1] == "kB" && procfs::Number(f[0], kib)) return kib * 1024;
    break;
  }
  return Fail(base::New("procstat: free memory is not known here"));
}

}  // namespace detail

Result<uint64_t> Free() {
  auto text = procfs::ReadSmall("/proc/meminfo", 64 << 10);
  if (!text) return Fail(base::New("procstat: free memory is not known here"));
  return detail::ParseMeminfo(*text);
}

std::map<pid_t, std::map<pid_t, Metric>> Trees(const std::vector<pid_t>& roots) {
  auto s = snapshot();
  std::map<pid_t, std::map<pid_t, Metric>> out;
  // One snapshot serves all roots, so overlapping trees agree with each other.
  for (pid_t r : roots) out[r] = detail::TreeBelow(s, r);
  return out;
}

std::vector<uint64_t> TreesMemory(const std::vector<pid_t>& roots) {
  auto trees = Trees(roots);
  std::vector<uint64_t> out;
  out.reserve(roots.size());
  for (pid_t r : roots) {
    uint64_t sum = 0;
    // A process that lies below two of the roots counts in both sums.
    for (const auto& [p, m] : trees[r]) sum += m.RSS;
    out.push_back(sum);
  }
  return out;
}

uint64_t TreeMemory(pid_t root) { return TreesMemory({root})[0]; }

}  // namespace qm::procstat
