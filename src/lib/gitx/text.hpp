// Small text and path helpers of the git package, with Go's semantics where the
// package's rules are written in them (TrimSpace over Unicode white space,
// filepath.Clean, Join, Abs, EvalSymlinks). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::gitx {

// Trims Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
// Splits at every separator (an empty text gives one empty part).
std::vector<std::string_view> Split(std::string_view s, char sep);
// At most n parts split at the separator, the last holding the rest.
std::vector<std::string_view> SplitN(std::string_view s, char sep, size_t n);
// The parts between runs of ASCII white space.
std::vector<std::string_view> Fields(std::string_view s);
// The whole text as a decimal integer; 0 when it is not one.
int64_t Decimal(std::string_view s);
// ASCII lower case.
std::string Lower(std::string_view s);
bool Contains(std::string_view s, std::string_view part);
// Joins with a separator.
std::string JoinWords(const std::vector<std::string>& words, std::string_view sep);

namespace paths {
// filepath.Clean: the shortest equivalent path ("." for an empty one).
std::string Clean(std::string_view p);
// filepath.Join: the non-empty elements joined by "/" and cleaned.
std::string Join(std::string_view a, std::string_view b);
bool IsAbs(std::string_view p);
// The path made absolute against the working folder and cleaned; none when the
// working folder cannot be had.
std::optional<std::string> Abs(std::string_view p);
// Every symbolic link resolved; none when the path cannot be resolved.
std::optional<std::string> EvalSymlinks(const std::string& p);
// filepath.Dir: all but the last element, cleaned.
std::string Dir(std::string_view p);
}  // namespace paths

}  // namespace qm::gitx
