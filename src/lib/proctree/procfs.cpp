#include "lib/proctree/procfs.hpp"
#include "lib/base/fd.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

// The inode of the socket whose local end is local:localPort and whose remote
// end is remote:remotePort, asked of the kernel's socket diagnostics for that
// one connection (a hash lookup, where the tables under /proc/net are written
// out whole); none when it cannot be asked, 0 when there is no such socket.
std::optional<uint64_t> diagInode(int family, const unsigned char* local, uint16_t localPort,
                                  const unsigned char* remote, uint16_t remotePort) {
  base::Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;
  timeval limit{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.r.sdiag_family = uint8_t(family);
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = ~0u;
  req.r.id.idiag_sport = htons(localPort);
  req.r.id.idiag_dport = htons(remotePort);
  const size_t len = family == AF_INET ? 4 : 16;
  std::memcpy(req.r.id.idiag_src, local, len);
  std::memcpy(req.r.id.idiag_dst, remote, len);
  req.r.id.idiag_cookie[0] = req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != ssize_t(sizeof req))
    return std::nullopt;
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      if (h->nlmsg_len >= NLMSG_LENGTH(sizeof *e) && e->error == -ENOENT) return 0;
      return std::nullopt;
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
      return static_cast<inet_diag_msg*>(NLMSG_DATA(h))->idiag_inode;
  }
  return std::nullopt;
}

// The processes, of the given ones or of all, whose descriptors hold one of the sockets.
std::vector<pid_t> holding(const std::vector<std::string>& inodes, const std::vector<pid_t>* among);

}  // namespace

std::vector<pid_t> TCPPeersTo(std::string_view ip, uint16_t port, std::string_view ourIP, uint16_t ourPort,
                              const std::vector<pid_t>* among) {
  unsigned char peer[16], ours[16];
  std::string p(ip), o(ourIP);
  int family = AF_INET;
  if (::inet_pton(AF_INET, p.c_str(), peer) != 1 || ::inet_pton(AF_INET, o.c_str(), ours) != 1) {
    family = AF_INET6;
    if (::inet_pton(AF_INET6, p.c_str(), peer) != 1 || ::inet_pton(AF_INET6, o.c_str(), ours) != 1)
      return TCPPeers(ip, port, ourPort, among);
  }
  auto inode = diagInode(family, peer, port, ours, ourPort);
  // Not found at once (a v4 peer of a v6 listener sits in the other table): the tables tell.
  if (!inode || *inode == 0) return TCPPeers(ip, port, ourPort, among);
  return holding({std::to_string(*inode)}, among);
}

std::vector<pid_t> TCPPeers(std::string_view ip, uint16_t port, uint16_t ourPort, const std::vector<pid_t>* among) {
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
  return holding(inodes, among);
}

namespace {

std::vector<pid_t> holding(const std::vector<std::string>& inodes, const std::vector<pid_t>* among) {
  std::vector<pid_t> out;
  if (inodes.empty()) return out;
  std::vector<std::string> wanted;
  for (const auto& i : inodes)
    if (i != "0") wanted.push_back("socket:[" + i + "]");
  auto pids = among ? std::optional<std::vector<pid_t>>(*among) : Pids();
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

}  // namespace

std::optional<std::vector<pid_t>> Descendants(const std::vector<pid_t>& roots, int depth, size_t cap) {
  std::vector<pid_t> out, level;
  char path[96];
  for (pid_t r : roots) {
    std::snprintf(path, sizeof path, "/proc/%d", int(r));
    if (r > 0 && ::access(path, F_OK) == 0 && std::find(out.begin(), out.end(), r) == out.end()) {
      out.push_back(r);
      level.push_back(r);
    }
  }
  bool listed = false;
  for (int d = 0; d < depth && !level.empty() && out.size() < cap; d++) {
    std::vector<pid_t> next;
    for (pid_t p : level) {
      std::snprintf(path, sizeof path, "/proc/%d/task", int(p));
      std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir(path), ::closedir);
      if (!tasks) continue;
      while (dirent* t = ::readdir(tasks.get())) {
        pid_t tid = 0;
        if (!Number(std::string_view(t->d_name), tid)) continue;
        std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", int(p), int(tid));
        auto kids = ReadSmall(path, 64 << 10);
        if (!kids) continue;
        listed = true;
        for (auto f : Fields(*kids, " \n")) {
          pid_t k = 0;
          if (Number(f, k) && k > 0 && out.size() < cap && std::find(out.begin(), out.end(), k) == out.end()) {
            out.push_back(k);
            next.push_back(k);
          }
        }
      }
    }
    level = std::move(next);
  }
  if (!listed && !out.empty()) {
    // A live root whose tasks list no children file: the kernel keeps none.
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", int(out.front()), int(out.front()));
    if (::access(path, F_OK) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace qm::proctree::procfs
