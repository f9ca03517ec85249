// Coverage of a test run: the readers of go test's cover profile and of
// Istanbul's JSON report, the merge of their counted blocks into per-file line
// spans under caps that bound a read's memory, vitest's coverage provider, and
// the private folders the reports are written to, with the start-up sweep of
// folders an earlier host left behind.
//
// The readers never fail: what kept a report from being read is told in the
// record's Unread, a cap that left part of it out in Cut.
//
// Threads: no state; any thread. A CoverFiles belongs to one read.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/fd.hpp"
#include "lib/json/record.hpp"

namespace qm::testrun {

// Lines From to To (1-based, inclusive). State: "covered", "missed" or "partial".
struct CoverSpan {
  int64_t From = 0;
  int64_t To = 0;
  std::string State;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("from", &CoverSpan::From), json::Field("to", &CoverSpan::To),
                      json::Field("state", &CoverSpan::State)};
  }
  bool operator==(const CoverSpan&) const = default;
};

// Path: slash path in the checkout. Package: go's import path, for vitest the
// file's folder ("." at the top). Counts are statements.
struct FileCoverage {
  std::string Path;
  std::string Package;
  int64_t Covered = 0;
  int64_t Total = 0;
  std::vector<CoverSpan> Spans;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &FileCoverage::Path), json::Field("package", &FileCoverage::Package),
                      json::Field("covered", &FileCoverage::Covered), json::Field("total", &FileCoverage::Total),
                      json::Field("spans", &FileCoverage::Spans)};
  }
  bool operator==(const FileCoverage&) const = default;
};

// Unread: why the report could not be read. Cut: a cap left some of it out.
struct Coverage {
  std::vector<FileCoverage> Files;
  std::string Unread;
  bool Cut = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("files", &Coverage::Files), json::Field("unread", &Coverage::Unread, json::OmitEmpty),
                      json::Field("cut", &Coverage::Cut, json::OmitEmpty)};
  }
  bool operator==(const Coverage&) const = default;
};

// The caps of one read.
inline constexpr int64_t MaxCoverReport = 32 << 20;     // profile lines, or the Istanbul file
inline constexpr int64_t MaxCoverLine = 1 << 20;        // one profile line
inline constexpr int64_t MaxCoverBrackets = 1500000;    // "{" and "[" of an Istanbul report
inline constexpr int64_t MaxCoverBlockLine = 1000000;   // a block's last line
inline constexpr int64_t MaxCoverFiles = 5000;
inline constexpr int64_t MaxCoverLines = 5000000;       // lines spanned by all blocks
inline constexpr int64_t MaxCoverSpans = 200000;        // in all files

inline constexpr std::string_view CoverDirPrefix = "quillmere-coverage-";

// What a reader needs of its run: the checkout and, for go, the run's module
// (as modules() gives it).
struct CoverRun {
  std::string dir;
  std::map<std::string, std::string> modules;
};

using CoverRead = Coverage (*)(const std::string& report, const CoverRun& run);

// A new folder private to this user in the system's temporary folder, named
// CoverDirPrefix and random characters. The error is the system's; callers word it.
Result<std::string> newCoverDir();

Coverage readGoProfile(const std::string& report, const CoverRun& run);
Coverage readIstanbul(const std::string& report, const CoverRun& run);

// The report, opened only when it is a regular file both before and after
// opening; a link is never followed. The errors are plain sentences.
Result<base::Fd> openReport(const std::string& path);

// One counted region of a report.
struct CoverBlock {
  int64_t from = 0, fromCol = 0, to = 0, toCol = 0, stmts = 0;
  int64_t count = 0;
  bool operator==(const CoverBlock&) const = default;
};

// A cover profile line "file:l.c,l.c stmts count"; none for any other line.
struct GoBlockLine {
  std::string_view file;
  CoverBlock block;
};
std::optional<GoBlockLine> goBlock(std::string_view line);

// The blocks of one report, merged into files of spans under the caps.
class CoverFiles {
 public:
  void add(const std::string& path, const std::string& pkg, const CoverBlock& b);
  Coverage coverage() const;

 private:
  std::vector<std::string> paths_;  // in the order of their first block
  std::unordered_map<std::string, std::string> packages_;
  std::unordered_map<std::string, std::vector<CoverBlock>> blocks_;
  int64_t lines_ = 0;
  bool cut_ = false;
};

// The coverage provider installed nearest the run folder, up to the checkout:
// "v8", else "istanbul"; "unavailable" when neither is.
Result<std::string> vitestProvider(const std::string& checkout, const std::string& runDir);

// Removes coverage folders of this user older than age from the system's
// temporary folder, never following a link; failures are passed over.
void RemoveStaleCoverDirs(std::chrono::seconds age);

}  // namespace qm::testrun
