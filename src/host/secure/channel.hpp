// The framing and timing rules of a device channel.
//
// A message travels as one record: a 4-byte big-endian length N, the message,
// then zeros up to the next multiple of 1024, so an observer of the TLS stream
// learns only sizes rounded to 1 KiB. A record of N = 0 is a keepalive and
// never reaches a reader. Lengths are checked against the channel's limit on
// both sides, and on receipt before anything is allocated.
//
// Backoff is the reconnect delay of a retry loop, a value its user keeps.
//
// Threads: the functions share no state; a Backoff belongs to one loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/tls13/tls13.hpp"

namespace qm::secure {

using Duration = std::chrono::nanoseconds;

inline constexpr std::string_view ProtocolRegular = "quillmere/1";
inline constexpr std::string_view ProtocolPairing = "quillmere-pair/1";

// Message limits: a regular channel carries 1 MiB plus room for a small frame
// header; pairing and the handshake's own records are small JSON.
inline constexpr size_t RegularLimit = 1048581;
inline constexpr size_t PairingLimit = 4096;
inline constexpr size_t HandshakeLimit = 4096;
inline constexpr size_t RecordUnit = 1024;

// "secure: bad record", wrapped by every record error.
const Error& ErrBadRecord();

// The bytes one record of an n-byte message takes on the wire.
constexpr size_t RecordSize(size_t n) { return (n + RecordUnit + 3) / RecordUnit * RecordUnit; }

// The record of msg; over the limit is "secure: bad record: N bytes is over the
// limit of L".
Result<std::string> encodeRecord(std::string_view msg, size_t limit);
// The same appended to out; out is untouched on failure.
Status appendRecord(std::string& out, std::string_view msg, size_t limit);

// Reads exactly one record and returns its message (empty for a keepalive). A
// stream that ends inside a record is ErrUnexpectedEOF; one that ends before
// its first byte is ErrEOF.
Result<std::string> readRecord(tls13::Stream& in, size_t limit);

// The time and size rules of a channel; zero fields take their defaults.
struct Timing {
  Duration Keepalive{};  // a keepalive goes out after this long without sending (30 s)
  Duration Idle{};       // the raw stream is closed when one read waits longer (90 s)
  Duration MaxAge{};     // a regular channel closes this long after it opened (1 h)
  int64_t MaxBytes = 0;  // a regular channel closes once it carried this many bytes (1 GiB)

  Timing withDefaults() const;
};

// A uniformly random whole number from 0 to max inclusive.
using Uniform = std::function<int64_t(int64_t max)>;
// From the system's secure random source.
int64_t SecureUniform(int64_t max);

// The delay before the next reconnect: growing by half each failure from about
// 1 s to 60 s, jittered between half and the whole; after a restart of the far
// end, 60 quick tries of 0.5 to 1.5 s.
struct Backoff {
  Duration delay{};
  int quick = 0;
  bool restarting = false;

  Duration Delay() { return Delay(SecureUniform); }
  Duration Delay(const Uniform& random);
  // An attempt that lasted a minute or more starts the next run of failures afresh.
  void Ended(Duration lasted);
  // The far end said it restarts: quick tries, once per run of failures.
  void Restarting();
};

}  // namespace qm::secure
