// The binary frame. Every transport message (one WebSocket binary message, or one
// message of a paired device's secure channel) holds exactly one frame:
//
//   offset 0  1 byte   type: 1 control, 2 data, 3 window, 4 end, 5 reset
//   offset 1  4 bytes  stream id, big-endian
//   offset 5  rest     payload (0 or more bytes; the transport delimits the message)
//
// Control frames (JSON control messages) use stream 0; the other types belong to a
// byte stream the host opened. Encode and Decode both run check, so nothing
// malformed is ever sent or accepted; every frame error wraps ErrBadFrame(), which
// is how callers recognise them (base::Is).
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace qm::proto {

inline constexpr uint8_t TypeControl = 1;  // one JSON control message; stream 0
inline constexpr uint8_t TypeData = 2;     // the next bytes of a stream
inline constexpr uint8_t TypeWindow = 3;   // credit: 4 bytes, big-endian count
inline constexpr uint8_t TypeEnd = 4;      // the stream ends; empty payload
inline constexpr uint8_t TypeReset = 5;    // the stream fails; JSON of an Error

inline constexpr size_t HeaderSize = 5;
inline constexpr size_t MaxControlPayload = 1048576;  // control and reset frames
inline constexpr size_t MaxDataPayload = 65536;
inline constexpr size_t WindowPayload = 4;

// The payload of a frame: usually a view of bytes held elsewhere (a decoded frame
// views the received message, and whoever keeps the payload copies it); a frame
// made by Window holds its 4 bytes itself, and copies of it stay valid.
class Bytes {
 public:
  constexpr Bytes() = default;
  constexpr Bytes(std::string_view v) noexcept : p_(v.data()), n_(v.size()) {}
  constexpr Bytes(const char* s) : Bytes(std::string_view(s)) {}
  Bytes(const std::string& s) noexcept : Bytes(std::string_view(s)) {}
  Bytes(std::string&&) = delete;  // would view a temporary
  Bytes(const Bytes& o) noexcept { *this = o; }
  Bytes& operator=(const Bytes& o) noexcept {
    if (this == &o) return *this;
    own_ = o.own_;
    n_ = o.n_;
    std::memcpy(small_, o.small_, sizeof small_);
    p_ = own_ ? small_ : o.p_;
    return *this;
  }

  // Up to 8 bytes held in the value itself (longer input is cut).
  static Bytes Held(std::string_view v) noexcept {
    Bytes b;
    b.own_ = true;
    b.n_ = v.size() < sizeof b.small_ ? v.size() : sizeof b.small_;
    std::memcpy(b.small_, v.data(), b.n_);
    b.p_ = b.small_;
    return b;
  }

  std::string_view view() const noexcept { return {p_, n_}; }
  operator std::string_view() const noexcept { return view(); }
  const char* data() const noexcept { return p_; }
  size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  char operator[](size_t i) const noexcept { return p_[i]; }
  std::string str() const { return std::string(view()); }
  friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Bytes& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Bytes& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const Bytes& a, const char* b) noexcept { return a.view() == b; }

 private:
  const char* p_ = nullptr;
  size_t n_ = 0;
  bool own_ = false;
  char small_[8] = {};
};

// A frame in memory: type, stream id, payload, in that order.
struct Frame {
  uint8_t Type = 0;
  uint32_t Stream = 0;
  Bytes Payload;
};

// The sentinel every frame error wraps: "proto: bad frame".
const base::Error& ErrBadFrame();

// The frame rules, in order; the first that fails gives the reason:
//   type 1 on a stream other than 0    "control frames use stream 0"
//   type not 1 to 5                    "unknown type"
//   types 2 to 5 on stream 0           "stream 0 carries only control frames"
//   type 3 without exactly 4 bytes     "a window frame holds 4 bytes"
//   payload over the type's largest    "payload too large"
//     (control and reset 1 MiB, data 64 KiB, window 4, end 0)
// The error reads "proto: bad frame: type %d, stream %d, %d bytes: <reason>".
Status check(const Frame& f);

// The message for a frame: 5 + payload bytes. A frame that fails check gives the
// check's error and no message.
Result<std::string> Encode(const Frame& f);

// Splits a received message into a checked frame whose payload views msg (msg must
// outlive it). A message shorter than 5 bytes fails with
// "proto: bad frame: %d bytes is shorter than the header".
Result<Frame> Decode(std::string_view msg);

// The window frame for a stream, granting n more bytes of credit.
Frame Window(uint32_t stream, uint32_t n);

// The count a window frame carries; 0 for a payload that is not 4 bytes long.
uint32_t Credit(const Frame& f);

}  // namespace qm::proto
