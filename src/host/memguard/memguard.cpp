/*
 * Compares the machine's free memory with the median use of the running sessions plus the
 * head-room, and refuses the start when it falls short; an absent switch counts as on.
 */
#include "host/memguard/memguard.hpp"

#include <algorithm>

#include "host/api/errors.hpp"
#include "lib/procstat/procstat.hpp"

namespace qm::memguard {

Result<uint64_t> System::Free() { return procstat::Free(); }

std::vector<uint64_t> System::Used(const std::vector<pid_t>& pids) { return procstat::TreesMemory(pids); }

uint64_t Need(std::vector<uint64_t> used) {
  std::erase(used, 0);
  if (used.empty()) return DefaultNeed;
  std::sort(used.begin(), used.end());
  size_t n = used.size();
  if (n % 2 == 1) return used[n / 2];
  // The list is sorted, so b - a cannot wrap, while a + b could.
  uint64_t a = used[n / 2 - 1], b = used[n / 2];
  return a + (b - a) / 2;
}

Status Guard::BeforeStart(const std::vector<pid_t>& running) const {
  if (on_ && !on_()) return {};
  auto free = machine_->Free();
  if (!free) return {};
  uint64_t need = Need(machine_->Used(running));
  if (*free >= need + HeadRoom) return {};
  double gib = double(*free) / double(1ull << 30);
  // Rounds to the nearest 10 MiB for the sentence: 514 gives (514 + 5) / 10 * 10 = 510, and 515
  // gives 520.
  uint64_t mib = (need + (5ull << 20)) / (10ull << 20) * 10;
  return Fail(api::Errorf(api::CodeLowMemory, "This machine has %s GB free. Each Claude Code session uses about %d MB.",
                          base::Sprintf("%.1f", gib), mib));
}

}  // namespace qm::memguard
