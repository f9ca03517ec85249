// Fd: an owned file descriptor, closed when the owner is destroyed, so that no
// way out of a function leaks one. Move-only; not shared between threads
// without the owner's own lock.
#pragma once

#include <unistd.h>

#include <cerrno>

#include <utility>

namespace qm::base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over; the Fd is empty afterwards.
  int Release() { return std::exchange(fd_, -1); }
  // Closes now (a second call does nothing): 0, or the errno of a close that
  // failed, which matters after writing.
  int Close() {
    int err = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) err = errno;
    fd_ = -1;
    return err;
  }

 private:
  int fd_ = -1;
};

}  // namespace qm::base
