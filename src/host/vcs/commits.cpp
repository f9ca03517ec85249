/*
 * Decides whether a name is acceptable and which commit it means. checkRev judges the characters
 * alone and runs no git, while resolveCommit asks namesTwo for a second meaning before it lets git
 * resolve the name. The two entry points do not call each other.
 */
#include "host/vcs/commits.hpp"

#include "host/api/errors.hpp"
#include "host/vcs/common.hpp"
#include "lib/gitx/names.hpp"
#include "lib/gitx/run.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {

namespace {

bool hex(std::string_view s, size_t lo, size_t hi) {
  if (s.size() < lo || s.size() > hi) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool refNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '/' || c == '-';
}

}  // namespace

bool fullID(std::string_view s) { return (s.size() == 40 || s.size() == 64) && hex(s, 40, 64); }
bool commitID(std::string_view s) { return hex(s, 4, 64); }

// The emptiness test comes first because the later ones read name[0]. "HEAD~2" falls to the
// character check and "a..b" to the search for two dots.
qm::Status checkRev(std::string_view name) {
  bool ok = !name.empty() && name.find("..") == std::string_view::npos && name[0] != '.' && name[0] != '-' &&
            name[0] != '/';
  for (char c : name) ok = ok && refNameChar(c);
  if (!ok) return Fail(api::CodedErr(api::CodeInvalid, "not a branch or commit: " + std::string(name)));
  return {};
}

std::string namesTwo(const Ctx& ctx, const std::string& folder, const std::string& name) {
  if (name == "HEAD" || fullID(name) || name.starts_with("refs/") ||
      name.find_first_of("^~:@{}") != std::string::npos)
    return {};
  const Args patterns{"refs/" + name, "refs/tags/" + name, "refs/heads/" + name, "refs/remotes/" + name,
                      "refs/remotes/" + name + "/HEAD"};
  Args a{"for-each-ref", "--format=%(refname)"};
  a.insert(a.end(), patterns.begin(), patterns.end());
  auto out = gitx::ReadOnly(ctx, folder, a);
  if (!out) return {};
  std::vector<std::string> found;
  // for-each-ref also matches whole leading parts of a ref, so refs/remotes/origin would bring in
  // refs/remotes/origin/main. Only exact matches count as meanings of the name.
  for (const auto& l : outputLines(*out))
    if (std::find(patterns.begin(), patterns.end(), l) != patterns.end()) found.push_back(l);
  // A short name such as "cafe" can be both a branch and the start of an id. Full ids have already
  // returned above.
  if (hex(name, 4, 63)) {
    auto d = gitx::ReadOnly(ctx, folder, {"rev-parse", "--disambiguate=" + name});
    if (d && !base::TrimSpace(*d).empty()) found.emplace_back("a commit");
  }
  if (found.size() < 2) return {};
  return found[0] + " and " + found[1];
}

Result<std::string> resolveCommit(const Ctx& ctx, const std::string& folder, const std::string& name) {
  if (std::string two = namesTwo(ctx, folder, name); !two.empty())
    return Fail(api::CodedErr(api::CodeConflict, name + " names " + two + "; pick it from a list, or name it in full"));
  // EndOfOptions keeps a name like "-q" from being read as an option, and ^{commit} follows an
  // annotated tag to its commit.
  auto out = gitx::ReadOnly(ctx, folder, {"rev-parse", "--verify", "--quiet", gitx::EndOfOptions, name + "^{commit}"});
  if (out) {
    std::string id(base::TrimSpace(*out));
    if (commitID(id)) return id;
  }
  return Fail(api::CodedErr(api::CodeNotFound, "no commit called " + name));
}

}  // namespace qm::vcs
