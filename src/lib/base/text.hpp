// Text helpers with the semantics the host's rules are written in (Go's strings
// package where a rule says so): white space, case folding, lower case, NFC,
// lowercase hexadecimal and URL-safe base64. Pure functions over text; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::base {

// White space (Unicode White_Space, as Go's strings.TrimSpace) removed at both ends.
std::string_view TrimSpace(std::string_view s);
// Equal under simple Unicode case folding (Go's strings.EqualFold); invalid bytes
// compare as themselves.
bool EqualFold(std::string_view a, std::string_view b);
// Equal when ASCII letters are folded (header names, JSON keys, words of the
// environment); other bytes compare as themselves.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Lower-cased, character by character (Unicode).
std::string Lower(std::string_view s);
// ASCII letters lower-cased, every other byte kept.
std::string LowerASCII(std::string_view s);
// Unicode normalisation form C; text that is not valid UTF-8 comes back unchanged.
std::string NFC(std::string_view s);
// A Unicode letter (Lu, Ll, Lt, Lm, Lo) or decimal digit (Nd).
bool IsLetterOrDigit(char32_t r);
// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrint(char32_t r);
// Whether every byte is ASCII.
bool IsASCII(std::string_view s);
// Whether text holds a NUL byte. A C call ends its string at the first NUL, so a
// path holding one names another file than the one that was checked: every path
// from outside is refused here before it reaches a system call.
bool HoldsNUL(std::string_view text);

// Bytes as lowercase hexadecimal, two digits a byte. Random identifiers come
// from id::New, not from here.
std::string Hex(std::string_view bytes);
inline std::string Hex(const unsigned char* p, size_t n) { return Hex(std::string_view(reinterpret_cast<const char*>(p), n)); }

// Bytes as unpadded base64 with the URL-safe alphabet ("-" and "_").
std::string Base64URL(std::string_view bytes);
// The bytes of unpadded URL-safe base64; none when the text is not that.
std::optional<std::string> FromBase64URL(std::string_view text);

}  // namespace qm::base
