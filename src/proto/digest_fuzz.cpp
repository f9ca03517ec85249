// The canonical form on arbitrary text: no crash; what is accepted is valid JSON,
// valid UTF-8, and already canonical.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/json/writer.hpp"
#include "proto/digest.hpp"

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = proto::Canonical(text);
  auto d = proto::CanonicalDigest(text);
  if (c.has_value() != d.has_value()) std::abort();
  if (!c) return 0;
  if (*d != proto::Digest(*c) || d->size() != 22) std::abort();
  if (!json::ValidUTF8(*c)) std::abort();
  if (!nlohmann::json::accept(*c)) std::abort();
  auto twice = proto::Canonical(*c);
  if (!twice || *twice != *c) std::abort();
  return 0;
}
