// Small texts of the session code: names and version texts made safe to show,
// and session ids.
#pragma once

#include <string>
#include <string_view>

namespace qm::claude {

inline constexpr size_t MaxName = 60;  // characters (code points)

// The first line of the trimmed text, tabs as blanks, every character that does
// not show dropped, trimmed again and cut to its first 60 characters.
std::string shorten(std::string_view text);

// The first word of the trimmed text (up to a blank, tab or line break).
std::string firstWord(std::string_view text);

// A random version-4 UUID in lowercase hex: 8-4-4-4-12 digits.
std::string newID();

}  // namespace qm::claude
