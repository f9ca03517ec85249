// Roles of a connection and the need of a method. A role is plain text on the wire
// and in stored records ("owner" or "watch"); anything else, the empty text
// included, is allowed nothing. Thread-safe: pure functions over text.
#pragma once

#include <string>
#include <string_view>

namespace qm::wire {

// The role of a connection, or the least role a method needs.
using Role = std::string;

// Every method and every event: local connections and devices paired as owners.
inline constexpr std::string_view Owner = "owner";
// Only methods whose need is "watch", and no event whose data is for owners.
inline constexpr std::string_view Watch = "watch";

// Whether a connection of this role may call a method with this need: "owner" may
// call "owner" and "watch" methods, "watch" only "watch" ones; every other pair,
// including an empty or unknown role or need, is refused.
bool Allows(std::string_view role, std::string_view need);

}  // namespace qm::wire
