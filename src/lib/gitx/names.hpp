// Names that callers and repositories hand to git, checked before they reach a
// command line, so that no name can turn into an option or change a refspec.
//
//   - Caller-supplied revisions go after EndOfOptions ("--end-of-options"),
//     which makes git read them as revisions even when they begin with "-".
//   - Tag names pass checkTagName before "refs/tags/<tag>:refs/tags/<tag>" or
//     ":refs/tags/<tag>" is built.
//   - Remote names (also those from a repository's own configuration) pass
//     checkRemoteName before they stand on a command line.
//
// Any thread.
#pragma once

#include <string>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"

namespace qm::gitx {

inline constexpr const char* EndOfOptions = "--end-of-options";

// A tag name git accepts ("git check-ref-format refs/tags/<tag>") and that does
// not begin with "-"; otherwise a gitError saying the name is not a tag name.
Status checkTagName(const Ctx& ctx, const std::string& dir, const std::string& tag);

// A remote name that is not empty and does not begin with "-".
Status checkRemoteName(const std::string& remote);

}  // namespace qm::gitx
