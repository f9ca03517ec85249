// The memory guard: before another Claude Code session starts, it checks that
// the machine has room for one more. A session's need is the median resident
// memory of the sessions already running (400 MiB when none is measured); the
// start is refused with "low_memory" when free memory is below that need plus
// 1.5 GiB of head-room. Every problem of measuring lets the start go ahead.
//
// Threads: no state of its own; BeforeStart may run from several starts at once,
// each taking one fresh measurement.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "lib/base/error.hpp"

namespace qm::memguard {

inline constexpr uint64_t DefaultNeed = 400ull << 20;   // with no session measured
inline constexpr uint64_t HeadRoom = 1536ull << 20;     // kept free beyond the need

// The machine's figures.
class Machine {
 public:
  virtual ~Machine() = default;
  // Free memory in bytes.
  virtual Result<uint64_t> Free() = 0;
  // For each process id, the resident bytes of it and all its descendants (0 for
  // one that is gone), in the order given.
  virtual std::vector<uint64_t> Used(const std::vector<pid_t>& pids) = 0;
};

// The real machine, from the kernel's figures.
class System : public Machine {
 public:
  Result<uint64_t> Free() override;
  std::vector<uint64_t> Used(const std::vector<pid_t>& pids) override;
};

class Guard {
 public:
  // on tells whether the user wants the check (it is asked at every start).
  Guard(std::shared_ptr<Machine> machine, std::function<bool()> on)
      : machine_(std::move(machine)), on_(std::move(on)) {}

  // Given the process ids of the sessions now running: success, or "low_memory"
  // with a sentence giving the free memory and a session's typical need.
  Status BeforeStart(const std::vector<pid_t>& running) const;

 private:
  std::shared_ptr<Machine> machine_;
  std::function<bool()> on_;
};

// The median of the non-zero figures (the mean of the two middle ones, rounded
// down, for an even count); DefaultNeed when there is none.
uint64_t Need(std::vector<uint64_t> used);

}  // namespace qm::memguard
