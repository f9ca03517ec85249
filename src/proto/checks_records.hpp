// The records of the project checks: the checks file's entries, one run of one
// check, what a checkout's checks stand at, and the params of the check methods.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::proto {

// One check as the checks file lists it.
struct CheckDef {
  std::string Name;
  std::string Command;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &CheckDef::Name), json::Field("command", &CheckDef::Command)};
  }
  bool operator==(const CheckDef&) const = default;
};

// One run of one check.
struct CheckRun {
  std::string ProjectID;
  std::string Commit;  // the checkout's HEAD when the run started
  std::string Name;
  std::string Command;
  int64_t Exit = 0;  // 0 while running; -1 when the run does not count
  std::string StartedAt;  // UTC, RFC 3339 to the second
  std::string LogFile;    // 16 hex digits; the output is in that name plus ".log"
  bool Running = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("projectId", &CheckRun::ProjectID), json::Field("commit", &CheckRun::Commit),
                      json::Field("name", &CheckRun::Name),           json::Field("command", &CheckRun::Command),
                      json::Field("exit", &CheckRun::Exit),           json::Field("startedAt", &CheckRun::StartedAt),
                      json::Field("logFile", &CheckRun::LogFile),
                      json::Field("running", &CheckRun::Running, json::OmitEmpty)};
  }
  bool operator==(const CheckRun&) const = default;
};

// What a checkout's checks stand at.
struct ChecksState {
  bool Present = false;
  std::string Problem;
  std::string Hash;
  bool Allowed = false;
  std::string Commit;
  bool Dirty = false;
  std::vector<CheckDef> Checks;
  std::vector<CheckRun> Runs;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("present", &ChecksState::Present),
                      json::Field("problem", &ChecksState::Problem, json::OmitEmpty),
                      json::Field("hash", &ChecksState::Hash, json::OmitEmpty),
                      json::Field("allowed", &ChecksState::Allowed),
                      json::Field("commit", &ChecksState::Commit),
                      json::Field("dirty", &ChecksState::Dirty),
                      json::Field("checks", &ChecksState::Checks),
                      json::Field("runs", &ChecksState::Runs)};
  }
  bool operator==(const ChecksState&) const = default;
};

struct CheckAllowParams : CheckoutParams {
  std::string Hash;  // the hash the client was shown
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<CheckoutParams>(), json::Field("hash", &CheckAllowParams::Hash)};
  }
};

struct CheckOutputParams {
  std::string ProjectID;
  std::string LogFile;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("projectId", &CheckOutputParams::ProjectID),
                      json::Field("logFile", &CheckOutputParams::LogFile)};
  }
};

struct CheckOutput {
  std::string Text;
  bool Truncated = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("text", &CheckOutput::Text), json::Field("truncated", &CheckOutput::Truncated)};
  }
  bool operator==(const CheckOutput&) const = default;
};

}  // namespace qm::proto
