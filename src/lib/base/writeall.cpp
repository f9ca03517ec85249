/*
 * Tries send first and changes to write for good on ENOTSOCK, within the same pass. Bytes already
 * taken are dropped from b, so the next pass resumes after them.
 */
#include "lib/base/writeall.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qm::base {

Status WriteAll(int fd, std::string_view b) {
  bool socket = true;
  while (!b.empty()) {
    ssize_t n = -1;
    if (socket) {
      n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) socket = false;
    }
    if (!socket) n = ::write(fd, b.data(), b.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno(errno));
    }
    b.remove_prefix(size_t(n));
  }
  return {};
}

}  // namespace qm::base
