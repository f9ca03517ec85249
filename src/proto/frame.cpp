/*
 * Turns frames into transport messages and back, applying one set of rules in both directions.
 * Encode checks before it builds the message, Decode once it has split off the header, and Window
 * and Credit write and read the same four bytes.
 */
#include "proto/frame.hpp"

#include "lib/base/gofmt.hpp"

namespace qm::proto {

namespace {

size_t maxPayload(uint8_t type) {
  switch (type) {
    case TypeControl:
    case TypeReset: return MaxControlPayload;
    case TypeData: return MaxDataPayload;
    case TypeWindow: return WindowPayload;
    default: return 0;  // end frames carry nothing
  }
}

uint32_t readBE32(const char* p) {
  // Where char is signed, a byte such as 0xFF would widen to 0xFFFFFFFF and spoil the higher
  // bytes; the cast prevents that.
  auto b = [&](int i) { return uint32_t(static_cast<unsigned char>(p[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

void writeBE32(char* p, uint32_t v) {
  p[0] = char(v >> 24);
  p[1] = char(v >> 16);
  p[2] = char(v >> 8);
  p[3] = char(v);
}

}  // namespace

const base::Error& ErrBadFrame() {
  static const base::Error e = base::New("proto: bad frame");
  return e;
}

Status check(const Frame& f) {
  const size_t n = f.Payload.size();
  // Order matters: type 9 on stream 0 reports its type, and only end frames reach the default of
  // maxPayload.
  const char* why = nullptr;
  if (f.Type == TypeControl && f.Stream != 0) why = "control frames use stream 0";
  else if (f.Type < TypeControl || f.Type > TypeReset) why = "unknown type";
  else if (f.Type != TypeControl && f.Stream == 0) why = "stream 0 carries only control frames";
  else if (f.Type == TypeWindow && n != WindowPayload) why = "a window frame holds 4 bytes";
  else if (n > maxPayload(f.Type)) why = "payload too large";
  if (!why) return {};
  return Fail(base::Errorf("%w: type %d, stream %d, %d bytes: %s", ErrBadFrame(), unsigned(f.Type), f.Stream, n, why));
}

Result<std::string> Encode(const Frame& f) {
  if (auto st = check(f); !st) return Fail(st.error());
  std::string msg(HeaderSize + f.Payload.size(), '\0');
  msg[0] = char(f.Type);
  writeBE32(msg.data() + 1, f.Stream);
  // An empty payload may have a null data(), which memcpy must not be given even for zero bytes.
  if (!f.Payload.empty()) std::memcpy(msg.data() + HeaderSize, f.Payload.data(), f.Payload.size());
  return msg;
}

Result<Frame> Decode(std::string_view msg) {
  if (msg.size() < HeaderSize)
    return Fail(base::Errorf("%w: %d bytes is shorter than the header", ErrBadFrame(), msg.size()));
  Frame f{static_cast<uint8_t>(msg[0]), readBE32(msg.data() + 1), msg.substr(HeaderSize)};
  if (auto st = check(f); !st) return Fail(st.error());
  return f;
}

Frame Window(uint32_t stream, uint32_t n) {
  char b[4];
  writeBE32(b, n);
  // Held copies the bytes, since b is gone on return.
  return Frame{TypeWindow, stream, Bytes::Held(std::string_view(b, 4))};
}

uint32_t Credit(const Frame& f) {
  if (f.Payload.size() != WindowPayload) return 0;
  return readBE32(f.Payload.data());
}

}  // namespace qm::proto
