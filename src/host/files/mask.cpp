/*
 * Turns a comma-separated mask into compiled RE2 expressions and tests paths against them.
 * parseMask cuts the mask into globs and passes each to globPattern, which compiles the text
 * globExpression builds with the help of classEnd and bracketClass. leavesOut then runs the two
 * lists over a cleaned path.
 */
#include "host/files/mask.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "lib/base/gofmt.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"

namespace qm::files {

namespace {

Error maskSize() {
  return base::Coded("invalid", base::Sprintf(MsgMaskSize, int(MaxMaskGlobs), int(MaxMaskBytes)));
}

}  // namespace

size_t classEnd(std::string_view glob, size_t open) {
  size_t i = open + 1;
  // The negation mark is passed before the "]" test, so in "[!]" the "]" counts as a member, no
  // end is found and the text is read literally.
  if (i < glob.size() && (glob[i] == '!' || glob[i] == '^')) ++i;
  if (i < glob.size() && glob[i] == ']') ++i;  // a member, not the end
  size_t end = glob.find(']', i);
  return end;
}

std::string bracketClass(std::string_view text) {
  std::string out = "[";
  if (!text.empty() && (text[0] == '!' || text[0] == '^')) {
    // The added "/" keeps "[!a]" from matching across a folder boundary: it becomes "[^/a]".
    out += "^/";
    text.remove_prefix(1);
  }
  for (char c : text) {
    if (c == '\\' || c == '[' || c == ']' || c == '^') out += '\\';
    out += c;
  }
  out += ']';
  return out;
}

std::string globExpression(std::string_view glob) {
  if (glob.starts_with("./")) glob.remove_prefix(2);
  if (glob.starts_with("/")) glob.remove_prefix(1);
  std::string g(glob);
  if (g.ends_with("/")) g += "**";

  std::string re = "(?i)^";
  if (g.find('/') == std::string::npos) re += "(?:.*/)?";
  std::string_view s = g;
  for (size_t i = 0; i < s.size();) {
    if (s.substr(i).starts_with("**/")) {
      re += "(?:.*/)?";
      i += 3;
    } else if (s.substr(i).starts_with("**")) {
      re += ".*";
      i += 2;
    } else if (s[i] == '*') {
      re += "[^/]*";
      ++i;
    } else if (s[i] == '?') {
      re += "[^/]";
      ++i;
    } else if (size_t end; s[i] == '[' && (end = classEnd(s, i)) != std::string_view::npos) {
      re += bracketClass(s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      if (std::string_view("\\.+*?()|[]{}^$").find(s[i]) != std::string_view::npos) re += '\\';
      re += s[i];
      ++i;
    }
  }
  re += "$";
  return re;
}

Result<Pattern> globPattern(std::string_view glob) {
  RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_shared<const RE2>(globExpression(glob), o);
  if (!re->ok()) return Fail(base::Coded("invalid", base::Sprintf(MsgNotGlob, std::string(glob))));
  return Pattern(std::move(re));
}

Result<fileMask> parseMask(std::string_view mask) {
  if (mask.size() > MaxMaskBytes) return Fail(maskSize());
  fileMask m;
  size_t globs = 0;
  // "<=" lets start equal the size, giving an empty last piece; the next start lies past the end
  // and stops the loop.
  for (size_t start = 0; start <= mask.size();) {
    size_t comma = mask.find(',', start);
    if (comma == std::string_view::npos) comma = mask.size();
    std::string_view piece = base::TrimSpace(mask.substr(start, comma - start));
    start = comma + 1;
    bool negated = piece.starts_with("!");
    if (negated) piece = base::TrimSpace(piece.substr(1));
    // Skipped before counting, so stray commas and a lone "!" use up no globs.
    if (piece.empty()) continue;
    if (++globs > MaxMaskGlobs) return Fail(maskSize());
    auto re = globPattern(piece);
    if (!re) return Fail(re.error());
    (negated ? m.exclude : m.include).push_back(std::move(*re));
  }
  return m;
}

bool leavesOut(const fileMask& mask, std::string_view path) {
  if (mask.empty()) return false;
  std::string p = base::Clean(path);
  auto matches = [&](const Pattern& re) { return RE2::PartialMatch(p, *re); };
  if (!mask.include.empty() && std::none_of(mask.include.begin(), mask.include.end(), matches)) return true;
  return std::any_of(mask.exclude.begin(), mask.exclude.end(), matches);
}

}  // namespace qm::files
