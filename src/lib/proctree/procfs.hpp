// Readers of the kernel's process table under /proc, for proctree and procstat.
// Every read is capped; a process that ends while being read is simply absent.
// No state; any thread.
#pragma once

#include <sys/types.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qm::proctree::procfs {

// The fields of /proc/<pid>/stat that the host uses.
struct Stat {
  pid_t pid = 0;
  std::string comm;   // the command name (at most 15 bytes, as the kernel keeps it)
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  uint64_t utime = 0;  // clock ticks
  uint64_t stime = 0;  // clock ticks
  uint64_t starttime = 0;  // clock ticks after boot
};

// Parses the text of a stat file; none when it does not read.
std::optional<Stat> ParseStat(std::string_view text);

// Every process id listed under /proc; none when /proc cannot be listed.
std::optional<std::vector<pid_t>> Pids();

// One process's stat file; none when it is gone or unreadable.
std::optional<Stat> ReadStat(pid_t pid);

// Resident pages from /proc/<pid>/statm; none when unreadable.
std::optional<uint64_t> ResidentPages(pid_t pid);

// The first argument of /proc/<pid>/cmdline (empty when unreadable).
std::string Argv0(pid_t pid);
// Every argument of /proc/<pid>/cmdline, the program first (at most 4 KiB read;
// empty when unreadable).
std::vector<std::string> Args(pid_t pid);

// Boot time in Unix seconds from /proc/stat; none when unreadable.
std::optional<uint64_t> BootTime();

// Reads at most cap bytes of a small file; none when it cannot be opened or read.
std::optional<std::string> ReadSmall(const char* path, size_t cap);

// The whole of s as a number; false when it is empty or holds anything else.
template <class T>
bool Number(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The non-empty runs of s between any of the separator bytes.
std::vector<std::string_view> Fields(std::string_view s, std::string_view separators);

// The processes holding the other end of a TCP connection on this machine that
// came to us from ip:port (its numeric address, v4 or v6) at our port (0: any):
// the socket found in /proc/net/tcp and tcp6 by its addresses, then the processes
// whose descriptors hold it. Empty when none is found (the connection ended, or
// the peer is another user's process whose descriptors /proc keeps from us).
std::vector<pid_t> TCPPeers(std::string_view ip, uint16_t port, uint16_t ourPort = 0);

}  // namespace qm::proctree::procfs
