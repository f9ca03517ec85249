// Wire records of the methods that list, find, search and replace across a
// checkout: the list of every file name, the finder's query, the text search's
// query and hits, and the replace's preview, picks and outcome. (The finder and
// the search answer a StreamResult of proto/records.hpp; paths and hits follow
// on the stream.)
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::proto {

// The files of a checkout, relative and slash-separated, as they were listed.
struct NamesResult {
  std::vector<std::string> Paths;
  bool Truncated = false;  // the list stopped at a cap
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("paths", &NamesResult::Paths), json::Field("truncated", &NamesResult::Truncated)};
  }
  bool operator==(const NamesResult&) const = default;
};

// The letters to find, in this order, in the paths of a checkout.
struct FindParams : CheckoutParams {
  std::string Query;
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<CheckoutParams>(), json::Field("query", &FindParams::Query)};
  }
  bool operator==(const FindParams&) const = default;
};

// A text or pattern to look for in the files of a checkout.
struct SearchParams : CheckoutParams {
  std::string Query;
  bool CaseSensitive = false;
  bool Regex = false;
  bool WholeWord = false;
  std::string Mask;  // a file mask: comma-separated globs, "!" before those to leave out
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<CheckoutParams>(), json::Field("query", &SearchParams::Query),
                      json::Field("caseSensitive", &SearchParams::CaseSensitive),
                      json::Field("regex", &SearchParams::Regex, json::OmitEmpty),
                      json::Field("wholeWord", &SearchParams::WholeWord, json::OmitEmpty),
                      json::Field("mask", &SearchParams::Mask, json::OmitEmpty)};
  }
  bool operator==(const SearchParams&) const = default;
};

// One matching line, streamed by a search.
struct SearchHit {
  std::string Path;  // NFC
  int64_t Line = 0;  // from 1
  int64_t Col = 0;   // from 1, in UTF-16 code units
  std::string Text;  // an excerpt of the line
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &SearchHit::Path), json::Field("line", &SearchHit::Line),
                      json::Field("col", &SearchHit::Col), json::Field("text", &SearchHit::Text)};
  }
  bool operator==(const SearchHit&) const = default;
};

struct ReplacePreviewParams : SearchParams {
  std::string Replacement;
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<SearchParams>(), json::Field("replacement", &ReplacePreviewParams::Replacement)};
  }
  bool operator==(const ReplacePreviewParams&) const = default;
};

// One match a replacement would change, with its surroundings on its line.
struct ReplaceMatch {
  int64_t Line = 0;
  int64_t Col = 0;
  std::string Before;  // up to 80 bytes of the line before the match
  std::string Text;    // the match, up to 200 bytes
  std::string After;   // up to 120 bytes of the line after it
  std::string With;    // what would replace it, up to 200 bytes
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("line", &ReplaceMatch::Line),     json::Field("col", &ReplaceMatch::Col),
                      json::Field("before", &ReplaceMatch::Before), json::Field("text", &ReplaceMatch::Text),
                      json::Field("after", &ReplaceMatch::After),   json::Field("with", &ReplaceMatch::With)};
  }
  bool operator==(const ReplaceMatch&) const = default;
};

struct ReplaceFile {
  std::string Path;     // NFC
  std::string Version;  // of the content the preview read
  std::vector<ReplaceMatch> Matches;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &ReplaceFile::Path), json::Field("version", &ReplaceFile::Version),
                      json::Field("matches", &ReplaceFile::Matches)};
  }
  bool operator==(const ReplaceFile&) const = default;
};

struct ReplacePreview {
  std::vector<ReplaceFile> Files;
  bool Truncated = false;  // stopped at the match limit, the listing's limit or a cancellation
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("files", &ReplacePreview::Files),
                      json::Field("truncated", &ReplacePreview::Truncated)};
  }
  bool operator==(const ReplacePreview&) const = default;
};

// The matches picked in one file, by their numbers in the preview (from 0).
struct ReplacePick {
  std::string Path;
  std::string Version;
  std::vector<int64_t> Matches;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &ReplacePick::Path), json::Field("version", &ReplacePick::Version),
                      json::Field("matches", &ReplacePick::Matches)};
  }
  bool operator==(const ReplacePick&) const = default;
};

struct ReplaceParams : ReplacePreviewParams {
  std::vector<ReplacePick> Files;
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<ReplacePreviewParams>(), json::Field("files", &ReplaceParams::Files)};
  }
  bool operator==(const ReplaceParams&) const = default;
};

struct ReplacedFile {
  std::string Path;
  int64_t Count = 0;
  std::string Before;  // kept versions around the change; both or neither
  std::string After;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &ReplacedFile::Path), json::Field("count", &ReplacedFile::Count),
                      json::Field("before", &ReplacedFile::Before, json::OmitEmpty),
                      json::Field("after", &ReplacedFile::After, json::OmitEmpty)};
  }
  bool operator==(const ReplacedFile&) const = default;
};

struct RefusedFile {
  std::string Path;
  std::string Reason;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &RefusedFile::Path), json::Field("reason", &RefusedFile::Reason)};
  }
  bool operator==(const RefusedFile&) const = default;
};

struct ReplaceResult {
  std::vector<ReplacedFile> Replaced;
  std::vector<RefusedFile> Refused;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("replaced", &ReplaceResult::Replaced),
                      json::Field("refused", &ReplaceResult::Refused)};
  }
  bool operator==(const ReplaceResult&) const = default;
};

}  // namespace qm::proto

#define QM_PROTO_SEARCH_RECORDS(X)                                                                     \
  X(qm::proto::NamesResult) X(qm::proto::FindParams) X(qm::proto::SearchParams) X(qm::proto::SearchHit)    \
  X(qm::proto::ReplacePreviewParams) X(qm::proto::ReplaceMatch) X(qm::proto::ReplaceFile)                  \
  X(qm::proto::ReplacePreview) X(qm::proto::ReplacePick) X(qm::proto::ReplaceParams)                       \
  X(qm::proto::ReplacedFile) X(qm::proto::RefusedFile) X(qm::proto::ReplaceResult)
QM_PROTO_SEARCH_RECORDS(QM_PROTO_DECLARE_CODEC)
