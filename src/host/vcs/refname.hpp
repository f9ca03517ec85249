// Ref names a client gives: whether a name is a valid ref under a prefix
// (checkRefName), and whether a full ref exists (hasRef). Both tell git's
// refusal (a bad name, a missing ref) from a git that gave no answer, which is
// an error of its own, so a slow or locked repository never reads as a bad name.
//
// No state; blocking; any thread.
#pragma once

#include <string>
#include <string_view>

#include "host/vcs/common.hpp"

namespace qm::vcs {

// "invalid" with the refusal for "", "@", "HEAD", a name beginning with "-"
// (no git run), or one check-ref-format refuses under the prefix.
qm::Status checkRefName(const Ctx& ctx, const std::string& folder, std::string_view prefix, const std::string& name,
                        std::string_view refusal);

Result<bool> hasRef(const Ctx& ctx, const std::string& folder, const std::string& ref);

}  // namespace qm::vcs
