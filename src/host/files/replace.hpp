// Replace across the files of a checkout, in two steps: the preview lists every
// match a replacement would change (at most 1,000), each with its surroundings,
// file by file with the version each file had when it was read; the replace
// rewrites only the picked matches of each picked file, and only while the file
// still has the version the preview saw, keeping the content before and after
// in the local history.
//
// A pattern's replacement is a template: "$1" or "${name}" stand for groups,
// "$$" for one dollar sign; plain text is inserted as it is.
//
// Threads: the preview runs on the reading pipeline of the search; a replace
// handles its picks one after another, each write under the write lock of
// access.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/files/history.hpp"
#include "host/files/search.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "proto/search_records.hpp"

namespace qm::files {

class Files;

inline constexpr size_t MaxReplacementBytes = 1000;
inline constexpr size_t MaxPreviewMatches = 1000;
inline constexpr size_t MaxLineMatches = 2001;  // matches of the pattern examined in one line
inline constexpr size_t BeforeBytes = 80, MatchBytes = 200, AfterBytes = 120, WithBytes = 200;
inline constexpr std::string_view MsgReplacementSize = "replace with at most %d bytes on one line";
inline constexpr std::string_view MsgTooLargeResult = "the replacement would make the file too large";
inline constexpr std::string_view MsgChangedSincePreview = "it changed since the preview";
inline constexpr std::string_view MsgNonePicked = "no match was picked";
inline constexpr std::string_view MsgPickNotInFile = "a picked match is not in the file";
inline constexpr std::string_view MsgNotReadOrWritten = "it could not be read or written";

struct replacer {
  search s;
  std::string with;  // a template when regex
  bool regex = false;

  // One match of a line with its groups: the offsets of each (group 0 the
  // match), npos where a group took no part.
  struct span {
    std::vector<std::pair<size_t, size_t>> groups;
    size_t start() const { return groups[0].first; }
    size_t end() const { return groups[0].second; }
  };
  // The non-empty matches of the line, in order, at most n of them (of at most
  // 2,001 examined).
  std::vector<span> spans(std::string_view line, size_t n) const;
  // What replaces the match; "too_large" when the template could grow past 5 MiB.
  Result<std::string> replacing(std::string_view line, const span& m) const;
};

Result<replacer> newReplacer(const Query& q, std::string_view replacement);
// "$" and digits spelt "${digits}", so that "$1x" is group 1 and an x.
std::string groupsTemplate(std::string_view replacement);
// The template with its group references filled in from the match.
std::string expand(std::string_view tmpl, std::string_view line, const replacer::span& m, const re2::RE2& re);

// Calls each with every line of the bytes and its end: "\n", "\r\n", a lone
// "\r" ending the last line, or "" for a last line without one.
void eachLine(std::string_view bytes, const std::function<void(std::string_view line, std::string_view end)>& each);

// The first and last n bytes, cut to whole characters, each run of invalid
// bytes one U+FFFD.
std::string head(std::string_view s, size_t n);
std::string tail(std::string_view s, size_t n);

Result<proto::ReplacePreview> PreviewReplace(const Ctx& ctx, api::BlockingPool& pool, const std::string& folder,
                                             const Query& q, std::string_view replacement);

Result<proto::ReplaceResult> Replace(const Ctx& ctx, const std::string& folder,
                                     const std::vector<proto::ReplacePick>& picks, const Keeper& keeper,
                                     const Query& q, std::string_view replacement);

struct replaced {
  int64_t count = 0;
  std::string before, after;  // ids of the kept versions
};
Result<replaced> replaceIn(const std::string& folder, const replacer& r, const Keeper& keeper,
                           const std::string& path, const std::string& version, std::vector<int64_t> picked);

// The sentence a refused file is reported with.
std::string reason(const Error& err);

// The handlers of "files.replacePreview" and "files.replace".
Result<proto::ReplacePreview> previewMethod(Files& files, const Ctx& ctx, const proto::ReplacePreviewParams& p);
Result<proto::ReplaceResult> replaceMethod(Files& files, const Ctx& ctx, const proto::ReplaceParams& p);

}  // namespace qm::files
