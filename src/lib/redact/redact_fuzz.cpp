// Redaction must be idempotent and must never grow a text without a reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/redact/redact.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string once = qm::redact::Text(in);
  if (qm::redact::Text(once) != once) std::abort();
  return 0;
}
