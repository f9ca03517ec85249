/*
 * Frames messages for a byte stream and works out the timing values used beside it. A record is a
 * 4-byte big-endian length, the message and zero bytes up to RecordSize; appendRecord writes that
 * form, and readRecord checks the length against the limit before it reads on. The rest replaces
 * unset timings with defaults, draws uniform random numbers and computes growing delays from the
 * state kept in Backoff.
 */
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "host/secure/channel.hpp"
#include "lib/base/gofmt.hpp"

namespace qm::secure {

using namespace std::chrono_literals;

const Error& ErrBadRecord() {
  static const Error e = base::New("secure: bad record");
  return e;
}

namespace {

Error overLimit(size_t n, size_t limit) {
  return base::Errorf("%w: %d bytes is over the limit of %d", ErrBadRecord(), n, limit);
}

// Reads exactly n bytes; an end before the first byte is ErrEOF when atStart.
Status readFull(tls13::Stream& in, char* buf, size_t n, bool atStart) {
  size_t got = 0;
  while (got < n) {
    auto r = in.Read(buf + got, n - got);
    if (!r) return Fail(r.error());
    if (*r == 0) return Fail(got == 0 && atStart ? base::ErrEOF() : base::ErrUnexpectedEOF());
    got += *r;
  }
  return {};
}

// The receive buffer starts small and grows only as data arrives, so an
// announced length costs nothing until its bytes are here.
constexpr size_t FirstChunk = 64 * 1024;

}  // namespace

// The limit is checked before out changes, so a refused message leaves it as it was. The resize
// fills with zeros, which already makes the padding.
Status appendRecord(std::string& out, std::string_view msg, size_t limit) {
  if (msg.size() > limit) return Fail(overLimit(msg.size(), limit));
  size_t at = out.size();
  out.resize(at + RecordSize(msg.size()), '\0');
  uint32_t n = uint32_t(msg.size());
  char* p = out.data() + at;
  p[0] = char(n >> 24);
  p[1] = char(n >> 16);
  p[2] = char(n >> 8);
  p[3] = char(n);
  if (!msg.empty()) std::memcpy(p + 4, msg.data(), msg.size());
  return {};
}

Result<std::string> encodeRecord(std::string_view msg, size_t limit) {
  std::string out;
  if (auto s = appendRecord(out, msg, limit); !s) return Fail(s.error());
  return out;
}

// A stream that ends before the first header byte gives ErrEOF; an end anywhere later gives
// ErrUnexpectedEOF, so a finished stream differs from a cut record.
Result<std::string> readRecord(tls13::Stream& in, size_t limit) {
  unsigned char head[4];
  if (auto s = readFull(in, reinterpret_cast<char*>(head), 4, true); !s) return Fail(s.error());
  size_t n = size_t(head[0]) << 24 | size_t(head[1]) << 16 | size_t(head[2]) << 8 | size_t(head[3]);
  if (n > limit) return Fail(overLimit(n, limit));
  std::string msg;
  size_t got = 0;
  while (got < n) {
    // Past the first chunk the buffer at most doubles: a 200 KiB message is read as 64, 64 and 72
    // KiB.
    size_t want = std::min(n - got, std::max(FirstChunk, got));
    msg.resize(got + want);
    if (auto s = readFull(in, msg.data() + got, want, false); !s) return Fail(s.error());
    got += want;
  }
  char pad[RecordUnit];
  size_t padding = RecordSize(n) - 4 - n;
  if (auto s = readFull(in, pad, padding, false); !s) return Fail(s.error());
  for (size_t i = 0; i < padding; i++)
    if (pad[i] != 0) return Fail(base::Errorf("%w: padding is not zero", ErrBadRecord()));
  return msg;
}

Timing Timing::withDefaults() const {
  Timing t = *this;
  if (t.Keepalive == Duration{}) t.Keepalive = 30s;
  if (t.Idle == Duration{}) t.Idle = 90s;
  if (t.MaxAge == Duration{}) t.MaxAge = 1h;
  if (t.MaxBytes == 0) t.MaxBytes = int64_t(1) << 30;
  return t;
}

int64_t SecureUniform(int64_t max) {
  if (max <= 0) return 0;
  // Unsigned, so adding one cannot overflow even for INT64_MAX. With max 9 the span is 10 and the
  // limit is a multiple of 10.
  uint64_t span = uint64_t(max) + 1;
  // Rejection keeps it uniform: draws in the ragged top end are taken again.
  uint64_t limit = UINT64_MAX - UINT64_MAX % span;
  for (;;) {
    uint64_t v;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();
    if (v < limit) return int64_t(v % span);
  }
}

Duration Backoff::Delay(const Uniform& random) {
  if (quick > 0) {
    quick--;
    return 500ms + Duration(random(1'000'000'000));
  }
  // From a delay of 1s or less the base runs 1s, 1.5s, 2.25s and on up to 60s. The result lies
  // between half the base and all of it, so first 0.5s to 1s.
  Duration d = std::max<Duration>(delay, 1s);
  delay = std::min<Duration>(d * 3 / 2, 60s);
  return d / 2 + Duration(random((d / 2).count()));
}

void Backoff::Ended(Duration lasted) {
  if (lasted >= 60s) *this = Backoff{};
}

void Backoff::Restarting() {
  // A repeated call must not refill quick; Ended resets the state after 60s.
  if (restarting) return;
  restarting = true;
  quick = 60;
}

}  // namespace qm::secure
