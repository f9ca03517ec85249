// git's bisect through the host: starting one between a good and a bad commit,
// marking the commit git checked out, and reading the bisect's state from
// git's own files and refs. A bisect with its own words for good and bad is
// shown but marked only in a terminal.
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
// The branch name or full commit id checked out when the bisect began.
Result<std::string> bisectStartPoint(const Ctx& ctx, const std::string& folder);

}  // namespace qm::vcs
