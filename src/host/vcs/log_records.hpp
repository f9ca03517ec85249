// The wire records of the commit log and the commit views: one commit as every
// history view lists it, a page of the log, one commit with its message and
// files, and the last commit with the remote branches that hold it.
//
// Plain data, described once (lib/json/record.hpp) for both writing and reading.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "host/vcs/diff_records.hpp"
#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::vcs {

struct CommitInfo {
  std::string ID;
  std::vector<std::string> Parents;  // empty for a root commit
  std::string Author;
  std::string Email;
  std::string Date;     // git's strict ISO 8601, with the author's own offset
  std::string Subject;
  std::string Session;  // the Claude Code session that made it, when known

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &CommitInfo::ID),          json::Field("parents", &CommitInfo::Parents),
                      json::Field("author", &CommitInfo::Author),  json::Field("email", &CommitInfo::Email),
                      json::Field("date", &CommitInfo::Date),      json::Field("subject", &CommitInfo::Subject),
                      json::Field("session", &CommitInfo::Session, json::OmitEmpty)};
  }
  bool operator==(const CommitInfo&) const = default;
};

// One page of the log: "vcs.log".
struct LogParams : proto::CheckoutParams {
  std::string Ref;     // where to start; HEAD when empty
  std::string Path;    // a file or folder of the checkout
  int64_t Limit = 0;   // commits per page; 0 for 100
  std::string Cursor;  // an earlier page's next
  std::string Author;  // plain text, case ignored
  std::string Text;    // in the message, plain text, case ignored

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(),
                      json::Field("ref", &LogParams::Ref, json::OmitEmpty),
                      json::Field("path", &LogParams::Path, json::OmitEmpty),
                      json::Field("limit", &LogParams::Limit, json::OmitEmpty),
                      json::Field("cursor", &LogParams::Cursor, json::OmitEmpty),
                      json::Field("author", &LogParams::Author, json::OmitEmpty),
                      json::Field("text", &LogParams::Text, json::OmitEmpty)};
  }
  bool operator==(const LogParams&) const = default;
};

struct LogResult {
  std::vector<CommitInfo> Commits;  // newest first; always a list
  std::string Next;                 // the cursor of the following page

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("commits", &LogResult::Commits), json::Field("next", &LogResult::Next, json::OmitEmpty)};
  }
  bool operator==(const LogResult&) const = default;
};

// One commit: "vcs.show".
struct ShowParams : proto::CheckoutParams {
  std::string Commit;  // 4 to 64 lowercase hex digits

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("commit", &ShowParams::Commit)};
  }
  bool operator==(const ShowParams&) const = default;
};

struct CommitDetail : CommitInfo {
  std::string Body;                // the whole message
  std::vector<CommitFile> Files;   // against the first parent
  bool Truncated = false;          // the file list is not complete

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<CommitInfo>(), json::Field("body", &CommitDetail::Body),
                      json::Field("files", &CommitDetail::Files),
                      json::Field("truncated", &CommitDetail::Truncated, json::OmitEmpty)};
  }
  bool operator==(const CommitDetail&) const = default;
};

// The commit at HEAD: "vcs.lastCommit".
struct LastCommit : CommitInfo {
  std::string Message;              // the whole message
  std::vector<std::string> Pushed;  // up to 5 remote branches holding it, as remote/branch

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<CommitInfo>(), json::Field("message", &LastCommit::Message),
                      json::Field("pushed", &LastCommit::Pushed)};
  }
  bool operator==(const LastCommit&) const = default;
};

}  // namespace qm::vcs
