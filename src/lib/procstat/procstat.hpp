// procstat: figures of the machine and of process trees: free memory, and the
// CPU time, resident memory and start time of every process below a root.
// Read from the kernel's process table (/proc); "ps" is only the fallback, always
// with a time limit. Measurements that cannot be had read as 0 or empty.
// No shared state; any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace qm::procstat {

// One process's figures.
struct Metric {
  std::chrono::nanoseconds CPU{0};  // CPU time used so far
  uint64_t RSS = 0;                 // resident memory in bytes
  uint64_t Started = 0;             // start time in Unix seconds, never below 0
};

// The machine's free memory in bytes (the memory available to new work), or
// "procstat: free memory is not known here".
Result<uint64_t> Free();

// One snapshot of all processes, then the tree below each root (at most about
// 512 processes each); a root that is not running has an empty tree.
std::map<pid_t, std::map<pid_t, Metric>> Trees(const std::vector<pid_t>& roots);

// For each root, the resident bytes of its whole tree, in the order of roots.
std::vector<uint64_t> TreesMemory(const std::vector<pid_t>& roots);

// TreesMemory of one root.
uint64_t TreeMemory(pid_t root);

// Pieces of the above, exposed for tests.
namespace detail {

struct Snapshot {
  std::map<pid_t, Metric> figures;
  std::map<pid_t, std::vector<pid_t>> children;  // in the order the processes were listed
};

// A duration of ps: [days-][hours:]minutes:seconds, seconds with an optional
// fraction; none when it does not read.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// The lines of "ps -axo pid=,ppid=,rss=,time=,etime=" taken at the Unix time now.
Snapshot ParsePs(std::string_view text, int64_t now);

// The tree below root within a snapshot.
std::map<pid_t, Metric> TreeBelow(const Snapshot& s, pid_t root);

// Free memory from the text of /proc/meminfo.
Result<uint64_t> ParseMeminfo(std::string_view text);

}  // namespace detail

}  // namespace qm::procstat
