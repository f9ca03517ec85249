// Digests of answers, the canonical JSON form, and a scanner that reads JSON text
// by byte ranges (so raw members can be passed on byte for byte).
//
// Digest names exact bytes (the "digest" of a response); CanonicalDigest names a
// value whatever its spelling (the "check" of a patch), because the client rebuilds
// a patched answer from parsed values and writes it in the canonical form:
//   - numbers are read as 64-bit floats and written in ECMAScript's shortest form
//     (plain from 1e-6 up to 1e21, else like 1e+21 or 1.5e-7; negative zero "-0");
//   - no whitespace; object members sorted by the UTF-8 bytes of their names (a
//     repeated name keeps its last value);
//   - strings escape only '"', '\', \b \f \n \r \t, other controls as \u00xx,
//     U+2028 and U+2029; invalid UTF-8 (each byte that does not begin a valid
//     sequence) and unpaired surrogate escapes become U+FFFD.
// A number too large for a 64-bit float has no canonical form and fails like text
// that is not JSON.
//
// Pure functions, safe from any thread. Nesting depth is not limited: parsing and
// writing use no recursion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace qm::proto {

// SHA-256 of the bytes, its first 16 bytes as unpadded base64url: 22 characters
// of A-Z, a-z, 0-9, '-' and '_'.
std::string Digest(std::string_view bytes);

// The canonical form of JSON text, or a JSON syntax error.
Result<std::string> Canonical(std::string_view json);

// Digest of the canonical form of JSON text, or a JSON syntax error.
Result<std::string> CanonicalDigest(std::string_view json);

// One member of a JSON object as it stands in the text.
struct RawMember {
  std::string Key;         // the name, unescaped (invalid UTF-8 as U+FFFD)
  std::string_view Value;  // the value's text exactly as written, without surrounding whitespace
};

// The members of text, which must be one valid JSON object (whitespace around it
// allowed), in their order; repeated names are all kept. Views point into text.
Result<std::vector<RawMember>> ScanObject(std::string_view text);

// The elements of text, which must be one valid JSON array, as written.
Result<std::vector<std::string_view>> ScanArray(std::string_view text);

// The string text spells, which must be one JSON string literal: escapes decoded,
// invalid UTF-8 and unpaired surrogates as U+FFFD.
Result<std::string> ScanString(std::string_view text);

}  // namespace qm::proto
