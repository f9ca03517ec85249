// Talking to remotes for the current branch of one worktree: push (setting an
// upstream on the first push; a forced push only replaces the commit the user
// saw), pull in three modes, fetch with pruning, pushing and deleting one tag,
// and the questions asked before a push: where it lands (PushTarget), whether
// a setting makes it send more or elsewhere (PushSettingsRisk), the upstream
// (UpstreamOf) and the remote for a branch without one (PushRemoteOf).
//
// Refusals come early and git's refusals become sentences that say what to do.
// Push, pull and fetch run through runVerbose: outside the gate, for up to
// 600 s on a context no caller can cancel, ssh never asking. Remote names
// (also those of the repository's own config) and tag names are checked before
// they stand on a command line.
//
// No state; blocking; any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/gitx/run.hpp"

namespace qm::gitx {

// "no branch is checked out here (a detached HEAD), ...": from Push and Pull.
const Error& errDetached();
// "diverged": wrapped by a fast-forward pull that cannot fast-forward.
const Error& ErrDiverged();
// The configuration given ahead of every rebase the host starts.
const Args& RebaseConfig();

// The upstream's short name ("origin/main", or a local branch), empty when the
// branch has none; an error only when git did not answer in time.
Result<std::string> UpstreamOf(const std::string& dir);
// The remote names; empty on failure.
std::vector<std::string> Remotes(const std::string& dir);
// Where a branch without an upstream is pushed.
Result<std::string> PushRemoteOf(const std::vector<std::string>& remotes, const std::string& branch);
Result<std::string> pushRemote(const std::string& dir, const std::string& branch);
// The remote and its branch an upstream names (both empty for a local branch).
std::pair<std::string, std::string> splitUpstream(const std::string& dir, const std::string& upstream);

struct pushTarget {
  std::string remote;
  std::string branch;
  friend bool operator==(const pushTarget&, const pushTarget&) = default;
};
std::optional<pushTarget> PushTarget(const std::string& dir);

// lease: the full id the remote branch is expected at (a forced push), or empty.
Result<std::string> Push(const std::string& dir, const std::string& lease, bool noUpstream);
// mode: "" (fast-forward only), "merge" or "rebase".
Result<std::string> Pull(const std::string& dir, const std::string& mode);
Result<std::string> pullRun(const std::string& dir, const Args& command, bool fastForwardOnly);
Result<std::string> Fetch(const std::string& dir);
Result<std::string> PushTag(const std::string& dir, const std::string& tag);
// The remote the tag was deleted on.
Result<std::string> DeleteRemoteTag(const std::string& dir, const std::string& tag);
Result<std::string> tagRemote(const std::string& dir);

// A sentence naming the first setting that would make a push from the panel
// send more than the current branch, or send it elsewhere; empty when none.
std::string PushSettingsRisk(const std::string& dir);
// Every value of a setting (none when it is not set).
Result<std::vector<std::string>> configValues(const std::string& dir, const std::string& key);

}  // namespace qm::gitx
