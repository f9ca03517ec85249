// Standard padded base64 ("+", "/", "="), as state files keep byte strings;
// URL-safe unpadded base64 is in text.hpp. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::base {

std::string Base64(std::string_view bytes);
// The bytes of standard padded base64; none when the text is not that.
std::optional<std::string> FromBase64(std::string_view text);

}  // namespace qm::base
