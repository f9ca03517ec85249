// Frame decoding and request reading on arbitrary messages: no crash, and what is
// accepted survives a round trip unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/json/record.hpp"
#include "proto/control.hpp"
#include "proto/frame.hpp"

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view msg(reinterpret_cast<const char*>(data), size);
  auto f = proto::Decode(msg);
  if (!f) {
    if (!base::Is(f.error(), proto::ErrBadFrame())) std::abort();
    return 0;
  }
  auto enc = proto::Encode(*f);
  if (!enc || *enc != msg) std::abort();
  if (f->Type == proto::TypeWindow && *proto::Encode(proto::Window(f->Stream, proto::Credit(*f))) != msg) std::abort();
  if (f->Type != proto::TypeControl) return 0;

  auto r = proto::ReadRequest(f->Payload);
  if (!r) return 0;
  if (r->ID == 0 || r->Method.empty()) std::abort();
  // Written back and read again, a request keeps every field, params byte for byte.
  auto again = proto::ReadRequest(json::Encode(*r));
  if (!again || *again != *r) std::abort();
  return 0;
}
