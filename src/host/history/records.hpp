// Wire records of the local history's methods: which version of which file a
// request names, and the versions and files with history as clients see them.
// A version's checkout folder and content hash stay on the host.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::history {

// One kept version of a file, as the client sees it.
struct HistoryEntry {
  std::string ID;
  std::string Path;
  std::string At;  // UTC, RFC 3339 to the whole second ("...Z")
  proto::HistoryAuthor By;
  int64_t Size = 0;
  bool Restored = false;  // the version was written back by a restore
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &HistoryEntry::ID),     json::Field("path", &HistoryEntry::Path),
                      json::Field("at", &HistoryEntry::At),     json::Field("by", &HistoryEntry::By),
                      json::Field("size", &HistoryEntry::Size),
                      json::Field("restored", &HistoryEntry::Restored, json::OmitEmpty)};
  }
  bool operator==(const HistoryEntry&) const = default;
};

// A file with history below a folder: its newest version, how many versions it
// has, and whether the file is in the checkout now.
struct HistoryFile {
  HistoryEntry Latest;
  int64_t Count = 0;
  bool Exists = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("latest", &HistoryFile::Latest), json::Field("count", &HistoryFile::Count),
                      json::Field("exists", &HistoryFile::Exists)};
  }
  bool operator==(const HistoryFile&) const = default;
};

struct HistoryList {
  std::vector<HistoryEntry> Entries;  // newest first
  static constexpr auto JsonFields() { return std::tuple{json::Field("entries", &HistoryList::Entries)}; }
  bool operator==(const HistoryList&) const = default;
};

struct HistoryFolder {
  std::vector<HistoryFile> Files;  // the most recently changed file first
  static constexpr auto JsonFields() { return std::tuple{json::Field("files", &HistoryFolder::Files)}; }
  bool operator==(const HistoryFolder&) const = default;
};

// A version of one file: its id, and for a restore the id of the version the
// client believes the file holds now (empty: no such belief).
struct HistoryParams : proto::PathParams {
  std::string ID;
  std::string While;
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::PathParams>(), json::Field("id", &HistoryParams::ID),
                      json::Field("while", &HistoryParams::While, json::OmitEmpty)};
  }
  bool operator==(const HistoryParams&) const = default;
};

}  // namespace qm::history
