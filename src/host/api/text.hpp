// Small text helpers for names, titles and previews.
#pragma once

#include <string>
#include <string_view>

namespace qm::api {

// Whether the text holds a character that does not show: a control character
// (tab and line breaks too), a format character (Unicode Cf), U+2028, U+2029,
// U+2060..U+206F or U+E0000..U+E007F. Invalid UTF-8 reads as U+FFFD, which shows.
bool Hidden(std::string_view s);

// Whether the text holds a control character of Latin-1 (U+0000..U+001F,
// U+007F..U+009F): what makes a value more than one line of plain text.
bool HasControl(std::string_view s);

// True when the one code point r does not show (the test Hidden applies to each).
bool HiddenRune(char32_t r);

// The number of characters (code points) in s; each invalid byte counts as one.
size_t Runes(std::string_view s);

// The code point at byte i and its length in bytes; an invalid byte reads as
// U+FFFD of length 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t& len);

// The text cut to at most n bytes without splitting a UTF-8 sequence. Nothing is
// appended.
std::string Clip(std::string_view s, size_t n);

}  // namespace qm::api
