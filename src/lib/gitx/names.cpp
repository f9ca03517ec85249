/*
 * Checks tag and remote names before use: remote names by their text alone, tag names by their
 * text first and then by git itself.
 */
#include "lib/gitx/names.hpp"

#include "lib/base/gofmt.hpp"
#include "lib/gitx/errors.hpp"
#include "lib/gitx/run.hpp"

namespace qm::gitx {

Status checkTagName(const Ctx& ctx, const std::string& dir, const std::string& tag) {
  auto refused = [&] { return Fail(newGitError(base::Sprintf("%q is not a valid tag name", tag))); };
  // Git would accept "refs/tags/-x", as the dash is not at its start, so the bare name is tested
  // here.
  if (tag.empty() || tag[0] == '-') return refused();
  auto c = runCapture(ctx, tuning().readTimeout, dir, {"check-ref-format", "refs/tags/" + tag});
  if (!c.err) return {};
  // Only an exit status that counts as an answer condemns the name; other failures are passed on
  // unchanged.
  if (base::As<base::ExitError>(c.err) && !Unanswered(c.err)) return refused();
  return Fail(c.err);
}

Status checkRemoteName(const std::string& remote) {
  if (remote.empty()) return Fail(newGitError("no remote was named"));
  if (remote[0] == '-')
    return Fail(newGitError(base::Sprintf("%q is not a valid remote name: it cannot begin with \"-\"", remote)));
  return {};
}

}  // namespace qm::gitx
