#include "lib/proctree/procfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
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

}  // namespace qm::proctree::procfs
