// Lexical path helpers with the semantics the host's path rules are written in
// (slash-separated, Unix): cleaning, joining, relative paths, locality, and the
// text helpers those rules lean on (white space, case folding, NFC).
//
// Pure functions over text, safe from any thread. Only Abs looks at the process
// (its working folder).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace qm::confine {

// Repeated slashes, "." and ".." resolved lexically; "" becomes "."; no trailing
// slash except for "/".
std::string Clean(std::string_view path);
// The parts joined by "/" and cleaned; empty parts are skipped; "" when all are.
std::string Join(std::initializer_list<std::string_view> parts);
std::string Join(const std::vector<std::string>& parts);
// Everything but the last element, cleaned ("." when there is no slash).
std::string Dir(std::string_view path);
// The last element; "." for "", "/" for a path of slashes only.
std::string Base(std::string_view path);
bool IsAbs(std::string_view path);
// The path made absolute against the working folder, cleaned.
Result<std::string> Abs(std::string_view path);
// Lexical relative path from base to target ("Rel: can't make x relative to y"
// when one is absolute and the other not, or base climbs past target).
Result<std::string> Rel(std::string_view base, std::string_view target);
// Not empty, not absolute, and its cleaned form does not climb out with "..".
bool IsLocal(std::string_view path);
// The non-empty parts between slashes.
std::vector<std::string> Split(std::string_view path);

// White space (Unicode White_Space) removed at both ends.
std::string TrimSpace(std::string_view s);
// Equal under simple Unicode case folding (invalid bytes compare as themselves).
bool EqualFold(std::string_view a, std::string_view b);
// Lower-cased, character by character.
std::string Lower(std::string_view s);
// Unicode normalisation form C; text that is not valid UTF-8 comes back unchanged.
std::string NFC(std::string_view s);
// Whether every byte is ASCII.
bool IsASCII(std::string_view s);
// Whether text holds a NUL byte. A C call ends its string at the first NUL, so a
// path holding one names another file than the one that was checked: every path
// from outside is refused here before it reaches a system call.
bool HoldsNUL(std::string_view text);

}  // namespace qm::confine
