// Wire records of the file methods: a folder listing and its entries, reading
// and writing a file by version over a stream, creating an entry. (The answer
// of a read, ReadResult, is shared with the local history: proto/records.hpp.)
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::proto {

// One entry of a folder listing.
struct Entry {
  std::string Name;    // in Unicode normalisation form C
  std::string Kind;    // "file", "dir" or "symlink"
  int64_t Size = 0;    // bytes; files only
  std::string Target;  // "dir" for a link that leads to a folder of the checkout
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &Entry::Name), json::Field("kind", &Entry::Kind),
                      json::Field("size", &Entry::Size), json::Field("target", &Entry::Target, json::OmitEmpty)};
  }
  bool operator==(const Entry&) const = default;
};

struct TreeResult {
  std::vector<Entry> Entries;
  bool Truncated = false;  // the listing stopped at a cap
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("entries", &TreeResult::Entries), json::Field("truncated", &TreeResult::Truncated)};
  }
  bool operator==(const TreeResult&) const = default;
};

struct ReadParams : PathParams {
  std::string Have;  // the version the client already holds
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<PathParams>(), json::Field("have", &ReadParams::Have, json::OmitEmpty)};
  }
  bool operator==(const ReadParams&) const = default;
};

struct WriteParams : PathParams {
  std::string ExpectedVersion;  // the version the new content replaces; empty for a new file
  int64_t Size = 0;             // the bytes the client will send
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<PathParams>(), json::Field("expectedVersion", &WriteParams::ExpectedVersion),
                      json::Field("size", &WriteParams::Size)};
  }
  bool operator==(const WriteParams&) const = default;
};

struct CreateParams : PathParams {
  std::string Kind;     // "file" or "dir"
  std::string Content;  // a new file's first text
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<PathParams>(), json::Field("kind", &CreateParams::Kind),
                      json::Field("content", &CreateParams::Content, json::OmitEmpty)};
  }
  bool operator==(const CreateParams&) const = default;
};

}  // namespace qm::proto

#define QM_PROTO_FILES_RECORDS(X) \
  X(qm::proto::Entry) X(qm::proto::TreeResult) X(qm::proto::ReadParams) X(qm::proto::WriteParams) X(qm::proto::CreateParams)
QM_PROTO_FILES_RECORDS(QM_PROTO_DECLARE_CODEC)
