// The conflicted files of a checkout (unmerged index entries with their
// stages), their resolution one file at a time (our side, their side, delete,
// or the file as the user edited it once no conflict marker is left; a
// submodule by writing the chosen commit into the index), and the running of a
// command that may stop on conflicts, whose stop is then a result (the
// conflicted files) rather than a failure. Every path reaches git as a
// literal pathspec.
//
// No state; blocking; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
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

// Whether the file holds a conflict marker at a line start ("<<<<<<<",
// "|||||||" or ">>>>>>>" followed by a blank, a line end or the end of the
// file); read through the folder's root without following a final link. A
// missing file is "conflict"; anything but a regular file has no markers.
Result<bool> marked(const std::string& folder, const std::string& path);

// Settles a conflicted submodule with the commit of stage "2" or "3".
qm::Status takeSubmodule(const Ctx& ctx, const std::string& folder, const std::string& path, std::string_view stage);

// Settles one conflicted file: take "ours", "theirs", "delete", or "" (as it is).
qm::Status Resolve(const Ctx& ctx, const std::string& folder, const std::string& path, const std::string& take);

// The outcome of a command that may stop: no error gives nothing; a failure
// after which files are conflicted gives them and no error; else gitFailed.
Result<std::vector<ConflictFile>> stopped(const Ctx& ctx, const std::string& folder, const Error& err);

// Runs the arguments with git's diff3 conflict style as an index write, and
// gives stopped of the outcome.
Result<std::vector<ConflictFile>> mayConflict(const Ctx& ctx, const std::string& folder, const Args& args);

}  // namespace qm::vcs
