// Names of commits a client sends: the check of a branch, tag or commit name
// (checkRev), and its resolution to exactly one commit (resolveCommit), which
// refuses a name that names two things (namesTwo) rather than pick one.
//
// No state; blocking; any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"

namespace qm::vcs {

// None for a branch, tag, remote-branch name or hexadecimal id; "invalid" for
// revision expressions (HEAD~2, a^, a..b, @{-1}) and names beginning "-" or ".".
qm::Status checkRev(std::string_view name);

// The commit id (4 to 64 lowercase hex digits) the name resolves to; "conflict"
// when it names two things, "not_found" when it names no commit.
Result<std::string> resolveCommit(const Ctx& ctx, const std::string& folder, const std::string& name);

// What the name names when it names more than one thing ("refs/heads/fix and
// refs/tags/fix", "refs/heads/cafe and a commit"), else empty.
std::string namesTwo(const Ctx& ctx, const std::string& folder, const std::string& name);

// Whether the text is 40 or 64 lowercase hex digits.
bool fullID(std::string_view s);
// Whether the text is 4 to 64 lowercase hex digits.
bool commitID(std::string_view s);

}  // namespace qm::vcs
