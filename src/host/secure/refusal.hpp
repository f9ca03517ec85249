// Why the handshake turned a device away: a reason word for the audit log and,
// when the peer claimed a key, that ML-DSA key.
#pragma once

#include <string>

#include "lib/base/error.hpp"

namespace qm::secure {

// "secure: the device is not verified yet": the keys belong to a pending device.
inline constexpr const char* NotVerifiedText = "secure: the device is not verified yet";

struct Refusal : base::ErrorNode {
  std::string reason;   // one word: "bad_signature", "unknown_key", ...
  std::string claimed;  // the ML-DSA key the peer claimed, when it got that far
  std::string text;
  std::string Text() const override { return text; }
};

}  // namespace qm::secure
