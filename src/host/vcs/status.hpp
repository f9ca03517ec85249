// The status of a checkout: one machine-readable "git status" and one
// "git rev-parse" (every question in one call) make it; the config check runs
// beside the rev-parse and the remote listing beside the status, each on its
// own task, and the run waits for both on every path. Concurrent requests for
// one folder share one run (the status share), and a slow status may lead to a
// background refresh of the index (refresh.hpp). Also here: the tracked files
// under a path, and making a new repository.
//
// A status never writes the index: git takes no optional lock.
//
// No state of its own; blocking; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/vcs/common.hpp"
#include "host/vcs/operation.hpp"
#include "host/vcs/records.hpp"
#include "host/vcs/share.hpp"

namespace qm::vcs {

// The status output may not exceed this, and no more changes than this are listed.
inline constexpr int64_t StatusCap = 8388608;
inline constexpr size_t MaxChanges = 10000;
inline constexpr std::string_view MsgTooManyChanges =
    "too many changed files to list: commit or ignore some to see them here";

// The four git steps of a status; a record whose steps answer without git can
// stand in for the default one.
struct statusGit {
  // repoAsking with the status questions.
  std::function<Result<standing>(const Ctx&, const std::string& folder)> prefix;
  // The read config check.
  std::function<qm::Status(const Ctx&, const std::string& folder)> config;
  // The status command's output (capped).
  std::function<Result<std::string>(const Ctx&, const std::string& folder)> status;
  // The repository's remote names.
  std::function<std::vector<std::string>(const std::string& folder)> remotes;
};
const statusGit& defaultStatusGit();

// The rev-parse questions of a status: the operation questions, then the index
// lock, then the checkout's own git folder (its answer at GitDirAnswer).
const Args& statusQuestions();
inline constexpr size_t GitDirAnswer = LockAnswer + 1;
// The status command.
const Args& statusArgs();

// The status of the checkout in the folder, shared with concurrent callers; the
// result carries the caller's project id (empty for internal callers).
Result<StatusResult> Status(const Ctx& ctx, const std::string& projectId, const std::string& folder);
// One status computation: on failure the fallback result (path and project id
// only) beside the error.
Answer<StatusResult> statusWith(const Ctx& ctx, const std::string& projectId, const std::string& folder,
                                const statusGit& steps);
// Fills the result from git's porcelain v2 output; true when it reported ahead
// and behind counts.
bool parseStatus(std::string_view output, std::string_view prefix, StatusResult& result);

// The tracked files at or under the path (taken literally), as git prints them
// relative to the folder; none for a folder in no repository.
Result<std::vector<std::string>> TrackedUnder(const Ctx& ctx, const std::string& folder, const std::string& path);

// Makes a new repository in the folder; "conflict" when it lies in one already.
qm::Status Init(const Ctx& ctx, const std::string& folder);

}  // namespace qm::vcs
