// File masks: a comma-separated list of globs, some negated with "!", that
// narrows a search of a checkout to certain files. "*.ts, !*.test.ts" keeps the
// TypeScript files that are not tests; "src/" keeps what lies below the top
// folder src; "!**/vendor/" keeps out everything below any folder vendor.
//
// A glob becomes one regular expression (RE2) matched against the whole
// slash-separated path relative to the checkout, without regard to case. A glob
// without "/" matches a name in any folder; one with "/" matches from the top.
//
// Threads: a parsed mask never changes and may be shared by any number of
// threads; everything here is a pure function.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace re2 {
class RE2;
}  // namespace re2

namespace qm::files {

inline constexpr size_t MaxMaskBytes = 1000;
inline constexpr size_t MaxMaskGlobs = 32;
inline constexpr std::string_view MsgMaskSize = "a file mask is up to %d globs in %d bytes";
inline constexpr std::string_view MsgNotGlob =
    "the file mask's %q is not a glob: a [ ] class's ranges go from low to high, such as [0-9]";

using Pattern = std::shared_ptr<const re2::RE2>;

// The compiled globs of a mask, in the order they were written: those without
// "!" in include, the negated ones in exclude. The empty mask has neither.
struct fileMask {
  std::vector<Pattern> include;
  std::vector<Pattern> exclude;
  bool empty() const { return include.empty() && exclude.empty(); }
};

// Splits the mask at commas, trims each piece, takes a leading "!" as a
// negation and compiles every glob. At most 32 globs in 1,000 bytes, else
// "invalid" with MsgMaskSize; a glob that does not compile (a range from high
// to low, "[9-0]") is "invalid" with MsgNotGlob.
Result<fileMask> parseMask(std::string_view mask);

// The regular expression of one glob, anchored at both ends, ignoring case.
Result<Pattern> globPattern(std::string_view glob);
// The expression's text, which globPattern compiles.
std::string globExpression(std::string_view glob);

// The index of the "]" that closes a class opened by the "[" at open, or npos
// when that "[" opens no class.
size_t classEnd(std::string_view glob, size_t open);
// The bracket class of the text between "[" and "]": a leading "!" or "^"
// negates it, and a negated class never matches "/".
std::string bracketClass(std::string_view text);

// Whether the mask keeps the file at path (relative, slash-separated, cleaned
// here) out: no inclusion matches it while there are some, or an exclusion
// does. The empty mask keeps everything.
bool leavesOut(const fileMask& mask, std::string_view path);

}  // namespace qm::files
