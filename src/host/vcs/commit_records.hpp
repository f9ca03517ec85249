// The wire records of commits: the ticked files with the message, and the new
// head. Plain data, described once (lib/json/record.hpp) for both writing and reading.
#pragma once

#include <string>
#include <tuple>

#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::vcs {

// "vcs.commit": the ticked paths and the message; an amend names the head it
// replaces, and staged commits only what is staged of the ticked files.
struct CommitParams : proto::PathsParams {
  std::string Message;       // as sent, untrimmed
  std::string ExpectedHead;  // the full id of the head the client saw
  bool Amend = false;
  bool Staged = false;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::PathsParams>(), json::Field("message", &CommitParams::Message),
                      json::Field("expectedHead", &CommitParams::ExpectedHead, json::OmitEmpty),
                      json::Field("amend", &CommitParams::Amend, json::OmitEmpty),
                      json::Field("staged", &CommitParams::Staged, json::OmitEmpty)};
  }
  bool operator==(const CommitParams&) const = default;
};

struct CommitResult {
  std::string Commit;  // the full id of the new head

  static constexpr auto JsonFields() { return std::tuple{json::Field("commit", &CommitResult::Commit)}; }
  bool operator==(const CommitResult&) const = default;
};

}  // namespace qm::vcs
