// git's bisect through the host: starting one between a good and a bad commit,
// marking the commit git checked out, and reading the bisect's state from
// git's own files and refs. A bisect with its own words for good and bad is
// shown but marked only in a terminal; so is one in a repository with a
// reference-transaction hook, which git's bisect cannot be kept from running.
//
// No state; blocking; any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "host/vcs/common.hpp"
#include "host/vcs/operation_records.hpp"

namespace qm::vcs {

Result<BisectState> BisectStateOf(const Ctx& ctx, const std::string& folder);
// Empty bad means HEAD.
Result<BisectState> BisectStart(const Ctx& ctx, const std::string& folder, const std::string& bad,
                                const std::string& good);
// mark: "good", "bad" or "skip".
Result<BisectState> BisectMarkCurrent(const Ctx& ctx, const std::string& folder, const std::string& mark);

// The bisect's own words for bad and good; none for the usual ones.
Result<std::optional<std::pair<std::string, std::string>>> bisectTerms(const Ctx& ctx, const std::string& folder);
// git's bisect runs the repository's reference-transaction hook from the
// repository's own hooks folder whatever core.hooksPath says (git 2.39), so it
// is refused where that hook is present. Checked before every bisect command.
qm::Status bisectRunsNoHook(const Ctx& ctx, const std::string& folder);
// The branch name or full commit id checked out when the bisect began.
Result<std::string> bisectStartPoint(const Ctx& ctx, const std::string& folder);

}  // namespace qm::vcs
