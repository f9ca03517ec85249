// The conflicted files of a checkout (unmerged index entries with their
// stages) and the running of a command that may stop on conflicts, whose stop
// is then a result (the conflicted files) rather than a failure.
//
// No state; blocking; any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "host/vcs/common.hpp"
#include "host/vcs/operation_records.hpp"

namespace qm::vcs {

// The unmerged entries of each path under the pathspecs (none: the whole
// checkout): the stage numbers, "160000:" in front for a submodule commit.
Result<std::map<std::string, std::vector<std::string>>> stages(const Ctx& ctx, const std::string& folder,
                                                               const Args& pathspecs);

// The conflicted files, sorted by path; the host's own state entries left out.
Result<std::vector<ConflictFile>> Conflicts(const Ctx& ctx, const std::string& folder);

// The outcome of a command that may stop: no error gives nothing; a failure
// after which files are conflicted gives them and no error; else gitFailed.
Result<std::vector<ConflictFile>> stopped(const Ctx& ctx, const std::string& folder, const Error& err);

// Runs the arguments with git's diff3 conflict style as an index write, and
// gives stopped of the outcome.
Result<std::vector<ConflictFile>> mayConflict(const Ctx& ctx, const std::string& folder, const Args& args);

}  // namespace qm::vcs
