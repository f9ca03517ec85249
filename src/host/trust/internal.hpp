// What the store's files share and nothing outside them uses.
#pragma once

#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include "host/trust/records.hpp"
#include "lib/base/error.hpp"
#include "lib/base/rfc3339.hpp"

namespace qm::trust {

// RFC 3339 in UTC to the whole second, or empty for the zero time.
inline std::string stamp(const Time& t) { return t.Zero() ? std::string() : base::FormatRFC3339UTC(t.t); }

inline Error fail(const char* text) { return base::New(text); }

// Unpadded base64url of the SHA-384 of the bytes: route and rendezvous digests.
std::string hashOf(std::string_view b);

// The device's fingerprint as text.
std::string fingerprintOf(const Device& d);

class Channel;
void closeAll(const std::vector<std::shared_ptr<Channel>>& chans);

}  // namespace qm::trust
