// The tests' paired device: tests/secure/device.mjs on the oracle's Node, with
// the TLS stream on one socket pair and its commands on another.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "host/secure/conn.hpp"
#include "lib/base/fd.hpp"
#include "lib/base/sync.hpp"
#include "lib/proctree/proctree.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::secure::testing {

using namespace std::chrono_literals;

using nlohmann::json;

// Whole groups of three bytes become four letters in the loop; one or two left-over bytes are
// handled after it. Only the standard alphabet is padded.
inline std::string B64(std::string_view b, bool url = false) {
  static const char* std64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const char* url64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* t = url ? url64 : std64;
  std::string s;
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = (uint8_t(b[i]) << 16) | (uint8_t(b[i + 1]) << 8) | uint8_t(b[i + 2]);
    for (int k = 18; k >= 0; k -= 6) s += t[(v >> k) & 63];
  }
  if (i < b.size()) {
    // For "M" (0x4D) v is 0x4D0000, so the two letters have indices 19 and 16: "TQ", then "=="
    // unless url is set.
    uint32_t v = uint8_t(b[i]) << 16 | (i + 1 < b.size() ? uint8_t(b[i + 1]) << 8 : 0);
    s += t[(v >> 18) & 63];
    s += t[(v >> 12) & 63];
    if (i + 1 < b.size()) s += t[(v >> 6) & 63];
    if (!url) s += i + 1 < b.size() ? "=" : "==";
  }
  return s;
}

// Takes both alphabets and skips other characters, so padding needs no step of its own. "TQ=="
// gives 19 and 16, twelve bits: the top eight are 77, "M", and the last four are dropped.
inline std::string UnB64(std::string_view s) {
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (char c : s) {
    int d = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+' || c == '-' ? 62
            : c == '/' || c == '_' ? 63
                                   : -1;
    if (d < 0) continue;
    // v is not cleared between bytes: used bits shift out at the top, and the cast to char keeps
    // only the low eight.
    v = v << 6 | uint32_t(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char(v >> bits);
    }
  }
  return out;
}

// Time that moves only when told, and tells when every sleeper has seen it:
// after Settle(n), n threads sleep and none of them is due.
class StepClock : public base::Clock {
 public:
  base::SysTime Now() const override {
    base::Lock l(mu_);
    return base::SysTime(std::chrono::seconds(1700000000)) + std::chrono::duration_cast<std::chrono::microseconds>(off_);
  }
  base::SteadyTime Steady() const override {
    base::Lock l(mu_);
    return base::SteadyTime(std::chrono::hours(1000)) + off_;
  }
  bool Sleep(const base::Ctx& ctx, std::chrono::nanoseconds d) const override {
    // Registered before the lock is taken, because the callback takes mu_ itself. Being declared
    // before l, reg is also destroyed after l has let go.
    auto reg = ctx.OnDone([this] {
      base::Lock l(mu_);
      cv_.notify_all();
    });
    base::UniqueLock l(mu_);
    // A very long sleep is pinned to the maximum rather than added to off_, where the sum could
    // overflow.
    Duration until = d > 100000h ? Duration::max() : off_ + d;
    auto it = until_.insert(until);
    cv_.notify_all();
    cv_.wait(l.native(), [&] { return off_ >= until || ctx.Done(); });
    until_.erase(it);
    cv_.notify_all();
    // True when the time was reached, even if ctx ended as well; false when only ctx ended the
    // wait.
    return off_ >= until;
  }
  void Advance(Duration d) {
    base::Lock l(mu_);
    off_ += d;
    cv_.notify_all();
  }
  void Settle(size_t n) const {
    base::UniqueLock l(mu_);
    // The count alone is not enough: after Advance a woken sleeper stays in until_ until its
    // thread runs. With one sleeper due at 5s and off_ at 5s the size is still 1, but 5s > 5s
    // fails, so the wait goes on.
    ASSERT_TRUE(cv_.wait_for(l.native(), 20s, [&] { return until_.size() == n && *until_.begin() > off_; }));
  }
  // Waits until a sleeper's time ends d from now.
  void SettleOn(Duration d) const {
    base::UniqueLock l(mu_);
    ASSERT_TRUE(cv_.wait_for(l.native(), 20s, [&] { return until_.count(off_ + d) > 0; }));
  }

 private:
  mutable base::Mutex mu_;
  mutable std::condition_variable cv_;
  Duration off_{};
  // Wake times as offsets like off_, one entry for each sleeping thread; a multiset, so that two
  // threads due at the same moment count as two.
  mutable std::multiset<Duration> until_;
};

class Device {
 public:
  Device() {
    int tls[2], ctl[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, tls), 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl), 0);
    base::Fd err(::open((dir_ / "err").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    std::string src = QM_SOURCE_DIR;
    auto cmd = proctree::Cmd(src + "/tests/oracle/node_modules/.bin/node",
                             {src + "/tests/secure/device.mjs", std::string(QM_BINARY_DIR) + "/tests/secure/labels.json"});
    cmd.stdinFd = tls[1];
    cmd.stdoutFd = ctl[1];
    cmd.stderrFd = err.get();
    // The parent closes its copies of the child's ends afterwards; with ctl[1] still open here,
    // Line would not see end of file when the device exits.
    auto tree = proctree::Spawn(cmd, proctree::Leader::Group);
    ::close(tls[1]);
    ::close(ctl[1]);
    // Set before the spawn is checked, so the destructor closes it on failure too. host_ then
    // stays null.
    ctl_ = ctl[0];
    if (!tree) {
      ADD_FAILURE() << tree.error().Text();
      ::close(tls[0]);
      return;
    }
    tree_ = std::move(*tree);
    host_ = std::make_shared<SocketRaw>(tls[0]);
  }
  ~Device() {
    ::close(ctl_);
    if (!tree_.WaitFor(std::chrono::seconds(20))) {
      tree_.End(nullptr, std::chrono::seconds(5));
      ADD_FAILURE() << "the device did not end";
    }
  }
  // The host's end of the TLS stream.
  std::shared_ptr<SocketRaw> host() const { return host_; }

  // Answers are paired with commands by order alone, so take the answer to an earlier Send with
  // Line before calling this.
  json Do(const json& cmd) {
    std::string line = cmd.dump() + "\n";
    if (::write(ctl_, line.data(), line.size()) != ssize_t(line.size())) return {{"error", "control write"}};
    return Line();
  }
  // An answer for a command sent earlier with Send.
  void Send(const json& cmd) {
    std::string line = cmd.dump() + "\n";
    EXPECT_EQ(::write(ctl_, line.data(), line.size()), ssize_t(line.size()));
  }
  // Looks in buf_ before reading, since one read may bring several lines or part of one. Bytes
  // after the newline stay for the next call.
  json Line() {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        // With exceptions off, a malformed line comes back as a discarded value.
        auto j = json::parse(buf_.substr(0, nl), nullptr, false);
        buf_.erase(0, nl + 1);
        return j;
      }
      char tmp[65536];
      ssize_t n = ::read(ctl_, tmp, sizeof tmp);
      if (n <= 0) {
        ADD_FAILURE() << "the device went away: " << testkit::ReadFile(dir_ / "err");
        return {{"error", "gone"}};
      }
      buf_.append(tmp, size_t(n));
    }
  }

 private:
  // Declared first and so destroyed last: the device's error file outlives tree_.
  testkit::TempDir dir_{"qm-device"};
  int ctl_ = -1;
  proctree::Tree tree_;
  std::shared_ptr<SocketRaw> host_;
  std::string buf_;
};

}  // namespace qm::secure::testing
