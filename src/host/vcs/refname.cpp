/*
 * Puts each question to a read-only git command: success means yes, a failure that unanswered
 * recognises is passed on as an error, and another failure means no.
 */
#include "host/vcs/refname.hpp"

#include "host/api/errors.hpp"
#include "lib/gitx/errors.hpp"

namespace qm::vcs {

qm::Status checkRefName(const Ctx& ctx, const std::string& folder, std::string_view prefix, const std::string& name,
                        std::string_view refusal) {
  auto refuse = [&] { return Fail(api::CodedErr(api::CodeInvalid, std::string(refusal))); };
  // Under a prefix git accepts @, HEAD and a leading dash, so these are refused before it is
  // asked.
  if (name.empty() || name == "@" || name == "HEAD" || name.starts_with("-")) return refuse();
  auto r = gitx::ReadOnly(ctx, folder, {"check-ref-format", std::string(prefix) + name});
  if (r) return {};
  if (Error e = unanswered(r.error())) return Fail(e);
  return refuse();
}

Result<bool> hasRef(const Ctx& ctx, const std::string& folder, const std::string& ref) {
  auto r = gitx::ReadOnly(ctx, folder, {"show-ref", "--verify", "--quiet", ref});
  if (r) return true;
  if (Error e = unanswered(r.error())) return Fail(e);
  return false;
}

}  // namespace qm::vcs
