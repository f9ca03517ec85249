/*
 * Rewords failures to start a program into advice a user can act on. StartError returns the error
 * untouched unless three checks pass in turn: the system, the error's text and the folder's
 * length. The helpers serve the last two checks, and nothing here holds state.
 */
#include "lib/sysproc/sysproc.hpp"

#include <cerrno>
#include <cstdint>

#include "lib/base/gofmt.hpp"

namespace qm::sysproc {

namespace {

// Windows counts path lengths in UTF-16 units.
int utf16Units(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; a stray continuation byte counts as one unit.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut short by the end is counted byte by byte, so i never passes s.size().
    if (i + len > s.size()) len = 1;
    // Four-byte sequences lie above U+FFFF and need a surrogate pair, hence 2.
    n += len == 4 ? 2 : 1;
    i += len;
  }
  return n;
}

// Folds ASCII letters only; an empty needle matches.
bool containsFold(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t j = 0;
    for (; j < needle.size(); ++j) {
      char a = hay[i + j], b = needle[j];
      if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
      if (a != b) break;
    }
    if (j == needle.size()) return true;
  }
  return false;
}

constexpr int WindowsMaxDir = 258;

}  // namespace

bool TooManyOpen(const Error& err) { return base::HasErrno(err, EMFILE) || base::HasErrno(err, ENFILE); }

std::string TooManyOpenSentence(std::string_view what) {
  return std::string(what) +
         " could not be started: too many files are open. Close some terminals, sessions or other programs, then "
         "try again.";
}

Error StartError(std::string_view os, std::string_view dir, const Error& err) {
  if (!err || os != "windows") return err;
  if (!containsFold(err.Text(), "directory name is invalid")) return err;
  int n = utf16Units(dir);
  if (n <= WindowsMaxDir) return err;
  // %w keeps err in the chain, so base::Is still finds it.
  return base::Errorf(
      "Windows cannot start a program in %s: its path is %d characters long and the most it allows is %d. "
      "Move the project to a folder with a shorter path: %w",
      dir, n, WindowsMaxDir, err);
}

std::string_view ThisSystem() { return "linux"; }

}  // namespace qm::sysproc
