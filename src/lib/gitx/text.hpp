// Small text helpers of the git package; the general ones (white space, case,
// path cleaning and joining) are base's (lib/base/text.hpp, lib/base/path.hpp),
// included here for the package's files. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/path.hpp"
#include "lib/base/text.hpp"

namespace qm::gitx {

// Splits at every separator (an empty text gives one empty part).
std::vector<std::string_view> Split(std::string_view s, char sep);
// At most n parts split at the separator, the last holding the rest.
std::vector<std::string_view> SplitN(std::string_view s, char sep, size_t n);
// The parts between runs of ASCII white space.
std::vector<std::string_view> Fields(std::string_view s);
// The whole text as a decimal integer; 0 when it is not one.
int64_t Decimal(std::string_view s);
bool Contains(std::string_view s, std::string_view part);
// Joins with a separator.
std::string JoinWords(const std::vector<std::string>& words, std::string_view sep);
// Every symbolic link resolved (Go's filepath.EvalSymlinks); none when the path
// cannot be resolved.
std::optional<std::string> EvalSymlinks(const std::string& p);

}  // namespace qm::gitx
