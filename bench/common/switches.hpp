// Context switches and memory of a process's threads, read from /proc, for the
// benchmarks that count the switches a request or a keystroke costs. Headers only.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace qm::bench::host {

// A number field ("Key:") of a /proc status file; 0 when absent.
inline uint64_t statusField(const std::string& path, std::string_view key) {
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, key.size(), key) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  return 0;
}

inline uint64_t threadSwitches(const std::string& taskDir) {
  return statusField(taskDir + "/status", "voluntary_ctxt_switches:") +
         statusField(taskDir + "/status", "nonvoluntary_ctxt_switches:");
}

// Every thread of a process, those that came and went included only while they lived.
inline uint64_t processSwitches(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  uint64_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n += threadSwitches(dir + "/" + e->d_name);
    closedir(d);
  }
  return n;
}

// The nanoseconds every thread of a process has run on a CPU, those that came
// and went included only while they lived (the first field of a task's
// schedstat); steadier than a time on a shared machine.
inline uint64_t processCPU(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  uint64_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(dir + "/" + e->d_name + "/schedstat");
      uint64_t ran = 0;
      if (f >> ran) n += ran;
    }
    closedir(d);
  }
  return n;
}

// Every thread of a process.
inline std::vector<pid_t> processThreads(pid_t pid) {
  std::vector<pid_t> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(pid_t(std::atoi(e->d_name)));
    closedir(d);
  }
  return out;
}

}  // namespace qm::bench::host
