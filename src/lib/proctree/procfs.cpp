#include "lib/proctree/procfs.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

namespace qm::proctree::procfs {

std::optional<std::string> ReadSmall(const char* path, size_t cap) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string s;
  char buf[4096];
  while (s.size() < cap) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - s.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    s.append(buf, size_t(n));
  }
  ::close(fd);
  return s;
}

std::vector<std::string_view> Fields(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && separators.find(s[i]) != std::string_view::npos) ++i;
    size_t j = i;
    while (j < s.size() && separators.find(s[j]) == std::string_view::npos) ++j;
    if (j > i) f.push_back(s.substr(i, j - i));
    i = j;
  }
  return f;
}

namespace {

constexpr std::string_view ProcSeparators = " \n";

}  // namespace

std::optional<Stat> ParseStat(std::string_view text) {
  // "pid (comm) state ppid pgrp session ..."; the name may hold blanks and ")".
  size_t open = text.find(" (");
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  Stat st;
  if (!Number(text.substr(0, open), st.pid)) return std::nullopt;
  st.comm = std::string(text.substr(open + 2, close - open - 2));
  auto f = Fields(text.substr(close + 1), ProcSeparators);
  // f[0] is field 3 (state); field n sits at f[n - 3].
  if (f.size() < 20) return std::nullopt;
  if (!Number(f[1], st.ppid) || !Number(f[2], st.pgrp) || !Number(f[3], st.session) || !Number(f[11], st.utime) ||
      !Number(f[12], st.stime) || !Number(f[19], st.starttime))
    return std::nullopt;
  return st;
}

std::optional<std::vector<pid_t>> Pids() {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), ::closedir);
  if (!d) return std::nullopt;
  std::vector<pid_t> out;
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    pid_t p = 0;
    std::string_view n(e->d_name);
    if (Number(n, p) && p > 0) out.push_back(p);
  }
  if (errno != 0) return std::nullopt;
  return out;
}

std::optional<Stat> ReadStat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  auto s = ReadSmall(path, 4096);
  if (!s) return std::nullopt;
  return ParseStat(*s);
}

std::optional<uint64_t> ResidentPages(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/statm", int(pid));
  auto s = ReadSmall(path, 512);
  if (!s) return std::nullopt;
  auto f = Fields(*s, ProcSeparators);
  uint64_t v = 0;
  if (f.size() < 2 || !Number(f[1], v)) return std::nullopt;
  return v;
}

std::string Argv0(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/cmdline", int(pid));
  auto s = ReadSmall(path, 4096);
  if (!s) return {};
  size_t z = s->find('\0');
  return z == std::string::npos ? *s : s->substr(0, z);
}

std::vector<std::string> Args(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/cmdline", int(pid));
  std::vector<std::string> out;
  auto s = ReadSmall(path, 4096);
  if (!s) return out;
  std::string_view rest = *s;
  while (!rest.empty()) {
    size_t z = rest.find('\0');
    out.emplace_back(rest.substr(0, z));
    if (z == std::string_view::npos) break;
    rest.remove_prefix(z + 1);
  }
  return out;
}

std::optional<uint64_t> BootTime() {
  auto s = ReadSmall("/proc/stat", 1 << 20);
  if (!s) return std::nullopt;
  size_t at = s->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  at += 7;
  size_t end = s->find('\n', at);
  uint64_t v = 0;
  if (!Number(std::string_view(*s).substr(at, end == std::string::npos ? std::string::npos : end - at), v))
    return std::nullopt;
  return v;
}

namespace {

// An address as the kernel prints it in /proc/net/tcp*: each 32-bit word in the
// machine's byte order, in upper-case hex, then ":" and the port in hex.
std::string kernelForm(const unsigned char* addr, size_t len, uint16_t port) {
  std::string out;
  char buf[16];
  for (size_t i = 0; i < len; i += 4) {
    uint32_t w;
    std::memcpy(&w, addr + i, 4);
    std::snprintf(buf, sizeof buf, "%08X", w);
    out += buf;
  }
  std::snprintf(buf, sizeof buf, ":%04X", unsigned(port));
  return out + buf;
}

// The inodes of the established sockets in one table whose local end is `local`
// and whose remote end has the port `remotePort` (0: any).
void socketsIn(const char* table, const std::string& local, uint16_t remotePort, std::vector<std::string>& inodes) {
  // A line is about 150 bytes; this holds a few hundred thousand connections.
  auto text = ReadSmall(table, 64u << 20);
  if (!text) return;
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", unsigned(remotePort));
  std::string_view all(*text);
  size_t at = all.find('\n');  // the header line
  while (at != std::string_view::npos && at + 1 < all.size()) {
    size_t end = all.find('\n', at + 1);
    auto f = Fields(all.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1), " ");
    at = end;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (f.size() < 10 || f[1] != local || f[3] != "01") continue;
    if (remotePort != 0 && (f[2].size() < 5 || f[2].substr(f[2].size() - 5) != port)) continue;
    inodes.emplace_back(f[9]);
  }
}

}  // namespace

std::vector<pid_t> TCPPeers(std::string_view ip, uint16_t port, uint16_t ourPort) {
  std::string text(ip);
  std::vector<std::string> inodes;
  unsigned char a[16];
  if (::inet_pton(AF_INET, text.c_str(), a) == 1) {
    socketsIn("/proc/net/tcp", kernelForm(a, 4, port), ourPort, inodes);
    // A v4 peer of a v6 listener still sits in the v4 table; a v6 socket that
    // connected to a v4 address shows there as mapped.
    unsigned char m[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(m + 12, a, 4);
    socketsIn("/proc/net/tcp6", kernelForm(m, 16, port), ourPort, inodes);
  } else if (::inet_pton(AF_INET6, text.c_str(), a) == 1) {
    socketsIn("/proc/net/tcp6", kernelForm(a, 16, port), ourPort, inodes);
    // A v4 client of our dual-stack listener: we see it mapped, the kernel keeps
    // its socket in the v4 table.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, mapped, 12) == 0) socketsIn("/proc/net/tcp", kernelForm(a + 12, 4, port), ourPort, inodes);
  }
  std::vector<pid_t> out;
  if (inodes.empty()) return out;
  std::vector<std::string> wanted;
  for (const auto& i : inodes)
    if (i != "0") wanted.push_back("socket:[" + i + "]");
  auto pids = Pids();
  if (!pids) return out;
  char path[64], link[64];
  for (pid_t p : *pids) {
    std::snprintf(path, sizeof path, "/proc/%d/fd", int(p));
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path), ::closedir);
    if (!d) continue;
    while (dirent* e = ::readdir(d.get())) {
      if (e->d_name[0] == '.') continue;
      ssize_t n = ::readlinkat(::dirfd(d.get()), e->d_name, link, sizeof link - 1);
      if (n <= 0 || link[0] != 's') continue;
      std::string_view l(link, size_t(n));
      bool hit = false;
      for (const auto& w : wanted) hit = hit || l == w;
      if (hit) {
        out.push_back(p);
        break;
      }
    }
  }
  return out;
}

}  // namespace qm::proctree::procfs
